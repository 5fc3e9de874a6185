#include "quonet_std/rpc/server.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_core/log.h"
#include "quonet_std/accept_backoff.h"
#include "quonet_std/net/peer_credentials.h"
#include "quonet_std/thinned_log.h"
#include "quonet_std/rpc/auth.h"
#include "quonet_std/rpc/codec.h"
#include "quonet_std/rpc/frame.h"
#include "quonet_std/rpc/io_errors.h"
#include "quonet_std/rpc/socket_address.h"

namespace quonet_std::rpc {

namespace log = quonet_core::log;

namespace {

using Clock = std::chrono::steady_clock;


// What the accept loop and every connection share. Everything runs on the one
// thread of the node runtime, so the count needs no lock.
struct RpcServerShared {
  RpcServerShared(asio::io_context& io, const RpcKey& k, Clock::time_point start,
                  std::shared_ptr<const RpcDispatchContext> ctx, const RpcServerLimits& l)
      : key(k), start_instant(start), context(std::move(ctx)), limits(l), slot_freed(io) {}

  RpcKey key;
  Clock::time_point start_instant;
  std::shared_ptr<const RpcDispatchContext> context;
  RpcServerLimits limits;
  std::size_t active = 0;
  // Waited on by the accept loop while at the cap; cancelled when a
  // connection ends.
  asio::steady_timer slot_freed;
};

// Holds one of the served places until the connection task ends, however it ends.
class RpcConnectionSlot {
 public:
  explicit RpcConnectionSlot(std::shared_ptr<RpcServerShared> shared) : shared_(std::move(shared)) {
    ++shared_->active;
  }
  ~RpcConnectionSlot() {
    --shared_->active;
    shared_->slot_freed.cancel();
  }
  RpcConnectionSlot(const RpcConnectionSlot&) = delete;
  RpcConnectionSlot& operator=(const RpcConnectionSlot&) = delete;

 private:
  std::shared_ptr<RpcServerShared> shared_;
};

RpcError rpc_timed_out() { return RpcError::io_error(std::make_error_code(std::errc::timed_out)); }

// The part of a connection that must finish within the request deadline: both
// handshake halves and the request read.
asio::awaitable<std::expected<Bytes, RpcError>> rpc_receive_request(RpcSocket& socket, const RpcKey& key) {
  RpcNonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    // Without fresh randomness the challenge could be replayed: refuse this
    // connection and leave the others alone.
    co_return std::unexpected(RpcError::io_error(make_error_code(RpcIoErrc::RandomSourceFailed)));
  }
  if (auto r = co_await deliver_challenge(socket, key, nonce); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await answer_challenge(socket, key); !r) co_return std::unexpected(std::move(r.error()));
  co_return co_await read_frame(socket, RPC_READ_CEILING);
}

asio::awaitable<std::expected<void, RpcError>> rpc_serve_exchange(RpcServerShared& shared, RpcSocket& socket,
                                                                  const RpcKey& key, Clock::time_point accepted) {
  std::expected<Bytes, RpcError> request;
  {
    RpcDeadline deadline(socket, accepted + shared.limits.request_deadline);
    request = co_await rpc_receive_request(socket, key);
    if (deadline.expired()) co_return std::unexpected(rpc_timed_out());
  }
  if (!request) co_return std::unexpected(std::move(request.error()));

  auto decoded = decode_rpc_value(*request);
  request = Bytes{};
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  const RpcValue& value = decoded->first;
  const RpcEncoding encoding = decoded->second;
  auto reply = shared.context->dispatch(value, encoding, shared.start_instant);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  RpcDeadline deadline(socket, Clock::now() + shared.limits.reply_deadline);
  auto written = co_await write_frame(socket, *reply);
  if (deadline.expired()) co_return std::unexpected(rpc_timed_out());
  co_return written;
}

asio::awaitable<void> serve_rpc_connection(std::shared_ptr<RpcServerShared> shared, RpcSocket socket,
                                           Clock::time_point accepted) {
  RpcConnectionSlot slot(shared);
  // The connection's own copy, wiped when the task ends.
  const RpcKey key = shared->key;
  std::expected<void, RpcError> result;
  try {
    result = co_await rpc_serve_exchange(*shared, socket, key, accepted);
  } catch (const std::bad_alloc&) {
    result = std::unexpected(RpcError::io_error(std::make_error_code(std::errc::not_enough_memory)));
  } catch (const std::system_error& e) {
    result = std::unexpected(RpcError::io_error(e.code()));
  } catch (const std::exception&) {
    result = std::unexpected(RpcError::io_error(std::make_error_code(std::errc::io_error)));
  }
  if (!result) log::messagef(RPC_LOG_TARGET, log::Level::Debug, "RPC connection error: {}", result.error().display());
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_rpc_clients(std::shared_ptr<RpcServerShared> shared,
                                         asio::local::stream_protocol::acceptor listener) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff_timer(executor);
  auto backoff = ACCEPT_BACKOFF_FIRST;
  std::optional<Clock::time_point> last_resource_log;
  // Told by the sweep once a refusing spell is over: the loop may wait
  // for its next client for good.
  SweptThinnedLog refusals(std::string(RPC_LOG_TARGET), log::Level::Warn, "RPC client refused");
  std::error_code ec;
  for (;;) {
    while (shared->active >= shared->limits.max_connections) {
      shared->slot_freed.expires_at(Clock::time_point::max());
      co_await shared->slot_freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Accept first and wait for readiness only after a would-block: the
    // reactor reports readiness as edges, and connections may already be
    // queued when the loop comes back from the cap or a back-off.
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        co_await listener.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        // Compared without a call into the category (see errno_text).
        if (ec.value() == asio::error::operation_aborted && &ec.category() == &asio::system_category()) co_return;
        continue;
      }
      if (!accept_resource_error(error)) {
        backoff = ACCEPT_BACKOFF_FIRST;
        log::messagef(RPC_LOG_TARGET, log::Level::Warn, "RPC accept error: {}", errno_text(error));
        continue;
      }
      // Out of descriptors or memory: the listener stays readable, so retrying
      // at once would spin. Wait, longer while it lasts, and say so at most
      // once a second.
      const auto now = Clock::now();
      if (!last_resource_log || now - *last_resource_log >= ACCEPT_LOG_INTERVAL) {
        last_resource_log = now;
        log::messagef(RPC_LOG_TARGET, log::Level::Warn, "RPC accept error: {}", errno_text(error));
      }
      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min(backoff * 2, ACCEPT_BACKOFF_MAX);
      continue;
    }
    backoff = ACCEPT_BACKOFF_FIRST;
    // Anyone on the host can reach the abstract name: another user is shut
    // out before it holds a place or sees a challenge.
    if (const auto peer = net::peer_credentials(fd); !peer || !net::peer_uid_allowed(peer->uid)) {
      ::close(fd);
      if (auto suffix = refusals.pass()) {
        if (peer) {
          log::messagef(RPC_LOG_TARGET, log::Level::Warn,
                        "RPC client refused: uid {} (pid {}) is neither this daemon's user nor root{}", peer->uid,
                        peer->pid, *suffix);
        } else {
          log::messagef(RPC_LOG_TARGET, log::Level::Warn, "RPC client refused: peer credentials unavailable{}",
                        *suffix);
        }
      }
      continue;
    }
    const auto accepted = Clock::now();
    RpcSocket socket(executor);
    socket.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      log::messagef(RPC_LOG_TARGET, log::Level::Warn, "RPC accept error: {}", ec.message());
      continue;
    }
    asio::co_spawn(executor, serve_rpc_connection(shared, std::move(socket), accepted), asio::detached);
  }
}

}  // namespace

std::expected<void, std::error_code> start_rpc_server(asio::io_context& io, std::string_view instance_name,
                                                      const RpcKey& key, Clock::time_point start_instant,
                                                      std::shared_ptr<const RpcDispatchContext> context,
                                                      const RpcServerLimits& limits) {
  const std::string name = rpc_socket_name(instance_name);
  auto address = abstract_socket_addr(name);
  if (!address) return std::unexpected(address.error());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (::bind(fd, address->get(), address->length) != 0 || ::listen(fd, limits.backlog) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  asio::local::stream_protocol::acceptor listener(io);
  std::error_code ec;
  listener.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  log::messagef(RPC_LOG_TARGET, log::Level::Info, "RPC server listening on socket {}", name);
  auto shared = std::make_shared<RpcServerShared>(io, key, start_instant, std::move(context), limits);
  asio::co_spawn(io, accept_rpc_clients(std::move(shared), std::move(listener)), asio::detached);
  return {};
}

}  // namespace quonet_std::rpc
