/*
 * Asks the kernel who holds the other end of a socket and compares a uid with this process's own.
 */
#include "quonet_std/net/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

namespace quonet_std::net {

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  // An answer of another size counts as none.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
  return PeerCredentials{cred.uid, cred.pid};
}

bool peer_uid_allowed(std::uint32_t peer_uid) { return peer_uid == 0 || peer_uid == ::geteuid(); }

}  // namespace quonet_std::net
