/*
 * Runs a KISS TNC on a serial port as a supervised coroutine. new_kiss_interface makes the queues
 * and starts run_kiss_interface, which opens the port, runs one KissSession on it and begins again
 * after a delay. A session writes the TNC configuration, then loops: it sends what KissSendQueue
 * releases, polls the port, the outbound queue and the frame timer, and sleeps when none has work.
 * KissReceiver cuts the bytes read into frames; data goes to the inbound queue, and CMD_READY goes
 * back to KissSendQueue. Packets waiting in a session's send queue are lost with that session.
 */
#include "quonet_std/interfaces/kiss/interface.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <random>
#include <vector>

#include "quonet_core/framing/kiss.h"
#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_std/interfaces/serial/serial_interface.h"
#include "quonet_std/interfaces/serial/serial_link.h"
#include "quonet_std/interfaces/stream/interface_task.h"
#include "quonet_std/interfaces/stream/stream_connection.h"

namespace quonet_std::interfaces::kiss {

namespace {

namespace log = quonet_core::log;
using quonet_core::Bytes;
using quonet_core::ByteView;

// Converts milliseconds to units of 10 ms in one byte, rounding down: 350 gives 35, 25 gives 2,
// anything under 10 gives 0, and 2550 or more gives 255.
std::uint8_t tenths(std::uint32_t ms) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(ms / 10, 255)); }

}  // namespace

Bytes kiss_tnc_config(const KissTiming& t) {
  // Pairs of command and value. The defaults give 35, 2, 64 and 2; persistence is no time, so it
  // is capped at 255 but not divided by 10.
  const std::uint8_t frames[][2] = {
      {0x01, tenths(t.preamble)},
      {0x04, tenths(t.txtail)},
      {0x02, static_cast<std::uint8_t>(std::min<std::uint32_t>(t.persistence, 255))},
      {0x03, tenths(t.slottime)},
      {KISS_CMD_READY, 0x01},
  };
  Bytes out;
  Bytes frame;
  for (const auto& [command, value] : frames) {
    // One buffer serves all frames, which relies on kiss_frame replacing its content rather than
    // appending to it.
    quonet_core::framing::kiss_frame(command, ByteView(&value, 1), frame);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

bool KissSendQueue::push(Bytes packet) {
  // The new packet is always taken, so the return value speaks only of the old one. With 64
  // waiting, the 65th pushes out the first and the size stays 64.
  const bool dropped = queue_.size() >= KISS_SEND_QUEUE_CAP;
  if (dropped) queue_.pop_front();
  queue_.push_back(std::move(packet));
  return !dropped;
}

std::optional<Bytes> KissSendQueue::next() {
  // An empty result can mean that nothing waits or that the TNC has not yet asked for more.
  // Without flow control ready_ is not looked at.
  if (queue_.empty() || (flow_control_ && !ready_)) return std::nullopt;
  Bytes packet = std::move(queue_.front());
  // The packet leaves the queue before it is written, so a failed write does not put it back.
  queue_.pop_front();
  return packet;
}

void KissSendQueue::sent(Clock::time_point now) {
  if (!flow_control_) return;
  // Closes the gate after one frame and starts the wait for CMD_READY. The caller must report each
  // write here, or flow control would let the whole queue through.
  ready_ = false;
  last_sent_ = now;
}

void KissSendQueue::on_ready() {
  // Signals are not counted: two CMD_READY in a row still let only one frame go.
  if (flow_control_) ready_ = true;
}

bool KissSendQueue::unlock_if_due(Clock::time_point now) {
  // The exact deadline already counts as due, in line with deadline(), so a wake-up at that
  // instant opens the gate instead of finding nothing to do.
  if (!flow_control_ || ready_ || now < last_sent_ + KISS_READY_TIMEOUT) return false;
  ready_ = true;
  return true;
}

std::optional<KissSendQueue::Clock::time_point> KissSendQueue::deadline() const {
  if (!flow_control_ || ready_) return std::nullopt;
  return last_sent_ + KISS_READY_TIMEOUT;
}

// The limit grows by the header size on AX.25, so that 564 bytes of packet still fit once the
// header is taken off.
KissReceiver::KissReceiver(bool ax25)
    : ax25_(ax25), deframer_(ax25 ? KISS_HW_MTU + quonet_core::framing::AX25_HEADER_SIZE : KISS_HW_MTU) {}

bool KissReceiver::partial() const {
  // Being inside a frame is not enough: with no command, payload or escape seen yet, only a
  // delimiter has arrived, and an idle line must not keep timing out.
  return deframer_.in_frame() && (deframer_.have_command() || deframer_.buffered_size() > 0 || deframer_.escape());
}

bool KissReceiver::expire(Clock::time_point now) {
  if (!partial() || now < last_rx_ + KISS_FRAME_TIMEOUT) return false;
  // A fresh deframer discards all half-read state; the limit is carried over to keep the AX.25
  // allowance.
  deframer_ = quonet_core::framing::KissDeframer(deframer_.limit());
  return true;
}

std::optional<KissReceiver::Clock::time_point> KissReceiver::deadline() const {
  if (!partial()) return std::nullopt;
  return last_rx_ + KISS_FRAME_TIMEOUT;
}

bool KissReceiver::receive(ByteView bytes, Clock::time_point now,
                           std::vector<quonet_core::framing::KissFrame>& frames) {
  // Bytes after a pause longer than a frame may take start afresh, whether
  // or not the timer got to the partial frame first.
  const bool dropped = expire(now);
  // Must follow expire(), which measures the pause from the previous read. Set any earlier, the
  // pause would be zero and a stale part would never be dropped. Each read restarts the 100 ms, so
  // they bound a gap and not the whole frame.
  last_rx_ = now;
  // The caller's vector may already hold frames; only those appended from here on are stripped of
  // a header.
  const std::size_t first = frames.size();
  quonet_core::framing::kiss_deframer_push(deframer_, bytes, frames);
  if (!ax25_) return dropped;
  auto kept = frames.begin() + static_cast<std::ptrdiff_t>(first);
  // Compacts in place and keeps the order. For a data frame, a header-only frame and a CMD_READY,
  // the first stays, the second is skipped, the third moves into the second slot, and the erase
  // below cuts the leftover.
  for (auto it = kept; it != frames.end(); ++it) {
    // Other commands come from the TNC itself and carry no AX.25 header, so they pass through
    // whole; CMD_READY must get through for flow control to work.
    if (it->command == KISS_CMD_DATA) {
      if (it->payload.size() <= quonet_core::framing::AX25_HEADER_SIZE) continue;
      it->payload.erase(it->payload.begin(), it->payload.begin() + quonet_core::framing::AX25_HEADER_SIZE);
    }
    // Avoids moving a frame onto itself, which could empty its payload.
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  frames.erase(kept, frames.end());
  return dropped;
}

// Named, not anonymous: these types live in coroutine frames.
namespace kiss_detail {

using serial::Clock;
using serial::ReadResult;
using serial::ReadStatus;
using serial::SerialLink;
using namespace std::chrono_literals;

// Only an upper bound for a wait with no timer running; waking early just takes the loop round
// once more.
constexpr auto IDLE_WAIT = 3600s;

// Nothing lets the next source be tried, Handled sends the loop back to the send queue, and End
// closes the session.
enum class Step : std::uint8_t { Nothing, Handled, End };

// One open port: the configuration frames, then the wait loop over the
// port, the outbound queue and the timers.
class KissSession {
 public:
  KissSession(const KissSettings& s, SerialLink& link, const stream::InboundSender& inbound,
              const std::shared_ptr<InterfaceStats>& stats, OutboundSource outbound,
              const asio::any_io_executor& executor)
      : s_(s),
        link_(link),
        inbound_(inbound),
        stats_(stats),
        outbound_(std::move(outbound)),
        executor_(executor),
        queue_(s.flow_control),
        receiver_(s.ax25.has_value()),
        read_buffer_(KISS_READ_BUFFER),
        rng_(std::random_device{}()) {
    // Lets a packet arriving on the outbound queue break the wait on the link. The callback holds
    // the wakeup handle and not the session.
    OutboundTakeAccess::set_wake(*outbound_, [wakeup = link_.wakeup()] { wakeup->wake(); });
  }
  // The outbound queue outlives the session, so the hook is taken off before the link it wakes
  // goes away.
  ~KissSession() { OutboundTakeAccess::set_wake(*outbound_, nullptr); }
  KissSession(const KissSession&) = delete;
  KissSession& operator=(const KissSession&) = delete;

  // False when the configuration could not be written.
  asio::awaitable<bool> configure() {
    const Bytes config = kiss_tnc_config(s_.timing);
    if (auto ec = co_await link_.write_all(config)) {
      log::messagef(KISS_LOG, log::Level::Warn, "KISS interface {}: TNC config write failed: {}", s_.name,
                    ec.message());
      co_return false;
    }
    log::messagef(KISS_LOG, log::Level::Info, "KISS interface {} configured on {}", s_.name, s_.port);
    co_return true;
  }

  asio::awaitable<void> run() {
    for (;;) {
      // Sending comes first in each pass, so a CMD_READY or a packet handled in the last pass
      // takes effect before any sleep.
      if (!co_await send_ready()) co_return;
      Step step = Step::Nothing;
      // A random starting point keeps one busy source from starving the others, since one pass
      // handles at most one. A start of 2 tries the timer, the port, then the outbound queue.
      const std::size_t start = rng_() % 3;
      for (std::size_t k = 0; k < 3 && step == Step::Nothing; ++k) step = co_await poll((start + k) % 3);
      if (step == Step::End) co_return;
      if (step == Step::Handled) continue;
      OutboundTakeAccess::arm(outbound_, executor_);
      link_.arm_readable();
      // Checked after arming: a packet that came in between the poll and the arming would
      // otherwise lie there for the whole wait.
      if (OutboundTakeAccess::arrived(*outbound_)) continue;
      co_await link_.wait(wait_until());
    }
  }

 private:
  Clock::time_point wait_until() const {
    Clock::time_point until = Clock::now() + IDLE_WAIT;
    if (const auto cut = receiver_.deadline()) until = std::min(until, *cut);
    if (const auto ready = queue_.deadline()) until = std::min(until, *ready);
    return until;
  }

  // Writes what the TNC may take now; false when a write failed.
  asio::awaitable<bool> send_ready() {
    // Without flow control this drains the queue; with it, one frame goes and next() then returns
    // nothing until the gate opens.
    for (;;) {
      if (queue_.unlock_if_due(Clock::now())) {
        log::messagef(KISS_LOG, log::Level::Warn,
                      "KISS interface {}: flow-control unlock on timeout (TNC missed CMD_READY?)", s_.name);
      }
      auto packet = queue_.next();
      if (!packet) co_return true;
      if (s_.ax25) {
        // The header goes on before the KISS framing, so its bytes are escaped along with the
        // packet.
        quonet_core::framing::kiss_frame(KISS_CMD_DATA, quonet_core::framing::ax25_wrap(*s_.ax25, *packet), out_);
      } else {
        quonet_core::framing::kiss_frame(KISS_CMD_DATA, *packet, out_);
      }
      if (auto ec = co_await link_.write_all(out_)) {
        log::messagef(KISS_LOG, log::Level::Debug, "KISS interface {}: write error: {}", s_.name, ec.message());
        co_return false;
      }
      // Counted once the TNC has the frame: a failed write sent nothing.
      stats_->tx_bytes.fetch_add(packet->size(), std::memory_order_relaxed);
      // out_ is the framed size with header and escapes, so this figure is larger than what
      // tx_bytes adds.
      log::messagef(KISS_LOG, log::Level::Debug, "KISS interface {} TX {} bytes", s_.name, out_.size());
      queue_.sent(Clock::now());
    }
  }

  asio::awaitable<Step> poll(std::size_t source) {
    switch (source) {
      case 0:
        co_return co_await poll_port();
      case 1:
        co_return poll_outbound();
      default:
        co_return poll_timer();
    }
  }

  asio::awaitable<Step> poll_port() {
    ReadResult r = link_.try_read(read_buffer_);
    // An error kept from the last wait is looked at only when no bytes are left, so data that
    // arrived before the failure is still delivered.
    if (r.status == ReadStatus::Timeout) {
      if (auto error = link_.take_wait_error()) r = ReadResult{ReadStatus::Error, 0, error};
    }
    switch (r.status) {
      case ReadStatus::Timeout:
        co_return Step::Nothing;
      case ReadStatus::Eof:
        log::messagef(KISS_LOG, log::Level::Debug, "KISS interface {} EOF", s_.name);
        co_return Step::End;
      case ReadStatus::Error:
        log::messagef(KISS_LOG, log::Level::Debug, "KISS interface {} read error: {}", s_.name, r.error.message());
        co_return Step::End;
      case ReadStatus::Data:
        break;
    }
    frames_.clear();
    if (receiver_.receive(ByteView(read_buffer_.data(), r.size), Clock::now(), frames_)) log_partial_dropped();
    for (auto& frame : frames_) {
      if (frame.command == KISS_CMD_READY) {
        queue_.on_ready();
      } else if (frame.command != KISS_CMD_DATA) {
        log::messagef(KISS_LOG, log::Level::Trace, "KISS interface {}: ignoring non-data cmd 0x{:02x}", s_.name,
                      frame.command);
      } else if (!co_await deliver(std::move(frame.payload))) {
        co_return Step::End;
      }
    }
    co_return Step::Handled;
  }

  // False once the inbound queue is closed.
  asio::awaitable<bool> deliver(Bytes frame) {
    // Counted before the move empties the frame, and after the AX.25 header was removed.
    stats_->rx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
    auto sent = inbound_->try_send(std::move(frame));
    // A full inbound queue suspends the whole session, sending included, until there is room.
    // Passing the frame again relies on try_send leaving it untouched when it reports Full.
    if (sent == driver::TrySend::Full) sent = co_await inbound_->send(std::move(frame));
    co_return sent != driver::TrySend::Closed;
  }

  Step poll_outbound() {
    bool ended = false;
    auto packet = OutboundTakeAccess::take_now(*outbound_, ended);
    if (ended) {
      log::messagef(KISS_LOG, log::Level::Debug, "KISS interface {} outgoing channel closed", s_.name);
      return Step::End;
    }
    if (!packet) return Step::Nothing;
    if (!queue_.push(std::move(packet->frame))) {
      log::messagef(KISS_LOG, log::Level::Warn, "KISS interface {}: send queue full, dropping oldest", s_.name);
    }
    return Step::Handled;
  }

  // Covers the receive timeout only; the wait for CMD_READY is ended by unlock_if_due in
  // send_ready.
  Step poll_timer() {
    if (!receiver_.expire(Clock::now())) return Step::Nothing;
    log_partial_dropped();
    return Step::Handled;
  }

  void log_partial_dropped() const {
    log::messagef(KISS_LOG, log::Level::Trace, "KISS interface {}: frame timeout, discarding partial", s_.name);
  }

  // These four are references, so the settings, link, inbound sender and statistics must outlive
  // the session.
  const KissSettings& s_;
  SerialLink& link_;
  const stream::InboundSender& inbound_;
  const std::shared_ptr<InterfaceStats>& stats_;
  OutboundSource outbound_;
  asio::any_io_executor executor_;
  KissSendQueue queue_;
  KissReceiver receiver_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<quonet_core::framing::KissFrame> frames_;
  Bytes out_;
  std::minstd_rand rng_;
};

asio::awaitable<void> run_kiss_interface(KissSettings s, stream::InboundSender inbound, OutboundSource outbound,
                                         std::shared_ptr<InterfaceStats> stats, std::shared_ptr<InterfaceFlags> flags) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  bool opened_before = false;
  for (;;) {
    // Best effort: a port without the setting still works, a little slower.
    (void)co_await serial::set_serial_low_latency(s.port);
    auto port = radio::open_serial_port(executor, s.port, s.line);
    if (!port) {
      log::messagef(KISS_LOG, log::Level::Warn, "KISS interface {}: open {} failed: {}", s.name, s.port,
                    port.error().message());
    } else {
      log::messagef(KISS_LOG, log::Level::Info, "KISS interface {} online on {}", s.name, s.port);
      // The first open gives no notice. Later ones give it as soon as the port opens, before the
      // TNC is configured.
      if (opened_before) offer_notice(s.reconnect_notices, s.id);
      opened_before = true;
      SerialLink link(std::move(*port));
      {
        // The inner scope destroys the session, and with it the wake hook, before the link it
        // refers to is closed.
        KissSession session(s, link, inbound, stats, outbound, executor);
        if (co_await session.configure()) {
          // Online only once the configuration is written; a failed configure skips to the close
          // and the same delay as a lost port.
          stats->online.store(1, std::memory_order_release);
          flags->set_ready();
          co_await session.run();
          stats->online.store(0, std::memory_order_release);
        }
      }
      link.close();
      log::messagef(KISS_LOG, log::Level::Warn, "KISS interface {}: port lost, will reconnect", s.name);
    }
    // Tested after a failed open as well as a lost port, so shutdown is noticed even when the port
    // never opens.
    if (!inbound->is_open()) {
      log::messagef(KISS_LOG, log::Level::Debug, "KISS interface {}: event loop shut down", s.name);
      co_return;
    }
    log::messagef(KISS_LOG, log::Level::Info, "KISS interface {}: reconnecting in {}s", s.name,
                  KISS_RECONNECT_DELAY.count());
    timer.expires_after(KISS_RECONNECT_DELAY);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace kiss_detail

std::expected<InterfaceEntry, RuntimeError> new_kiss_interface(const asio::any_io_executor& runtime,
                                                               KissSettings settings) {
  auto made = stream::make_task_interface(settings.id, settings.name, settings.buffer_size,
                                          quonet_core::InterfaceKind::Kiss, KISS_HW_MTU, settings.line.speed);
  if (!made) return std::unexpected(made.error());
  // The lambda captures by reference and moves the settings out, so it has to run before this
  // function returns; the task name is built before that.
  stream::spawn_interface_task(runtime, *made, "KISS interface " + settings.name + ": task failed", KISS_LOG,
                               [&](const stream::InterfaceTaskEnds& ends) {
                                 return kiss_detail::run_kiss_interface(std::move(settings), ends.inbound,
                                                                        ends.outbound, ends.stats, ends.flags);
                               });
  return std::move(made->entry);
}

}  // namespace quonet_std::interfaces::kiss
