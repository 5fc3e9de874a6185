/*
 * Carries packets between an interface's two queues and a connected stream socket, framing them as
 * HDLC on the way out and deframing on the way in. The exported coroutine owns the socket and the
 * outbound receiver, and runs a loop object that borrows both until the connection ends. Each
 * round tries a read and a take without blocking, then waits on both when neither made progress.
 * Step results carry the outcome back up: progress starts another round, an end leads to the
 * socket's shutdown and close. The receiver is then returned, so packets still queued survive the
 * connection.
 */
#include "quonet_std/interfaces/stream_connection.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "quonet_core/framing/hdlc.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/interfaces/tcp.h"

namespace quonet_std::interfaces {

namespace {

namespace log = quonet_core::log;
using quonet_core::Bytes;

// Bounds one read, not one frame: deframer_ lives as long as the connection, so a frame may span
// several reads.
constexpr std::size_t STREAM_READ_BUFFER = 2000;
constexpr std::size_t STREAM_OUTPUT_BUFFER = 1000;

std::uint64_t stream_random_u64() {
  std::uint64_t value = 0;
  quonet_core::system_random().fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  return value;
}

// POSIX lets the two codes differ, so both are tested.
bool stream_would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// Named, not anonymous: the loop lives in the frame of an exported coroutine.
namespace stream_loop_detail {

// Nothing means the source had no work, Handled that progress was made and waiting would be
// premature, End that the connection is over.
enum class StreamStep : std::uint8_t { Nothing, Handled, End };

// One connection's state; every member function runs on the connection's
// own task.
class StreamLoop {
 public:
  // Keeps references to its first three arguments and the queue, so they must outlive the loop.
  // Both generator seeds have their lowest bit set because xorshift never leaves a state of 0.
  StreamLoop(const StreamKind& kind, StreamSocket& socket, StreamConnection& connection,
             driver::BoundedQueue<driver::OutboundFrame>& outbound)
      : kind_(kind),
        socket_(socket),
        c_(connection),
        outbound_(outbound),
        deframer_(kind.frame_limit),
        read_buffer_(STREAM_READ_BUFFER),
        corruptor_{stream_random_u64() | 1},
        coin_(stream_random_u64() | 1) {
    output_.reserve(STREAM_OUTPUT_BUFFER);
  }

  asio::awaitable<void> run() {
    for (;;) {
      // Both sources are tried without waiting, starting at a random one;
      // only when neither had anything does the task wait. A read attempt
      // always comes right before a wait, so no readiness edge is missed.
      const bool read_first = flip();
      StreamStep step = read_first ? co_await try_read() : co_await try_take();
      if (step == StreamStep::End) co_return;
      if (step == StreamStep::Nothing) {
        // The second source gets its turn only when the first was idle, so a round handles at most
        // one of them before the coin is flipped again.
        step = read_first ? co_await try_take() : co_await try_read();
        if (step == StreamStep::End) co_return;
      }
      if (step == StreamStep::Handled) continue;
      if (co_await wait_for_either() == StreamStep::End) co_return;
    }
  }

 private:
  // One xorshift step, whose lowest bit is the answer. Each of the three shifts is invertible, so
  // a non-zero state stays non-zero.
  bool flip() {
    coin_ ^= coin_ << 13;
    coin_ ^= coin_ >> 7;
    coin_ ^= coin_ << 17;
    return (coin_ & 1) != 0;
  }

  // Readiness of the socket, or a packet taken from the queue. The
  // readiness wait may be cancelled freely; the receive, if it took a packet
  // before its cancellation arrived, still hands it over here.
  asio::awaitable<StreamStep> wait_for_either() {
    auto executor = co_await asio::this_coro::executor;
    // In order, 0 stands for the receive and 1 for the readiness wait. The first to finish cancels
    // the other, and the group completes once both have ended, so neither still uses the queue or
    // the socket afterwards.
    auto [order, error, packet, wait_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, outbound_.receive(), asio::experimental::deferred),
            socket_.async_wait(asio::socket_base::wait_read, asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    // Tested before order: with readiness first, order is {1, 0} and a packet may still have
    // arrived, which would otherwise be lost.
    if (packet) co_return co_await write_packet(packet->frame);
    // The receive finished first and brought no packet, so it was not cut short by readiness: the
    // queue has closed.
    if (order[0] == 0) {
      log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} outgoing channel closed", kind_.label,
                    c_.name);
      co_return StreamStep::End;
    }
    // An aborted wait is the normal result when the receive wins, not a socket failure.
    if (wait_ec && wait_ec != asio::error::operation_aborted) {
      log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} readability error: {}", kind_.label,
                    c_.name, wait_ec.message());
      co_return StreamStep::End;
    }
    co_return StreamStep::Nothing;
  }

  // An empty result never ends the connection here; a closed queue is recognised in
  // wait_for_either, once both sources are idle.
  asio::awaitable<StreamStep> try_take() {
    auto packet = outbound_.try_receive();
    if (!packet) co_return StreamStep::Nothing;
    co_return co_await write_packet(packet->frame);
  }

  asio::awaitable<StreamStep> try_read() {
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(read_buffer_), ec);
    if (stream_would_block(ec)) co_return StreamStep::Nothing;
    if (ec == asio::error::eof) {
      log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} disconnected (EOF)", kind_.label,
                    c_.name);
      co_return StreamStep::End;
    }
    if (ec) {
      log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} read error: {}", kind_.label, c_.name,
                    ec.message());
      co_return StreamStep::End;
    }
    // Counts raw stream bytes, so flags, escapes and frames discarded later are included.
    c_.stats->rx_bytes.fetch_add(n, std::memory_order_relaxed);
    outcomes_.clear();
    quonet_core::framing::hdlc_deframer_push(deframer_, quonet_core::ByteView(read_buffer_.data(), n), outcomes_);
    for (auto& outcome : outcomes_) {
      if (auto* frame = std::get_if<Bytes>(&outcome)) {
        auto sent = c_.inbound->try_send(std::move(*frame));
        // A full queue holds the reading until the event loop catches up.
        if (sent == driver::TrySend::Full) sent = co_await c_.inbound->send(std::move(*frame));
        // Frames left over from this read are dropped with the connection.
        if (sent == driver::TrySend::Closed) co_return StreamStep::End;
      } else {
        log::messagef(kind_.log_target, log::Level::Trace, "{} {}: frame exceeds HW_MTU, discarded", kind_.label,
                      c_.name);
      }
    }
    co_return StreamStep::Handled;
  }

  asio::awaitable<StreamStep> write_packet(const Bytes& packet) {
    quonet_core::framing::hdlc_frame(packet, output_);
    // The zero test also protects the modulo in corrupt(). Corruption follows framing, so flags
    // and escapes can be hit, while the length stays the same.
    if (c_.corrupt_every && *c_.corrupt_every != 0 && c_.fault_enabled != nullptr && c_.fault_enabled()) {
      const std::size_t count = corruptor_.corrupt(output_.data(), output_.size(), *c_.corrupt_every);
      if (count > 0) {
        log::messagef(kind_.log_target, log::Level::Trace, "{} {} corrupted {} byte(s) in {} byte frame",
                      kind_.label, c_.name, count, output_.size());
      }
    }
    // Counted before the write, so a frame whose write fails is still included.
    c_.stats->tx_bytes.fetch_add(output_.size(), std::memory_order_relaxed);
    const std::error_code ec = co_await write_all();
    if (ec) {
      log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} write error: {}", kind_.label, c_.name,
                    ec.message());
      co_return StreamStep::End;
    }
    co_return StreamStep::Handled;
  }

  // Tries the write at once and waits for room only after a short one.
  asio::awaitable<std::error_code> write_all() {
    const std::uint8_t* data = output_.data();
    std::size_t left = output_.size();
    while (left > 0) {
      std::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(data, left), ec);
      if (stream_would_block(ec)) {
        co_await socket_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        continue;
      }
      if (ec) co_return ec;
      // Without this, a write that takes nothing and reports no error would repeat forever.
      if (n == 0) co_return make_error_code(TcpIoErrc::WriteZero);
      // With 1500 bytes left and 1000 taken, the next attempt starts 1000 bytes further on with
      // 500 left.
      data += n;
      left -= n;
    }
    co_return std::error_code{};
  }

  const StreamKind& kind_;
  StreamSocket& socket_;
  StreamConnection& c_;
  driver::BoundedQueue<driver::OutboundFrame>& outbound_;
  quonet_core::framing::HdlcDeframer deframer_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<quonet_core::framing::HdlcOutcome> outcomes_;
  Bytes output_;
  FrameCorruptor corruptor_;
  std::uint64_t coin_;
};

}  // namespace stream_loop_detail

std::size_t FrameCorruptor::corrupt(std::uint8_t* data, std::size_t length, std::uint64_t every) {
  std::size_t count = 0;
  std::uint64_t s = state;
  for (std::size_t i = 0; i < length; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // With `every` at 4, a state of 12 hits and 13 does not; at 1 every byte is hit. `every` must
    // not be 0.
    if (s % every != 0) continue;
    std::uint64_t m = 0;
    // Draws again while the low byte is 0, since XOR with 0 would count a byte left unchanged. A
    // mask of 0x03 turns 0x41 into 0x42.
    do {
      s ^= s << 13;
      m = s ^ (s >> 7);
      s = m ^ (m << 17);
    } while ((m & 0xFF) == 0);
    data[i] ^= static_cast<std::uint8_t>(m & 0xFF);
    ++count;
  }
  // Saved so that the next frame continues the sequence instead of repeating this one's pattern.
  state = s;
  return count;
}

// `kind` is held by reference across suspensions, so the caller keeps it alive until the coroutine
// finishes.
asio::awaitable<OutboundReceiver> run_stream_connection(const StreamKind& kind, StreamSocket socket,
                                                        StreamConnection connection, OutboundReceiver outbound) {
  std::error_code ec;
  // The loop calls read_some and write_some directly; on a blocking socket they would stall the
  // whole thread.
  socket.non_blocking(true, ec);
  // Without a receiver the loop is skipped, but the socket is still closed.
  if (outbound && *outbound) {
    stream_loop_detail::StreamLoop loop(kind, socket, connection, outbound->queue());
    co_await loop.run();
  }
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  socket.close(ec);
  co_return outbound;
}

}  // namespace quonet_std::interfaces
