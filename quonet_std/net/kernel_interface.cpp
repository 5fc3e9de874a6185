/*
 * Reads the system's address list with getifaddrs and turns the entries of one named interface
 * into KernelAddress values. The broadcast and listen lookups both start from that result, pick
 * one address from it and pass its error on. Nothing is cached, so each call sees the addresses of
 * that moment.
 */
#include "quonet_std/net/kernel_interface.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quonet_std::driver {

std::expected<std::vector<KernelAddress>, RuntimeError> kernel_interface_addresses(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return std::unexpected(RuntimeError::io(std::error_code(errno, std::system_category()).message()));
  std::vector<KernelAddress> out;
  auto to_address = [](const sockaddr* sa) -> std::optional<asio::ip::address> {
    // getifaddrs may list an interface without an address. Such entries, and families other than
    // IPv4 and IPv6, yield nullopt and are skipped by the loop below.
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      return asio::ip::address(asio::ip::address_v4(b));
    }
    if (sa->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      return asio::ip::address(asio::ip::address_v6(b));
    }
    return std::nullopt;
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface has one entry per address, so the loop goes on after a match.
    if (a->ifa_name == nullptr || name != a->ifa_name) continue;
    auto address = to_address(a->ifa_addr);
    if (!address) continue;
    KernelAddress k;
    k.interface_name = a->ifa_name;
    // if_nametoindex returns 0 on failure; the index then stays unset, and the listen lookup falls
    // back to scope id 0.
    if (const unsigned index = ::if_nametoindex(a->ifa_name); index != 0) k.index = index;
    k.address = *address;
    if (auto mask = to_address(a->ifa_netmask)) k.netmask = *mask;
    // The broadcast field is only meaningful with this flag, since on a point-to-point link the
    // same storage can hold the peer's address.
    if ((a->ifa_flags & IFF_BROADCAST) != 0) k.broadcast = to_address(a->ifa_broadaddr);
    out.push_back(std::move(k));
  }
  ::freeifaddrs(list);
  if (out.empty()) {
    return std::unexpected(
        RuntimeError::io(fmt::format("No addresses available on specified kernel interface \"{}\" to bind to", name)));
  }
  return out;
}

std::expected<asio::ip::address, RuntimeError> kernel_interface_broadcast_address(const std::string& name) {
  auto addresses = kernel_interface_addresses(name);
  if (!addresses) return std::unexpected(addresses.error());
  for (const KernelAddress& k : *addresses) {
    if (k.address.is_v4() && k.broadcast) return *k.broadcast;
  }
  return std::unexpected(
      RuntimeError::io(fmt::format("No IPv4 broadcast address available on kernel interface \"{}\"", name)));
}

std::expected<asio::ip::tcp::endpoint, RuntimeError> kernel_interface_listen_address(const std::string& name,
                                                                                     std::uint16_t port,
                                                                                     bool prefer_ipv6) {
  auto addresses = kernel_interface_addresses(name);
  if (!addresses) return std::unexpected(addresses.error());
  const KernelAddress* v4 = nullptr;
  const KernelAddress* v6 = nullptr;
  for (const KernelAddress& k : *addresses) {
    if (k.address.is_v4() && v4 == nullptr) v4 = &k;
    if (k.address.is_v6() && v6 == nullptr) v6 = &k;
  }
  // IPv6 is used without being preferred when there is no IPv4 address, and a preference for it
  // falls through to IPv4 when there is no IPv6 one.
  if (v6 != nullptr && (prefer_ipv6 || v4 == nullptr)) {
    asio::ip::address_v6 address = v6->address.to_v6();
    const auto bytes = address.to_bytes();
    // Tests for fe80::/10, where only the top two bits of the second byte count: febf:: matches
    // because 0xbf & 0xc0 is 0x80, fec0:: does not.
    const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    address.scope_id(link_local && v6->index ? *v6->index : 0);
    return asio::ip::tcp::endpoint(address, port);
  }
  // kernel_interface_addresses gives no empty list, so one of the two exists.
  return asio::ip::tcp::endpoint(v4->address, port);
}

}  // namespace quonet_std::driver
