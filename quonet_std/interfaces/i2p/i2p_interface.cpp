/*
 * Runs I2P streams as packet interfaces, each served by a detached coroutine on the executor it is
 * given. A client peer loops in one task: it opens a tunnel, hands the stream to run_i2p_stream,
 * pauses and starts again with the same queues. An endpoint loops over sessions and, within a
 * session, accepts streams one by one, each becoming an interface record sent over the
 * new-interface channel. Both paths get their queues from i2p_make_queues. A task shares stats
 * with its interface record and marks its end by closing the outbound take and finishing the
 * inbound sender.
 */
#include "quonet_std/interfaces/i2p/i2p_interface.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_std/interfaces/i2p/sam.h"
#include "quonet_std/interfaces/i2p/session_setup.h"
#include "quonet_std/interfaces/stream/interface_task.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "quonet_std/text_render.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::i2p {

namespace {

namespace log = quonet_core::log;

// A function-local static, so the returned reference stays valid for every coroutine that is
// suspended while using it.
const stream::StreamKind& i2p_stream_kind() {
  static const stream::StreamKind kind{I2P_LOG, "I2P", I2P_HW_MTU, true};
  return kind;
}

// The steady clock's longest wait; longer pauses are held at it.
std::chrono::steady_clock::duration i2p_wait(std::chrono::nanoseconds d) {
  // The timer adds the wait to the current time, so half of the clock's range leaves room for that
  // sum without overflow.
  constexpr auto most = std::chrono::steady_clock::duration::max() / 2;
  // A negative interval becomes a zero wait: the timer is due at once.
  if (d.count() < 0) return std::chrono::steady_clock::duration::zero();
  if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(most)) return most;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

asio::awaitable<void> i2p_pause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(i2p_wait(d));
  // The wait's error lands in ec instead of being thrown, so a cancelled timer merely ends the
  // pause early and the calling loop goes on.
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Common to client peers and accepted streams. `ready` is false for a peer, which has no tunnel
// yet, and true for a stream that is already established. A refusal by make_new_interface comes
// back as a configuration error.
std::expected<NewInterface, RuntimeError> i2p_make_queues(InterfaceId id, std::string name, std::size_t buffer_size,
                                                          const std::optional<quonet_core::IfacIdentity>& ifac,
                                                          bool ingress_control, bool ready) {
  driver::InterfaceSettings q =
      stream::task_interface_settings(id, std::move(name), buffer_size, quonet_core::InterfaceKind::I2p, I2P_HW_MTU);
  // The access identity and the ingress setting go both into the queue settings here and into the
  // entry below; a change to one place must be made in the other too.
  q.ifac = ifac;
  q.ingress_control = ingress_control;
  auto made = make_new_interface(std::move(q), ready);
  if (!made) return std::unexpected(RuntimeError::configuration(made.error()));
  made->entry.ifac = ifac;
  made->entry.ingress_control = ingress_control;
  return std::move(*made);
}

SamBridge i2p_bridge(const std::string& address, const SocketHook& hook) {
  return SamBridge{address, hooked_sam_connect(hook)};
}

// The peer's task: tunnel, stream, pause, again, until the event loop lets
// the interface go.
asio::awaitable<void> run_i2p_peer(I2pPeerSettings s, stream::InboundSender inbound, OutboundSource outbound,
                                   std::shared_ptr<InterfaceStats> stats, std::shared_ptr<InterfaceFlags> flags) {
  // Built once and kept in the coroutine's frame, so every attempt goes through the same address
  // and socket hook.
  const SamBridge bridge = i2p_bridge(s.sam_address, s.socket_hook);
  // One nickname for every rebuild; a random source that fails now is
  // asked again at the next attempt.
  std::optional<std::string> nickname;
  // Separates the first tunnel from a rebuilt one: only the second and later successes send a
  // reconnect notice.
  bool has_connected = false;
  for (;;) {
    if (!nickname) {
      auto made = make_sam_nickname();
      if (made) {
        nickname = std::move(*made);
      } else {
        log::messagef(I2P_LOG, log::Level::Warn, "{}: I2P tunnel setup to {} failed: {}", s.name, s.peer,
                      made.error().text());
      }
    }
    if (nickname) {
      // A failed setup arrives as a value and leads to the same pause as a lost stream. An
      // exception instead leaves this loop and ends the task in serve_i2p_peer.
      auto tunnel = co_await open_i2p_peer_stream(bridge, *nickname, s.peer, s.reply_timeout);
      if (!tunnel) {
        log::messagef(I2P_LOG, log::Level::Warn, "{}: I2P tunnel setup to {} failed: {}", s.name, s.peer,
                      tunnel.error().text());
      } else {
        log::messagef(I2P_LOG, log::Level::Info, "{}: I2P stream established to {}", s.name, s.peer);
        // Ready is set with each tunnel and not cleared in this loop, whereas online goes back to
        // 0 when the stream ends. A peer between two tunnels is therefore ready but not online.
        flags->set_ready();
        stats->online.store(1, std::memory_order_release);
        if (has_connected) offer_notice(s.reconnect_notices, s.interface_id);
        has_connected = true;
        // Only the stream's socket is moved out. The control connection stays in `tunnel`, which
        // must live as long as the stream does, because the session ends with it.
        stream::StreamSocket socket(std::move(tunnel->stream.socket));
        // The queue ends are passed as copies, so they outlast this stream and the next tunnel
        // carries on with them.
        co_await run_i2p_stream(std::move(socket), s.name, s.silence_timeout, inbound, outbound, stats);
        // Closing the control connection ends the session at the bridge.
        std::error_code ignored;
        tunnel->control.socket.close(ignored);
        stats->online.store(0, std::memory_order_release);
        log::messagef(I2P_LOG, log::Level::Warn, "{}: I2P stream lost, rebuilding tunnel", s.name);
      }
    }
    // Asked after every attempt, failed or not, and before the pause, so that a closed event loop
    // is noticed without sitting out another interval.
    if (!inbound->is_open()) {
      log::messagef(I2P_LOG, log::Level::Debug, "{}: event loop shut down, stopping I2P client", s.name);
      co_return;
    }
    co_await i2p_pause(s.reconnect_interval);
  }
}

// The task's end closes the outbound queue (with what it held) and ends the
// inbound stream.
asio::awaitable<void> serve_i2p_peer(I2pPeerSettings s, stream::InboundSender inbound, OutboundReceiver receiver,
                                     std::shared_ptr<InterfaceStats> stats, std::shared_ptr<InterfaceFlags> flags) {
  // Copied first because the settings are moved into run_i2p_peer, and the handler below still
  // needs the name.
  const std::string name = s.name;
  // Held here as well as in the peer loop, so that the queue can still be closed after the loop
  // has ended by an exception.
  auto outbound = std::make_shared<OutboundTake>(std::move(receiver));
  try {
    co_await run_i2p_peer(std::move(s), inbound, outbound, std::move(stats), std::move(flags));
  } catch (const std::exception& e) {
    // The task is spawned detached, so nobody would see the exception. Catching it here puts it in
    // the log and lets the two closing steps below run.
    log::messagef(I2P_LOG, log::Level::Error, "{}: I2P client task failed: {}", name, e.what());
  }
  outbound->close();
  inbound->finish();
}

// Unlike a peer's task this one never rebuilds: the stream runs once, and its end is the end of
// the interface.
asio::awaitable<void> run_accepted_i2p_stream(SamSocket stream, std::string name,
                                              std::chrono::nanoseconds silence_timeout, stream::InboundSender inbound,
                                              OutboundReceiver receiver, std::shared_ptr<InterfaceStats> stats) {
  auto outbound = std::make_shared<OutboundTake>(std::move(receiver));
  try {
    stream::StreamSocket socket(std::move(stream));
    co_await run_i2p_stream(std::move(socket), name, silence_timeout, inbound, outbound, stats);
  } catch (const std::exception& e) {
    log::messagef(I2P_LOG, log::Level::Error, "{}: I2P stream task failed: {}", name, e.what());
  }
  // Reached after a normal end and after a caught exception alike. The interface was made online,
  // so this is where it goes offline.
  stats->online.store(0, std::memory_order_release);
  outbound->close();
  inbound->finish();
}

// ChannelClosed makes run_i2p_server stop for good; Restart lets it pause and open another
// session.
enum class I2pSessionEnd : std::uint8_t { Restart, ChannelClosed };

// One session of the endpoint: the session under the stored key, then its
// accepted streams one after the other.
asio::awaitable<std::expected<I2pSessionEnd, SamError>> run_i2p_session(const I2pServerSettings& s,
                                                                        const SamBridge& bridge) {
  // Each session gets a new nickname, while a client peer keeps one for all its rebuilds.
  auto nickname = make_sam_nickname();
  if (!nickname) co_return std::unexpected(std::move(nickname.error()));
  auto session = co_await open_i2p_endpoint_session(bridge, *nickname, s.key_path, s.reply_timeout);
  if (!session) co_return std::unexpected(std::move(session.error()));
  log::messagef(I2P_LOG, log::Level::Info, "{}: I2P endpoint reachable at {}.b32.i2p", s.name, session->b32);
  auto executor = co_await asio::this_coro::executor;
  // A peer can open and close streams as fast as it likes; destinations
  // cost it nothing, so the keys are bounded, and every endpoint of the
  // node shares one budget.
  const std::shared_ptr<KeyedThinnedLog> accepted_lines =
      s.shared_lines->keyed(I2P_LOG, log::Level::Info, "accepted I2P connection");
  for (;;) {
    // The nickname must be the one the session was opened with, since it is what ties the accept
    // to that session. A failed accept ends the whole session, and run_i2p_server opens a new one
    // after its pause.
    auto accepted = co_await accept_stream(bridge, *nickname, s.reply_timeout);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    // The counter is shared and atomic, so each accepted stream takes a distinct number. The
    // number is used up even when making the interface fails below.
    const InterfaceId id = s.next_interface_id->fetch_add(1, std::memory_order_acq_rel);
    std::string peer = i2p_peer_label(accepted->peer_line);
    // For an endpoint named i2p_3, a peer line that cannot be decoded gives
    // "i2p_3/unknown.b32.i2p". Two streams from one destination get the same name; the id tells
    // them apart.
    std::string name = s.name + "/" + peer + ".b32.i2p";
    if (auto suffix = accepted_lines->pass(peer)) {
      log::messagef(I2P_LOG, log::Level::Info, "{}: accepted I2P connection ({}){}", s.name, id, *suffix);
    }
    // This spawns the stream's task before the record is sent, so the stream does not wait for the
    // event loop to take the record.
    auto entry = new_accepted_i2p_interface(executor, id, std::move(name), std::move(accepted->connection.socket),
                                            s.buffer_size, s.ifac, s.ingress_control, s.silence_timeout);
    // The session can only fail with a SamError, so the configuration error is carried as the text
    // of a protocol error.
    if (!entry) co_return std::unexpected(SamError::protocol(entry.error().text()));
    entry->log_source = "i2p:" + peer;
    // s.id is the endpoint's configuration index, not the id just drawn from the counter.
    entry->accepted_by = quonet_core::transport::AcceptingServer{s.id, s.name};
    // A full channel holds the accepting until the event loop takes a record.
    if (co_await s.new_interfaces->send(std::move(*entry)) == driver::TrySend::Closed) {
      co_return I2pSessionEnd::ChannelClosed;
    }
  }
}

asio::awaitable<void> run_i2p_server(I2pServerSettings s) {
  const SamBridge bridge = i2p_bridge(s.sam_address, s.socket_hook);
  for (;;) {
    std::expected<I2pSessionEnd, SamError> ended = I2pSessionEnd::Restart;
    // A handler may not contain co_await, so the exception is turned into an error value here and
    // the pause happens after the try block.
    try {
      ended = co_await run_i2p_session(s, bridge);
    } catch (const std::exception& e) {
      ended = std::unexpected(SamError::protocol(e.what()));
    }
    if (ended) {
      log::messagef(I2P_LOG, log::Level::Debug, "{}: I2P server session ended, restarting", s.name);
    } else {
      log::messagef(I2P_LOG, log::Level::Warn,
                    "{}: I2P server session error: {} (check that i2pd is running with SAM enabled)", s.name,
                    ended.error().text());
    }
    // The channel is asked again because a session that failed with an error says nothing about
    // it. While it is open, every other outcome leads to the pause and a new session.
    if ((ended && *ended == I2pSessionEnd::ChannelClosed) || !s.new_interfaces->is_open()) co_return;
    co_await i2p_pause(s.reconnect_interval);
  }
}

}  // namespace

SamConnectFunction hooked_sam_connect(SocketHook hook) {
  // The coroutine takes its own copy: it must not refer to the function
  // object that started it.
  return [hook = std::move(hook)](std::string address) { return sam_connect_through_hook(std::move(address), hook); };
}

std::string i2p_peer_label(std::string_view peer_line) {
  // Any symbol outside the base64 alphabet fails the decoding, so a line with a further word after
  // the destination is labelled "unknown" too.
  auto destination = decode_i2p_base64(trim_white_space(peer_line));
  if (!destination) return "unknown";
  return i2p_b32_address(*destination);
}

asio::awaitable<void> run_i2p_stream(stream::StreamSocket stream, std::string name,
                                     std::chrono::nanoseconds silence_timeout, stream::InboundSender inbound,
                                     OutboundSource outbound, std::shared_ptr<InterfaceStats> stats,
                                     std::chrono::nanoseconds keepalive_interval) {
  // Only bundles the parts for the shared stream runner. Clearing online, closing the outbound
  // source and finishing the inbound sender are left to the callers, as a peer still needs its
  // queues afterwards.
  stream::StreamConnection connection{std::move(name), std::move(inbound), std::move(stats), std::nullopt,
                                      nullptr,         keepalive_interval, silence_timeout};
  co_await stream::run_stream_connection(i2p_stream_kind(), std::move(stream), std::move(connection),
                                         std::move(outbound));
}

std::expected<InterfaceEntry, RuntimeError> new_i2p_interface(const asio::any_io_executor& runtime,
                                                              I2pPeerSettings settings) {
  // The settings are moved into the task below, so the name and identity are handed over as copies
  // here.
  auto made = i2p_make_queues(settings.interface_id, settings.name, settings.buffer_size, settings.ifac,
                              settings.ingress_control, false);
  if (!made) return std::unexpected(made.error());
  driver::InterfaceHandle& handle = made->handle;
  // The outbound receiver moves to the task, which becomes its one reader. Stats and flags are
  // shared with the entry, so what the task stores shows up in the record the caller gets.
  asio::co_spawn(
      runtime,
      serve_i2p_peer(std::move(settings), handle.inbound, std::move(handle.outbound), handle.stats, made->entry.flags),
      asio::detached);
  return std::move(made->entry);
}

std::expected<void, RuntimeError> spawn_i2p_task(const asio::any_io_executor& runtime, I2pServerSettings settings) {
  // Checked before the task starts, while there is a caller to tell. Later a zero size would be
  // refused for each accepted stream and end the session every time.
  if (settings.buffer_size == 0) return std::unexpected(RuntimeError::configuration("buffer_size must be at least 1"));
  // run_i2p_session uses both pointers without looking, so they must be set before it runs.
  if (!settings.next_interface_id || !settings.new_interfaces) {
    return std::unexpected(RuntimeError::configuration("I2P endpoint needs the interface id counter and channel"));
  }
  asio::co_spawn(runtime, run_i2p_server(std::move(settings)), asio::detached);
  return {};
}

std::expected<InterfaceEntry, RuntimeError> new_accepted_i2p_interface(
    const asio::any_io_executor& runtime, InterfaceId id, std::string name, SamSocket stream, std::size_t buffer_size,
    std::optional<quonet_core::IfacIdentity> ifac, bool ingress_control, std::chrono::nanoseconds silence_timeout) {
  // The name is copied because the task below takes it over for its log lines.
  auto made = i2p_make_queues(id, name, buffer_size, ifac, ingress_control, true);
  if (!made) return std::unexpected(made.error());
  driver::InterfaceHandle& handle = made->handle;
  asio::co_spawn(runtime,
                 run_accepted_i2p_stream(std::move(stream), std::move(name), silence_timeout, handle.inbound,
                                         std::move(handle.outbound), handle.stats),
                 asio::detached);
  return std::move(made->entry);
}

}  // namespace quonet_std::interfaces::i2p
