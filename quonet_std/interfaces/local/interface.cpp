/*
 * Carries packets between programs on one host over an abstract Unix socket, and holds both ends.
 * bind_local_server starts an accept loop that makes an interface of each admitted client and
 * sends its record to the event loop. start_local_client makes a single interface whose task
 * connects again whenever the daemon is lost, until the event loop shuts down. Both ends check the
 * peer's uid before passing traffic and use the same stream connection code. When a task ends it
 * closes the outbound queue and finishes the inbound one, which is how the event loop learns of
 * it.
 */
#include "quonet_std/interfaces/local/interface.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/accept_backoff.h"
#include "quonet_std/iface/task_wakeup.h"
#include "quonet_std/interfaces/stream/accept_wait.h"
#include "quonet_std/interfaces/stream/interface_task.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "quonet_std/net/peer_credentials.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::local {

namespace {

namespace log = quonet_core::log;
using SteadyClock = std::chrono::steady_clock;

// The abstract address: the family, a zero byte, the name without a
// terminating zero. The caller has checked the length.
socklen_t local_address(std::string_view socket_name, sockaddr_un& address) {
  // Clearing the structure also sets sun_path[0] to zero, the byte that marks an abstract address;
  // the name therefore starts at index 1.
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
  // Every byte within this length belongs to an abstract name, so it must stop at the last
  // character. With sizeof address the zero padding would become part of the name. An 11-byte name
  // gives the offset of sun_path plus 12.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
}

// Strictly less, because the leading zero takes one byte of sun_path: with Linux's 108 bytes,
// names up to 107 fit.
bool local_name_fits(std::string_view socket_name) { return socket_name.size() < sizeof(sockaddr_un::sun_path); }

stream::StreamSocket local_stream(const asio::any_io_executor& executor, int fd, std::error_code& ec) {
  stream::StreamSocket socket(executor);
  // The socket owns the descriptor only if this succeeds; on an error the caller still has to
  // close fd.
  socket.assign(asio::generic::stream_protocol(AF_UNIX, 0), fd, ec);
  return socket;
}

// Local streams are never corrupted on purpose.
stream::StreamConnection local_connection(std::string name, stream::InboundSender inbound,
                                          std::shared_ptr<InterfaceStats> stats) {
  return stream::StreamConnection{std::move(name), std::move(inbound), std::move(stats), std::nullopt, nullptr};
}

asio::awaitable<void> serve_local_connection(stream::StreamSocket stream, stream::StreamConnection connection,
                                             OutboundSource outbound) {
  // Copied first because the connection is moved into the call below, while both are still needed
  // after it ends.
  const stream::InboundSender inbound = connection.inbound;
  const std::string name = connection.name;
  // Catching here makes the close and finish below run after a failure too; nothing waits on the
  // detached coroutine to do it.
  try {
    co_await stream::run_stream_connection(local_stream_kind(), std::move(stream), std::move(connection), outbound);
  } catch (const std::exception& e) {
    log::messagef(LOCAL_LOG, log::Level::Debug, "Local interface {} failed: {}", name, e.what());
  }
  // The event loop sees the interface go offline: the outbound queue closes
  // with whatever was left in it, and the inbound stream ends.
  outbound->close();
  inbound->finish();
}

asio::awaitable<void> run_local_server(stream::StreamSocket listener, std::string socket_name, LocalServerSettings s) {
  auto executor = co_await asio::this_coro::executor;
  stream::AcceptWait accepts(executor, s.new_interfaces, LOCAL_LOG, "Local", LOCAL_DESCRIPTOR_RESERVE,
                             "the RPC socket and the node's files");
  // Anyone on the host can connect and close at will; only the clients
  // admitted below get a line each.
  SweptThinnedLog refusals(std::string(LOCAL_LOG), log::Level::Warn, "Local client refused on " + socket_name);
  std::error_code ec;
  for (;;) {
    const stream::AcceptOutcome accepted = co_await accepts.next(listener);
    // A failed listener ends the loop at once, while a negative descriptor without that flag is
    // the orderly shutdown and goes on to the log line and close.
    if (accepted.listener_failed) co_return;
    if (accepted.fd < 0) break;
    const int fd = accepted.fd;

    // Anyone on the host can reach an abstract socket; only our own user
    // and root may become an interface. A refusal spends no id.
    const auto peer = net::peer_credentials(fd);
    // Missing credentials count as a refusal, the same as a foreign uid.
    if (!peer || !local_peer_allowed(peer->uid)) {
      ::close(fd);
      // Another user can connect as fast as it likes: one line a second.
      const auto suffix = refusals.pass();
      // No suffix means this refusal is being held back from the log; the client is turned away
      // either way.
      if (suffix && peer) {
        log::messagef(LOCAL_LOG, log::Level::Warn,
                      "Local client refused on {}: uid {} (pid {}) is neither this daemon's user nor root{}",
                      socket_name, peer->uid, peer->pid, *suffix);
      } else if (suffix) {
        log::messagef(LOCAL_LOG, log::Level::Warn, "Local client refused on {}: peer credentials unavailable{}",
                      socket_name, *suffix);
      }
      continue;
    }

    stream::StreamSocket stream = local_stream(executor, fd, ec);
    if (ec) {
      ::close(fd);
      log::messagef(LOCAL_LOG, log::Level::Warn, "Local accept error: {}", ec.message());
      continue;
    }
    // Taken from a counter shared through the settings, and only after the peer check and the
    // socket setup have passed.
    const InterfaceId id = s.next_interface_id->fetch_add(1, std::memory_order_acq_rel);
    // Counts connections for naming only, apart from the interface id. With a counter at 0 and the
    // instance "default", the first name is "Local[vns/default]/0".
    const std::uint64_t n = s.connection_counter->fetch_add(1, std::memory_order_acq_rel);
    std::string name = fmt::format("Local[{}]/{}", socket_name, n);
    if (s.registry) {
      std::string address = std::to_string(n);
      address += '@';
      // Added as a single character because a zero byte in a C string literal would end the text
      // there. Connection 2 gives "2@", a zero byte, then the socket name, and the string keeps
      // its full length.
      address += '\0';
      address += socket_name;
      // The record keeps the address text where TCP keeps its client name.
      s.registry->register_spawned_interface(
          id, driver::SpawnedInterfaceInfo{.parent = s.id,
                                           .name = std::move(address),
                                           .display = fmt::format("LocalInterface[{}]", socket_name),
                                           .type_name = driver::LOCAL_CLIENT_TYPE});
    }
    // The name is passed as a copy, since the connect message below still uses it.
    auto record = spawn_local_connection(executor, id, name, std::move(stream), LOCAL_QUEUE_CAPACITY);
    if (!record) {
      log::messagef(LOCAL_LOG, log::Level::Warn, "Local accept error: {}", record.error().text());
      continue;
    }
    // Ties the client to the server interface that accepted it, under the same name the server
    // registers for itself in bind_local_server.
    record->accepted_by =
        quonet_core::transport::AcceptingServer{s.id, fmt::format("Shared Instance[{}]", socket_name)};
    log::messagef(LOCAL_LOG, log::Level::Info, "Local client connected: {} ({})", name, id);
    // Waiting here slows accepting down when the event loop falls behind. Closed means that nobody
    // takes new interfaces any more, so listening ends.
    if (co_await s.new_interfaces->send(std::move(*record)) == driver::TrySend::Closed) {
      listener.close(ec);
      co_return;
    }
  }
  log::message(LOCAL_LOG, log::Level::Debug, "Local server shutting down (event loop exited)");
  listener.close(ec);
}

asio::awaitable<void> local_client_sleep(std::uint64_t ns) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Half the clock's range, so that adding the delay to the current time cannot overflow the
  // timer's expiry.
  constexpr auto most = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::duration::max() / 2);
  timer.expires_after(
      ns > static_cast<std::uint64_t>(most.count()) ? most : std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A negative duration becomes 0 instead of wrapping round to a huge unsigned delay.
std::uint64_t local_ns(std::chrono::nanoseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

asio::awaitable<void> run_local_client(stream::StreamSocket first, std::string name, std::string socket_name,
                                       LocalClientSettings s, stream::InboundSender inbound, OutboundSource outbound,
                                       std::shared_ptr<InterfaceStats> stats) {
  std::uint64_t attempts = 0;
  std::uint64_t prev_attempts = 0;
  auto connected_at = SteadyClock::now();
  // Optional because each run consumes its socket; a successful reconnect puts the next one in its
  // place.
  std::optional<stream::StreamSocket> stream(std::move(first));
  for (;;) {
    // Each connection gets a new object around the same inbound queue and statistics, so the entry
    // held by the event loop stays valid across reconnects.
    stream::StreamConnection connection = local_connection(name, inbound, stats);
    co_await stream::run_stream_connection(local_stream_kind(), std::move(*stream), std::move(connection), outbound);
    stream.reset();
    // Decides between a lost daemon and our own shutdown; on shutdown no notice is sent and no
    // attempt is made.
    if (!inbound->is_open() || !outbound->open()) {
      log::messagef(LOCAL_LOG, log::Level::Debug, "{}: event loop shut down, not reconnecting", name);
      co_return;
    }
    // Cleared before the notice is offered, so whoever acts on the notice already finds the
    // interface offline. The reconnect below keeps the same order.
    stats->online.store(0, std::memory_order_release);
    log::messagef(LOCAL_LOG, log::Level::Warn, "{}: lost the shared instance on \"{}\", reconnecting", name,
                  socket_name);
    offer_notice(s.lost_notices, s.id);
    // A connection lost within LOCAL_QUICK_LOSS carries on the earlier count, so a daemon that
    // accepts and drops at once still meets growing delays. Connected on attempt 5 and lost
    // quickly, the next try is attempt 6; after a longer connection it is attempt 1.
    attempts = SteadyClock::now() - connected_at < LOCAL_QUICK_LOSS ? prev_attempts : 0;
    // Fixed before the retry loop, so the offline time in the messages covers all failed attempts
    // together.
    const auto lost_at = SteadyClock::now();
    for (;;) {
      const std::uint64_t n = ++attempts;
      co_await local_client_sleep(local_reconnect_delay(local_ns(s.base_delay), local_ns(s.max_delay), n));
      // Asked again after the sleep, since the event loop may have gone away during a long delay.
      if (!inbound->is_open()) {
        log::messagef(LOCAL_LOG, log::Level::Debug, "{}: event loop shut down, not reconnecting", name);
        co_return;
      }
      // Goes through the full connect with its uid check each time, because another process may
      // have taken the name meanwhile.
      auto connected = connect_local_client(co_await asio::this_coro::executor, socket_name);
      const std::string offline = tcp::duration_text(SteadyClock::now() - lost_at);
      if (!connected) {
        log::messagef(LOCAL_LOG, local_attempt_warns(n) ? log::Level::Warn : log::Level::Debug,
                      "{}: reconnect attempt {} failed: {} ({} offline)", name, n, connected.error().text, offline);
        continue;
      }
      stats->online.store(1, std::memory_order_release);
      log::messagef(LOCAL_LOG, log::Level::Info,
                    "{}: reconnected to the shared instance on \"{}\" after {} attempt(s), {} offline", name,
                    socket_name, n, offline);
      offer_notice(s.reconnect_notices, s.id);
      // Remembered for the quick-loss test above, which needs the count this connection took.
      prev_attempts = n;
      connected_at = SteadyClock::now();
      stream.emplace(std::move(*connected));
      break;
    }
  }
}

asio::awaitable<void> serve_local_client(stream::StreamSocket first, std::string name, std::string socket_name,
                                         LocalClientSettings s, stream::InboundSender inbound,
                                         OutboundReceiver receiver, std::shared_ptr<InterfaceStats> stats) {
  // Shared, so the queue can still be closed here after the client coroutine has returned or
  // thrown.
  auto outbound = std::make_shared<OutboundTake>(std::move(receiver));
  try {
    co_await run_local_client(std::move(first), name, std::move(socket_name), std::move(s), inbound, outbound,
                              std::move(stats));
  } catch (const std::exception& e) {
    log::messagef(LOCAL_LOG, log::Level::Error, "{}: client task failed: {}", name, e.what());
  }
  outbound->close();
  inbound->finish();
}

// The accepted flag is true for a client that came in through the server and false for our own
// connection to a daemon.
driver::InterfaceSettings local_interface_settings(InterfaceId id, std::string name, std::size_t capacity,
                                                   bool accepted) {
  driver::InterfaceSettings settings = stream::task_interface_settings(
      id, std::move(name), capacity, quonet_core::InterfaceKind::LocalClient, LOCAL_HW_MTU);
  // The medium declares ingress control off.
  settings.ingress_control = false;
  settings.local_client = accepted;
  return settings;
}

}  // namespace

// Instance "default" gives "vns/default". Server and client both derive the name here, so the two
// ends meet only while they share this form.
std::string local_socket_name(std::string_view instance_name) { return fmt::format("vns/{}", instance_name); }

const stream::StreamKind& local_stream_kind() {
  static const stream::StreamKind kind{LOCAL_LOG, "Local", LOCAL_HW_MTU};
  return kind;
}

bool local_peer_allowed(std::uint32_t peer_uid) { return net::peer_uid_allowed(peer_uid); }

// The first three attempts wait the base delay, then it doubles up to the cap. With a base of 1 s
// and a cap of 60 s, attempts 1 to 3 wait 1 s, attempt 4 waits 2 s, attempt 5 waits 4 s, attempt 8
// waits 32 s, and attempt 9 would be 64 s and so waits 60 s.
std::uint64_t local_reconnect_delay(std::uint64_t base_ns, std::uint64_t cap_ns, std::uint64_t n) {
  using u128 = unsigned __int128;
  // The cap holds here too, in case the base is configured above it.
  if (n <= 3) return std::min(base_ns, cap_ns);
  const std::uint64_t shift = n - 3;
  // Shifting a 128-bit value by 128 or more is undefined, so such counts go straight to the cap.
  if (shift >= 128) return cap_ns;
  const u128 product = static_cast<u128>(base_ns) << shift;
  // Shifting back shows whether bits fell off the top. A base of 1024 shifted by 120 leaves 0,
  // which would pass the cap test alone and mean no delay at all.
  if ((product >> shift) != static_cast<u128>(base_ns) || product > cap_ns) return cap_ns;
  return static_cast<std::uint64_t>(product);
}

// Attempts 1 to 3 warn, then only powers of two such as 4, 8 and 16, so a long outage fills the
// log ever more slowly.
bool local_attempt_warns(std::uint64_t n) { return n < 4 || std::has_single_bit(n); }

std::expected<std::string, RuntimeError> bind_local_server(const asio::any_io_executor& runtime,
                                                           LocalServerSettings settings) {
  std::string socket_name = local_socket_name(settings.instance_name);
  // Must come before local_address, which copies the name without checking its length.
  if (!local_name_fits(socket_name)) return std::unexpected(RuntimeError::io(std::string(LOCAL_NAME_TOO_LONG)));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(RuntimeError::io(errno_text(errno)));
  sockaddr_un address{};
  const socklen_t length = local_address(socket_name, address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, LOCAL_LISTEN_BACKLOG) != 0) {
    // Saved before the close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    // A name in use gets an error kind of its own, so the caller can tell a running instance from
    // other failures. Abstract names vanish with their last socket, so there is no stale file to
    // remove first.
    if (error == EADDRINUSE) {
      return std::unexpected(RuntimeError{RuntimeError::Kind::InstanceNameTaken, settings.instance_name});
    }
    return std::unexpected(RuntimeError::io(errno_text(error)));
  }
  std::error_code ec;
  stream::StreamSocket listener = local_stream(runtime, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(RuntimeError::io(ec.message()));
  }
  log::messagef(LOCAL_LOG, log::Level::Info, "Local server listening on socket {}", socket_name);
  if (settings.registry) {
    driver::InterfaceInfo info;
    info.name = fmt::format("Shared Instance[{}]", socket_name);
    info.type_name = driver::LOCAL_SERVER_TYPE;
    info.display = info.name;
    info.mode = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Full);
    info.bitrate = LOCAL_SERVER_BITRATE;
    info.hw_mtu = LOCAL_HW_MTU;
    settings.registry->register_interface_info(settings.id, std::move(info));
  }
  // A caller may pass a counter to share it; otherwise one starting at 0 is made, before the
  // accept loop uses it without a check.
  if (!settings.connection_counter) settings.connection_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The socket name is copied into the coroutine because it is also the return value, while the
  // settings are moved and must not be used afterwards.
  asio::co_spawn(runtime, run_local_server(std::move(listener), socket_name, std::move(settings)), asio::detached);
  return socket_name;
}

std::expected<InterfaceEntry, RuntimeError> spawn_local_connection(const asio::any_io_executor& runtime, InterfaceId id,
                                                                   std::string name, stream::StreamSocket stream,
                                                                   std::size_t capacity, bool accepted) {
  // The name goes in as a copy here and is moved into the connection below, so this order matters.
  auto made = make_new_interface(local_interface_settings(id, name, capacity, accepted), true);
  if (!made) return std::unexpected(RuntimeError::configuration(made.error()));
  driver::InterfaceHandle& handle = made->handle;
  made->entry.ingress_control = false;
  made->entry.local_client = accepted;
  // The coroutine gets its own copies of the inbound queue and statistics and takes over the
  // outbound end, so it does not depend on the local `made` after the return.
  asio::co_spawn(
      runtime,
      serve_local_connection(std::move(stream), local_connection(std::move(name), handle.inbound, handle.stats),
                             std::make_shared<OutboundTake>(std::move(handle.outbound))),
      asio::detached);
  return std::move(made->entry);
}

std::expected<stream::StreamSocket, LocalIoError> connect_local_client(const asio::any_io_executor& runtime,
                                                                       std::string_view socket_name) {
  const auto failed = [socket_name](std::error_code code, const std::string& detail) {
    // Both codes mean that nobody listens under this name, and they get the hint about the daemon;
    // other errors keep their own detail.
    const bool absent = code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused;
    return std::unexpected(LocalIoError{
        code,
        absent ? fmt::format("no local Quonet daemon reachable over IPC socket \"{}\": is qnsd running?", socket_name)
               : fmt::format("IPC socket \"{}\": {}", socket_name, detail)});
  };
  if (!local_name_fits(socket_name)) {
    return failed(std::make_error_code(std::errc::invalid_argument), std::string(LOCAL_NAME_TOO_LONG));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    return failed(std::error_code(error, std::system_category()), errno_text(error));
  }
  sockaddr_un address{};
  const socklen_t length = local_address(socket_name, address);
  // A local connect completes at once or fails; a full backlog (EAGAIN)
  // counts as a failed attempt rather than a wait on the node's thread.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(std::error_code(error, std::system_category()), errno_text(error));
  }
  // Anyone may bind an abstract name first; talk only to our own user's or
  // root's daemon.
  const auto peer = net::peer_credentials(fd);
  // Credentials that cannot be read are refused as well, and the caller sees permission_denied in
  // both cases.
  if (!peer || !local_peer_allowed(peer->uid)) {
    ::close(fd);
    const std::string detail =
        peer ? fmt::format("listener runs as uid {} (pid {}), neither this user nor root", peer->uid, peer->pid)
             : std::string("listener's credentials unavailable");
    log::messagef(LOCAL_LOG, log::Level::Warn, "Shared instance on {} refused: {}", socket_name, detail);
    return failed(std::make_error_code(std::errc::permission_denied), detail);
  }
  std::error_code ec;
  stream::StreamSocket stream = local_stream(runtime, fd, ec);
  // The descriptor was not taken over, so it is closed by hand; on success the returned stream
  // owns it.
  if (ec) {
    ::close(fd);
    return failed(ec, ec.message());
  }
  return stream;
}

std::expected<InterfaceEntry, RuntimeError> start_local_client(const asio::any_io_executor& runtime,
                                                               LocalClientSettings settings) {
  std::string socket_name = local_socket_name(settings.instance_name);
  // The first connect happens right here, so a missing daemon is reported to the caller at once;
  // only a later loss is retried in the background.
  auto connected = connect_local_client(runtime, socket_name);
  if (!connected) return std::unexpected(RuntimeError::io(connected.error().text));
  std::string name = fmt::format("LocalClient[{}]", socket_name);
  auto made = make_new_interface(local_interface_settings(settings.id, name, LOCAL_QUEUE_CAPACITY, false), true);
  if (!made) return std::unexpected(RuntimeError::configuration(made.error()));
  made->entry.ingress_control = false;
  driver::InterfaceHandle& handle = made->handle;
  // The name and settings are moved into the task, while socket_name is copied for the log line
  // below.
  asio::co_spawn(runtime,
                 serve_local_client(std::move(*connected), std::move(name), socket_name, std::move(settings),
                                    handle.inbound, std::move(handle.outbound), handle.stats),
                 asio::detached);
  log::messagef(LOCAL_LOG, log::Level::Info, "Connected to shared instance '{}'", socket_name);
  return std::move(made->entry);
}

}  // namespace quonet_std::interfaces::local
