/*
 * Decides which peer to dial next and when. Sightings go through ble_window_offer into a fixed set
 * of slots; after the deadline ble_close_scan_window queues the best-ranked one, and
 * ble_dial_service later takes it out and names the address to dial. Times are passed in as
 * milliseconds and nothing here waits or connects, so the caller drives each step. It must also
 * clear in_progress when a dial ends, since the queue stands still while that is set.
 * ble_churn_record keeps a separate ledger of lost links per identity.
 */
#include "quonet_std/interfaces/ble/dial.h"

#include <algorithm>
#include <limits>

#include "quonet_core/saturating.h"

namespace quonet_std::interfaces::ble {

namespace {

// A hold ends at its stored time: with an entry of 5000, the address is held at 4999 and free at
// 5000. Expired entries stay in the map.
bool ble_held_off(const BleHoldOff& hold_off, const BleAddress& address, std::uint64_t now) {
  auto it = hold_off.find(ble_address_number(address));
  return it != hold_off.end() && it->second > now;
}

bool ble_fallback_rotating(const BleCandidate& c) {
  return c.decision == BleDialDecision::InitiateFallback && is_rotating_address(c.address_class, c.address);
}

}  // namespace

// The tuple compares left to right, so a later field only breaks ties in the earlier ones. A
// fallback candidate therefore loses to the other decisions however many slots it has free.
BleRank ble_rank(const BleCandidate& c) {
  std::uint8_t tier = 0;
  if (c.decision == BleDialDecision::InitiateFallback) {
    tier = 2;
  } else if (c.decision == BleDialDecision::InitiateLowerAddress ||
             (c.decision == BleDialDecision::InitiatePeerPeripheralOnly && c.slot_count_present && c.free_slots == 0)) {
    tier = 1;
  }
  // More free slots rank better, up to three: 0 free gives 3, 2 free gives 1, 5 free gives 0. A
  // missing count also gives 0, the same as three or more.
  const std::uint8_t slots = c.slot_count_present ? static_cast<std::uint8_t>(3 - std::min<std::uint8_t>(c.free_slots, 3)) : 0;
  const bool rotating = ble_fallback_rotating(c);
  return {tier, slots, rotating ? 1 : 0, rotating ? std::uint64_t{c.order} : c.number};
}

bool BleDialQueue::queued(const BleAddress& a) const {
  return std::any_of(entries.begin(), entries.end(), [&](const BleDialEntry& e) { return e.address == a; });
}

// Xorshift needs a nonzero state, as zero would stay zero forever; the constructor sets the lowest
// bit for this. The remainder is 0 to 1750, so adding 250 gives 250 to 2000.
std::uint64_t BleDialQueue::next_delay() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state % BLE_DIAL_DELAY_SPAN + BLE_DIAL_DELAY_MIN_MS;
}

// Entries behind the head keep only their delay and get a due time on reaching the front, so
// delays run one after another. Calling it again does not push back a head already scheduled.
void BleDialQueue::schedule_head(std::uint64_t now) {
  if (entries.empty() || entries.front().scheduled) return;
  entries.front().scheduled = true;
  entries.front().due = quonet_core::saturating_add(now, entries.front().delay);
}

std::optional<std::uint64_t> BleDialQueue::deadline() const {
  if (in_progress || entries.empty() || !entries.front().scheduled) return std::nullopt;
  return entries.front().due;
}

// Returns true when the sighting is held in the window, whether new or a repeat. The first
// sighting that may initiate opens the window and fixes its deadline; later ones do not extend it.
bool ble_window_offer(BleScanWindow& window, const BleAddress& address, BleAddressClass address_class,
                      BleDialDecision decision, bool slot_count_present, std::uint8_t free_slots, std::uint64_t now) {
  if (!ble_decision_initiates(decision)) return false;
  if (!window.open) {
    window.open = true;
    window.deadline = quonet_core::saturating_add(now, BLE_SCAN_WINDOW_MS);
    window.sightings = 0;
    window.slots.fill(BleCandidate{});
  }
  const std::uint64_t number = ble_address_number(address);
  for (auto& slot : window.slots) {
    if (!slot.used || slot.number != number) continue;
    BleCandidate offered = slot;
    offered.decision = decision;
    offered.slot_count_present = slot_count_present;
    offered.free_slots = free_slots;
    // A repeat sighting replaces the decision only if it ranks better, while the slot count and
    // address are refreshed either way. The order of the first sighting is kept.
    if (ble_rank(offered) < ble_rank(slot)) slot.decision = decision;
    slot.slot_count_present = slot_count_present;
    slot.free_slots = free_slots;
    slot.address = address;
    return true;
  }
  BleCandidate c;
  c.number = number;
  c.order = window.sightings;
  // Stops at the maximum, since wrapping to 0 would rank a late sighting ahead of earlier ones.
  if (window.sightings != std::numeric_limits<std::uint32_t>::max()) ++window.sightings;
  c.address = address;
  c.address_class = address_class;
  c.decision = decision;
  c.slot_count_present = slot_count_present;
  c.free_slots = free_slots;
  c.used = true;
  for (auto& slot : window.slots) {
    if (!slot.used) {
      slot = c;
      return true;
    }
  }
  auto worst = window.slots.begin();
  for (auto it = window.slots.begin(); it != window.slots.end(); ++it) {
    // With >= the last of several equally bad slots is the one given up.
    if (ble_rank(*it) >= ble_rank(*worst)) worst = it;
  }
  if (ble_rank(c) < ble_rank(*worst)) {
    *worst = c;
    return true;
  }
  return false;
}

std::optional<BleWindowPick> ble_close_scan_window(BleScanWindow& window, const BleLinkTable& table,
                                                   BleDialQueue& queue, const BleHoldOff& hold_off,
                                                   std::uint64_t now) {
  if (!window.open || now < window.deadline) return std::nullopt;
  // The slots keep their contents after closing; the next opening sighting clears them.
  window.open = false;
  const BleCandidate* chosen = nullptr;
  std::size_t seen = 0;
  for (const auto& slot : window.slots) {
    if (!slot.used) continue;
    ++seen;
    if (chosen == nullptr || ble_rank(slot) < ble_rank(*chosen)) chosen = &slot;
  }
  if (chosen == nullptr) return std::nullopt;
  // Done before the eligibility checks, so a non-fallback choice restarts the fallback clock even
  // when it is then turned down.
  if (chosen->decision != BleDialDecision::InitiateFallback) window.touch(now);
  const BleAddress address = chosen->address;
  if (table.has_outgoing() || table.links.size() >= table.link_limit || table.has_address(address) ||
      table.is_pending(address) || queue.in_progress == address || queue.queued(address) ||
      ble_held_off(hold_off, address, now)) {
    return std::nullopt;
  }
  BleWindowPick pick;
  pick.seen = seen;
  pick.chosen = address;
  pick.decision = chosen->decision;
  BleDialEntry entry;
  entry.delay = queue.next_delay();
  entry.address = address;
  entry.decision = chosen->decision;
  queue.entries.push_back(entry);
  // While a dial runs, the new entry stays unscheduled, and its delay starts only with a later
  // schedule_head call.
  if (!queue.in_progress) queue.schedule_head(now);
  pick.depth = queue.entries.size();
  pick.wait_ms = entry.delay;
  return pick;
}

// Hands out at most one dial per call. Eligibility is checked again because links, pending peers
// and holds may have changed during the delay.
BleDialStart ble_dial_service(BleDialQueue& queue, const BleLinkTable& table, const BleHoldOff& hold_off,
                              std::uint64_t now) {
  BleDialStart out;
  while (!queue.in_progress && !queue.entries.empty() && queue.entries.front().scheduled &&
         queue.entries.front().due <= now) {
    const BleDialEntry head = queue.entries.front();
    queue.entries.pop_front();
    queue.in_progress = head.address;
    if (!table.has_outgoing() && table.links.size() < table.link_limit && !table.has_address(head.address) &&
        !table.is_pending(head.address) && !ble_held_off(hold_off, head.address, now)) {
      out.dial = head.address;
      return out;
    }
    out.dropped.push_back(head.address);
    queue.in_progress.reset();
    // The next delay counts from now, so with now 10000 and a delay of 400 the next head is due at
    // 10400 and the loop ends.
    queue.schedule_head(now);
  }
  return out;
}

// Counts losses in a window fixed by the first one. Losses at 0, 100000 and 300000 give runs 1, 2
// and 3, and the third arms the hold until 420000; a loss at 300001 instead would start again at
// 1.
std::pair<std::uint32_t, bool> ble_churn_record(BleChurnLedger& ledger, const quonet_core::Hash16& identity,
                                                std::uint64_t now) {
  auto slot = std::find_if(ledger.slots.begin(), ledger.slots.end(),
                           [&](const BleChurnSlot& s) { return s.used && s.identity == identity; });
  if (slot != ledger.slots.end()) {
    if (quonet_core::saturating_sub(now, slot->window_start) > BLE_CHURN_WINDOW_MS) {
      slot->window_start = now;
      slot->run = 1;
    } else if (slot->run != std::numeric_limits<std::uint32_t>::max()) {
      ++slot->run;
    }
    slot->last_loss = now;
  } else {
    slot = std::find_if(ledger.slots.begin(), ledger.slots.end(), [](const BleChurnSlot& s) { return !s.used; });
    if (slot == ledger.slots.end()) {
      // With no free slot, the identity whose last loss is oldest is forgotten, along with its
      // run.
      slot = std::min_element(ledger.slots.begin(), ledger.slots.end(),
                              [](const BleChurnSlot& a, const BleChurnSlot& b) { return a.last_loss < b.last_loss; });
    }
    *slot = BleChurnSlot{true, identity, now, now, 1};
  }
  // Equality, not >=, so a fourth loss in the same window does not extend the hold.
  if (slot->run == BLE_CHURN_THRESHOLD) {
    ledger.armed = true;
    ledger.hold_until = quonet_core::saturating_add(now, BLE_CHURN_COOLDOWN_MS);
    return {slot->run, true};
  }
  return {slot->run, false};
}

}  // namespace quonet_std::interfaces::ble
