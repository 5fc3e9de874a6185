#pragma once
// The addresses of a kernel network interface (a NIC), for interfaces that
// bind to or broadcast on one named in their configuration.

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quonet_std/runtime_error.h"

namespace quonet_std::driver {

// One address of a kernel network interface, as the system lists it.
struct KernelAddress {
  std::string interface_name;
  std::optional<std::uint32_t> index;
  asio::ip::address address;
  asio::ip::address netmask;
  std::optional<asio::ip::address> broadcast;
};

// The addresses of the kernel interface called exactly `name`, in the
// system's order; an I/O error when there are none.
std::expected<std::vector<KernelAddress>, RuntimeError> kernel_interface_addresses(const std::string& name);
// The broadcast address of its first IPv4 address that has one.
std::expected<asio::ip::address, RuntimeError> kernel_interface_broadcast_address(const std::string& name);
// Its first IPv4 address with `port`, or its first IPv6 one when asked for
// or when it has no IPv4 address; a link-local IPv6 address carries the
// interface index as scope id.
std::expected<asio::ip::tcp::endpoint, RuntimeError> kernel_interface_listen_address(const std::string& name,
                                                                                     std::uint16_t port,
                                                                                     bool prefer_ipv6);

}  // namespace quonet_std::driver
