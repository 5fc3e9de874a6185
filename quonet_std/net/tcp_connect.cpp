/*
 * Opens a TCP socket with plain system calls, shows it to the hook, starts the connect and then
 * lets Asio wait for the outcome. Creating the descriptor by hand lets the hook see it before the
 * connect begins. Failed system calls come back as error codes, while a throwing hook is only
 * logged.
 */
#include "quonet_std/net/tcp_connect.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "quonet_core/log.h"

namespace quonet_std::net {

asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> connect_tcp_stream(
    asio::any_io_executor executor, asio::ip::tcp::endpoint target, SocketHook hook) {
  const auto protocol = target.protocol();
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return std::unexpected(std::error_code(errno, std::system_category()));
  if (hook && *hook) {
    // The hook is the embedding program's; a failure of its own must not
    // cost the connection or leak the descriptor.
    try {
      (*hook)(fd, target);
    } catch (const std::exception& e) {
      quonet_core::log::messagef(NET_LOG, quonet_core::log::Level::Warn, "socket hook failed for {}: {}",
                                 endpoint_text(target), e.what());
    } catch (...) {
      quonet_core::log::messagef(NET_LOG, quonet_core::log::Level::Warn, "socket hook failed for {}",
                                 endpoint_text(target));
    }
  }
  // A non-blocking connect normally answers EINPROGRESS, which means it is under way and not that
  // it failed.
  if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) != 0 && errno != EINPROGRESS) {
    // Saved first, since close may overwrite errno.
    const std::error_code error(errno, std::system_category());
    ::close(fd);
    co_return std::unexpected(error);
  }
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  // Until assign succeeds the descriptor is still ours to close; from then on the socket object
  // closes it, on the error returns below as well.
  if (ec) {
    ::close(fd);
    co_return std::unexpected(ec);
  }
  co_await socket.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, otherwise
  // an errno value such as ECONNREFUSED.
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    co_return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (pending != 0) co_return std::unexpected(std::error_code(pending, std::system_category()));
  co_return socket;
}

std::string address_text(const asio::ip::address& address) {
  // Formatted rather than concatenated: g++ 12 at -O3 reports a false
  // overlap in `"[" + text`.
  if (address.is_v6()) return fmt::format("[{}]", address.to_string());
  return address.to_string();
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", address_text(endpoint.address()), endpoint.port());
}

}  // namespace quonet_std::net
