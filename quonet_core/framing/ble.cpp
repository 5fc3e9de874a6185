/*
 * Cuts packets into numbered fragments and rebuilds them on the receiving side. ble_fragment_into
 * writes the fragments back to back into one buffer and records where each ends. ble_reassemble
 * checks a fragment's header, lets a Start open a packet, keeps payloads in arrival order with one
 * slot per sequence number, and joins them by slot once all are stored. Completing, abandoning and
 * refusing a packet all release its bytes through clear_stored, so a reassembler needs the same
 * budget on every call for the shared count to stay right.
 */
#include "quonet_core/framing/ble.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quonet_core::framing {

std::string_view display_text(BleFragmentError e) {
  switch (e) {
    case BleFragmentError::MtuTooSmall: return "BLE MTU too small";
    case BleFragmentError::TooManyFragments: return "packet needs too many BLE fragments";
  }
  return "BLE fragment error";
}

std::string_view debug_text(BleFragmentError e) {
  switch (e) {
    case BleFragmentError::MtuTooSmall: return "MtuTooSmall";
    case BleFragmentError::TooManyFragments: return "TooManyFragments";
  }
  return "BleFragmentError";
}

std::string_view debug_text(BleFragmentType t) {
  switch (t) {
    case BleFragmentType::Lone: return "Lone";
    case BleFragmentType::Start: return "Start";
    case BleFragmentType::Continue: return "Continue";
    case BleFragmentType::End: return "End";
  }
  return "BleFragmentType";
}

std::string_view debug_text(BleOutcomeKind k) {
  switch (k) {
    case BleOutcomeKind::Complete: return "Complete";
    case BleOutcomeKind::Incomplete: return "Incomplete";
    case BleOutcomeKind::Invalid: return "Invalid";
  }
  return "BleOutcomeKind";
}

std::vector<Bytes> BleFragmentList::to_vector() const {
  std::vector<Bytes> out;
  out.reserve(size());
  for (std::size_t k = 0; k < size(); ++k) out.emplace_back((*this)[k].begin(), (*this)[k].end());
  return out;
}

std::expected<void, BleFragmentError> ble_fragment_into(ByteView packet, std::size_t mtu, BleFragmentList& out) {
  out.clear();
  // This check keeps `room` at 1 or more; without it the subtraction could wrap or the division
  // below could be by zero.
  if (mtu < BLE_MIN_MTU) return std::unexpected(BleFragmentError::MtuTooSmall);
  const std::size_t room = mtu - BLE_MTU_OVERHEAD;
  // Division rounded up: at MTU 23 the room is 15, so 30 bytes take 2 fragments and 31 take 3. An
  // empty packet still gets one header-only fragment, and testing for it first keeps size() - 1
  // from wrapping.
  const std::size_t count = packet.empty() ? 1 : (packet.size() - 1) / room + 1;
  if (count > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(BleFragmentError::TooManyFragments);

  out.bytes_.resize(packet.size() + count * BLE_FRAGMENT_HEADER_SIZE);
  out.ends_.resize(count);
  std::uint8_t* at = out.bytes_.data();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t from = k * room;
    const std::size_t n = std::min(room, packet.size() - from);
    const BleFragmentType type = k == 0 ? BleFragmentType::Start
                                 : k + 1 == count ? BleFragmentType::End
                                                  : BleFragmentType::Continue;
    // The count was checked against 16 bits above, so splitting the index and the count into two
    // bytes each loses nothing.
    at[0] = static_cast<std::uint8_t>(type);
    at[1] = static_cast<std::uint8_t>(k >> 8);
    at[2] = static_cast<std::uint8_t>(k);
    at[3] = static_cast<std::uint8_t>(count >> 8);
    at[4] = static_cast<std::uint8_t>(count);
    if (n != 0) std::memcpy(at + BLE_FRAGMENT_HEADER_SIZE, packet.data() + from, n);
    at += BLE_FRAGMENT_HEADER_SIZE + n;
    // Each end is also the start of the next fragment, which is how operator[] finds it: 31 bytes
    // at MTU 23 give ends 20, 40 and 46.
    out.ends_[k] = static_cast<std::size_t>(at - out.bytes_.data());
  }
  return {};
}

std::expected<std::vector<Bytes>, BleFragmentError> ble_fragment(ByteView packet, std::size_t mtu) {
  BleFragmentList list;
  if (auto cut = ble_fragment_into(packet, mtu, list); !cut) return std::unexpected(cut.error());
  return list.to_vector();
}

// The result is a view into the reassembler's buffer, so it is good only until that buffer next
// changes.
std::optional<ByteView> ble_stored_fragment(const BleReassembler& r, std::uint16_t seq) {
  if (seq >= r.slots.size() || !r.slots[seq].present) return std::nullopt;
  return ByteView(r.buffer).subspan(r.slots[seq].offset, r.slots[seq].size);
}

namespace ble_detail {

// Forgets the packet being assembled; the buffers keep their capacity.
void clear_stored(BleReassembler& r, BleRxBudget* budget) {
  // Must run before stored_bytes is zeroed below. The min stops the shared count from wrapping
  // below zero.
  if (budget != nullptr) budget->used -= std::min(budget->used, r.stored_bytes);
  r.buffer.clear();
  r.slots.clear();
  r.stored = 0;
  r.stored_bytes = 0;
}

void abandon_stored(BleReassembler& r, BleRxBudget* budget) {
  // With nothing stored there is no partial packet to count. The callers reset the slots, the
  // expected total and the time themselves.
  if (r.stored == 0) return;
  ble_count(r.abandoned);
  clear_stored(r, budget);
}

BleOutcome invalid() { return BleOutcome{BleOutcomeKind::Invalid, {}}; }

// Drops the partial packet through clear_stored directly, so a refusal in mid-packet raises
// `refused` but not `abandoned`.
BleOutcome refuse(BleReassembler& r, BleRxBudget* budget) {
  ble_count(r.refused);
  clear_stored(r, budget);
  r.expected_total = 0;
  r.last_fragment_at.reset();
  return invalid();
}

// Rewrites the buffer in sequence order without the dead bytes replacements
// left behind.
void compact(BleReassembler& r) {
  Bytes packed;
  packed.reserve(std::max(r.buffer.capacity(), r.stored_bytes));
  for (auto& slot : r.slots) {
    // store marks the slot it is replacing as not present before compacting, so the old copy is
    // left out here.
    if (!slot.present) continue;
    const std::size_t at = packed.size();
    packed.insert(packed.end(), r.buffer.begin() + slot.offset, r.buffer.begin() + slot.offset + slot.size);
    slot.offset = static_cast<std::uint32_t>(at);
  }
  r.buffer = std::move(packed);
}

// Stores `payload` under `seq`; false when the limits or the budget refuse it.
bool store(BleReassembler& r, std::uint16_t seq, ByteView payload, BleRxBudget* budget) {
  // `seq` must be below the slot count; the caller ensures it by matching the total to the one the
  // slots were sized for.
  BleReassembler::Slot& slot = r.slots[seq];
  const bool was_present = slot.present;
  const std::size_t old_size = was_present ? slot.size : 0;
  // The old copy is subtracted first, so a replacement is charged only for the difference: with
  // 550 bytes stored and a limit of 564, swapping 10 bytes for 20 gives 560 and fits. Both
  // refusals come before any change to the state.
  if (r.stored_bytes - old_size + payload.size() > r.limits.max_bytes) return false;
  const std::size_t growth = payload.size() > old_size ? payload.size() - old_size : 0;
  const std::size_t shrink = old_size > payload.size() ? old_size - payload.size() : 0;
  if (budget != nullptr && !budget->admits(growth)) return false;

  if (was_present && payload.size() <= old_size) {
    if (!payload.empty()) std::memcpy(r.buffer.data() + slot.offset, payload.data(), payload.size());
  } else {
    // A longer replacement leaves the old bytes dead in the buffer.
    slot.present = false;
    const std::size_t live = r.stored_bytes - old_size;
    // The left side is the dead bytes. With 100 live bytes, 164 dead ones are tolerated and 165
    // trigger a compaction, so repeated replacements cannot grow the buffer without bound.
    if (r.buffer.size() - live > live + 64) compact(r);
    slot.offset = static_cast<std::uint32_t>(r.buffer.size());
    r.buffer.insert(r.buffer.end(), payload.begin(), payload.end());
  }
  if (!was_present) ++r.stored;
  slot.present = true;
  slot.size = static_cast<std::uint32_t>(payload.size());
  r.stored_bytes = r.stored_bytes - old_size + payload.size();
  // At most one of growth and shrink is nonzero: replacing 10 bytes with 4 gives 6 back.
  if (budget != nullptr) budget->used = budget->used + growth - std::min(budget->used + growth, shrink);
  return true;
}

}  // namespace ble_detail

BleOutcome ble_reassemble(BleReassembler& r, ByteView fragment, std::uint64_t now_ms, BleRxBudget* budget) {
  if (fragment.size() < BLE_FRAGMENT_HEADER_SIZE) return ble_detail::invalid();
  const std::uint8_t type_byte = fragment[0];
  const auto seq = static_cast<std::uint16_t>((fragment[1] << 8) | fragment[2]);
  const auto total = static_cast<std::uint16_t>((fragment[3] << 8) | fragment[4]);
  // Nothing in the reassembler has changed up to here, so a malformed header cannot disturb a
  // packet in progress.
  if (type_byte > static_cast<std::uint8_t>(BleFragmentType::End) || total == 0 || seq >= total) {
    return ble_detail::invalid();
  }
  const auto type = static_cast<BleFragmentType>(type_byte);
  const ByteView payload = fragment.subspan(BLE_FRAGMENT_HEADER_SIZE);

  if (type == BleFragmentType::Lone) {
    ble_detail::abandon_stored(r, budget);
    if (payload.size() > r.limits.max_bytes) return ble_detail::refuse(r, budget);
    r.expected_total = 0;
    r.slots.clear();
    r.last_total = 1;
    r.last_fragment_at.reset();
    return BleOutcome{BleOutcomeKind::Complete, Bytes(payload.begin(), payload.end())};
  }

  // Only a Start with sequence number 0 opens a packet, and a repeated one begins it afresh. Other
  // fragments are placed by sequence number alone, so they may arrive in any order after it.
  if (type == BleFragmentType::Start && seq == 0) {
    ble_detail::abandon_stored(r, budget);
    // Checked before the slots are allocated, so a large announced total costs no memory.
    if (total > r.limits.max_fragments) return ble_detail::refuse(r, budget);
    r.expected_total = total;
    r.slots.assign(total, BleReassembler::Slot{});
    if (total == 1) {
      // A whole packet in one fragment: no need to store it first.
      if (payload.size() > r.limits.max_bytes) return ble_detail::refuse(r, budget);
      r.last_total = 1;
      r.expected_total = 0;
      r.slots.clear();
      r.last_fragment_at.reset();
      return BleOutcome{BleOutcomeKind::Complete, Bytes(payload.begin(), payload.end())};
    }
  }

  // While idle the expected total is 0 and `total` is not, so a fragment without a Start ends here
  // too. Past this point `seq` is a valid slot index.
  if (total != r.expected_total) {
    // A fragment of some other packet (or one with no Start before it): what
    // is stored can no longer be trusted to belong together.
    ble_detail::abandon_stored(r, budget);
    r.expected_total = 0;
    r.slots.clear();
    r.last_fragment_at.reset();
    return ble_detail::invalid();
  }

  // A repeat replaces the earlier copy, so completion still counts distinct
  // sequence numbers, all below the total.
  if (!ble_detail::store(r, seq, payload, budget)) return ble_detail::refuse(r, budget);
  r.last_fragment_at = now_ms;
  if (r.stored < r.expected_total) return BleOutcome{BleOutcomeKind::Incomplete, {}};

  // All slots are filled now and stored_bytes is the sum of their sizes, so the copies below fill
  // the packet exactly.
  Bytes packet(r.stored_bytes);
  std::uint8_t* at = packet.data();
  for (const auto& slot : r.slots) {
    if (slot.size != 0) std::memcpy(at, r.buffer.data() + slot.offset, slot.size);
    at += slot.size;
  }
  r.last_total = total;
  // Must follow the copy, since it empties the buffer and the slots the copy reads.
  ble_detail::clear_stored(r, budget);
  r.expected_total = 0;
  r.last_fragment_at.reset();
  return BleOutcome{BleOutcomeKind::Complete, std::move(packet)};
}

// The fields below are reset even when nothing was stored, so the reassembler is idle afterwards
// and waits for a new Start or a Lone.
void ble_reassembler_take(BleReassembler& r, BleRxBudget* budget) {
  ble_detail::abandon_stored(r, budget);
  r.expected_total = 0;
  r.slots.clear();
  r.last_fragment_at.reset();
}

}  // namespace quonet_core::framing
