#pragma once
// Fragmentation for Bluetooth LE links. GATT writes and notifications are
// bounded by the link's MTU, so every packet is cut into fragments with a
// five-byte header (type, sequence number, total, all big-endian) and rebuilt
// on the other side by one reassembler per link.
//
// Any radio peer may write fragments, so what a reassembler holds is bounded:
// by the largest frame a link carries, by the fragment count that frame takes
// at the smallest MTU, and, across all links of an interface, by a shared
// budget the caller passes in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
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

// The largest frame a Bluetooth LE link carries: a 500-byte packet and a
// 64-byte interface access code.
inline constexpr std::size_t BLE_MAX_FRAME = 564;
// That frame cut at the smallest ATT MTU (23, so 15 payload bytes each).
inline constexpr std::uint16_t BLE_MAX_FRAGMENTS = 38;
// What all partial packets and held-back fragments of one interface may hold.
inline constexpr std::size_t BLE_RX_BUDGET = 64 * 1024;

enum class BleFragmentError : std::uint8_t {
  // Below BLE_MIN_MTU there is no room for payload.
  MtuTooSmall,
  // The fragment count would not fit the 16-bit total field.
  TooManyFragments,
};

std::string_view display_text(BleFragmentError e);
std::string_view debug_text(BleFragmentError e);
std::string_view debug_text(BleFragmentType t);

// The fragments of one packet in one buffer, in sending order: a transmit
// path that cuts every packet reuses the buffer instead of allocating one
// string per fragment.
class BleFragmentList {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  ByteView operator[](std::size_t k) const {
    const std::size_t from = k == 0 ? 0 : ends_[k - 1];
    return ByteView(bytes_).subspan(from, ends_[k] - from);
  }
  // All fragments back to back.
  ByteView bytes() const { return bytes_; }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  void push_back(ByteView fragment) {
    bytes_.insert(bytes_.end(), fragment.begin(), fragment.end());
    ends_.push_back(bytes_.size());
  }
  // Each fragment as an owned string.
  std::vector<Bytes> to_vector() const;
  // For a list of one fragment: `buffer` takes that fragment, and the list,
  // left empty, takes the storage `buffer` had. A receiver that owns each
  // fragment it is given hands the buffer of the last one back this way,
  // so a transmit path that cuts into the same lists allocates nothing.
  // False, with nothing changed, for a list of more fragments or none.
  bool trade_lone_fragment(Bytes& buffer) {
    if (ends_.size() != 1) return false;
    bytes_.swap(buffer);
    clear();
    return true;
  }

  // Two lists trade their buffers: a command channel passes each batch on
  // this way, and the three moves of the generic swap cost more than the
  // rest of the hand-over.
  void swap(BleFragmentList& other) noexcept {
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
  }
  friend void swap(BleFragmentList& a, BleFragmentList& b) noexcept { a.swap(b); }

  friend bool operator==(const BleFragmentList&, const BleFragmentList&) = default;

 private:
  friend std::expected<void, BleFragmentError> ble_fragment_into(ByteView, std::size_t, BleFragmentList&);
  Bytes bytes_;
  std::vector<std::size_t> ends_;
};

// Cuts `packet` into fragments of at most `mtu` - 3 bytes each, in sending
// order. A packet that fits in one fragment goes as a single Start with total 1.
std::expected<std::vector<Bytes>, BleFragmentError> ble_fragment(ByteView packet, std::size_t mtu);
// The same cut into `out`, replacing what it held.
std::expected<void, BleFragmentError> ble_fragment_into(ByteView packet, std::size_t mtu, BleFragmentList& out);

struct BleReassemblyLimits {
  // A Start announcing more fragments is refused.
  std::uint16_t max_fragments = BLE_MAX_FRAGMENTS;
  // A fragment taking the stored payload past this is refused.
  std::size_t max_bytes = BLE_MAX_FRAME;
};

// Bytes held by all reassemblers (and whatever else the owner counts) of one
// interface, against a ceiling.
struct BleRxBudget {
  std::size_t used = 0;
  std::size_t limit = BLE_RX_BUDGET;

  bool admits(std::size_t more) const { return more <= limit && used <= limit - more; }
};

// Receive state of one link. The payloads of the packet being assembled sit
// in one flat buffer that keeps its capacity from packet to packet.
struct BleReassembler {
  struct Slot {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool present = false;
  };

  // Payload bytes, in arrival order; a replaced payload may leave dead bytes
  // until the next compaction.
  Bytes buffer;
  // One slot per sequence number of the packet being assembled.
  std::vector<Slot> slots;
  std::uint16_t stored = 0;
  // Payload bytes of the stored fragments, as counted against the budget.
  std::size_t stored_bytes = 0;
  // Total announced by the current packet's Start; 0 while idle.
  std::uint16_t expected_total = 0;
  // Milliseconds of the core clock when the last fragment was stored, so the
  // interface can abandon a packet whose sender went quiet.
  std::optional<std::uint64_t> last_fragment_at;
  // Partial packets thrown away; saturates.
  std::uint32_t abandoned = 0;
  // Fragments refused by the limits or the budget (the partial packet goes
  // with them); saturates.
  std::uint32_t refused = 0;
  // Fragment count of the last completed packet.
  std::uint16_t last_total = 0;
  BleReassemblyLimits limits;
};

// The payload stored under `seq`, if any.
std::optional<ByteView> ble_stored_fragment(const BleReassembler& r, std::uint16_t seq);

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
// packet being assembled is Invalid too and abandons that packet. A fragment
// beyond the limits, or beyond `budget` when one is given, is Invalid, counted
// as refused, and drops the packet being assembled.
BleOutcome ble_reassemble(BleReassembler& reassembler, ByteView fragment, std::uint64_t now_ms,
                          BleRxBudget* budget = nullptr);

// Abandons the packet being assembled, if any, and gives its bytes back to
// `budget`.
void ble_reassembler_take(BleReassembler& reassembler, BleRxBudget* budget = nullptr);

// Adds one to a saturating counter.
inline void ble_count(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

}  // namespace quonet_core::framing
