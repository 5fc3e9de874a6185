#pragma once
// Frames of the RPC socket: a 4-byte big-endian length with bit 31 clear, then
// the payload. Both ends of the RPC use these reads and writes; this header
// pulls in Asio and is meant only for the RPC's own files and tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/rpc_error.h"

namespace quonet_std::rpc {

using quonet_core::Bytes;
using quonet_core::ByteView;

// The largest payload the daemon reads in any frame, handshake and request alike.
inline constexpr std::size_t RPC_READ_CEILING = 65536;
// The largest payload either side writes, and the client's ceiling for a reply.
inline constexpr std::size_t RPC_WRITE_CEILING = 134217728;

using RpcSocket = asio::local::stream_protocol::socket;

// Checks a received length field against a ceiling before anything is
// allocated for the payload: the payload length, or the framing error.
std::expected<std::size_t, RpcError> check_frame_length(std::uint32_t length, std::size_t ceiling);

// Reads one frame whose payload may be at most `ceiling` bytes.
asio::awaitable<std::expected<Bytes, RpcError>> read_frame(RpcSocket& socket, std::size_t ceiling = RPC_READ_CEILING);

// Writes one frame; a payload above RPC_WRITE_CEILING is refused unwritten.
asio::awaitable<std::expected<void, RpcError>> write_frame(RpcSocket& socket, ByteView payload);

// Bounds a stretch of I/O on one socket. When the time runs out the socket is
// cancelled and shut down, so the pending operation and every later one fail
// at once; `expired()` then tells the caller to report a time-out instead of
// the I/O error it saw.
class RpcDeadline {
 public:
  RpcDeadline(RpcSocket& socket, std::chrono::steady_clock::time_point at);
  ~RpcDeadline();
  RpcDeadline(const RpcDeadline&) = delete;
  RpcDeadline& operator=(const RpcDeadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool expired = false;
    bool disarmed = false;  // the socket may be gone once the guard is
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace quonet_std::rpc
