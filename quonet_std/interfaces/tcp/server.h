#pragma once
// The listening end of TCP: every accepted connection becomes an interface
// of its own, handed to the event loop over the new-interface channel, and
// lives as long as its connection.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "quonet_core/ifac.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/iface/interface_registry.h"
#include "quonet_std/runtime_error.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::tcp {

inline constexpr std::string_view TCP_SERVER_LOG = "quonet_std::interfaces::tcp::server";
inline constexpr int TCP_LISTEN_BACKLOG = 128;
// Connections one server holds at once, in all and from one address.
inline constexpr std::size_t TCP_SERVER_MAX_CONNECTIONS = 1024;
inline constexpr std::size_t TCP_SERVER_MAX_CONNECTIONS_PER_ADDRESS = 32;

// The section's announce-rate settings, shown by the registry.
struct AnnounceRateSettings {
  std::optional<std::uint32_t> target;
  std::optional<std::uint32_t> penalty;
  std::optional<std::uint32_t> grace;
};

struct TcpServerSettings {
  std::optional<std::uint64_t> corrupt_every;
  std::optional<quonet_core::IfacIdentity> ifac;
  std::string name;  // the configuration section's
  AnnounceRateSettings announce_rate;
  asio::ip::tcp::endpoint listen_address;
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
  NewInterfaceSender new_interfaces;
  std::shared_ptr<driver::InterfaceRegistry> registry;
  std::size_t buffer_size = 256;
  InterfaceId id = 0;
  std::optional<bool> ingress_control;
  std::uint8_t mode = 1;
  std::size_t max_connections = TCP_SERVER_MAX_CONNECTIONS;
  std::size_t max_connections_per_address = TCP_SERVER_MAX_CONNECTIONS_PER_ADDRESS;
  // The node's shared lines: the "Accepted connection" and refusal lines
  // of all its servers are one each.
  std::shared_ptr<SharedThinnedLines> shared_lines = std::make_shared<SharedThinnedLines>();
};

// Opens the listening socket on `runtime`, records the server and starts its
// accept task; returns the address actually bound. Nothing is recorded or
// started when opening fails.
std::expected<asio::ip::tcp::endpoint, std::error_code> bind_tcp_server(const asio::any_io_executor& runtime,
                                                                        TcpServerSettings settings);

// An accepted (or otherwise connected) TCP connection as an interface of its
// own, online and ready from the start; its task ends with the connection
// and then ends both queues. `held` is kept until then.
std::expected<InterfaceEntry, RuntimeError> spawn_tcp_connection(const asio::any_io_executor& runtime, InterfaceId id,
                                                                 std::string name, asio::ip::tcp::socket connection,
                                                                 std::size_t buffer_size,
                                                                 std::optional<std::uint64_t> corrupt_every,
                                                                 std::shared_ptr<void> held = {});

// "tcp_server/192.0.2.7:40112", "tcp_server/[fe80::1]:40112".
std::string tcp_accepted_name(const asio::ip::tcp::endpoint& peer);

}  // namespace quonet_std::interfaces::tcp
