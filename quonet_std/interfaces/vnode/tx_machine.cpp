/*
 * Decides when the next queued frame may go to the modem and how long to wait after it, with the
 * time passed in by the caller. A frame enters at enqueue and leaves through next_to_send once
 * clear_to_send_, opened by the hold_at_ timer, and, with flow control, modem_ready_ allow it. The
 * caller then reports the write with transmitted, which closes these gates and starts the next
 * hold. next_deadline tells when fire_due or the gate watch has work. Channel-time reports may
 * bring a handed-over frame back through rehand_.
 */
#include "quonet_std/interfaces/vnode/tx_machine.h"

#include <algorithm>
#include <cmath>

#include "quonet_core/log.h"
#include "quonet_std/radio/lora_airtime.h"

namespace quonet_std::interfaces::vnode {

namespace {

namespace log = quonet_core::log;
using std::chrono::milliseconds;

// Keeps a pause after every frame even where airtime and slot time come out as 0.
constexpr std::uint64_t MIN_POST_TX_HOLD_MS = 50;

// What a modem reports about its carrier sense is outside input, and the
// hold after every frame is computed from it. The LoRa rules never give a
// slot longer than 100 ms (twelve symbol times, capped there) and take the
// DIFS as two slots; a contention window of 16 slots keeps contention at
// the longest slot to 1.5 s. A report past these means nothing a radio
// does (a 65535 ms slot and a window of 255 would hold the queue for hours
// after one frame), so it is clamped to them.
constexpr std::uint16_t MAX_MODEM_SLOT_MS = 100;
constexpr std::uint16_t MAX_MODEM_DIFS_MS = 2 * MAX_MODEM_SLOT_MS;
constexpr std::uint8_t MAX_MODEM_CW = 16;
// DIFS, contention and spread at their bounds: the most a hold may add to
// the frame's own airtime.
constexpr std::uint64_t MAX_HOLD_OVER_AIRTIME_MS =
    MAX_MODEM_DIFS_MS + (MAX_MODEM_CW - 1) * MAX_MODEM_SLOT_MS + 4 * MAX_MODEM_SLOT_MS;

}  // namespace

std::chrono::milliseconds vnode_ready_timeout_base(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                                   std::uint8_t coding_rate) {
  const std::uint64_t bitrate = radio::lora_raw_bitrate(bandwidth, spreading_factor, coding_rate);
  if (bitrate == 0) return VNODE_READY_TIMEOUT_MAX;
  // A bitrate of 5000 gives 812 ms before the cap. Above 4064000 the quotient is 0, and without
  // the floor of 1 ms the doubling in fire_due would never back off.
  const std::uint64_t t = std::max<std::uint64_t>(4064000 / bitrate, 1);
  return std::min(milliseconds(t), VNODE_READY_TIMEOUT_MAX);
}

std::uint32_t vnode_hold_threshold_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                      std::uint8_t coding_rate) {
  const auto preamble = radio::vnode_preamble_symbols(spreading_factor, coding_rate, bandwidth);
  // Blocking for as long as the longest frame is on air is ordinary; it counts as a hold only from
  // 2 s beyond that.
  const std::uint64_t airtime =
      radio::lora_airtime_split_ms(radio::VNODE_HW_MTU, bandwidth, spreading_factor, coding_rate, preamble);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(airtime + 2000, UINT32_MAX));
}

VNodeTxMachine::VNodeTxMachine(VNodeTxSettings settings, JitterState jitter, InterfaceStats& stats, MonoTime start,
                               Random random)
    : settings_(std::move(settings)),
      jitter_(jitter),
      stats_(stats),
      start_(start),
      random_(std::move(random)),
      heartbeat_at_(start + VNODE_HEARTBEAT_INTERVAL),
      ready_base_(vnode_ready_timeout_base(settings_.bandwidth, settings_.spreading_factor, settings_.coding_rate)),
      ready_timeout_(ready_base_) {
  // port_ keeps a view of the name and a pointer to the counters, not copies, so both must stay in
  // place while the machine is used.
  port_ = VnodeTxPort{settings_.name, &stats_, 0};
  holds_.threshold_ms = vnode_hold_threshold_ms(settings_.bandwidth, settings_.spreading_factor, settings_.coding_rate);
}

std::uint32_t VNodeTxMachine::ms(MonoTime now) const {
  // The task's millisecond clock: 32 bits, wrapping, as the queue ages are.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<milliseconds>(now - start_).count());
}

std::uint64_t VNodeTxMachine::slot_ms() const {
  // A slot the modem reported wins over the computed one; on_phy never stores 0 here.
  if (phy_slot_ms_) return *phy_slot_ms_;
  return radio::csma_slot_time_ms(settings_.bandwidth, settings_.spreading_factor, settings_.coding_rate);
}

// Called only while no hold runs. A draw of 0 lets the frame go at once; otherwise it waits x ms,
// and x is remembered so that fire_due can take it off jitter_.last_draw_ms when the wait is over.
void VNodeTxMachine::draw_jitter(std::size_t packet_len, MonoTime now) {
  const std::uint64_t x = vnode_tx_slot_draw(settings_.arm, jitter_, packet_len, settings_.bandwidth,
                                             settings_.spreading_factor, settings_.coding_rate, settings_.lattice);
  if (x > 0) {
    clear_to_send_ = false;
    recorded_jitter_ms_ = x;
    hold_at_ = now + milliseconds(x);
    log::messagef(VNODE_LOG, log::Level::Debug, "{}: send queue: {} packets, acquisition jitter {}ms (slot {}ms)",
                  settings_.name, queue_.size(), x, jitter_.slot_ms);
  } else {
    clear_to_send_ = true;
    log::messagef(VNODE_LOG, log::Level::Debug, "{}: send queue: {} packets (burst continuation)", settings_.name,
                  queue_.size());
  }
}

void VNodeTxMachine::enqueue(std::span<const std::uint8_t> packet, bool priority, MonoTime now) {
  VnodeTxEntry entry;
  entry.frame = vnode_data_frame(packet);
  // Tested before the eviction, so a duplicate does not push out a queued frame.
  if (vnode_tx_dedup(std::span(&port_, 1), queue_, entry.frame)) return;
  entry.packet_len = packet.size();
  entry.enqueue_ms = ms(now);
  entry.priority = priority;

  vnode_evict_oldest_if_full(settings_.name, std::span(&port_, 1), queue_);
  if (priority) {
    // Priority frames keep their own order ahead of the rest: with two of them and one plain frame
    // queued, a new one goes in at 2. The position is worked out first because the insert
    // invalidates the iterator.
    const auto at = std::ranges::find_if(queue_, [](const VnodeTxEntry& e) { return !e.priority; });
    const auto position = static_cast<std::size_t>(at - queue_.begin());
    queue_.insert(at, std::move(entry));
    log::messagef(VNODE_LOG, log::Level::Debug, "{}: send queue: {} packets (priority insert at {})", settings_.name,
                  queue_.size(), position);
  } else {
    queue_.push_back(std::move(entry));
  }
  // During a hold the frame just joins the wait; a new draw would move hold_at_ and could cut a
  // post-transmit hold short.
  if (!hold_at_) draw_jitter(packet.size(), now);
}

// A full answer changes nothing: ready_at_ stays armed and fire_due asks again. Not full ends the
// asking and sets the back-off to its base.
void VNodeTxMachine::on_ready_answer(std::span<const std::uint8_t> payload) {
  if (!settings_.flow_control || payload.empty()) return;
  if (payload[0] == VNODE_READY_NOT_FULL) {
    log::messagef(VNODE_LOG, log::Level::Debug, "{}: CMD_READY answer: queue not full", settings_.name);
    modem_ready_ = true;
    ready_at_.reset();
    ready_timeout_ = ready_base_;
  } else {
    log::messagef(VNODE_LOG, log::Level::Debug, "{}: CMD_READY answer: queue full", settings_.name);
  }
}

bool VNodeTxMachine::on_detect_answer(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload[0] != VNODE_DETECT_ANSWER || !heartbeat_pending_) return false;
  log::messagef(VNODE_LOG, log::Level::Debug, "{}: heartbeat OK", settings_.name);
  heartbeat_pending_ = false;
  return true;
}

void VNodeTxMachine::on_channel_time(const ChannelTimeReport& report, MonoTime now, std::uint64_t now_wall_ms) {
  // Records carry the baseline copied at their handover, so the figures saved below serve only
  // frames sent after this report. A frame to repeat is parked until next_to_send queues it.
  if (auto again = vnode_account_chtm(settings_.name, stats_, accounting_, report, now, now_wall_ms)) {
    rehand_ = std::move(*again);
  }
  report_seen_ = true;
  baseline_short_ = report.airtime_short;
  baseline_long_ = report.airtime_long;
}

void VNodeTxMachine::on_phy(const PhyReport& report) {
  const std::uint16_t slot = std::min(report.csma_slot_time_ms, MAX_MODEM_SLOT_MS);
  const std::uint16_t difs = std::min(report.csma_difs_ms, MAX_MODEM_DIFS_MS);
  // A reported 0 is ignored, leaving an earlier report or the computed value in use.
  if (slot != 0) phy_slot_ms_ = slot;
  if (difs != 0) phy_difs_ms_ = difs;
  const std::pair reported{report.csma_slot_time_ms, report.csma_difs_ms};
  if ((slot == reported.first && difs == reported.second) || warned_phy_ == reported) return;
  // A modem repeats its reports: the same values are told once.
  if (auto suffix = phy_clamp_log_.pass()) {
    // Set only when the line is logged, so a warning that pass() withholds is tried again at the
    // next report.
    warned_phy_ = reported;
    log::messagef(VNODE_LOG, log::Level::Warn,
                  "{}: modem reported a CSMA slot of {} ms and a DIFS of {} ms, more than a LoRa radio uses; "
                  "clamped to {} ms and {} ms{}",
                  settings_.name, reported.first, reported.second, slot, difs, *suffix);
  }
}

void VNodeTxMachine::on_csma_state(const CsmaStateReport& report) {
  // Unlike the slot, 0 is kept and means no contention time. A report of 40 becomes 16, which
  // transmitted turns into 15 slots.
  cw_max_ = std::min(report.cw_max, MAX_MODEM_CW);
  if (report.cw_max == *cw_max_ || warned_cw_max_ == report.cw_max) return;
  if (auto suffix = cw_clamp_log_.pass()) {
    warned_cw_max_ = report.cw_max;
    log::messagef(VNODE_LOG, log::Level::Warn,
                  "{}: modem reported a contention window of {} slots, more than a LoRa radio uses; clamped to {}{}",
                  settings_.name, report.cw_max, *cw_max_, *suffix);
  }
}

VNodeTxMachine::Due VNodeTxMachine::fire_due(MonoTime now) {
  Due due;
  if (hold_at_ && *hold_at_ <= now) {
    hold_at_.reset();
    // Takes off the jitter just waited out, stopping at 0. After a post-transmit hold
    // recorded_jitter_ms_ is 0 and nothing is taken off.
    jitter_.last_draw_ms = jitter_.last_draw_ms > recorded_jitter_ms_ ? jitter_.last_draw_ms - recorded_jitter_ms_ : 0;
    recorded_jitter_ms_ = 0;
    clear_to_send_ = true;
  }
  if (gate_at_ && *gate_at_ <= now) {
    const std::uint32_t held = holds_.blocked_since_ms ? ms(now) - *holds_.blocked_since_ms : 0;
    log::event(
        VNODE_LOG, log::Level::Warn, "VNODE_TX_GATED",
        {{"iface", settings_.name}, {"held_ms", std::to_string(held)}, {"depth", std::to_string(queue_.size())}});
    gate_warned_ = true;
    gate_at_ = now + VNODE_GATE_REPEAT;
  }
  if (ready_at_ && *ready_at_ <= now) {
    due.ready_query = true;
    // Rearmed from now and not from the missed deadline, so a late call yields one query instead
    // of a burst.
    ready_at_ = now + ready_timeout_;
    ready_timeout_ = std::min(ready_timeout_ * 2, VNODE_READY_TIMEOUT_MAX);
  }
  if (heartbeat_at_ <= now) {
    due.heartbeat = true;
    heartbeat_pending_ = true;
    heartbeat_at_ = now + VNODE_HEARTBEAT_INTERVAL;
  }
  return due;
}

std::optional<MonoTime> VNodeTxMachine::next_deadline() const {
  // The heartbeat timer is always armed, so there is a deadline even when the other timers are
  // empty.
  MonoTime next = heartbeat_at_;
  for (const auto& t : {hold_at_, ready_at_, gate_at_}) {
    if (t) next = std::min(next, *t);
  }
  // The duty hold begins when blocking has lasted the threshold, whether or
  // not another timer falls due then.
  if (holds_.blocked_since_ms && !duty_held_) {
    const auto since = start_ + milliseconds(*holds_.blocked_since_ms);
    next = std::min(next, since + milliseconds(holds_.threshold_ms));
  }
  return next;
}

void VNodeTxMachine::watch_gate(MonoTime now) {
  // An unready modem with nothing queued holds nobody back, so that time does not count towards a
  // hold.
  const bool blocked = settings_.flow_control && !modem_ready_ && !queue_.empty();
  const std::uint32_t now_ms = ms(now);
  // Read before note, which clears the start when the blocking ends.
  const std::optional<std::uint32_t> since = holds_.blocked_since_ms;
  holds_.note(blocked, now_ms);
  if (blocked && !since) {
    gate_at_ = now + VNODE_GATE_FIRST;
  } else if (!blocked && since) {
    gate_at_.reset();
    if (gate_warned_) {
      log::event(VNODE_LOG, log::Level::Warn, "VNODE_TX_RELEASED",
                 {{"iface", settings_.name},
                  {"held_ms", std::to_string(now_ms - *since)},
                  {"depth", std::to_string(queue_.size())}});
      gate_warned_ = false;
    }
  }
  const bool held = holds_.held(now_ms);
  if (held != duty_held_) {
    duty_held_ = held;
    vnode_duty_hold_notice(settings_.name, stats_, held);
  }
}

std::optional<VnodeTxEntry> VNodeTxMachine::next_to_send(MonoTime now) {
  if (rehand_) {
    const std::size_t len = rehand_->packet_len;
    // Goes in front and past the duplicate and capacity checks. The frame keeps its first
    // enqueue_ms, so its age includes the time before the failed handover.
    queue_.push_front(std::move(*rehand_));
    rehand_.reset();
    if (!hold_at_ && !clear_to_send_) draw_jitter(len, now);
  }
  // Runs before the gates are tested so that blocked time is tracked while nothing may be sent. It
  // also closes a hold that just ended, which the pop below needs to spot stale frames. The gates
  // stay open after a pop, so transmitted must follow before the next call.
  watch_gate(now);
  if (!clear_to_send_ || (settings_.flow_control && !modem_ready_)) return std::nullopt;
  return vnode_pop_fresh_tx(std::span(&port_, 1), queue_, holds_, ms(now));
}

void VNodeTxMachine::arm_ready_query(MonoTime now) {
  ready_at_ = now + ready_base_;
  // The first wait is the base itself, so the stored value is already doubled: with a base of 800
  // ms queries fall due after 800, then 1600, then 3200 ms, up to the cap.
  ready_timeout_ = std::min(ready_base_ * 2, VNODE_READY_TIMEOUT_MAX);
}

bool VNodeTxMachine::transmitted(VnodeTxEntry entry, MonoTime now, std::uint64_t now_wall_ms) {
  stats_.tx_bytes.fetch_add(entry.packet_len, std::memory_order_relaxed);
  log::messagef(VNODE_LOG, log::Level::Debug, "{}: TX {} bytes to serial", settings_.name, entry.packet_len);
  log::messagef(VNODE_LOG, log::Level::Debug, "LORA_TX iface={} len={}", settings_.name, entry.packet_len);

  clear_to_send_ = false;
  const bool query = settings_.flow_control;
  if (query) {
    modem_ready_ = false;
    arm_ready_query(now);
  }

  const std::uint64_t slot = slot_ms();
  const std::uint64_t spread = slot == 0 ? 0 : random_() % (4 * slot + 1);
  const auto preamble =
      radio::vnode_preamble_symbols(settings_.spreading_factor, settings_.coding_rate, settings_.bandwidth);
  const std::uint64_t airtime = radio::lora_airtime_split_ms(
      entry.packet_len, settings_.bandwidth, settings_.spreading_factor, settings_.coding_rate, preamble);
  const std::uint64_t difs = phy_difs_ms_ ? *phy_difs_ms_ : 2 * slot;
  // A window of n slots costs n - 1 of them; 0 is caught because -1 would wrap in the unsigned
  // product. Without a report 13 slots are assumed.
  const std::uint64_t contention = cw_max_ ? slot * (*cw_max_ == 0 ? 0 : *cw_max_ - 1) : 13 * slot;
  // Airtime 300 and a slot of 10 with no reports give 300 + 20 + 130 = 450, plus a spread of 0 to
  // 40. The cap here is 300 + 2100, which bounds the hold whatever the slot is.
  const std::uint64_t hold = std::min(std::max(airtime + difs + contention, MIN_POST_TX_HOLD_MS) + spread,
                                      std::max(airtime, MIN_POST_TX_HOLD_MS) + MAX_HOLD_OVER_AIRTIME_MS);
  log::messagef(VNODE_LOG, log::Level::Debug,
                "LORA_TX_HOLD iface={} held_ms={} airtime_ms={} difs_ms={} cw_ms={} spread_ms={}", settings_.name, hold,
                airtime, difs, contention, spread);
  hold_at_ = now + milliseconds(hold);
  recorded_jitter_ms_ = 0;

  // Without an earlier report there is no baseline to measure a rise against, so the frame is not
  // tracked. The entry is moved last, and its rehanded flag travels along to limit the repeats to
  // one.
  if (report_seen_) {
    VnodeAccountRecord record;
    record.release = now + milliseconds(hold);
    record.deadline = record.release + VNODE_ACCOUNT_GRACE;
    record.handover_wall_ms = now_wall_ms;
    record.hold_ms = hold;
    record.limit_short = settings_.limit_short;
    record.limit_long = settings_.limit_long;
    record.baseline_short = baseline_short_;
    record.baseline_long = baseline_long_;
    record.expected_delta = vnode_expected_delta(airtime);
    record.entry = std::move(entry);
    vnode_record_handover(settings_.name, accounting_, std::move(record));
  }
  jitter_.last_draw_ms = 0;
  jitter_.redraw = true;
  return query;
}

// Covers only queue_; records already in accounting_ are not counted as drops.
void VNodeTxMachine::drain(VNodeStopReason reason) {
  vnode_drain_tx_queue(settings_.name, std::span(&port_, 1), queue_, reason);
}

}  // namespace quonet_std::interfaces::vnode
