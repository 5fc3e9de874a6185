#pragma once
// The outgoing end of TCP: one connection to a fixed address, made again
// after every failure or loss with a growing, jittered delay. The interface
// stays registered while it is disconnected; packets queued meanwhile leave
// on the next connection.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/tcp/socks5.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::tcp {

inline constexpr std::string_view TCP_CLIENT_LOG = "quonet_std::interfaces::tcp::client";

struct TcpClientSettings {
  std::optional<std::uint64_t> corrupt_every;
  // Failed attempts and losses in a row after which the client gives up.
  std::optional<std::uint64_t> max_reconnect_tries;
  std::string name;
  // When set, `target` is the proxy and this is where it connects to.
  std::optional<Socks5Target> socks5_target;
  std::chrono::nanoseconds reconnect_interval{std::chrono::seconds(5)};
  std::chrono::nanoseconds max_reconnect_delay{std::chrono::seconds(60)};
  // Bounds the connection set-up and, separately, the SOCKS5 handshake.
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(5)};
  // Resolved once by the creator; every attempt goes here.
  asio::ip::tcp::endpoint target;
  // When set ("host:port"), every attempt looks the name up afresh, off the
  // runtime's thread, and connects to its first address instead of `target`.
  std::optional<std::string> target_host;
  InterfaceId id = 0;
  std::size_t buffer_size = 256;
  NoticeSender reconnect_notices;
  NoticeSender tunnel_notices;
  SocketHook socket_hook;
};

// Makes the queues and starts the client's task on `runtime`; does no I/O
// itself. A buffer size of 0 is refused.
std::expected<InterfaceEntry, RuntimeError> spawn_tcp_client(const asio::any_io_executor& runtime,
                                                             TcpClientSettings settings);

}  // namespace quonet_std::interfaces::tcp
