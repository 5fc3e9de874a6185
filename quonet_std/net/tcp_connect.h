#pragma once
// Outgoing TCP sockets and the texts of TCP addresses, below every interface
// that connects: the socket hook sees each new socket before its connect.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quonet_std::net {

inline constexpr std::string_view NET_LOG = "quonet_std::net";

// Called with the descriptor of every new outgoing socket and the address it
// is about to connect to, before the connect starts; the driver holds none
// unless a program installs one. Shared between interface tasks, so it must
// be thread-safe, and it runs in the middle of a connect: it must not block.
using SocketHookFn = std::function<void(int, const asio::ip::tcp::endpoint&)>;
using SocketHook = std::shared_ptr<const SocketHookFn>;

// A non-blocking, close-on-exec socket of the target's family, shown to the
// hook, connected on `executor`. No time limit of its own. A hook that throws
// is logged and the connect goes on.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> connect_tcp_stream(
    asio::any_io_executor executor, asio::ip::tcp::endpoint target, SocketHook hook);

// "192.0.2.7:40112", "[fe80::1]:40112".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);
// The address alone, an IPv6 one in square brackets.
std::string address_text(const asio::ip::address& address);

}  // namespace quonet_std::net
