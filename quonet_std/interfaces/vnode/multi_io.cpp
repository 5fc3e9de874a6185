/*
 * Drives one configured modem for all its vports in a single coroutine. Each round polls four
 * sources (serial input, the shared transmit slot, the post-transmit hold and the ready-query
 * timer) and, once one has done something, tries to send one queued packet; with nothing to do it
 * sleeps until a wakeup or the nearest deadline. Sending needs two gates open: the hold after the
 * last frame has run out and, under flow control, the modem has reported room. Received data goes
 * to the vport the modem last selected. The loop ends with a stop reason, or with none once no
 * vport has a listener.
 */
#include "quonet_std/interfaces/vnode/multi_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "quonet_core/framing/kiss.h"
#include "quonet_core/log.h"
#include "quonet_std/errno_text.h"
#include "quonet_std/iface/task_wakeup.h"
#include "quonet_std/interfaces/vnode/io_task.h"
#include "quonet_std/interfaces/vnode/tx_accounting.h"
#include "quonet_std/interfaces/vnode/tx_machine.h"
#include "quonet_std/radio/lora_airtime.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::vnode {

// Inverts the list: vports numbered 3 and 7 give map[3] = 0 and map[7] = 1. Numbers not in the
// list stay empty, and a repeated number keeps the later index.
VportMap vport_map(std::span<const VportEntry> vports) {
  VportMap map;
  for (std::size_t i = 0; i < vports.size(); ++i) map[vports[i].vport] = i;
  return map;
}

// Named, not anonymous: the loop lives in the frame of a coroutine.
namespace multi_io_detail {

namespace log = quonet_core::log;
using quonet_core::framing::KissFrame;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Floor of the post-transmit hold, applied before the random spread is added.
constexpr std::uint64_t MIN_POST_TX_HOLD_MS = 50;
constexpr std::string_view TX_TRACE_LOG = "quonet_std::interfaces::vnode::tx_trace";

// Nothing lets the round try the next source, Handled leads to a send attempt, and Stop ends the
// loop with the reason, if there is one, in stop_.
enum class Step : std::uint8_t { Nothing, Handled, Stop };

class MultiIo {
 public:
  MultiIo(radio::SerialPort& port, VNodeMultiIo s, iface::SourcePoller& poller, VportTxSlot& tx)
      : port_(port),
        s_(s),
        poller_(poller),
        tx_(tx),
        readable_(std::make_shared<ReadinessWatch>()),
        deframer_(radio::VNODE_HW_MTU),
        buffer_(VNODE_READ_BUFFER),
        deregistered_(s.vports.size()),
        start_(SteadyClock::now()) {
    // The ready timeout and the hold threshold are shared by the whole modem, so each takes the
    // largest value among the vports; the slowest radio setting decides. Vports whose driver left
    // before this attempt start out deregistered.
    for (std::size_t i = 0; i < s_.vports.size(); ++i) {
      const VportEntry& v = s_.vports[i];
      ports_.push_back(VnodeTxPort{v.name, v.stats.get(), v.vport});
      deregistered_[i] = !v.inbound->is_open();
      const radio::RadioParams& r = v.radio;
      ready_base_ = std::max(ready_base_, vnode_ready_timeout_base(r.bandwidth, r.spreading_factor, r.coding_rate));
      holds_.threshold_ms =
          std::max(holds_.threshold_ms, vnode_hold_threshold_ms(r.bandwidth, r.spreading_factor, r.coding_rate));
    }
    ready_timeout_ = ready_base_;
  }
  MultiIo(const MultiIo&) = delete;
  MultiIo& operator=(const MultiIo&) = delete;

  asio::awaitable<std::optional<VNodeStopReason>> run() {
    if (std::ranges::all_of(deregistered_, [](bool gone) { return gone; })) {
      log::messagef(VNODE_LOG, log::Level::Debug, "{}: no live vport left, io task not starting", s_.name);
      co_return std::nullopt;
    }
    for (;;) {
      Step step = Step::Nothing;
      // The round starts at a source the poller chooses and stops at the first that is not idle. A
      // start of 2 gives the order 2, 3, 0, 1, so serial input does not always come first.
      const std::size_t first = poller_.fair_start(4);
      for (std::size_t k = 0; k < 4 && step == Step::Nothing; ++k) step = co_await poll((first + k) % 4);
      if (step == Step::Stop) break;
      if (step == Step::Handled) {
        if (!co_await send_step()) break;
        continue;
      }
      // A hold that began while nothing arrived is noted before the wait,
      // whose deadline would otherwise stay in the past.
      watch_duty_hold(ms(SteadyClock::now()));
      arm_readiness(port_.stream(), radio::SerialPort::Stream::wait_read, readable_, poller_.wakeup());
      // The flags are tested again after the readiness wait is armed, because input or a packet
      // may have come in since the polls; sleeping then could miss it until some other wakeup.
      if (!readable_->ready && !readable_->error && !tx_.ready() && !tx_.closed) co_await poller_.wait(deadline());
      // A failed readiness wait shows up again as the read's own error.
      readable_->ready = false;
      readable_->error = {};
    }
    // An empty reason means the last vport went away, so nobody is left to account to for queued
    // packets.
    if (!stop_) co_return std::nullopt;
    // queue_ dies with this object, so what it still holds is settled here under the stop reason.
    // A packet still waiting in the transmit slot belongs to the caller and is kept.
    vnode_drain_tx_queue(s_.name, ports_, queue_, *stop_);
    co_return stop_;
  }

 private:
  Step stop(VNodeStopReason reason) {
    stop_ = reason;
    return Step::Stop;
  }

  std::uint32_t ms(SteadyClock::time_point now) const {
    // The task's millisecond clock: 32 bits, wrapping, as the queue ages are.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<milliseconds>(now - start_).count());
  }

  // The earliest instant at which the loop has to act unprompted; the clock's maximum stands for
  // no deadline at all.
  SteadyClock::time_point deadline() const {
    auto next = SteadyClock::time_point::max();
    for (const auto& t : {hold_at_, ready_at_}) {
      if (t) next = std::min(next, *t);
    }
    // The duty hold begins when blocking has lasted the threshold.
    if (holds_.blocked_since_ms && !duty_held_) {
      next = std::min(next, start_ + milliseconds(*holds_.blocked_since_ms + std::uint64_t{holds_.threshold_ms}));
    }
    return next;
  }

  asio::awaitable<Step> poll(std::size_t source) {
    switch (source) {
      case 0:
        co_return co_await try_read();
      case 1:
        co_return try_take();
      case 2:
        co_return fire_hold();
      default:
        co_return co_await fire_ready();
    }
  }

  asio::awaitable<Step> try_read() {
    // The descriptor must be non-blocking, as this read is tried whether or not input is known to
    // be waiting; a blocking one would stall the executor's thread.
    const ssize_t got = ::read(port_.native_handle(), buffer_.data(), buffer_.size());
    if (got < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) co_return Step::Nothing;
      log::messagef(VNODE_LOG, log::Level::Warn, "{}: serial read error: {}", s_.name, errno_text(error));
      co_return stop(VNodeStopReason::SerialReadError);
    }
    if (got == 0) {
      log::messagef(VNODE_LOG, log::Level::Warn, "{}: serial port EOF", s_.name);
      co_return stop(VNodeStopReason::SerialEof);
    }
    frames_.clear();
    quonet_core::framing::kiss_deframer_push(
        deframer_, quonet_core::ByteView(buffer_.data(), static_cast<std::size_t>(got)), frames_);
    // Order matters, since a vport selection applies to the data frames after it. A stop abandons
    // the remaining frames of this read.
    for (auto& frame : frames_) {
      const Step step = co_await handle_frame(frame);
      if (step != Step::Handled) co_return step;
    }
    co_return Step::Handled;
  }

  asio::awaitable<Step> handle_frame(KissFrame& frame) {
    const std::span<const std::uint8_t> p = frame.payload;
    switch (static_cast<VNodeCommand>(frame.command)) {
      case VNodeCommand::VportSelect:
        // The selection stays in force until the next one: select 2 followed by two data frames
        // sends both to vport 2.
        if (!p.empty()) rx_vport_ = p[0];
        break;
      case VNodeCommand::Data:
        co_return co_await route(std::move(frame.payload));
      case VNodeCommand::Ready:
        // Only this report reopens the gate that a transmission closes. It also cancels the
        // pending query and puts the timeout back to its base.
        if (s_.flow_control && !p.empty() && p[0] == VNODE_READY_NOT_FULL) {
          modem_ready_ = true;
          ready_at_.reset();
          ready_timeout_ = ready_base_;
        }
        break;
      case VNodeCommand::Reset:
        if (!p.empty() && p[0] == VNODE_RESET_REPORT) {
          log::messagef(VNODE_LOG, log::Level::Warn, "{}: device reset (0xF8)", s_.name);
          co_return stop(VNodeStopReason::DeviceReset);
        }
        break;
      case VNodeCommand::DeviceError:
        if (p.empty()) break;
        // Error codes 1 and 2 end the connection so that the supervisor configures the modem anew;
        // other codes are only logged and the loop runs on.
        if (p[0] == 1) {
          log::messagef(VNODE_LOG, log::Level::Error, "{}: radio init failed", s_.name);
          co_return stop(VNodeStopReason::ErrorInitRadio);
        }
        if (p[0] == 2) {
          log::messagef(VNODE_LOG, log::Level::Error, "{}: TX failed", s_.name);
          co_return stop(VNodeStopReason::ErrorTxFailed);
        }
        if (auto suffix = device_error_log_.pass()) {
          log::messagef(VNODE_LOG, log::Level::Warn, "{}: device error 0x{:02X}{}", s_.name, p[0], *suffix);
        }
        break;
      default:
        break;
    }
    co_return Step::Handled;
  }

  // Handled, or Stop with no reason once the last vport is gone.
  asio::awaitable<Step> route(quonet_core::Bytes packet) {
    const std::optional<std::size_t> found = (*s_.map)[rx_vport_];
    if (!found) {
      if (auto suffix = unknown_vport_log_.pass()) {
        log::messagef(VNODE_LOG, log::Level::Warn, "{}: RX data for unknown vport {} (dropped){}", s_.name, rx_vport_,
                      *suffix);
      }
      co_return Step::Handled;
    }
    const std::size_t index = *found;
    const VportEntry& v = s_.vports[index];
    if (deregistered_[index]) {
      log::messagef(VNODE_LOG, log::Level::Trace, "{}: RX for deregistered vport {} -> {} (dropped)", s_.name,
                    rx_vport_, v.name);
      co_return Step::Handled;
    }
    // Counted before delivery, so a packet that then finds its driver gone is included.
    v.stats->rx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
    log::messagef(VNODE_LOG, log::Level::Debug, "{}: RX {} bytes on vport {} -> {}", s_.name, packet.size(), rx_vport_,
                  v.name);
    // A full driver queue is waited for, not dropped on. The retry passes the same packet, so it
    // relies on a Full result having left the packet in place. The whole loop pauses during that
    // wait, as it is a single coroutine.
    auto sent = v.inbound->try_send(std::move(packet));
    if (sent == driver::TrySend::Full) sent = co_await v.inbound->send(std::move(packet));
    if (sent != driver::TrySend::Closed) co_return Step::Handled;
    // One closed driver takes only its own vport out of service; the task goes on while any other
    // remains.
    vnode_deregister_vport(s_.name, ports_, deregistered_, queue_, index);
    if (std::ranges::all_of(deregistered_, [](bool gone) { return gone; })) {
      log::messagef(VNODE_LOG, log::Level::Debug, "{}: last vport shut down, ending io task", s_.name);
      stop_.reset();
      co_return Step::Stop;
    }
    co_return Step::Handled;
  }

  Step try_take() {
    // Readiness is tested before closure, so a packet still in the slot is handled before the
    // closed queue ends the task.
    if (!tx_.ready()) {
      if (tx_.closed) return stop(VNodeStopReason::OutgoingClosed);
      return Step::Nothing;
    }
    // The packet leaves the slot before any check, so the drops below consume it and the next one
    // can follow.
    VportTxItem taken = tx_.take();
    const std::size_t index = taken.index;
    if (index >= s_.vports.size()) return Step::Handled;
    const VportEntry& v = s_.vports[index];
    if (!v.outgoing) {
      log::messagef(VNODE_LOG, log::Level::Debug, "{}: dropping TX on non-outgoing vport {}", s_.name, v.vport);
      return Step::Handled;
    }
    if (deregistered_[index]) {
      log::messagef(VNODE_LOG, log::Level::Debug, "{}: dropping TX on deregistered vport {}", s_.name, v.vport);
      return Step::Handled;
    }
    quonet_core::Bytes& packet = taken.item.frame;
    // Duplicates are sorted out before the eviction, so a packet that will not be queued cannot
    // push out an older one.
    if (vnode_tx_dedup(ports_, queue_, packet, index)) return Step::Handled;
    vnode_evict_oldest_if_full(s_.name, ports_, queue_);
    VnodeTxEntry entry;
    // The length has to be read before the next statement moves the bytes away.
    entry.packet_len = packet.size();
    entry.frame = std::move(packet);
    entry.enqueue_ms = ms(SteadyClock::now());
    entry.port = index;
    queue_.push_back(std::move(entry));
    return Step::Handled;
  }

  Step fire_hold() {
    if (!hold_at_ || *hold_at_ > SteadyClock::now()) return Step::Nothing;
    hold_at_.reset();
    // This is the only place that reopens the gate after a transmission; the waiting packet itself
    // goes out in the send step that follows each handled event.
    may_send_ = true;
    return Step::Handled;
  }

  // Asks again when the modem has not reported room in time, and backs off. With a base of 100 ms
  // the first repeat comes 100 ms after the send, the next after a further 200, then 400, up to
  // the maximum. The gate stays shut throughout, as asking is no answer.
  asio::awaitable<Step> fire_ready() {
    const auto now = SteadyClock::now();
    if (!ready_at_ || *ready_at_ > now) co_return Step::Nothing;
    if (!co_await write_query()) co_return Step::Stop;
    ready_at_ = now + ready_timeout_;
    ready_timeout_ = std::min(ready_timeout_ * 2, VNODE_READY_TIMEOUT_MAX);
    co_return Step::Handled;
  }

  // False when the write failed and the task stops.
  asio::awaitable<bool> write_query() {
    if (auto written = co_await port_.write_all(VNODE_READY_QUERY); !written) {
      log::messagef(VNODE_LOG, log::Level::Warn, "{}: ready query write error: {}", s_.name, written.error().message());
      stop_ = VNodeStopReason::ReadyQueryWriteError;
      co_return false;
    }
    co_return true;
  }

  void watch_duty_hold(std::uint32_t now_ms) {
    // Blocked means that a packet is waiting and the modem alone holds it back; an empty queue or
    // disabled flow control does not count.
    holds_.note(s_.flow_control && !modem_ready_ && !queue_.empty(), now_ms);
    const bool held = holds_.held(now_ms);
    // The vports are notified only when the state changes, not on each round.
    if (held == duty_held_) return;
    duty_held_ = held;
    for (const VportEntry& v : s_.vports) vnode_duty_hold_notice(v.name, *v.stats, held);
  }

  // False when a write failed and the task stops.
  asio::awaitable<bool> send_step() {
    const auto now = SteadyClock::now();
    watch_duty_hold(ms(now));
    // With flow control off, modem_ready_ is not consulted and only the hold paces the sending.
    if (!may_send_ || (s_.flow_control && !modem_ready_)) co_return true;
    auto entry = vnode_pop_fresh_tx(ports_, queue_, holds_, ms(now));
    if (!entry) co_return true;
    const VportEntry& v = s_.vports[entry->port];
    const quonet_core::Bytes frame = vnode_vport_data_frame(v.vport, entry->frame);
    if (auto written = co_await port_.write_all(frame); !written) {
      log::messagef(VNODE_LOG, log::Level::Warn, "{}: write error: {}", s_.name, written.error().message());
      // The packet returns to the head of the queue, so the drain at the end of the run accounts
      // for it with the others.
      queue_.push_front(std::move(*entry));
      stop_ = VNodeStopReason::SerialWriteError;
      co_return false;
    }
    v.stats->tx_bytes.fetch_add(entry->packet_len, std::memory_order_relaxed);
    log::messagef(VNODE_LOG, log::Level::Debug, "{}: TX {} bytes on vport {} ({})", s_.name, entry->packet_len, v.vport,
                  v.name);
    may_send_ = false;
    if (s_.flow_control) {
      // The gate is shut before the query is written, so a report read afterwards can open it
      // again.
      modem_ready_ = false;
      if (!co_await write_query()) co_return false;
      // Counted from the time taken before the writes, as is the hold below, so time spent writing
      // shortens both waits.
      ready_at_ = now + ready_base_;
      ready_timeout_ = std::min(ready_base_ * 2, VNODE_READY_TIMEOUT_MAX);
    }
    hold_after(v, entry->packet_len, now);
    co_return true;
  }

  // The modem's reports are not read here: the hold comes from the vport's
  // own settings.
  void hold_after(const VportEntry& v, std::size_t length, SteadyClock::time_point now) {
    const radio::RadioParams& r = v.radio;
    const std::uint64_t slot = radio::csma_slot_time_ms(r.bandwidth, r.spreading_factor, r.coding_rate);
    const std::uint64_t spread = slot == 0 ? 0 : vnode_random_u32() % (4 * slot + 1);
    const auto preamble = radio::vnode_preamble_symbols(r.spreading_factor, r.coding_rate, r.bandwidth);
    const std::uint64_t airtime =
        radio::lora_airtime_split_ms(length, r.bandwidth, r.spreading_factor, r.coding_rate, preamble);
    // Airtime plus fifteen slots, logged below as 2 for difs and 13 for cw. With a 24 ms slot and
    // 400 ms airtime that is 760, and a random spread of 0 to 96 is added; 10 ms airtime with a 1
    // ms slot gives 25, raised to 50.
    const std::uint64_t held = std::max(airtime + 15 * slot, MIN_POST_TX_HOLD_MS) + spread;
    log::messagef(TX_TRACE_LOG, log::Level::Debug,
                  "LORA_TX_HOLD iface={} held_ms={} airtime_ms={} difs_ms={} cw_ms={} spread_ms={}", v.name, held,
                  airtime, 2 * slot, 13 * slot, spread);
    hold_at_ = now + milliseconds(held);
  }

  radio::SerialPort& port_;
  VNodeMultiIo s_;
  iface::SourcePoller& poller_;
  VportTxSlot& tx_;
  SharedReadinessWatch readable_;
  quonet_core::framing::KissDeframer deframer_;
  std::vector<std::uint8_t> buffer_;
  std::vector<KissFrame> frames_;
  std::vector<VnodeTxPort> ports_;
  std::vector<bool> deregistered_;
  VnodeTxQueue queue_;
  HoldTracker holds_;
  // Zero point of the millisecond clock. It is new for each connection, so queue ages mean nothing
  // outside this object.
  SteadyClock::time_point start_;
  // Data that arrives before any selection is taken as meant for vport 0.
  std::uint8_t rx_vport_ = 0;
  // What a broken modem can repeat without end: a line a second each.
  ThinnedLog device_error_log_;
  ThinnedLog unknown_vport_log_;
  bool modem_ready_ = true;
  bool may_send_ = true;
  bool duty_held_ = false;
  std::optional<SteadyClock::time_point> hold_at_;
  std::optional<SteadyClock::time_point> ready_at_;
  // Placeholders that the constructor raises to the largest base among the vports.
  milliseconds ready_base_{1};
  milliseconds ready_timeout_{1};
  std::optional<VNodeStopReason> stop_;
};

}  // namespace multi_io_detail

// Each call builds a fresh loop object, so gates, timers, the internal queue and the list of
// departed vports start anew. The port, poller and transmit slot are borrowed and must outlive the
// coroutine.
asio::awaitable<std::optional<VNodeStopReason>> run_vnode_multi_io(radio::SerialPort& port, VNodeMultiIo settings,
                                                                   iface::SourcePoller& poller, VportTxSlot& tx) {
  multi_io_detail::MultiIo io(port, settings, poller, tx);
  co_return co_await io.run();
}

}  // namespace quonet_std::interfaces::vnode
