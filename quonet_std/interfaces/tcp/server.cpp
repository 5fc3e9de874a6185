/*
 * Listens for TCP connections and turns each accepted one into an interface of its own.
 * bind_tcp_server opens the port and registers the server before it starts the accept task,
 * run_tcp_server. That task checks the connection limits, registers the newcomer, starts its task
 * through spawn_tcp_connection and sends the record to the event loop. The accept task and the
 * connection tasks share one set of counts: a TcpConnectionSlot takes a place when the connection
 * is spawned and gives it back when the connection ends.
 */
#include "quonet_std/interfaces/tcp/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "quonet_core/interface_kind.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/accept_backoff.h"
#include "quonet_std/descriptor_limit.h"
#include "quonet_std/iface/task_wakeup.h"
#include "quonet_std/interfaces/stream/accept_wait.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::tcp {

namespace {

namespace log = quonet_core::log;
using SteadyClock = std::chrono::steady_clock;

// The connections a server holds, in all and per remote address. The accept
// task and every connection run on the one runtime thread: no lock.
struct TcpServerCounts {
  // Equals the sum of the values in per_address, as the slot changes both together.
  std::size_t total = 0;
  std::map<asio::ip::address, std::size_t> per_address;
};

// One connection's place in the counts, given back when its task ends.
class TcpConnectionSlot {
 public:
  // The counts are shared because a connection can outlive the accept task that made them.
  TcpConnectionSlot(std::shared_ptr<TcpServerCounts> counts, asio::ip::address address)
      : counts_(std::move(counts)), address_(std::move(address)) {
    ++counts_->total;
    ++counts_->per_address[address_];
  }
  // The entry goes when its count reaches 0: of two connections from one address, the first to end
  // leaves 1 and the second removes the entry. Without that the map would keep an entry for each
  // address once seen.
  ~TcpConnectionSlot() {
    --counts_->total;
    if (auto at = counts_->per_address.find(address_); at != counts_->per_address.end() && --at->second == 0) {
      counts_->per_address.erase(at);
    }
  }
  // A copy would give the same place back twice.
  TcpConnectionSlot(const TcpConnectionSlot&) = delete;
  TcpConnectionSlot& operator=(const TcpConnectionSlot&) = delete;

 private:
  std::shared_ptr<TcpServerCounts> counts_;
  asio::ip::address address_;
};

// Why a new connection from `address` is refused, if it is.
std::optional<std::string> tcp_refusal(const TcpServerCounts& counts, const TcpServerSettings& s,
                                       const asio::ip::address& address) {
  // The overall limit is tested first, so it is the reason given when both are reached. With a
  // limit of 2 and two connections held, the third is refused.
  if (counts.total >= s.max_connections) {
    return fmt::format("the server holds its limit of {} connections", s.max_connections);
  }
  // Looked up with find, so asking about an address does not add it to the map; an address without
  // an entry holds no connections.
  const auto at = counts.per_address.find(address);
  if (at != counts.per_address.end() && at->second >= s.max_connections_per_address) {
    return fmt::format("that address holds the limit of {} connections", s.max_connections_per_address);
  }
  return std::nullopt;
}

// held is not looked at, just kept: its type is erased, and dropping it runs the destructor of
// whatever the caller wants tied to this connection.
asio::awaitable<void> serve_tcp_connection(stream::StreamSocket socket, stream::StreamConnection connection,
                                           OutboundSource outbound, std::shared_ptr<void> held) {
  // Copied out first, because connection is moved into the stream call and both are needed after
  // it.
  const stream::InboundSender inbound = connection.inbound;
  const std::string name = connection.name;
  // An exception must not skip the closing steps below, or the event loop would not learn that the
  // interface is gone.
  try {
    co_await stream::run_stream_connection(tcp_stream_kind(), std::move(socket), std::move(connection), outbound);
  } catch (const std::exception& e) {
    log::messagef(TCP_LOG, log::Level::Debug, "TCP interface {} failed: {}", name, e.what());
  }
  // The event loop sees the interface go: its outbound queue closes with
  // whatever was left in it, and its inbound stream ends.
  outbound->close();
  inbound->finish();
  // Gives the connection's place back once both queue ends are closed.
  held.reset();
}

asio::awaitable<void> run_tcp_server(asio::ip::tcp::acceptor listener, TcpServerSettings s) {
  auto executor = co_await asio::this_coro::executor;
  stream::AcceptWait accepts(executor, s.new_interfaces, TCP_SERVER_LOG, "TCP", REMOTE_DESCRIPTOR_RESERVE);
  auto counts = std::make_shared<TcpServerCounts>();
  // Anyone can connect and close at will: a flood gives a line a second,
  // and another address's connection still gets its line. Connections
  // spread over many addresses, and every server of the node, share one
  // budget a window.
  const std::shared_ptr<SweptThinnedLog> refusals =
      s.shared_lines->swept(TCP_SERVER_LOG, log::Level::Warn, "TCP connection refused");
  const std::shared_ptr<KeyedThinnedLog> accepted_lines =
      s.shared_lines->keyed(TCP_SERVER_LOG, log::Level::Info, "Accepted connection");
  std::error_code ec;
  for (;;) {
    // Fresh for each accept: the length goes in as the room available and comes back as the size
    // of the address.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const stream::AcceptOutcome accepted =
        co_await accepts.next(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    // Two ways to end: a failed listener returns at once and is closed by its destructor, while a
    // missing descriptor without that failure leads to the shutdown line and the explicit close
    // below.
    if (accepted.listener_failed) co_return;
    if (accepted.fd < 0) break;
    const int fd = accepted.fd;

    asio::ip::tcp::endpoint endpoint;
    // The length is capped at what the endpoint can hold, so the copy cannot run past it.
    std::memcpy(endpoint.data(), &peer, std::min<std::size_t>(peer_length, endpoint.capacity()));
    // Counted by the peer's address as it would reach us over IPv4.
    asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    // Refused before an id, a registry entry or a slot exists, so there is nothing to undo. No
    // socket object owns the descriptor yet, which is why it is closed by hand.
    if (auto refused = tcp_refusal(*counts, s, address)) {
      ::close(fd);
      if (auto suffix = refusals->pass()) {
        log::messagef(TCP_SERVER_LOG, log::Level::Warn, "TCP connection from {} refused: {}{}", endpoint_text(endpoint),
                      *refused, *suffix);
      }
      continue;
    }
    asio::ip::tcp::socket socket(executor);
    // From here the socket owns the descriptor. If assign fails it does not, and the descriptor is
    // still ours to close.
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      log::messagef(TCP_SERVER_LOG, log::Level::Warn, "TCP accept error: {}", ec.message());
      continue;
    }

    // fetch_add returns the value before the addition: with the counter at 7, this connection gets
    // 7 and the next taker 8.
    const InterfaceId id = s.next_interface_id->fetch_add(1, std::memory_order_acq_rel);
    std::string name = tcp_accepted_name(endpoint);
    if (s.registry) {
      s.registry->register_spawned_interface(
          id, driver::SpawnedInterfaceInfo{.parent = s.id,
                                           .name = "Client on " + s.name,
                                           .display = format_tcp_client_name(s.name, endpoint),
                                           .type_name = driver::TCP_CLIENT_TYPE});
    }
    // Done while this function still holds the socket; after the move below, the connection's task
    // may close the descriptor.
    apply_tcp_tuning(fd);
    // The slot is made with the call, so this connection is counted before the next one is
    // checked. If the spawn fails, the slot is destroyed and the count drops back.
    auto record = spawn_tcp_connection(executor, id, name, std::move(socket), s.buffer_size, s.corrupt_every,
                                       std::make_shared<TcpConnectionSlot>(counts, address));
    if (!record) {
      log::messagef(TCP_SERVER_LOG, log::Level::Warn, "TCP accept error: {}", record.error().text());
      continue;
    }
    // The server's own settings go on the record before it is sent, as the send moves it away.
    // spawn_tcp_connection does not know them and works with a fixed mode.
    record->ifac = s.ifac;
    record->ingress_control = s.ingress_control;
    record->mode_byte = s.mode;
    // The address without its port, in the same form as the counts use, so repeated connections
    // from one address share a key in the thinned log.
    record->log_source = address.to_string();
    record->accepted_by = quonet_core::transport::AcceptingServer{s.id, s.name};
    if (auto suffix = accepted_lines->pass(record->log_source)) {
      log::messagef(TCP_SERVER_LOG, log::Level::Info, "Accepted connection: {} ({}){}", name, id, *suffix);
    }
    // A full channel holds the accepting until the event loop takes a record.
    if (co_await s.new_interfaces->send(std::move(*record)) == driver::TrySend::Closed) co_return;
  }
  log::message(TCP_SERVER_LOG, log::Level::Debug, "TCP server shutting down (event loop exited)");
  listener.close(ec);
}

}  // namespace

std::string tcp_accepted_name(const asio::ip::tcp::endpoint& peer) { return "tcp_server/" + endpoint_text(peer); }

std::expected<InterfaceEntry, RuntimeError> spawn_tcp_connection(const asio::any_io_executor& runtime, InterfaceId id,
                                                                 std::string name, asio::ip::tcp::socket connection,
                                                                 std::size_t buffer_size,
                                                                 std::optional<std::uint64_t> corrupt_every,
                                                                 std::shared_ptr<void> held) {
  // Takes the socket and held by value: if the interface cannot be made, both are destroyed on
  // return, which closes the connection and lets go of held.
  driver::InterfaceSettings settings;
  settings.id = id;
  settings.name = name;
  settings.buffer_size = buffer_size;
  settings.inbound_capacity = buffer_size;
  settings.hw_mtu = TCP_HW_MTU;
  settings.kind = static_cast<std::uint8_t>(quonet_core::InterfaceKind::Tcp);
  settings.mode = 1;
  auto made = make_new_interface(std::move(settings), true);
  if (!made) return std::unexpected(RuntimeError::configuration(made.error()));
  // A reference into made, used just to build the coroutine's arguments. The task gets its own
  // queue ends and does not depend on made after this function returns.
  driver::InterfaceHandle& handle = made->handle;
  asio::co_spawn(
      runtime,
      serve_tcp_connection(stream::StreamSocket(std::move(connection)),
                           tcp_stream_connection(std::move(name), handle.inbound, handle.stats, corrupt_every),
                           std::make_shared<OutboundTake>(std::move(handle.outbound)), std::move(held)),
      asio::detached);
  return std::move(made->entry);
}

std::expected<asio::ip::tcp::endpoint, std::error_code> bind_tcp_server(const asio::any_io_executor& runtime,
                                                                        TcpServerSettings settings) {
  const auto protocol = settings.listen_address.protocol();
  // Non-blocking, so an accept cannot stall the runtime thread; close-on-exec, so programs the
  // process starts do not inherit the port.
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  asio::ip::tcp::acceptor acceptor(runtime);
  std::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  // Has to be set before the bind, so that a restarted server can take its port again while old
  // connections linger in TIME_WAIT. Each later step runs only if ec is still clear, so the first
  // error is the one returned.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(settings.listen_address, ec);
  if (!ec) acceptor.listen(TCP_LISTEN_BACKLOG, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(ec);
  }
  // Asks for the address really bound: with port 0 the kernel picks one, and the log, the registry
  // and the caller need that number.
  asio::ip::tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) bound = settings.listen_address;
  log::messagef(TCP_SERVER_LOG, log::Level::Info, "TCP server listening on {}", endpoint_text(bound));

  // Registered after listening has succeeded, so a failed bind leaves no entry, and before the
  // accept task starts, so the parent is known before its clients.
  if (settings.registry) {
    driver::InterfaceInfo info;
    info.name = settings.name;
    info.type_name = driver::TCP_SERVER_TYPE;
    info.display = format_tcp_server_name(settings.name, bound);
    info.mode = settings.mode;
    info.bitrate = TCP_SERVER_BITRATE;
    info.hw_mtu = TCP_HW_MTU;
    info.ifac = settings.ifac.has_value();
    info.settings["address"] = endpoint_text(bound);
    // Reported as eight times the held size: 16 gives "128".
    if (settings.ifac) info.settings["ifac_size"] = std::to_string(settings.ifac->size * 8);
    const auto& rate = settings.announce_rate;
    if (rate.target) info.settings["announce_rate_target"] = std::to_string(*rate.target);
    if (rate.penalty) info.settings["announce_rate_penalty"] = std::to_string(*rate.penalty);
    if (rate.grace) info.settings["announce_rate_grace"] = std::to_string(*rate.grace);
    settings.registry->register_interface_info(settings.id, std::move(info));
  }
  // Comes last because it moves the settings and the acceptor into the task, which owns them from
  // here on.
  asio::co_spawn(runtime, run_tcp_server(std::move(acceptor), std::move(settings)), asio::detached);
  return bound;
}

}  // namespace quonet_std::interfaces::tcp
