#include "quonet_std/interfaces/stream/stream_connection.h"

#include <sys/socket.h>
#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quonet_core/framing/hdlc.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/duration_text.h"
#include "quonet_std/errno_text.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/source_poller.h"
#include "quonet_std/interfaces/tcp/tcp.h"

namespace quonet_std::interfaces::stream {

namespace {

namespace log = quonet_core::log;
using quonet_core::Bytes;

constexpr std::size_t STREAM_READ_BUFFER = 64 * 1024;
constexpr std::size_t STREAM_OUTPUT_BUFFER = 1000;
// Queued packets joined into one write until the output reaches this size.
constexpr std::size_t STREAM_WRITE_BATCH = 64 * 1024;
// Packets taken from the outbound queue with one lock; a write may pass
// STREAM_WRITE_BATCH by up to this many.
constexpr std::size_t STREAM_TAKE_BATCH = 8;
constexpr std::uint8_t STREAM_KEEPALIVE[2] = {0x7E, 0x7E};

std::uint64_t stream_random_u64() {
  std::uint64_t value = 0;
  quonet_core::system_random().fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  return value;
}

}  // namespace

// Named, not anonymous: the loop lives in the frame of an exported coroutine.
namespace stream_loop_detail {

// The framed bytes of one write. Framing writes into room sized for the
// worst case, every byte escaped, and cuts back to what it wrote; a vector
// would zero-fill that room, twice a packet's size, for every packet sent.
class FrameOutput {
 public:
  explicit FrameOutput(std::size_t capacity)
      : data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

  void clear() { size_ = 0; }
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }

  // At least `n` writable bytes after what the output holds.
  std::uint8_t* room(std::size_t n) {
    if (capacity_ - size_ < n) {
      const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
      auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      capacity_ = capacity;
    }
    return data_.get() + size_;
  }
  // Keeps `n` bytes written at room().
  void commit(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

enum class StreamStep : std::uint8_t { Nothing, Handled, End };

// One connection's state; every member function runs on the connection's
// own task.
class StreamLoop {
 public:
  StreamLoop(const StreamKind& kind, StreamSocket& socket, StreamConnection& connection, OutboundSource outbound)
      : kind_(kind),
        socket_(socket),
        c_(connection),
        outbound_(std::move(outbound)),
        poller_(socket.get_executor()),
        readable_(std::make_shared<ReadinessWatch>()),
        deframer_(kind.frame_limit),
        read_buffer_(STREAM_READ_BUFFER),
        output_(STREAM_OUTPUT_BUFFER),
        corruptor_{stream_random_u64() | 1} {
    OutboundTakeAccess::set_wake(*outbound_, [wakeup = poller_.wakeup()] { wakeup->wake(); });
    // The event loop hands spent frames back for the deframer to fill.
    c_.inbound->accept_recycled();
    // The first tick of each timer falls due one period after the start.
    const Clock::time_point now = Clock::now();
    last_received_ = now;
    if (c_.keepalive_interval && c_.keepalive_interval->count() > 0) {
      keepalive_every_ = std::chrono::duration_cast<Clock::duration>(*c_.keepalive_interval);
      next_keepalive_ = after(now, keepalive_every_);
    }
    if (c_.silence_timeout) {
      const auto period = std::clamp<std::chrono::nanoseconds>(*c_.silence_timeout / 10, std::chrono::milliseconds(1),
                                                               std::chrono::seconds(1));
      check_every_ = std::chrono::duration_cast<Clock::duration>(period);
      next_check_ = after(now, check_every_);
    }
  }
  ~StreamLoop() { OutboundTakeAccess::set_wake(*outbound_, nullptr); }
  StreamLoop(const StreamLoop&) = delete;
  StreamLoop& operator=(const StreamLoop&) = delete;

  asio::awaitable<void> run() {
    for (;;) {
      if (co_await tick_timers() == StreamStep::End) co_return;
      // Both sources are tried without waiting, starting at a random one;
      // only when neither had anything does the task wait. A read attempt
      // always comes right before a wait, so no readiness edge is missed.
      const StreamStep step =
          co_await iface::poll_two_fair(poller_, *this, &StreamLoop::try_read, &StreamLoop::try_take);
      if (step == StreamStep::End) co_return;
      if (step == StreamStep::Handled) continue;
      if (co_await wait_for_either() == StreamStep::End) co_return;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // `from` plus `d`, held at the clock's end.
  static Clock::time_point after(Clock::time_point from, Clock::duration d) {
    return Clock::time_point::max() - from <= d ? Clock::time_point::max() : from + d;
  }

  // The tick after `now` on the grid that started at `due`.
  static Clock::time_point next_tick(Clock::time_point due, Clock::duration every, Clock::time_point now) {
    const auto missed = (now - due) / every;
    return after(due, every * (missed + 1));
  }

  // The silence check and the keepalive, when due.
  asio::awaitable<StreamStep> tick_timers() {
    if (check_every_.count() == 0 && keepalive_every_.count() == 0) co_return StreamStep::Nothing;
    const Clock::time_point now = Clock::now();
    if (check_every_.count() != 0 && now >= next_check_) {
      const auto silent = now - last_received_;
      if (silent >= *c_.silence_timeout) {
        log::messagef(kind_.log_target, log::Level::Warn,
                      "{} interface {}: nothing received for {}, tearing down the stream so the tunnel is rebuilt",
                      kind_.label, c_.name, compact_duration_text(silent));
        co_return StreamStep::End;
      }
      next_check_ = next_tick(next_check_, check_every_, now);
    }
    if (keepalive_every_.count() != 0 && now >= next_keepalive_) {
      const int error = co_await write_all(STREAM_KEEPALIVE, sizeof STREAM_KEEPALIVE);
      if (error != 0) {
        log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} keepalive write error: {}", kind_.label,
                      c_.name, error < 0 ? std::string("failed to write whole buffer") : errno_text(error));
        co_return StreamStep::End;
      }
      next_keepalive_ = next_tick(next_keepalive_, keepalive_every_, now);
    }
    co_return StreamStep::Nothing;
  }

  Clock::time_point next_timer() const {
    Clock::time_point at = Clock::time_point::max();
    if (check_every_.count() != 0) at = std::min(at, next_check_);
    if (keepalive_every_.count() != 0) at = std::min(at, next_keepalive_);
    return at;
  }

  // Readiness of the socket, or the end of the outbound queue's wait; both
  // waits stay pending until they fire, whatever this task does meanwhile.
  asio::awaitable<StreamStep> wait_for_either() {
    OutboundTakeAccess::arm(outbound_, socket_.get_executor());
    arm_readiness(socket_, asio::socket_base::wait_read, readable_, poller_.wakeup());
    if (!OutboundTakeAccess::arrived(*outbound_) && !readable_->ready && !readable_->error) {
      co_await poller_.wait(next_timer());
    }
    if (readable_->error) {
      log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} readability error: {}", kind_.label, c_.name,
                    readable_->error.message());
      co_return StreamStep::End;
    }
    readable_->ready = false;
    co_return StreamStep::Nothing;
  }

  asio::awaitable<StreamStep> try_take() {
    bool ended = false;
    taken_.clear();
    OutboundTakeAccess::take_some(*outbound_, taken_, STREAM_TAKE_BATCH, ended);
    if (ended) {
      log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} outgoing channel closed", kind_.label,
                    c_.name);
      co_return StreamStep::End;
    }
    if (taken_.empty()) co_return StreamStep::Nothing;
    // Packets already queued behind these go out in the same write, up to a
    // bound: on loopback every send wakes the reading end once, and a
    // window of resource parts would cost a wake-up per part. The bytes on
    // the stream are the same frames in the same order. Each packet's
    // buffer goes back to the sender once framed.
    output_.clear();
    while (!taken_.empty()) {
      for (const driver::OutboundFrame& packet : taken_) append_frame(packet.frame);
      OutboundTakeAccess::recycle(*outbound_, taken_);
      if (output_.size() >= STREAM_WRITE_BATCH) break;
      bool end_seen = false;
      OutboundTakeAccess::take_some(*outbound_, taken_, STREAM_TAKE_BATCH, end_seen);
    }
    // Counted as the frames go to the socket, once for the whole write.
    if (!kind_.count_sent_after_write) c_.stats->tx_bytes.fetch_add(output_.size(), std::memory_order_relaxed);
    co_return co_await write_output();
  }

  // Plain system calls with errno, here and in the writes: no error object
  // is compared on the way, so nothing here needs a virtual call (whose
  // sanitizer checks fail once the process has run out of descriptors).
  asio::awaitable<StreamStep> try_read() {
    const ssize_t got = ::recv(socket_.native_handle(), read_buffer_.data(), read_buffer_.size(), 0);
    if (got < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) co_return StreamStep::Nothing;
      log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} read error: {}", kind_.label, c_.name,
                    errno_text(error));
      co_return StreamStep::End;
    }
    if (got == 0) {
      log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} disconnected (EOF)", kind_.label, c_.name);
      co_return StreamStep::End;
    }
    const auto n = static_cast<std::size_t>(got);
    last_received_ = Clock::now();
    c_.stats->rx_bytes.fetch_add(n, std::memory_order_relaxed);
    // Frames the event loop handed back take this read's frames first.
    outcomes_.clear();
    if (spare_frames_.size() < SPARE_FRAMES) {
      c_.inbound->take_recycled_some(spare_frames_, SPARE_FRAMES - spare_frames_.size());
    }
    quonet_core::framing::hdlc_deframer_push(deframer_, quonet_core::ByteView(read_buffer_.data(), n), outcomes_,
                                             spare_frames_);
    frames_.clear();
    for (auto& outcome : outcomes_) {
      if (auto* frame = std::get_if<Bytes>(&outcome)) {
        frames_.push_back(std::move(*frame));
      } else {
        log::messagef(kind_.log_target, log::Level::Trace, "{} {}: frame exceeds HW_MTU, discarded", kind_.label,
                      c_.name);
      }
    }
    // The frames of one read go in together, waking the event loop once.
    for (std::size_t done = 0; done < frames_.size();) {
      std::size_t sent = 0;
      driver::TrySend status = c_.inbound->try_send_some(std::span<Bytes>(frames_).subspan(done), sent);
      done += sent;
      if (status == driver::TrySend::Sent) break;
      // A full queue holds the reading until the event loop catches up.
      if (status == driver::TrySend::Full) {
        status = co_await c_.inbound->send(std::move(frames_[done]));
        ++done;
      }
      if (status == driver::TrySend::Closed) co_return StreamStep::End;
    }
    co_return StreamStep::Handled;
  }

  // Frames `packet` onto the end of the output, corrupted when the fault
  // switch says so, each frame on its own as if written alone.
  void append_frame(const Bytes& packet) {
    std::uint8_t* const frame = output_.room(quonet_core::framing::hdlc_frame_bound(packet.size()));
    const std::size_t frame_size = quonet_core::framing::hdlc_frame_into(packet, frame);
    output_.commit(frame_size);
    if (c_.corrupt_every && *c_.corrupt_every != 0 && c_.fault_enabled != nullptr && c_.fault_enabled()) {
      const std::size_t count = corruptor_.corrupt(frame, frame_size, *c_.corrupt_every);
      if (count > 0) {
        log::messagef(kind_.log_target, log::Level::Trace, "{} {} corrupted {} byte(s) in {} byte frame", kind_.label,
                      c_.name, count, frame_size);
      }
    }
  }

  asio::awaitable<StreamStep> write_output() {
    const int error = co_await write_all(output_.data(), output_.size());
    if (error != 0) {
      log::messagef(kind_.log_target, log::Level::Debug, "{} interface {} write error: {}", kind_.label, c_.name,
                    error < 0 ? std::string("failed to write whole buffer") : errno_text(error));
      co_return StreamStep::End;
    }
    if (kind_.count_sent_after_write) c_.stats->tx_bytes.fetch_add(output_.size(), std::memory_order_relaxed);
    co_return StreamStep::Handled;
  }

  // Tries the write at once and waits for room only after a short one.
  // Returns the errno of a failure, -1 for a write that took nothing.
  asio::awaitable<int> write_all(const std::uint8_t* data, std::size_t left) {
    while (left > 0) {
      const ssize_t n = ::send(socket_.native_handle(), data, left, MSG_NOSIGNAL);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) co_return error;
        std::error_code ec;
        co_await socket_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec.value() != 0 ? ec.value() : EIO;
        continue;
      }
      if (n == 0) co_return -1;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    co_return 0;
  }

  const StreamKind& kind_;
  StreamSocket& socket_;
  StreamConnection& c_;
  OutboundSource outbound_;
  iface::SourcePoller poller_;
  SharedReadinessWatch readable_;
  quonet_core::framing::HdlcDeframer deframer_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<quonet_core::framing::HdlcOutcome> outcomes_;
  std::vector<Bytes> frames_;
  // Packets taken from the outbound queue for the write being put together.
  std::vector<driver::OutboundFrame> taken_;
  // Spent frames handed back, at most SPARE_FRAMES kept here between reads:
  // as many as the inbound queue's bin holds, a whole read of full-size
  // packets, so a busy stream allocates none.
  static constexpr std::size_t SPARE_FRAMES = driver::BoundedQueue<Bytes>::RECYCLED_VALUES;
  std::vector<Bytes> spare_frames_;
  FrameOutput output_;
  FrameCorruptor corruptor_;
  Clock::time_point last_received_;
  // Zero when the connection has no such timer.
  Clock::duration check_every_{0};
  Clock::duration keepalive_every_{0};
  Clock::time_point next_check_;
  Clock::time_point next_keepalive_;
};

}  // namespace stream_loop_detail

std::size_t FrameCorruptor::corrupt(std::uint8_t* data, std::size_t length, std::uint64_t every) {
  std::size_t count = 0;
  std::uint64_t s = state;
  for (std::size_t i = 0; i < length; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    if (s % every != 0) continue;
    std::uint64_t m = 0;
    do {
      s ^= s << 13;
      m = s ^ (s >> 7);
      s = m ^ (m << 17);
    } while ((m & 0xFF) == 0);
    data[i] ^= static_cast<std::uint8_t>(m & 0xFF);
    ++count;
  }
  state = s;
  return count;
}

asio::awaitable<void> run_stream_connection(const StreamKind& kind, StreamSocket socket, StreamConnection connection,
                                            OutboundSource outbound) {
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (outbound) {
    stream_loop_detail::StreamLoop loop(kind, socket, connection, std::move(outbound));
    co_await loop.run();
  }
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace quonet_std::interfaces::stream
