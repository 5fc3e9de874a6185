#pragma once
// Who is on the other end of a Unix socket (SO_PEERCRED), and whether that
// one may talk to this process: anyone on the host can reach an abstract
// socket name, only our own user and root are let in.

#include <cstdint>
#include <optional>

namespace quonet_std::net {

struct PeerCredentials {
  std::uint32_t uid = 0;
  std::int64_t pid = 0;
};

// None when the kernel does not tell.
std::optional<PeerCredentials> peer_credentials(int fd);

// Our own (effective) user or root.
bool peer_uid_allowed(std::uint32_t peer_uid);

}  // namespace quonet_std::net
