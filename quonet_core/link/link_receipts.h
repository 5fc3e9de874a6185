#pragma once
// The node's table of link packets sent that await a proof: plain data
// packets and channel envelopes. A proof names the packet by the first 16
// bytes of its hash; the table answers which link and, for an envelope, which
// channel sequence it acknowledges.
//
// An unordered list: entries leave by having the last entry moved into their
// place, except when a whole link's entries go, which keeps the others' order.

#include <cstdint>
#include <optional>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/link/link.h"

namespace quonet_core::link {

inline constexpr std::uint16_t RECEIPT_KIND_DATA = 0;
inline constexpr std::uint16_t RECEIPT_KIND_CHANNEL = 1;
// A lost proof is covered by the envelope's own retransmission; the receipt
// only has to outlive the slowest round trip worth waiting for.
inline constexpr std::uint64_t CHANNEL_RECEIPT_LIFETIME_MS = 30000;

struct LinkReceipt {
  Hash16 truncated_hash{};  // first 16 bytes of full_hash: what a proof is looked up by
  Hash32 full_hash{};       // hash of the packed link packet that was sent
  LinkId link_id;
  std::uint64_t deadline_ms = 0;
  std::uint16_t kind = RECEIPT_KIND_DATA;
  std::uint16_t sequence = 0;  // channel receipts only

  friend bool operator==(const LinkReceipt&, const LinkReceipt&) = default;
};

struct LinkReceipts {
  std::vector<LinkReceipt> entries;
};

// What a proof is checked against.
struct ReceiptTarget {
  Hash32 full_hash{};
  LinkId link_id;

  friend bool operator==(const ReceiptTarget&, const ReceiptTarget&) = default;
};

// What a matched proof settles.
struct TakenReceipt {
  std::uint16_t kind = RECEIPT_KIND_DATA;
  std::uint16_t sequence = 0;

  friend bool operator==(const TakenReceipt&, const TakenReceipt&) = default;
};

// Records the packet that carries envelope `sequence` on `link_id`, replacing
// the receipt of an earlier transmission of the same envelope. The packet is
// named by its packet hash, which hops and relays do not change.
void register_channel_receipt(LinkReceipts& receipts, ByteView packet, const LinkId& link_id, std::uint16_t sequence,
                              std::uint64_t now_ms);

// The first receipt with that truncated hash, left in place.
std::optional<ReceiptTarget> find_receipt(const LinkReceipts& receipts, const Hash16& truncated_hash);

// Removes the first receipt with that truncated hash.
std::optional<TakenReceipt> take_receipt(LinkReceipts& receipts, const Hash16& truncated_hash);

// Removes every receipt whose deadline is at or before now_ms, returned in
// the order the walk found them.
std::vector<LinkReceipt> take_expired_receipts(LinkReceipts& receipts, std::uint64_t now_ms);

// Removes every receipt of the link.
void drop_link_receipts(LinkReceipts& receipts, const LinkId& link_id);

std::optional<std::uint64_t> earliest_receipt_deadline(const LinkReceipts& receipts);

}  // namespace quonet_core::link
