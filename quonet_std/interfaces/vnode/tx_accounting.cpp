/*
 * Keeps the books of a send queue and of the frames handed over from it, both owned by the caller
 * and passed in by reference. A new frame is checked by vnode_tx_dedup, given room by
 * vnode_evict_oldest_if_full, taken out by vnode_pop_fresh_tx and, once written, entered with
 * vnode_record_handover. vnode_account_chtm then walks those records from the front: a rise
 * retires a record, and no rise after the hold gives its frame back once. The queues carry no
 * lock, while the drop counters are atomics.
 */
#include "quonet_std/interfaces/vnode/tx_accounting.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "quonet_core/log.h"

namespace quonet_std::interfaces::vnode {

namespace {

namespace log = quonet_core::log;

// Saturates instead of wrapping: 65000 + 1000 gives 65535, where a wrapped 464 would be a low base
// that a report seems to rise above.
std::uint16_t add_u16(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(a + b, 65535));
}

void log_undecided(std::string_view iface, std::size_t len, std::string_view reason) {
  log::messagef(VNODE_LOG, log::Level::Debug, "LORA_TX_ACCOUNT iface={} len={} verdict=undecided reason={}", iface, len,
                reason);
}

// Null is accepted because port_stats returns it for an index outside the port list; the drop then
// goes uncounted.
void count_queue_drop(InterfaceStats* stats, std::size_t len) {
  if (stats == nullptr) return;
  stats->txq_drops.fetch_add(1, std::memory_order_relaxed);
  stats->txq_drop_bytes.fetch_add(len, std::memory_order_relaxed);
}

InterfaceStats* port_stats(std::span<const VnodeTxPort> ports, std::size_t port) {
  return port < ports.size() ? ports[port].stats : nullptr;
}

std::string_view port_name(std::span<const VnodeTxPort> ports, std::size_t port) {
  return port < ports.size() ? ports[port].name : std::string_view{};
}

// Why a frame that caused no rise may still have gone out or be about to.
std::optional<std::string_view> undecided_reason(const VnodeAccountRecord& r, std::uint16_t base,
                                                 const ChannelTimeReport& report) {
  const std::uint32_t s = report.airtime_short;
  const std::uint32_t l = report.airtime_long;
  const std::uint32_t c = report.channel_load_short;
  if (s < base) return "bin_rotation";
  if (l > r.baseline_long) return "longterm_rose";
  if (r.limit_short != 0 && s >= r.limit_short) return "st_airtime_lock";
  if (r.limit_long != 0 && l >= r.limit_long) return "lt_airtime_lock";
  // Channel load beyond the modem's own airtime, scaled to ms: c = 5000 and s = 1000 give 4000 *
  // 7500 / 10000 = 3000. A hold of 3000 ms or less may have passed on a busy channel, so silence
  // proves nothing. The test of c against s keeps the unsigned difference from wrapping.
  const std::uint64_t busy_ms = (c > s ? c - s : 0) * std::uint64_t{7500} / 10000;
  if (c >= 10000 || r.hold_ms <= busy_ms) return "medium_busy";
  return std::nullopt;
}

}  // namespace

std::uint16_t vnode_expected_delta(std::uint64_t airtime_ms) {
  constexpr std::uint64_t most = 65535;
  // Past this the product below would overflow; the answer is capped long before.
  if (airtime_ms > most * VNODE_SHORT_TERM_WINDOW_MS) return most;
  // Adding the divisor less one rounds up: 100 ms gives 1014999 / 15000 = 67, and 1 ms still
  // expects a rise of 1. Only 0 ms gives 0, which vnode_account_chtm takes as not computable.
  const std::uint64_t delta = (airtime_ms * 10000 + VNODE_SHORT_TERM_WINDOW_MS - 1) / VNODE_SHORT_TERM_WINDOW_MS;
  return static_cast<std::uint16_t>(std::min(delta, most));
}

void vnode_record_handover(std::string_view iface, VnodeAccountQueue& accounting, VnodeAccountRecord record) {
  if (accounting.size() >= VNODE_ACCOUNTING_CAP) {
    log::messagef(VNODE_LOG, log::Level::Debug,
                  "LORA_TX_ACCOUNT iface={} len={} verdict=undecided                                  reason=no_chtm",
                  iface, accounting.front().entry.packet_len);
    // The evicted frame is neither counted as a drop nor handed over again, since it may have gone
    // out.
    accounting.pop_front();
  }
  accounting.push_back(std::move(record));
}

std::optional<VnodeTxEntry> vnode_account_chtm(std::string_view iface, InterfaceStats& stats,
                                               VnodeAccountQueue& accounting, const ChannelTimeReport& report,
                                               MonoTime now, std::uint64_t now_wall_ms) {
  const std::uint16_t s = report.airtime_short;
  // The part of this report's rise already credited to earlier records, so one transmission cannot
  // vouch for two frames. With three records of baseline 100 and expected rise 80 and a report of
  // 250, the first takes 80, the second the 70 left above 180, and the third finds base 250 and
  // waits.
  std::uint16_t consumed = 0;
  while (!accounting.empty()) {
    VnodeAccountRecord& r = accounting.front();
    const std::size_t len = r.entry.packet_len;
    // Too late to judge: the record goes without a drop being counted. This also keeps a record
    // that stays undecided from blocking those behind it for good.
    if (now > r.deadline) {
      log_undecided(iface, len, "chtm_late");
      accounting.pop_front();
      continue;
    }
    const std::uint16_t base = add_u16(r.baseline_short, consumed);
    if (consumed > 0 && s <= base) {
      log_undecided(iface, len, "rise_spent");
      return std::nullopt;
    }
    std::optional<std::string_view> reason;
    // A zero expectation can be neither met nor missed; such a record stays in front until its
    // deadline passes.
    if (r.expected_delta == 0) {
      reason = "airtime_not_computable";
    } else if (s > base) {
      log::messagef(VNODE_LOG, log::Level::Debug, "LORA_TX_ACCOUNT iface={} len={} verdict=keyed", iface, len);
      consumed = add_u16(consumed, std::min<std::uint16_t>(s - base, r.expected_delta));
      accounting.pop_front();
      continue;
    } else {
      reason = undecided_reason(r, base, report);
    }
    if (reason) {
      log_undecided(iface, len, *reason);
      return std::nullopt;
    }
    // Until the hold is over the frame may still be waiting in the modem, so a missing rise counts
    // only from release to deadline, both included.
    if (now < r.release) return std::nullopt;

    stats.txq_unaccounted.fetch_add(1, std::memory_order_relaxed);
    log::messagef(VNODE_LOG, log::Level::Warn,
                  "LORA_TX_UNACCOUNTED iface={} len={} handover_t={} chtm_t={} expected_delta={:.2f}", iface, len,
                  r.handover_wall_ms, now_wall_ms, r.expected_delta / 100.0);
    // r refers into the deque and dies with pop_front, so the entry is moved out and the time
    // copied first.
    VnodeTxEntry entry = std::move(r.entry);
    const std::uint64_t handover = r.handover_wall_ms;
    accounting.pop_front();
    // A second miss ends the frame as a counted drop. Both outcomes return, so one report gives
    // back at most one frame.
    if (entry.rehanded) {
      count_queue_drop(&stats, len);
      log::event(VNODE_LOG, log::Level::Warn, "VNODE_TX_QUEUE_DROP",
                 {{"iface", std::string(iface)},
                  {"len", std::to_string(len)},
                  {"depth", std::to_string(accounting.size())},
                  {"reason", "unaccounted_twice"}});
      return std::nullopt;
    }
    log::messagef(VNODE_LOG, log::Level::Warn, "LORA_TX_REHAND iface={} len={} handover_t={}", iface, len, handover);
    entry.rehanded = true;
    return entry;
  }
  return std::nullopt;
}

// Repeated calls while blocked keep the first start. Unsigned subtraction survives the clock's
// wrap: from 4294967290 to 10 is 16 ms. A blocking shorter than the threshold is forgotten and
// leaves the previous last_hold in place.
void HoldTracker::note(bool blocked, std::uint32_t now_ms) {
  if (blocked && !blocked_since_ms) {
    blocked_since_ms = now_ms;
  } else if (!blocked && blocked_since_ms) {
    const std::uint32_t start = *blocked_since_ms;
    blocked_since_ms.reset();
    if (now_ms - start >= threshold_ms) last_hold = Hold{start, now_ms};
  }
}

void vnode_duty_hold_notice(std::string_view iface, InterfaceStats& stats, bool held) {
  stats.duty_hold.store(held, std::memory_order_release);
  const auto radio = lock_and_read_vnode_state(stats);
  const auto lt_ms = radio ? static_cast<std::uint64_t>(std::floor(std::max(0.0, radio->airtime_long) * 36000)) : 0;
  log::event(VNODE_LOG, log::Level::Info, "DUTY_HOLD",
             {{"iface", std::string(iface)}, {"state", held ? "held" : "lifted"}, {"lt_ms", std::to_string(lt_ms)}});
}

std::optional<VnodeTxEntry> vnode_pop_fresh_tx(std::span<const VnodeTxPort> ports, VnodeTxQueue& queue,
                                               const HoldTracker& holds, std::uint32_t now_ms) {
  while (!queue.empty()) {
    VnodeTxEntry& front = queue.front();
    // The task's millisecond clock is 32 bits wide and wraps; so do the ages.
    const std::uint32_t age = now_ms - front.enqueue_ms;
    std::optional<std::uint32_t> held;
    std::uint32_t since_end = 0;
    if (holds.blocked_since_ms && now_ms - *holds.blocked_since_ms >= holds.threshold_ms) {
      held = now_ms - *holds.blocked_since_ms;
    } else if (holds.last_hold) {
      held = now_ms - holds.last_hold->start_ms;
      since_end = now_ms - holds.last_hold->end_ms;
    }
    const std::uint32_t overlap = held ? std::min(*held, age) : 0;
    // overlap minus since_end is the time the frame spent queued within the hold. Age 20000 with a
    // hold begun 15000 and ended 4000 ms ago gives 11000, so it is dropped. Had the hold ended
    // 25000 ms ago, overlap would be 20000 and the frame, queued later, is fresh.
    const bool stale = held && overlap > since_end && age > VNODE_STALE_AGE_MS;
    if (!stale) {
      VnodeTxEntry fresh = std::move(front);
      queue.pop_front();
      return fresh;
    }
    InterfaceStats* stats = port_stats(ports, front.port);
    if (stats != nullptr) stats->txq_stale_drops.fetch_add(1, std::memory_order_relaxed);
    count_queue_drop(stats, front.packet_len);
    log::messagef(VNODE_LOG, log::Level::Warn, "LORA_TX_STALE iface={} age_ms={} len={} held_ms={}",
                  port_name(ports, front.port), age, front.packet_len, overlap - since_end);
    queue.pop_front();
  }
  return std::nullopt;
}

// Looks only at what is still queued: the same bytes may be queued again once the first copy has
// been taken out.
bool vnode_tx_dedup(std::span<const VnodeTxPort> ports, const VnodeTxQueue& queue, std::span<const std::uint8_t> frame,
                    std::size_t port) {
  const auto same = [&](const VnodeTxEntry& e) { return e.port == port && std::ranges::equal(e.frame, frame); };
  if (std::ranges::find_if(queue, same) == queue.end()) return false;
  if (InterfaceStats* stats = port_stats(ports, port)) stats->txq_dedups.fetch_add(1, std::memory_order_relaxed);
  log::messagef(VNODE_LOG, log::Level::Info, "LORA_TX_DEDUP iface={} len={} queued={}", port_name(ports, port),
                frame.size(), queue.size());
  return true;
}

// Call before inserting. The reference into the queue is used for length and port before the pop
// ends it.
void vnode_evict_oldest_if_full(std::string_view iface, std::span<const VnodeTxPort> ports, VnodeTxQueue& queue) {
  if (queue.size() < VNODE_TX_QUEUE_CAP) return;
  const VnodeTxEntry& oldest = queue.front();
  const std::size_t dropped = oldest.packet_len;
  count_queue_drop(port_stats(ports, oldest.port), dropped);
  queue.pop_front();
  log::event(VNODE_LOG, log::Level::Warn, "VNODE_TX_QUEUE_DROP",
             {{"iface", std::string(iface)},
              {"len", std::to_string(dropped)},
              {"depth", std::to_string(queue.size())},
              {"reason", "queue_full"}});
}

void vnode_drain_tx_queue(std::string_view iface, std::span<const VnodeTxPort> ports, VnodeTxQueue& queue,
                          VNodeStopReason reason) {
  if (queue.empty()) return;
  const std::size_t frames = queue.size();
  for (const VnodeTxEntry& e : queue) count_queue_drop(port_stats(ports, e.port), e.packet_len);
  queue.clear();
  log::event(VNODE_LOG, log::Level::Warn, "VNODE_TX_QUEUE_DROP",
             {{"iface", std::string(iface)},
              {"frames", std::to_string(frames)},
              {"depth", "0"},
              {"reason", std::string(stop_reason_word(reason))}});
}

std::size_t vnode_deregister_vport(std::string_view iface, std::span<const VnodeTxPort> ports,
                                   std::vector<bool>& deregistered, VnodeTxQueue& queue, std::size_t port) {
  // A second call, or an index past the list, returns 0 without counting or logging. The port list
  // is not shortened, so the indexes in the remaining frames stay valid.
  if (port >= deregistered.size() || deregistered[port]) return 0;
  deregistered[port] = true;
  InterfaceStats* stats = port_stats(ports, port);
  std::size_t removed = 0;
  std::erase_if(queue, [&](const VnodeTxEntry& e) {
    if (e.port != port) return false;
    count_queue_drop(stats, e.packet_len);
    ++removed;
    return true;
  });
  log::event(VNODE_LOG, log::Level::Warn, "VNODE_VPORT_DEREGISTERED",
             {{"iface", std::string(iface)},
              {"vport_iface", std::string(port_name(ports, port))},
              {"vport", std::to_string(port < ports.size() ? ports[port].vport : 0)},
              {"frames", std::to_string(removed)},
              {"reason", "incoming_closed"}});
  return removed;
}

}  // namespace quonet_std::interfaces::vnode
