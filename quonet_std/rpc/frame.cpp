/*
 * Moves length-prefixed payloads over a local stream socket and bounds how long that may take. The
 * reader takes the header, has the length checked, and then allocates and fills the payload; the
 * writer builds the same header from the payload size. Socket errors come back as RpcError values
 * through `redirect_error` instead of as exceptions. A deadline runs beside these coroutines on
 * the socket's executor and wakes a stuck one by breaking the socket under it.
 */
#include "quonet_std/rpc/frame.h"

#include <array>

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quonet_std::rpc {

std::expected<std::size_t, RpcError> check_frame_length(std::uint32_t length, std::size_t ceiling) {
  // No longer length form exists; a set top bit is refused rather than read
  // as a huge length.
  if ((length & 0x80000000u) != 0) {
    return std::unexpected(RpcError::invalid_message_format("large message format not supported"));
  }
  if (length > ceiling) {
    return std::unexpected(
        RpcError::invalid_message_format(fmt::format("message length {} exceeds ceiling {}", length, ceiling)));
  }
  return static_cast<std::size_t>(length);
}

asio::awaitable<std::expected<Bytes, RpcError>> read_frame(RpcSocket& socket, std::size_t ceiling) {
  std::array<std::uint8_t, 4> header{};
  std::error_code ec;
  co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(RpcError::io_error(ec));
  // The bytes 00 01 00 00 give 65536, which the default ceiling still accepts because the check
  // refuses only larger values.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  auto checked = check_frame_length(length, ceiling);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  Bytes payload(*checked);
  // A zero length is a complete frame, so it returns an empty payload without a second read.
  if (!payload.empty()) {
    co_await asio::async_read(socket, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(RpcError::io_error(ec));
  }
  co_return payload;
}

asio::awaitable<std::expected<void, RpcError>> write_frame(RpcSocket& socket, ByteView payload) {
  if (payload.size() > RPC_WRITE_CEILING) {
    co_return std::unexpected(RpcError::invalid_message_format(
        fmt::format("message too large: {} bytes exceeds ceiling {}", payload.size(), RPC_WRITE_CEILING)));
  }
  // The ceiling is 2^27, so the size fits 32 bits and leaves bit 31 clear, as the reader's check
  // requires.
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // Header and payload go out as one gathered write: no copy of the payload.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
  std::error_code ec;
  // The buffers only point at the header and the payload. The header lives in the coroutine frame,
  // but the caller must keep the payload alive until the write completes.
  co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(RpcError::io_error(ec));
  co_return std::expected<void, RpcError>{};
}

RpcDeadline::RpcDeadline(RpcSocket& socket, std::chrono::steady_clock::time_point at)
    : timer_(socket.get_executor(), at), state_(std::make_shared<State>()) {
  // The handler shares ownership of the state, so it can read the flags after the guard is
  // destroyed. They are plain bools, so the handler and the guard must not run concurrently.
  timer_.async_wait([&socket, state = state_](std::error_code ec) {
    // An expiry already queued when the guard went away must not touch the socket.
    if (ec || state->disarmed) return;
    state->expired = true;
    std::error_code ignored;
    socket.cancel(ignored);
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
  });
}

RpcDeadline::~RpcDeadline() {
  state_->disarmed = true;
  timer_.cancel();
}

}  // namespace quonet_std::rpc
