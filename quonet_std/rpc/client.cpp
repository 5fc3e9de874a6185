/*
 * Performs one RPC call over a fresh connection to an abstract Unix socket. rpc_call encodes the
 * request and hands the bytes to rpc_call_bytes, which connects, passes the descriptor to an asio
 * socket and runs the handshake and exchange under a deadline; rpc_call then decodes the reply.
 * One time point, fixed before the connect, bounds both the connect retries and the exchange.
 */
#include "quonet_std/rpc/client.h"

#include <cerrno>

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_core/random.h"
#include "quonet_std/rpc/auth.h"
#include "quonet_std/rpc/frame.h"
#include "quonet_std/rpc/io_errors.h"
#include "quonet_std/rpc/msgpack_value.h"
#include "quonet_std/rpc/socket_address.h"

namespace quonet_std::rpc {

namespace detail {
// Owns a descriptor until it is handed to the socket object. Named, not
// anonymous: a coroutine frame of an exported function holds it.
struct RpcClientFd {
  // A negative value means nothing is owned, and the destructor then closes nothing.
  int fd = -1;
  ~RpcClientFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};
}  // namespace detail

namespace {

using ClientClock = std::chrono::steady_clock;

constexpr auto RPC_CONNECT_RETRY = std::chrono::milliseconds(10);

RpcError rpc_call_timed_out() { return RpcError::io_error(make_error_code(RpcIoErrc::CallTimedOut)); }

// A non-blocking connect. A daemon whose backlog is full answers EAGAIN at
// once; that is retried until the deadline, so a stalled daemon cannot hang
// the caller. A refused connect fails at once.
asio::awaitable<std::expected<void, RpcError>> rpc_client_connect(const AbstractSocketAddress& address, int fd,
                                                                  ClientClock::time_point deadline_at) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer retry(executor);
  for (;;) {
    if (::connect(fd, address.get(), address.length) == 0) co_return std::expected<void, RpcError>{};
    const int error = errno;
    // An interrupted connect is tried again at once, without the timer.
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINPROGRESS) {
      co_return std::unexpected(RpcError::io_error(std::error_code(error, std::system_category())));
    }
    const auto now = ClientClock::now();
    if (now >= deadline_at) co_return std::unexpected(rpc_call_timed_out());
    // The wait is cut to the time left: with 4 ms to go it sleeps 4 ms, not 10. The wait's error
    // is not read, since the next round tries the connect and checks the clock again however the
    // timer ended.
    retry.expires_after(std::min<ClientClock::duration>(RPC_CONNECT_RETRY, deadline_at - now));
    std::error_code ec;
    co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The steps run strictly in turn and the first failure ends the exchange, so the request is
// written only after both halves of the handshake have succeeded. The daemon opens with its own
// challenge, so answering has to come before challenging.
asio::awaitable<std::expected<Bytes, RpcError>> rpc_client_exchange(RpcSocket& socket, const RpcKey& key,
                                                                    const Bytes& request) {
  if (auto r = co_await answer_challenge(socket, key); !r) co_return std::unexpected(std::move(r.error()));
  // The system source stops the program if it fails: a client has nothing
  // sensible to do without randomness.
  const auto nonce = quonet_core::system_random().bytes<RPC_NONCE_SIZE>();
  if (auto r = co_await deliver_challenge(socket, key, nonce); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await write_frame(socket, request); !r) co_return std::unexpected(std::move(r.error()));
  co_return co_await read_frame(socket, RPC_WRITE_CEILING);
}

}  // namespace

// The name, key and request are taken by value so that they live in the coroutine frame;
// references to a caller's temporaries could dangle once the call suspends.
asio::awaitable<std::expected<Bytes, RpcError>> rpc_call_bytes(std::string socket_name, RpcKey key, Bytes request) {
  auto address = abstract_socket_addr(socket_name);
  if (!address) co_return std::unexpected(RpcError::io_error(address.error()));

  // The deadline starts before the connect: a full backlog counts against it.
  const auto deadline_at = ClientClock::now() + RPC_CALL_DEADLINE;
  detail::RpcClientFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (fd.fd < 0) co_return std::unexpected(RpcError::io_error(std::error_code(errno, std::system_category())));
  if (auto connected = co_await rpc_client_connect(*address, fd.fd, deadline_at); !connected) {
    co_return std::unexpected(std::move(connected.error()));
  }

  auto executor = co_await asio::this_coro::executor;
  RpcSocket socket(executor);
  std::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.fd, ec);
  if (ec) co_return std::unexpected(RpcError::io_error(ec));
  // Ownership moves only after assign has succeeded. Released earlier, the descriptor would leak
  // on a failed assign; never released, it would be closed a second time when fd is destroyed.
  fd.release();

  std::expected<Bytes, RpcError> reply;
  {
    // The inner scope ends the deadline's life before the socket is closed below.
    RpcDeadline deadline(socket, deadline_at);
    reply = co_await rpc_client_exchange(socket, key, request);
    // Expiry overrides whatever the exchange returned, so the caller sees a timeout and not the
    // I/O error of an interrupted read or write.
    if (deadline.expired()) reply = std::unexpected(rpc_call_timed_out());
  }
  socket.close(ec);
  co_return reply;
}

asio::awaitable<std::expected<RpcValue, RpcError>> rpc_call(std::string socket_name, RpcKey key, RpcValue request) {
  // Encoding comes first, so a value that cannot be encoded fails without opening a connection.
  auto encoded = encode_rpc_request(request);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto reply = co_await rpc_call_bytes(std::move(socket_name), key, std::move(*encoded));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_msgpack_value(*reply);
}

std::expected<Bytes, RpcError> encode_rpc_request(const RpcValue& request) { return encode_msgpack_value(request); }

RpcValue make_dict_value(std::vector<std::pair<RpcValue, RpcValue>> pairs) {
  RpcDictItems items;
  // insert_or_assign lets the last of several equal keys win, where emplace would keep the first.
  for (auto& [key, value] : pairs) items.insert_or_assign(std::move(key), std::move(value));
  return RpcValue::dict(std::move(items));
}

}  // namespace quonet_std::rpc
