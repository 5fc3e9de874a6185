#pragma once
// The three UDP sockets the auto interface opens on every NIC, and the
// datagram reads and writes on them. The sockets are non-blocking: the
// caller waits for readiness on the node runtime and then reads here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "quonet_std/interfaces/auto/addressing.h"
#include "quonet_std/interfaces/auto/nic.h"
#include "quonet_std/process.h"

namespace quonet_std::interfaces::auto_ {

// Joined to the group on the NIC and bound to the group and discovery port
// (scope id set for a link-scope group only); it also sends every
// announcement, so its outgoing multicast interface is the NIC.
std::expected<OwnedFd, AutoIoError> open_multicast_socket(const NicAddress& nic, const Ipv6Address& group,
                                                          std::uint16_t discovery_port,
                                                          std::string_view discovery_scope, bool multicast_loopback);

// Bound to the NIC's link-local address and the given port.
std::expected<OwnedFd, AutoIoError> open_unicast_socket(const NicAddress& nic, std::uint16_t unicast_port);
std::expected<OwnedFd, AutoIoError> open_data_socket(const NicAddress& nic, std::uint16_t data_port);

struct ReceivedDatagram {
  std::size_t length = 0;       // bytes in the buffer
  std::size_t full_length = 0;  // bytes the sender sent
  Ipv6SocketAddress source;
  bool truncated() const { return full_length > length; }
};

// One datagram into `buffer`; a longer one is cut and says so. "Would
// block" comes back as an error (AutoIoError::would_block).
std::expected<ReceivedDatagram, AutoIoError> receive_datagram(int fd, std::span<std::uint8_t> buffer);

// A discovery datagram: the first 64 bytes count, the rest is ignored.
std::expected<ReceivedDatagram, AutoIoError> receive_discovery_datagram(
    int fd, std::array<std::uint8_t, DISCOVERY_RECEIVE_SIZE>& buffer);

// A data datagram. Every datagram is one whole packet, so one longer than
// the buffer is dropped with a debug line rather than passed on cut: the
// result is then truncated() and the caller skips it.
std::expected<ReceivedDatagram, AutoIoError> receive_data_datagram(int fd,
                                                                   std::array<std::uint8_t, AUTO_DATA_MTU>& buffer);

// One datagram to `to`; the number of bytes sent.
std::expected<std::size_t, AutoIoError> send_datagram(int fd, quonet_core::ByteView bytes, const Ipv6SocketAddress& to);

}  // namespace quonet_std::interfaces::auto_
