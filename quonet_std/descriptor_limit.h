#pragma once
// The process's descriptor limit: raised to what the system allows at start,
// and a reserve under it that connections from remote peers may not take, so
// that local programs and the RPC socket can still connect when a peer opens
// connections until the limit.

#include <sys/resource.h>

#include <cstdint>
#include <expected>

namespace quonet_std {

struct DescriptorLimit {
  std::uint64_t soft_before = 0;
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard one; the error is the errno.
std::expected<DescriptorLimit, int> raise_descriptor_limit();

// The descriptors kept free under the soft limit against remote peers: the
// RPC socket's 64 connections, local clients and the node's own files; a
// quarter of the limit when that is smaller.
inline constexpr std::uint64_t REMOTE_DESCRIPTOR_RESERVE = 192;
// The smaller reserve that local clients may not take: the RPC socket's 64
// connections and the node's own files (a quarter of the limit when that is
// smaller), so that a program of the owner's opening connections to the
// shared instance cannot lock out the RPC socket.
inline constexpr std::uint64_t LOCAL_DESCRIPTOR_RESERVE = 80;

// Where an accept over `reserve` stands now: the lowest free descriptor (the
// one an accept would get) and the soft limit.
struct DescriptorUse {
  std::uint64_t next = 0;
  std::uint64_t soft = 0;
  bool within_reserve = false;
};

// Probes the lowest free descriptor with a duplicate of `fd` (closed again).
DescriptorUse descriptor_use(int fd, std::uint64_t reserve);

}  // namespace quonet_std
