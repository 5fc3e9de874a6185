#include "quonet_core/framing/ble.h"

#include <algorithm>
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

std::expected<std::vector<Bytes>, BleFragmentError> ble_fragment(ByteView packet, std::size_t mtu) {
  if (mtu < BLE_MIN_MTU) return std::unexpected(BleFragmentError::MtuTooSmall);
  const std::size_t room = mtu - BLE_MTU_OVERHEAD;
  const std::size_t count = packet.empty() ? 1 : (packet.size() - 1) / room + 1;
  if (count > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(BleFragmentError::TooManyFragments);

  std::vector<Bytes> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t from = k * room;
    const std::size_t n = std::min(room, packet.size() - from);
    BleFragmentType type = k == 0 ? BleFragmentType::Start
                           : k + 1 == count ? BleFragmentType::End
                                            : BleFragmentType::Continue;
    Bytes fragment;
    fragment.reserve(BLE_FRAGMENT_HEADER_SIZE + n);
    fragment.push_back(static_cast<std::uint8_t>(type));
    fragment.push_back(static_cast<std::uint8_t>(k >> 8));
    fragment.push_back(static_cast<std::uint8_t>(k));
    fragment.push_back(static_cast<std::uint8_t>(count >> 8));
    fragment.push_back(static_cast<std::uint8_t>(count));
    fragment.insert(fragment.end(), packet.begin() + static_cast<std::ptrdiff_t>(from),
                    packet.begin() + static_cast<std::ptrdiff_t>(from + n));
    out.push_back(std::move(fragment));
  }
  return out;
}

namespace ble_detail {

void abandon_stored(BleReassembler& r) {
  if (r.fragments.empty()) return;
  if (r.abandoned != std::numeric_limits<std::uint32_t>::max()) ++r.abandoned;
  r.fragments.clear();
}

BleOutcome invalid() { return BleOutcome{BleOutcomeKind::Invalid, {}}; }

}  // namespace ble_detail

BleOutcome ble_reassemble(BleReassembler& r, ByteView fragment, std::uint64_t now_ms) {
  if (fragment.size() < BLE_FRAGMENT_HEADER_SIZE) return ble_detail::invalid();
  const std::uint8_t type_byte = fragment[0];
  const auto seq = static_cast<std::uint16_t>((fragment[1] << 8) | fragment[2]);
  const auto total = static_cast<std::uint16_t>((fragment[3] << 8) | fragment[4]);
  if (type_byte > static_cast<std::uint8_t>(BleFragmentType::End) || total == 0 || seq >= total) {
    return ble_detail::invalid();
  }
  const auto type = static_cast<BleFragmentType>(type_byte);
  const ByteView payload = fragment.subspan(BLE_FRAGMENT_HEADER_SIZE);

  if (type == BleFragmentType::Lone) {
    ble_detail::abandon_stored(r);
    r.expected_total = 0;
    r.last_total = 1;
    r.last_fragment_at.reset();
    return BleOutcome{BleOutcomeKind::Complete, Bytes(payload.begin(), payload.end())};
  }

  if (type == BleFragmentType::Start && seq == 0) {
    ble_detail::abandon_stored(r);
    r.expected_total = total;
  }

  if (total != r.expected_total) {
    // A fragment of some other packet (or one with no Start before it): what
    // is stored can no longer be trusted to belong together.
    ble_detail::abandon_stored(r);
    r.expected_total = 0;
    r.last_fragment_at.reset();
    return ble_detail::invalid();
  }

  // A repeat replaces the earlier copy, so completion still counts distinct
  // sequence numbers, all below the total.
  r.fragments.insert_or_assign(seq, Bytes(payload.begin(), payload.end()));
  r.last_fragment_at = now_ms;
  if (r.fragments.size() < r.expected_total) return BleOutcome{BleOutcomeKind::Incomplete, {}};

  std::size_t size = 0;
  for (const auto& [_, part] : r.fragments) size += part.size();
  Bytes packet;
  packet.reserve(size);
  for (const auto& [_, part] : r.fragments) packet.insert(packet.end(), part.begin(), part.end());
  r.last_total = total;
  r.fragments.clear();
  r.expected_total = 0;
  r.last_fragment_at.reset();
  return BleOutcome{BleOutcomeKind::Complete, std::move(packet)};
}

void ble_reassembler_take(BleReassembler& r) {
  ble_detail::abandon_stored(r);
  r.expected_total = 0;
  r.last_fragment_at.reset();
}

}  // namespace quonet_core::framing
