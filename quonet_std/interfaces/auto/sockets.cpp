/*
 * Opens the IPv6 UDP sockets of one NIC and moves single datagrams through them with plain system
 * calls. Each opener starts from the same non-blocking, shareable socket and then binds it to the
 * group or to the NIC's own address. Because nothing here waits, a receive with no datagram ready
 * comes back as an error made from errno, and the caller has to wait for readiness itself.
 */
#include "quonet_std/interfaces/auto/sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "quonet_core/log.h"

namespace quonet_std::interfaces::auto_ {

namespace {

namespace qlog = quonet_core::log;

// The port is converted to network byte order, while the address bytes are copied as they stand.
sockaddr_in6 auto_sockaddr(const Ipv6SocketAddress& a) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(a.port);
  sa.sin6_flowinfo = 0;
  std::memcpy(&sa.sin6_addr, a.address.data(), 16);
  sa.sin6_scope_id = a.scope_id;
  return sa;
}

// Has to be called straight after the failed call, before anything else can change errno.
std::unexpected<AutoIoError> auto_last_error() { return std::unexpected(AutoIoError::from_errno(errno)); }

template <typename T>
bool auto_setsockopt(int fd, int level, int name, const T& value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// A non-blocking, close-on-exec IPv6 UDP socket whose address and port
// other sockets may share.
std::expected<OwnedFd, AutoIoError> auto_reusable_socket() {
  OwnedFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return auto_last_error();
  const int on = 1;
  // Both sharing options have to be set before bind, which is when the kernel checks for a port
  // conflict.
  if (!auto_setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, on)) return auto_last_error();
  if (!auto_setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, on)) return auto_last_error();
  return fd;
}

// The NIC's index goes in as the scope, since a link-local address does not say by itself which
// link it belongs to.
std::expected<OwnedFd, AutoIoError> auto_bound_socket(const NicAddress& nic, std::uint16_t port) {
  auto fd = auto_reusable_socket();
  if (!fd) return fd;
  const sockaddr_in6 sa = auto_sockaddr({nic.address, port, nic.index});
  if (bind(fd->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return auto_last_error();
  return fd;
}

}  // namespace

std::expected<OwnedFd, AutoIoError> open_multicast_socket(const NicAddress& nic, const Ipv6Address& group,
                                                          std::uint16_t discovery_port,
                                                          std::string_view discovery_scope, bool multicast_loopback) {
  auto fd = auto_reusable_socket();
  if (!fd) return fd;
  const int index = static_cast<int>(nic.index);
  // Picks the NIC that outgoing announcements leave by; joining the group below only affects what
  // is received.
  if (!auto_setsockopt(fd->get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, index)) return auto_last_error();
  const int loop = multicast_loopback ? 1 : 0;
  if (!auto_setsockopt(fd->get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, loop)) return auto_last_error();
  ipv6_mreq membership{};
  std::memcpy(&membership.ipv6mr_multiaddr, group.data(), 16);
  membership.ipv6mr_interface = nic.index;
  if (!auto_setsockopt(fd->get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, membership)) return auto_last_error();
  // Scope 2 is link-local, where bind needs the NIC's index; wider scopes are bound without one.
  const std::uint32_t scope_id = multicast_scope_digit(discovery_scope) == '2' ? nic.index : 0;
  // Binding to the group address keeps unicast datagrams for the same port out of this socket.
  const sockaddr_in6 sa = auto_sockaddr({group, discovery_port, scope_id});
  if (bind(fd->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return auto_last_error();
  return fd;
}

std::expected<OwnedFd, AutoIoError> open_unicast_socket(const NicAddress& nic, std::uint16_t unicast_port) {
  return auto_bound_socket(nic, unicast_port);
}

std::expected<OwnedFd, AutoIoError> open_data_socket(const NicAddress& nic, std::uint16_t data_port) {
  return auto_bound_socket(nic, data_port);
}

std::expected<ReceivedDatagram, AutoIoError> receive_datagram(int fd, std::span<std::uint8_t> buffer) {
  sockaddr_in6 from{};
  iovec io{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  // With MSG_TRUNC a UDP socket reports the datagram's real length.
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return auto_last_error();
  ReceivedDatagram d;
  d.full_length = static_cast<std::size_t>(n);
  // For a 64-byte buffer and a datagram of 100 bytes, length is 64 and full_length 100.
  d.length = std::min(d.full_length, buffer.size());
  // If the kernel flags a cut but reports only what fitted, full_length is set one above the
  // buffer size, 65 for 64 bytes, so that the cut still shows.
  if ((msg.msg_flags & MSG_TRUNC) != 0 && d.full_length <= buffer.size()) d.full_length = buffer.size() + 1;
  if (from.sin6_family == AF_INET6) {
    std::memcpy(d.source.address.data(), &from.sin6_addr, 16);
    d.source.port = ntohs(from.sin6_port);
    d.source.scope_id = from.sin6_scope_id;
  }
  return d;
}

std::expected<ReceivedDatagram, AutoIoError> receive_discovery_datagram(
    int fd, std::array<std::uint8_t, DISCOVERY_RECEIVE_SIZE>& buffer) {
  return receive_datagram(fd, buffer);
}

// An oversized datagram is logged but still returned with its cut content, so the caller has to
// check truncated() before using the bytes.
std::expected<ReceivedDatagram, AutoIoError> receive_data_datagram(int fd,
                                                                   std::array<std::uint8_t, AUTO_DATA_MTU>& buffer) {
  auto d = receive_datagram(fd, buffer);
  if (d && d->truncated()) {
    qlog::messagef(AUTO_ORCHESTRATOR_LOG_TARGET, qlog::Level::Debug,
                   "AutoInterface: datagram of {} bytes from {} exceeds {} bytes, dropping", d->full_length,
                   socket_address_text(d->source), AUTO_DATA_MTU);
  }
  return d;
}

// Repeats the call when a signal interrupts it; other errors, a full send buffer among them, go to
// the caller. For a link-local target the scope in `to` selects the NIC.
std::expected<std::size_t, AutoIoError> send_datagram(int fd, quonet_core::ByteView bytes,
                                                      const Ipv6SocketAddress& to) {
  const sockaddr_in6 sa = auto_sockaddr(to);
  ssize_t n;
  do {
    n = sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return auto_last_error();
  return static_cast<std::size_t>(n);
}

}  // namespace quonet_std::interfaces::auto_
