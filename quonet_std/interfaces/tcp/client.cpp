/*
 * Keeps an outgoing TCP connection going with a single coroutine that loops over connect, serve
 * and wait. spawn_tcp_client makes the queues and hands their ends to run_tcp_client, which asks
 * tcp_client_attempt for a ready socket, gives it to the stream code until the connection ends,
 * and sleeps before the next round. A failed attempt and a lost connection go through the same
 * counting, give-up and delay steps. The queue ends, stats and flags are held by the loop because
 * they outlive a single connection.
 */
#include "quonet_std/interfaces/tcp/client.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <exception>
#include <variant>

#include "quonet_core/interface_kind.h"
#include "quonet_core/log.h"
#include "quonet_std/interfaces/stream/interface_task.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "quonet_std/net/socket_hook.h"

namespace quonet_std::interfaces::tcp {

namespace {

namespace log = quonet_core::log;
using SteadyClock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// The steady clock's longest wait; longer delays are held at it.
SteadyClock::duration tcp_client_wait(std::uint64_t ns) {
  // Half of the clock's range leaves room for the timer to add the wait to the current time; the
  // full maximum would overflow that sum. Comparing before the cast catches values above the
  // signed range, which would otherwise turn negative.
  constexpr auto most = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::duration::max() / 2);
  if (ns > static_cast<std::uint64_t>(most.count())) return most;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// A negative duration becomes 0; a plain cast would wrap -1 ns to the largest unsigned value,
// which tcp_client_wait would turn into its longest wait.
std::uint64_t tcp_client_ns(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

asio::awaitable<void> tcp_client_sleep(SteadyClock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  std::error_code ec;
  // The error goes into ec and is not read, so a wait cancelled by the other side of a || ends
  // normally instead of throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One attempt: the connection, tuned and through the proxy when there is
// one, or the reason it failed.
asio::awaitable<std::expected<asio::ip::tcp::socket, services::ConnectError>> tcp_client_connect(
    const TcpClientSettings& s) {
  if (s.target_host) {
    services::HostLookup lookup = services::system_host_lookup();
    co_return co_await services::socket_hook_connect(*s.target_host, s.socket_hook, std::move(lookup));
  }
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await connect_tcp_stream(executor, s.target, s.socket_hook);
  if (!connected) co_return std::unexpected(services::ConnectError::from(connected.error()));
  co_return std::move(*connected);
}

// Connect and handshake have a timeout each, so with 5 seconds an attempt through a proxy can take
// about 10.
asio::awaitable<std::expected<asio::ip::tcp::socket, services::ConnectError>> tcp_client_attempt(
    const TcpClientSettings& s) {
  using services::ConnectError;
  // The two sides race and the index tells which won: 0 is the connection, 1 the timer. The loser
  // is cancelled. A timeout of zero makes the timer due at once; it does not mean "no limit".
  auto connected =
      co_await (tcp_client_connect(s) || tcp_client_sleep(tcp_client_wait(tcp_client_ns(s.connect_timeout))));
  if (connected.index() == 1)
    co_return std::unexpected(ConnectError::from(make_error_code(TcpIoErrc::ConnectTimedOut)));
  auto socket = std::move(std::get<0>(connected));
  if (!socket) co_return socket;
  apply_tcp_tuning(socket->native_handle());
  if (s.socks5_target) {
    // Both sides have ended by the time || returns, so the handshake no longer uses the socket
    // when it is closed below.
    auto handshake = co_await (socks5_connect(*socket, s.socks5_target->host, s.socks5_target->port) ||
                               tcp_client_sleep(tcp_client_wait(tcp_client_ns(s.connect_timeout))));
    std::error_code ec;
    if (handshake.index() == 1)
      ec = make_error_code(TcpIoErrc::Socks5TimedOut);
    else
      ec = std::get<0>(handshake);
    if (ec) {
      std::error_code ignored;
      socket->close(ignored);
      co_return std::unexpected(ConnectError::from(ec));
    }
  }
  co_return socket;
}

// Warns for attempts 1, 2 and 3 and then at powers of two: 4, 8, 16. Attempts 5 to 7 stay silent,
// so a long outage does not fill the log.
bool tcp_client_warns(std::uint64_t n) { return n < 4 || std::has_single_bit(n); }

// Runs until the retry limit is reached or the inbound channel is found closed. attempts counts
// the failures and losses since the last successful connect, and offline_since marks when that run
// of them began.
asio::awaitable<void> run_tcp_client(TcpClientSettings s, stream::InboundSender inbound, OutboundSource outbound,
                                     std::shared_ptr<InterfaceStats> stats, std::shared_ptr<InterfaceFlags> flags) {
  const std::string target = s.target_host ? *s.target_host : endpoint_text(s.target);
  std::uint64_t attempts = 0;
  std::optional<SteadyClock::time_point> offline_since;
  bool has_connected = false;
  for (;;) {
    stats->online.store(0, std::memory_order_release);
    auto attempt = co_await tcp_client_attempt(s);
    if (!attempt) {
      // This failure is not in attempts yet; it is added below, in the step shared with a lost
      // connection.
      const std::uint64_t n = attempts + 1;
      if (tcp_client_warns(n)) {
        log::messagef(TCP_CLIENT_LOG, log::Level::Warn, "{}: connect to {} failed: {} (attempt {})", s.name, target,
                      attempt.error().text, n);
      }
    } else {
      // Both values are taken before the reset, for the message below.
      const std::uint64_t previous = attempts;
      const auto since = offline_since;
      attempts = 0;
      offline_since.reset();
      flags->set_ready();
      stats->online.store(1, std::memory_order_release);
      // Also true when the first connects failed: a client that gets through on its third try logs
      // "reconnected" after 2 attempts.
      if (previous > 0 && since) {
        log::messagef(TCP_CLIENT_LOG, log::Level::Info, "{}: reconnected to {} after {} attempt(s), {}", s.name, target,
                      previous, duration_text(SteadyClock::now() - *since));
      } else {
        log::messagef(TCP_CLIENT_LOG, log::Level::Info, "{}: connected to {}", s.name, target);
      }
      // Skipped for the first connection, however many attempts it took; the tunnel notice below
      // is offered for that one too.
      if (has_connected) offer_notice(s.reconnect_notices, s.id);
      has_connected = true;
      offer_notice(s.tunnel_notices, s.id);
      stream::StreamSocket socket(std::move(*attempt));
      // Built anew for each connection around the same inbound channel and stats. outbound is
      // passed on without a move, so the loop keeps the queue for the next connection.
      stream::StreamConnection connection = tcp_stream_connection(s.name, inbound, stats, s.corrupt_every);
      co_await stream::run_stream_connection(tcp_stream_kind(), std::move(socket), std::move(connection), outbound);
      log::messagef(TCP_CLIENT_LOG, log::Level::Warn, "{}: connection lost, will reconnect", s.name);
    }

    if (!offline_since) offline_since = SteadyClock::now();
    ++attempts;
    // A loss counts as the first try: with a limit of 3, a dropped connection is followed by two
    // failed connects before the client stops. A limit of 0 stops at the first failure or loss.
    if (s.max_reconnect_tries && attempts >= *s.max_reconnect_tries) {
      log::messagef(TCP_CLIENT_LOG, log::Level::Error, "{}: max reconnect attempts ({}) reached", s.name,
                    *s.max_reconnect_tries);
      co_return;
    }
    if (!inbound->is_open()) {
      log::messagef(TCP_CLIENT_LOG, log::Level::Debug, "{}: event loop shut down, stopping reconnect", s.name);
      co_return;
    }
    // attempts is at least 1 here, and a successful connect sets it back to 0, so the delays start
    // over after a loss.
    const std::uint64_t delay =
        reconnect_delay(s.name, tcp_client_ns(s.reconnect_interval), tcp_client_ns(s.max_reconnect_delay), attempts);
    log::messagef(TCP_CLIENT_LOG, log::Level::Debug, "{}: reconnecting in {} (attempt {})", s.name,
                  duration_text(tcp_client_wait(delay)), attempts);
    co_await tcp_client_sleep(tcp_client_wait(delay));
  }
}

}  // namespace

std::expected<InterfaceEntry, RuntimeError> spawn_tcp_client(const asio::any_io_executor& runtime,
                                                             TcpClientSettings settings) {
  auto made = stream::make_task_interface(settings.id, settings.name, settings.buffer_size,
                                          quonet_core::InterfaceKind::Tcp, TCP_HW_MTU);
  if (!made) return std::unexpected(made.error());
  // The lambda borrows settings and moves them out, so it must run once and before this function
  // returns. The coroutine takes them by value and owns them from then on.
  stream::spawn_interface_task(runtime, *made, settings.name + ": client task failed", TCP_CLIENT_LOG,
                               [&](const stream::InterfaceTaskEnds& ends) {
                                 return run_tcp_client(std::move(settings), ends.inbound, ends.outbound, ends.stats,
                                                       ends.flags);
                               });
  return std::move(made->entry);
}

}  // namespace quonet_std::interfaces::tcp
