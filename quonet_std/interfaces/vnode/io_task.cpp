/*
 * Runs the traffic of one open, configured modem until something stops it. A single coroutine
 * polls the serial port and the outbound queue, then fires due timers and writes at most one
 * queued packet per round, sleeping only when neither poll found work. Decoded frames go to the
 * driver, the shared stats or the transmit machine, which decides when a queued packet may go out.
 * Each way out records a stop reason, and the machine is drained with it. Closing the port is left
 * to the caller.
 */
#include "quonet_std/interfaces/vnode/io_task.h"

#include <unistd.h>

#include <array>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <vector>

#include "quonet_core/framing/kiss.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/errno_text.h"
#include "quonet_std/iface/farewell.h"
#include "quonet_std/iface/task_wakeup.h"
#include "quonet_std/radio/direct_ingress.h"
#include "quonet_std/radio/lora_airtime.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::vnode {

// Named, not anonymous: the loop lives in the frame of a coroutine.
namespace io_detail {

namespace log = quonet_core::log;
using quonet_core::framing::KissFrame;
using SteadyClock = std::chrono::steady_clock;

// System time, which can jump when the clock is set. It is only handed to the machine next to a
// steady time; deadlines here use the steady clock.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Adds only the readings that are present, for example " rssi=-90 snr=6", and gives an empty
// string when there are none.
std::string rx_suffix(InterfaceStats& stats) {
  std::string out;
  if (const auto radio = lock_and_read_vnode_state(stats)) {
    if (radio->rssi_dbm) out += fmt::format(" rssi={}", *radio->rssi_dbm);
    if (radio->snr_db) out += fmt::format(" snr={}", *radio->snr_db);
  }
  return out;
}

// Result of one poll. Handled makes the loop go round again without sleeping, Nothing from both
// polls lets it sleep, and Stop means stop_ already holds the reason.
enum class Step : std::uint8_t { Nothing, Handled, Stop };

// Lives in the frame of run_vnode_io and borrows the port, which must outlive it.
class VNodeIo {
 public:
  VNodeIo(radio::SerialPort& port, OutboundSource outbound, VNodeIoSettings settings)
      : port_(port),
        farewell_(port.stream().get_executor()),
        outbound_(std::move(outbound)),
        s_(std::move(settings)),
        name_(s_.tx.name),
        machine_(s_.tx, s_.jitter, *s_.stats, SteadyClock::now(), vnode_random_u32),
        timer_(port.stream().get_executor()),
        wakeup_(std::make_shared<TaskWakeup>()),
        readable_(std::make_shared<ReadinessWatch>()),
        deframer_(radio::VNODE_HW_MTU),
        buffer_(VNODE_READ_BUFFER) {
    // Setting the low bit keeps the xorshift state from starting at 0, where it would stay.
    coin_ = vnode_random_u32() | 1;
    // The callback holds the shared wakeup and not this object, so a call that comes late still
    // reaches live memory.
    OutboundTakeAccess::set_wake(*outbound_, [wakeup = wakeup_] { wakeup->wake(); });
  }
  // The queue outlives this loop and serves the next attempt, so the hook to this loop's wakeup is
  // taken out.
  ~VNodeIo() { OutboundTakeAccess::set_wake(*outbound_, nullptr); }
  VNodeIo(const VNodeIo&) = delete;
  VNodeIo& operator=(const VNodeIo&) = delete;

  asio::awaitable<VNodeStopReason> run() {
    radio::log_direct_ingress_filter(s_.drop_direct_ingress, name_);
    for (;;) {
      // One xorshift32 step per round. Its low bit picks which side is polled first, so under
      // steady load neither reading nor sending is favoured.
      coin_ ^= coin_ << 13;
      coin_ ^= coin_ >> 17;
      coin_ ^= coin_ << 5;
      const bool read_first = (coin_ & 1) != 0;
      Step a = read_first ? co_await try_read() : try_take();
      if (a == Step::Stop) break;
      Step b = read_first ? try_take() : co_await try_read();
      if (b == Step::Stop) break;
      // Timers and transmission run after both polls, so an answer just read or a packet just
      // queued already counts in this round.
      if (!co_await timers()) break;
      if (!co_await transmit()) break;
      if (a == Step::Handled || b == Step::Handled) continue;

      // Both sources are armed first and checked afterwards. Anything that arrived since the polls
      // above is then seen by the check or wakes the wait; in the reverse order it could be missed
      // until the next deadline.
      OutboundTakeAccess::arm(outbound_, port_.stream().get_executor());
      arm_readiness(port_.stream(), radio::SerialPort::Stream::wait_read, readable_, wakeup_);
      if (!OutboundTakeAccess::arrived(*outbound_) && !readable_->ready && !readable_->error) {
        // With no deadline pending, the wait lasts until a packet or serial data wakes it.
        const auto next = machine_.next_deadline();
        co_await wait_for_wakeup(wakeup_, timer_, next ? *next : SteadyClock::time_point::max());
      }
      // A failed readiness wait shows up again as the read's own error.
      readable_->ready = false;
      readable_->error = {};
    }
    // Only a stop from the driver's side earns a goodbye. The other reasons come from a failing
    // port or from the modem itself.
    if (stop_ == VNodeStopReason::IncomingClosed || stop_ == VNodeStopReason::OutgoingClosed) co_await goodbye();
    machine_.drain(stop_);
    co_return stop_;
  }

 private:
  // Pairs the reason with the Stop result for the polls. The write paths return bool and set stop_
  // themselves.
  Step stop(VNodeStopReason reason) {
    stop_ = reason;
    return Step::Stop;
  }

  // Reads directly from the descriptor, which must be non-blocking: a blocking read would hold up
  // the executor's thread and with it the timers. An interrupted read counts as no data and is
  // simply tried again later.
  asio::awaitable<Step> try_read() {
    const ssize_t got = ::read(port_.native_handle(), buffer_.data(), buffer_.size());
    if (got < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) co_return Step::Nothing;
      log::messagef(VNODE_LOG, log::Level::Warn, "{}: serial read error: {}", name_, errno_text(error));
      co_return stop(VNodeStopReason::SerialReadError);
    }
    if (got == 0) {
      log::messagef(VNODE_LOG, log::Level::Warn, "{}: serial port EOF", name_);
      co_return stop(VNodeStopReason::SerialEof);
    }
    // One read may complete several frames or none. The deframer is a member, so a frame split
    // across two reads can be finished by the second.
    frames_.clear();
    quonet_core::framing::kiss_deframer_push(
        deframer_, quonet_core::ByteView(buffer_.data(), static_cast<std::size_t>(got)), frames_);
    for (auto& frame : frames_) {
      // A stop drops the remaining frames of this read.
      if (co_await handle_frame(frame) == Step::Stop) co_return Step::Stop;
    }
    co_return Step::Handled;
  }

  // Sends one decoded frame to its consumer. `p` views the frame's payload, so it must not be used
  // once the payload has been moved to the driver. Unknown commands are logged and otherwise
  // ignored.
  asio::awaitable<Step> handle_frame(KissFrame& frame) {
    InterfaceStats& stats = *s_.stats;
    const std::span<const std::uint8_t> p = frame.payload;
    const auto now = SteadyClock::now();
    switch (static_cast<VNodeCommand>(frame.command)) {
      case VNodeCommand::Data: {
        // Data closes the pairing opened by an RSSI report, so the next RSSI report is not taken
        // for an orphan's successor.
        rx_meta_at_.reset();
        // The readings are looked up (under their lock) only for a log
        // that shows them.
        const std::string suffix = log::enabled(VNODE_LOG, log::Level::Debug) ? rx_suffix(stats) : std::string();
        log::messagef(VNODE_LOG, log::Level::Debug, "{}: RX {} bytes from radio{}", name_, p.size(), suffix);
        // Dropped frames leave before the byte count, so rx_bytes covers only what is offered to
        // the driver.
        if (radio::should_drop_direct_ingress(s_.drop_direct_ingress, name_, p, stats)) break;
        log::messagef(VNODE_LOG, log::Level::Debug, "LORA_RX iface={} len={}{}", name_, p.size(), suffix);
        stats.rx_bytes.fetch_add(p.size(), std::memory_order_relaxed);
        auto sent = s_.inbound->try_send(std::move(frame.payload));
        // A full queue makes the loop wait here. Nothing is read or transmitted meanwhile, so a
        // slow driver holds back the modem instead of losing packets. The second move needs the
        // refused try_send to have left the payload in place.
        if (sent == driver::TrySend::Full) sent = co_await s_.inbound->send(std::move(frame.payload));
        if (sent == driver::TrySend::Closed) co_return stop(VNodeStopReason::IncomingClosed);
        break;
      }
      case VNodeCommand::Detect:
        machine_.on_detect_answer(p);
        break;
      case VNodeCommand::Ready:
        machine_.on_ready_answer(p);
        break;
      case VNodeCommand::RxRssi:
        // A reading still pending means no data frame followed it. Reports at 0 and 40 ms with no
        // data between them log age_ms=40. The log runs before the new report is stored, so it
        // shows the old readings.
        if (rx_meta_at_) {
          const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *rx_meta_at_).count();
          log::messagef(VNODE_LOG, log::Level::Debug, "LORA_RX_ORPHAN iface={} age_ms={}{}", name_, age,
                        rx_suffix(stats));
        }
        rx_meta_at_ = now;
        handle_vnode_report(name_, frame.command, p, stats);
        break;
      case VNodeCommand::RxSnr:
      case VNodeCommand::Battery:
      case VNodeCommand::CpuTemperature:
        handle_vnode_report(name_, frame.command, p, stats);
        break;
      case VNodeCommand::ChannelTime:
        handle_vnode_report(name_, frame.command, p, stats);
        // The report is used twice: for the shared stats above and, if it parses, for the
        // machine's own accounting.
        if (const auto report = parse_channel_time_report(p)) machine_.on_channel_time(*report, now, wall_ms());
        break;
      case VNodeCommand::PhyParams: {
        log::messagef(VNODE_LOG, log::Level::Debug, "CSMA_PHY_RAW iface={} payload_len={} bytes=[{}]", name_, p.size(),
                      fmt::join(p, ", "));
        if (const auto phy = parse_phy_report(p)) {
          machine_.on_phy(*phy);
          log::messagef(VNODE_LOG, log::Level::Debug,
                        "CSMA_PHY iface={} symbol_time_ms={:.3} symbol_rate={} preamble_symbols={} "
                        "preamble_time_ms={} csma_slot_time_ms={} csma_difs_ms={}",
                        name_, phy->symbol_time_us / 1000.0, phy->symbol_rate, phy->preamble_symbols,
                        phy->preamble_time_ms, phy->csma_slot_time_ms, phy->csma_difs_ms);
        }
        break;
      }
      case VNodeCommand::CsmaState:
        if (const auto csma = parse_csma_state(p)) {
          machine_.on_csma_state(*csma);
          log::messagef(VNODE_LOG, log::Level::Debug, "CSMA_STAT iface={} cw_band={} cw_min={} cw_max={}", name_,
                        csma->cw_band, csma->cw_min, csma->cw_max);
        } else {
          log::messagef(VNODE_LOG, log::Level::Trace, "{}: unhandled cmd 0x{:02x}", name_, frame.command);
        }
        break;
      case VNodeCommand::Reset:
        // Only the reset report ends the loop, after which the supervisor configures the modem
        // afresh. Other payloads are ignored.
        if (!p.empty() && p[0] == VNODE_RESET_REPORT) {
          log::messagef(VNODE_LOG, log::Level::Warn, "{}: device reset (0xF8)", name_);
          co_return stop(VNodeStopReason::DeviceReset);
        }
        break;
      case VNodeCommand::DeviceError: {
        // Must precede the use of p[0] below. The warning is thinned because a faulty modem may
        // repeat it.
        if (p.empty()) {
          if (auto suffix = empty_error_log_.pass()) {
            log::messagef(VNODE_LOG, log::Level::Warn, "{}: CMD_ERROR with empty payload{}", name_, *suffix);
          }
          break;
        }
        const DeviceErrorVerdict verdict = vnode_device_error(name_, p[0]);
        // A fatal error is logged in full, without thinning, as it ends the loop and so occurs
        // once per run.
        if (verdict.stop) {
          log::message(VNODE_LOG, verdict.level, verdict.text);
          co_return stop(*verdict.stop);
        }
        // A modem that keeps reporting an error it lives on is told a line
        // a second per kind, with the count of the rest.
        if (auto suffix = device_error_log(p[0]).pass()) log::message(VNODE_LOG, verdict.level, verdict.text + *suffix);
        break;
      }
      default:
        log::messagef(VNODE_LOG, log::Level::Trace, "{}: unhandled cmd 0x{:02x}", name_, frame.command);
        break;
    }
    co_return Step::Handled;
  }

  // Codes 3, 4 and 5 map to slots 0, 1 and 2; all others share slot 3. A flood of one known error
  // thus cannot hide the first line of another.
  ThinnedLog& device_error_log(std::uint8_t code) {
    switch (code) {
      case 3:
      case 4:
      case 5:
        return device_error_logs_[code - 3];
      default:
        return device_error_logs_[3];
    }
  }

  // Moves at most one packet into the machine, so a long queue cannot keep the serial port
  // waiting. Time of arrival is taken here, not when the driver queued it.
  Step try_take() {
    bool ended = false;
    auto packet = OutboundTakeAccess::take_now(*outbound_, ended);
    if (ended) return stop(VNodeStopReason::OutgoingClosed);
    if (!packet) return Step::Nothing;
    machine_.enqueue(packet->frame, packet->unicast, SteadyClock::now());
    return Step::Handled;
  }

  // False when a write failed and the task stops.
  asio::awaitable<bool> write_query() {
    if (auto written = co_await port_.write_all(VNODE_READY_QUERY); !written) {
      log::messagef(VNODE_LOG, log::Level::Warn, "{}: ready query write error: {}", name_, written.error().message());
      stop_ = VNodeStopReason::ReadyQueryWriteError;
      co_return false;
    }
    co_return true;
  }

  // Both timers can be due in one round. A failed query ends the round before the heartbeat, since
  // the port is given up anyway.
  asio::awaitable<bool> timers() {
    const auto due = machine_.fire_due(SteadyClock::now());
    if (due.ready_query && !co_await write_query()) co_return false;
    if (due.heartbeat) {
      if (auto written = co_await port_.write_all(VNODE_HEARTBEAT); !written) {
        log::messagef(VNODE_LOG, log::Level::Warn, "{}: heartbeat write error: {}", name_, written.error().message());
        stop_ = VNodeStopReason::HeartbeatWriteError;
        co_return false;
      }
      log::messagef(VNODE_LOG, log::Level::Debug, "{}: heartbeat sent", name_);
    }
    co_return true;
  }

  // Writes at most one packet, and only when the machine releases one.
  asio::awaitable<bool> transmit() {
    auto entry = machine_.next_to_send(SteadyClock::now());
    if (!entry) co_return true;
    if (auto written = co_await port_.write_all(entry->frame); !written) {
      log::messagef(VNODE_LOG, log::Level::Warn, "{}: write error: {}", name_, written.error().message());
      // Put back at the front so the drain that follows the stop accounts for it together with the
      // rest of the queue.
      machine_.requeue_front(std::move(*entry));
      stop_ = VNodeStopReason::SerialWriteError;
      co_return false;
    }
    // Called only after the whole frame is written. A true result asks for a ready query straight
    // away.
    if (machine_.transmitted(std::move(*entry), SteadyClock::now(), wall_ms())) co_return co_await write_query();
    co_return true;
  }

  // Best effort: the modem may already be gone, so a failure is logged at debug level and changes
  // no stop reason.
  asio::awaitable<void> goodbye() {
    if (auto written = co_await port_.write_all(VNODE_GOODBYE); !written) {
      log::messagef(VNODE_LOG, log::Level::Debug, "{}: goodbye write failed (expected on disconnect): {}", name_,
                    written.error().message());
    }
  }

  radio::SerialPort& port_;
  // Owed while the port is open: the goodbye at the node's stop.
  iface::FarewellOwed farewell_;
  OutboundSource outbound_;
  // Declared before name_ and machine_, which are built from it; members are initialised in
  // declaration order.
  VNodeIoSettings s_;
  std::string name_;
  VNodeTxMachine machine_;
  asio::steady_timer timer_;
  SharedWakeup wakeup_;
  SharedReadinessWatch readable_;
  quonet_core::framing::KissDeframer deframer_;
  std::vector<std::uint8_t> buffer_;
  std::vector<KissFrame> frames_;
  // Time of the last RSSI report that no data frame has followed yet; empty otherwise.
  std::optional<SteadyClock::time_point> rx_meta_at_;
  ThinnedLog empty_error_log_;
  // Device errors 3, 4, 5 and every unknown code.
  std::array<ThinnedLog, 4> device_error_logs_;
  std::uint32_t coin_ = 1;
  // The initial value is never the answer by default: every exit from the loop sets a reason
  // first.
  VNodeStopReason stop_ = VNodeStopReason::SerialEof;
};

}  // namespace io_detail

// Joins four random bytes with the first one highest, so 01 02 03 04 gives 0x01020304. Zero is a
// possible result, which callers seeding a xorshift must rule out.
std::uint32_t vnode_random_u32() {
  std::uint8_t bytes[4];
  quonet_core::system_random().fill(bytes);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// The loop object is local to this coroutine, so its wake hook is gone before the caller resumes
// and closes the port.
asio::awaitable<VNodeStopReason> run_vnode_io(radio::SerialPort& port, OutboundSource outbound,
                                              VNodeIoSettings settings) {
  io_detail::VNodeIo io(port, std::move(outbound), std::move(settings));
  co_return co_await io.run();
}

}  // namespace quonet_std::interfaces::vnode
