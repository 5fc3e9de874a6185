#pragma once
// Fragmentation for Bluetooth LE links. GATT writes and notifications are
// bounded by the link's MTU, so every packet is cut into fragments with a
// five-byte header (type, sequence number, total, all big-endian) and rebuilt
// on the other side by one reassembler per link.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"

namespace quonet_core::framing {

enum class BleFragmentType : std::uint8_t { Lone = 0, Start = 1, Continue = 2, End = 3 };

inline constexpr std::size_t BLE_FRAGMENT_HEADER_SIZE = 5;
// The payload room is the MTU less 8, so the MTU must leave room for at least
// one payload byte or a packet could never be cut.
inline constexpr std::size_t BLE_MIN_MTU = 9;
inline constexpr std::size_t BLE_MTU_OVERHEAD = 8;

enum class BleFragmentError : std::uint8_t {
  // Below BLE_MIN_MTU there is no room for payload.
  MtuTooSmall,
  // The fragment count would not fit the 16-bit total field.
  TooManyFragments,
};

std::string_view display_text(BleFragmentError e);
std::string_view debug_text(BleFragmentError e);
std::string_view debug_text(BleFragmentType t);

// Cuts `packet` into fragments of at most `mtu` - 3 bytes each, in sending
// order. A packet that fits in one fragment goes as a single Start with total 1.
std::expected<std::vector<Bytes>, BleFragmentError> ble_fragment(ByteView packet, std::size_t mtu);

// Receive state of one link.
struct BleReassembler {
  // Payloads of the packet being assembled, by sequence number.
  std::map<std::uint16_t, Bytes> fragments;
  // Total announced by the current packet's Start; 0 while idle.
  std::uint16_t expected_total = 0;
  // Milliseconds of the core clock when the last fragment was stored, so the
  // interface can abandon a packet whose sender went quiet.
  std::optional<std::uint64_t> last_fragment_at;
  // Partial packets thrown away; saturates.
  std::uint32_t abandoned = 0;
  // Fragment count of the last completed packet.
  std::uint16_t last_total = 0;
};

enum class BleOutcomeKind : std::uint8_t { Complete, Incomplete, Invalid };

struct BleOutcome {
  BleOutcomeKind kind = BleOutcomeKind::Incomplete;
  // The rebuilt packet when `kind` is Complete; empty otherwise.
  Bytes packet;

  friend bool operator==(const BleOutcome&, const BleOutcome&) = default;
};

std::string_view debug_text(BleOutcomeKind k);

// Takes one received fragment. A malformed fragment is Invalid and leaves the
// reassembler untouched; a well-formed one whose total does not match the
// packet being assembled is Invalid too and abandons that packet.
BleOutcome ble_reassemble(BleReassembler& reassembler, ByteView fragment, std::uint64_t now_ms);

// Abandons the packet being assembled, if any.
void ble_reassembler_take(BleReassembler& reassembler);

}  // namespace quonet_core::framing
