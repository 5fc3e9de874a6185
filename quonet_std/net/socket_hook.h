#pragma once
// Outgoing TCP connections to a host name: the name is looked up on a thread
// of its own (never on the node runtime's thread, where a silent name server
// would stall every interface), the first address is taken and the socket is
// made, shown to the socket hook and connected by `connect_tcp_stream`.
// Only one address is ever tried; retries belong to the calling interface.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quonet_std/net/address_lookup.h"
#include "quonet_std/net/tcp_connect.h"

namespace quonet_std::services {

// A failed connection set-up: the system's error and the text to show.
struct ConnectError {
  std::error_code code;
  std::string text;

  static ConnectError from(std::error_code code) { return {code, code.message()}; }
};

// A blocking lookup of `host` and `service`; it runs on the lookup thread.
// The result keeps the resolver's order.
using HostLookup =
    std::function<std::expected<std::vector<asio::ip::tcp::endpoint>, std::error_code>(const std::string& host,
                                                                                        const std::string& service)>;

// The system resolver (getaddrinfo, TCP addresses of both families).
HostLookup system_host_lookup();

// Splits "host:port" at its last colon, taking "[v6]:port" brackets off.
// None when there is no colon.
struct HostText {
  std::string host;
  std::string service;
};
std::optional<HostText> split_host_text(const std::string& text);

// The first address `lookup` gives for the host text, looked up on a
// detached thread; the calling coroutine waits without holding its thread.
// A name the resolver does not know, or one without addresses, fails with
// the invalid-input text "no addresses for {}"; other resolver errors come
// back as they are. Cancelling the wait abandons the lookup (its thread
// ends when the resolver returns).
asio::awaitable<std::expected<asio::ip::tcp::endpoint, ConnectError>> resolve_first_address(
    std::string host_text, HostLookup lookup = system_host_lookup());

// `resolve_first_address`, then `connect_tcp_stream` with the hook.
asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectError>> socket_hook_connect(
    std::string host_text, net::SocketHook hook, HostLookup lookup = system_host_lookup());

}  // namespace quonet_std::services
