/*
 * Carries frames from the event loop to an interface's task through a bounded queue, and meters
 * them against an airtime budget where there is one. A send charges the budget first, then tries
 * to fill a spent buffer, and otherwise builds a new queue element. The budget is a credit in
 * milliseconds that grows with the clock; it is brought up to date only when read or charged,
 * under the mutex shared with the task. Pair construction wires the two ends together, and the
 * functions at the end search and prune the event loop's list.
 */
#include "quonet_std/iface/interface_entry.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/interface_queues.h"
#include "quonet_std/radio/lora_airtime.h"

namespace quonet_std::driver {

std::uint64_t budget_frame_airtime(const AirtimeBudget& budget, std::size_t length) {
  return radio::lora_airtime_ms(length, budget.bandwidth_hz, budget.spreading_factor,
                                            budget.coding_rate, budget.preamble_symbols);
}

namespace {

// Credit at `now`: what was there plus what accrued since; a clock behind
// last_update accrues nothing.
std::int64_t entry_credit_now(const AirtimeBudget& budget, std::uint64_t now_ms) {
  const std::uint64_t elapsed = now_ms > budget.last_update ? now_ms - budget.last_update : 0;
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  // The limit is tested by subtraction because the sum itself could overflow. The first test also
  // guards the cast in the second: an elapsed time above the signed maximum never reaches it.
  if (elapsed > static_cast<std::uint64_t>(most) || budget.credit > most - static_cast<std::int64_t>(elapsed)) {
    return most;
  }
  return budget.credit + static_cast<std::int64_t>(elapsed);
}

// Saturates instead of casting blindly: a huge airtime turned negative would add credit when
// subtracted.
std::int64_t entry_clamp_airtime(std::uint64_t airtime) {
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  return airtime > static_cast<std::uint64_t>(most) ? most : static_cast<std::int64_t>(airtime);
}

// Spent frames taken from the bin at a time, for the sends that follow.
constexpr std::size_t SPENT_FRAMES_TAKEN = 16;

// The part of an outbound queue relayed announces may take.
constexpr std::size_t RELAYED_SHARE_DIVISOR = 16;

// Counts all frames waiting, not just relayed ones. With a capacity of 64 the share is 4, so a
// fourth waiting frame already closes the door; below 16 the division gives 0 and the minimum of 1
// still lets a frame into an empty queue.
bool over_relayed_share(const BoundedQueue<OutboundFrame>& queue) {
  const std::size_t share = std::max<std::size_t>(1, queue.capacity() / RELAYED_SHARE_DIVISOR);
  return queue.capacity() - queue.free_slots() >= share;
}

}  // namespace

std::int64_t airtime_shortfall(const AirtimeBudget& budget, std::size_t length, std::uint64_t now_ms) {
  const std::int64_t saved = std::min(budget.cap, entry_credit_now(budget, now_ms));
  const std::int64_t airtime = entry_clamp_airtime(budget_frame_airtime(budget, length));
  // Wide arithmetic: the floor and cap are configuration, not trusted to be
  // small.
  const __int128 need = static_cast<__int128>(airtime) - (budget.floor < 0 ? -static_cast<__int128>(budget.floor)
                                                                           : static_cast<__int128>(budget.floor)) -
                        saved;
  if (need > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (need < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(need);
}

InterfaceEntry::InterfaceEntry() = default;
// The event loop lets go of an entry when the interface is removed or the
// node stops: what is still queued is written, then the writer sees the end.
InterfaceEntry::~InterfaceEntry() {
  // The pointer is null in a default-built or moved-from entry, so moving an entry does not end
  // the queue that its new holder now uses.
  if (outbound) outbound->finish();
}
InterfaceEntry::InterfaceEntry(InterfaceEntry&&) noexcept = default;
// Written out because the entry being overwritten must finish its own queue before the pointer is
// replaced. Erasing the first of three entries depends on this: the second is assigned over it,
// which ends the removed queue, while the slots shifted afterwards hold null pointers. A new
// member has to be added to this list by hand.
InterfaceEntry& InterfaceEntry::operator=(InterfaceEntry&& other) noexcept {
  if (this != &other) {
    if (outbound) outbound->finish();
    rate_settings = std::move(other.rate_settings);
    ifac = std::move(other.ifac);
    name_text = std::move(other.name_text);
    hw_mtu = other.hw_mtu;
    bitrate = other.bitrate;
    announce_cap_bitrate = other.announce_cap_bitrate;
    interface_id = other.interface_id;
    local_client = other.local_client;
    ingress_control = other.ingress_control;
    mode_byte = other.mode_byte;
    kind_byte = other.kind_byte;
    log_source = std::move(other.log_source);
    accepted_by = std::move(other.accepted_by);
    inbound = std::move(other.inbound);
    outbound = std::move(other.outbound);
    stats = std::move(other.stats);
    flags = std::move(other.flags);
    airtime = std::move(other.airtime);
    clock = std::move(other.clock);
    spent_frames_ = std::move(other.spent_frames_);
  }
  return *this;
}

bool InterfaceEntry::is_online() const { return outbound != nullptr && outbound->is_open(); }

bool InterfaceEntry::spend_airtime(std::size_t frame_length) {
  if (!airtime) return true;
  // The airtime is spent before the queue is tried: a frame the queue
  // then refuses has still been charged, which errs on the side of the
  // duty-cycle limit.
  const std::uint64_t now = clock ? clock->now_ms() : 0;
  // The lock is held from reading the credit to storing it, so two spenders cannot both use the
  // same milliseconds.
  auto budget = lock_or_recover(*airtime);
  const std::int64_t credit_now = std::min(budget->cap, entry_credit_now(*budget, now));
  const __int128 after =
      static_cast<__int128>(credit_now) - entry_clamp_airtime(budget_frame_airtime(*budget, frame_length));
  // A refusal leaves credit and timestamp as they were, so the time already waited still counts at
  // the next try.
  if (after < budget->floor) return false;
  budget->credit = static_cast<std::int64_t>(after);
  // The stored credit now includes the accrual up to this moment; without moving the timestamp
  // too, that time would be credited twice.
  budget->last_update = now;
  return true;
}

// Needs a non-null `outbound`. The element comes by reference so that a caller still holds its
// buffer after a refusal.
SendStatus InterfaceEntry::queue_frame(OutboundFrame& element) {
  switch (outbound->try_send(std::move(element))) {
    case TrySend::Sent: return SendStatus::Queued;
    case TrySend::Full: return SendStatus::NotAcceptedNow;
    case TrySend::Closed: return SendStatus::Closed;
  }
  return SendStatus::Closed;
}

// An empty result means only that there was no buffer to fill, and the caller then builds its own
// element. A refusal by the queue comes back as a status, so the frame is not tried a second time.
std::optional<SendStatus> InterfaceEntry::queue_copy_in_spent(ByteView frame, const std::optional<Hash16>& via_peer,
                                                              bool unicast) {
  if (spent_frames_.empty()) outbound->take_recycled_some(spent_frames_, SPENT_FRAMES_TAKEN);
  if (spent_frames_.empty()) return std::nullopt;
  OutboundFrame& element = spent_frames_.back();
  // `assign` reuses the buffer's capacity. All three fields are rewritten because the element
  // still carries those of an earlier frame.
  element.frame.assign(frame.begin(), frame.end());
  element.unicast = unicast;
  element.via_peer = via_peer;
  const SendStatus status = queue_frame(element);
  // Refused, the buffer waits here for the next frame.
  if (status == SendStatus::Queued) spent_frames_.pop_back();
  return status;
}

// The budget is charged once here, whichever of the two paths below queues the frame. An exhausted
// budget is reported ahead of a missing queue.
SendStatus InterfaceEntry::send_full(ByteView frame, std::optional<Hash16> via_peer, bool unicast) {
  if (!spend_airtime(frame.size())) return SendStatus::NotAcceptedNow;
  if (!outbound) return SendStatus::Closed;
  if (auto status = queue_copy_in_spent(frame, via_peer, unicast)) return *status;
  OutboundFrame element{Bytes(frame.begin(), frame.end()), unicast, via_peer};
  return queue_frame(element);
}

// On a refusal the caller still has its bytes and can try again. After `Queued` it must not rely
// on them: a copied frame is still intact, a moved one is gone.
SendStatus InterfaceEntry::send_full_taking(Bytes& frame, std::optional<Hash16> via_peer, bool unicast) {
  if (!spend_airtime(frame.size())) return SendStatus::NotAcceptedNow;
  if (!outbound) return SendStatus::Closed;
  // A frame of the usual size is copied into a buffer the task handed back,
  // leaving the caller's to be freed on the thread that made it.
  if (frame.size() <= RECYCLED_FRAME_CAPACITY) {
    if (auto status = queue_copy_in_spent(frame, via_peer, unicast)) return *status;
  }
  OutboundFrame element{std::move(frame), unicast, via_peer};
  const SendStatus status = queue_frame(element);
  // A queue that did not take the frame left it in `element`.
  if (status != SendStatus::Queued) frame = std::move(element.frame);
  return status;
}

SendStatus InterfaceEntry::send_relayed(ByteView frame) {
  // Tested before the share, so a closed queue answers `Closed` and adds nothing to the drop
  // counters.
  if (!outbound || !outbound->is_open()) return SendStatus::Closed;
  // Shedding happens before `send_full`, so a shed frame costs no airtime.
  if (over_relayed_share(*outbound)) {
    if (stats) {
      stats->txq_drops.fetch_add(1, std::memory_order_relaxed);
      stats->txq_drop_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
    }
    return SendStatus::NotAcceptedNow;
  }
  return send_full(frame, std::nullopt, true);
}

// Gives the clock time at which the frame would fit, without charging anything: with 150 ms
// missing at 1000 the answer is 1150. The sum saturates instead of wrapping round to a time in the
// past.
std::uint64_t InterfaceEntry::airtime_allowance(std::size_t frame_length, std::uint64_t now_ms) const {
  if (!airtime) return now_ms;
  auto budget = lock_or_recover(*airtime);
  const std::int64_t need = airtime_shortfall(*budget, frame_length, now_ms);
  if (need < 1) return now_ms;
  const auto extra = static_cast<std::uint64_t>(need);
  return extra > std::numeric_limits<std::uint64_t>::max() - now_ms ? std::numeric_limits<std::uint64_t>::max()
                                                                      : now_ms + extra;
}

InterfaceHandle::InterfaceHandle() = default;
InterfaceHandle::~InterfaceHandle() = default;
InterfaceHandle::InterfaceHandle(InterfaceHandle&&) noexcept = default;
InterfaceHandle& InterfaceHandle::operator=(InterfaceHandle&&) noexcept = default;

// The ends are crossed: the entry sends on the outbound queue and receives from the inbound one,
// the handle the reverse. Members the settings do not cover, such as `flags` and `accepted_by`,
// keep their defaults.
InterfacePair make_interface_pair(const asio::any_io_executor& executor, InterfaceSettings settings,
                                  SharedAirtimeBudget airtime, std::shared_ptr<const quonet_core::Clock> clock) {
  InterfacePair pair;
  auto [outbound, outbound_receiver] = make_bounded_queue<OutboundFrame>(executor, settings.buffer_size);
  auto [inbound, inbound_receiver] = make_bounded_queue<Bytes>(executor, settings.inbound_capacity);
  auto stats = std::make_shared<InterfaceStats>();
  // send_full fills the frames a task hands back.
  outbound->accept_recycled();

  InterfaceEntry& e = pair.entry;
  e.rate_settings = settings.rate_settings;
  e.ifac = std::move(settings.ifac);
  e.name_text = std::move(settings.name);
  e.hw_mtu = settings.hw_mtu;
  e.bitrate = settings.bitrate;
  e.announce_cap_bitrate = settings.announce_cap_bitrate;
  e.interface_id = settings.id;
  e.local_client = settings.local_client;
  e.ingress_control = settings.ingress_control;
  e.mode_byte = settings.mode;
  e.kind_byte = settings.kind;
  e.inbound = std::make_unique<QueueReceiver<Bytes>>(std::move(inbound_receiver));
  e.outbound = std::move(outbound);
  e.stats = stats;
  // Copied here and moved into the handle below, so both halves hold the same budget and a charge
  // by one is seen by the other.
  e.airtime = airtime;
  e.clock = std::move(clock);

  InterfaceHandle& h = pair.handle;
  h.id = settings.id;
  h.inbound = std::move(inbound);
  h.outbound = std::make_unique<QueueReceiver<OutboundFrame>>(std::move(outbound_receiver));
  h.stats = std::move(stats);
  h.airtime = std::move(airtime);
  return pair;
}

bool remove_interface_entries(InterfaceEntries& entries, InterfaceId id) {
  const auto before = entries.list.size();
  std::erase_if(entries.list, [id](const InterfaceEntry& e) { return e.interface_id == id; });
  const bool removed = entries.list.size() != before;
  // Keeps the cursor a valid index: with 3 entries left, a cursor of 3 wraps to 0. The empty list
  // is handled apart because a remainder by zero is undefined.
  entries.cursor = entries.list.empty() ? 0 : entries.cursor % entries.list.size();
  return removed;
}

std::string interface_name_by_id(const InterfaceEntries& entries, InterfaceId id) {
  for (const auto& e : entries.list) {
    if (e.interface_id == id) return e.name_text;
  }
  return "unknown";
}

// The pointer leads into the vector's storage, so it must not be kept across an insertion or
// removal. Null when no entry has the id.
InterfaceEntry* find_interface_entry(InterfaceEntries& entries, InterfaceId id) {
  for (auto& e : entries.list) {
    if (e.interface_id == id) return &e;
  }
  return nullptr;
}

}  // namespace quonet_std::driver
