/*
 * Keeps the receipts in one flat vector and answers each query by walking it. A channel packet is
 * hashed and entered with a deadline; a lookup by truncated hash then either copies out what a
 * proof is checked against, or removes the entry and reports what it settled. Entries that get no
 * proof leave by expiry or together with their link. Nothing here locks, so calls that change a
 * shared table must not overlap with others.
 */
#include "quonet_core/link/link_receipts.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "quonet_core/log.h"
#include "quonet_core/packet.h"

namespace quonet_core::link {

namespace receipts_detail {

constexpr std::string_view TARGET = "quonet_core::node::link_management";

// Constant-time removal that gives up order: taking index 1 from A B C D leaves A D C. The index
// must be below the size, and a walking caller has to look at the same index again.
void remove_at(std::vector<LinkReceipt>& entries, std::size_t index) {
  if (index + 1 != entries.size()) entries[index] = entries.back();
  entries.pop_back();
}

}  // namespace receipts_detail

void register_channel_receipt(LinkReceipts& receipts, ByteView packet, const LinkId& link_id, std::uint16_t sequence,
                              std::uint64_t now_ms) {
  auto& entries = receipts.entries;
  for (std::size_t i = 0; i < entries.size();) {
    const LinkReceipt& r = entries[i];
    // The kind is compared too, because sequence defaults to 0 and a data receipt on this link
    // could otherwise match envelope 0.
    if (r.kind == RECEIPT_KIND_CHANNEL && r.link_id == link_id && r.sequence == sequence) {
      receipts_detail::remove_at(entries, i);
    } else {
      ++i;
    }
  }

  LinkReceipt receipt;
  receipt.full_hash = packet_hash(packet);
  receipt.truncated_hash = to_array<16>(receipt.full_hash);
  receipt.link_id = link_id;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: 1000 gives 31000, while a clock within 30000 of the maximum
  // gives the maximum. A wrapped sum would be a small number, expired at once.
  receipt.deadline_ms = now_ms > max - CHANNEL_RECEIPT_LIFETIME_MS ? max : now_ms + CHANNEL_RECEIPT_LIFETIME_MS;
  receipt.kind = RECEIPT_KIND_CHANNEL;
  receipt.sequence = sequence;

  if (log::enabled(receipts_detail::TARGET, log::Level::Debug)) {
    log::sentence(receipts_detail::TARGET, log::Level::Debug, "link_mgr: registered channel receipt",
                  {{"hash", to_hex(receipt.full_hash)},
                   {"truncated", to_hex(receipt.truncated_hash)},
                   {"link", to_hex(link_id.bytes)}});
  }
  entries.push_back(receipt);
}

std::optional<ReceiptTarget> find_receipt(const LinkReceipts& receipts, const Hash16& truncated_hash) {
  for (const LinkReceipt& r : receipts.entries) {
    if (r.truncated_hash == truncated_hash) return ReceiptTarget{r.full_hash, r.link_id};
  }
  return std::nullopt;
}

std::optional<TakenReceipt> take_receipt(LinkReceipts& receipts, const Hash16& truncated_hash) {
  auto& entries = receipts.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].truncated_hash != truncated_hash) continue;
    // Copied out first, since the removal overwrites or destroys this slot.
    const TakenReceipt taken{entries[i].kind, entries[i].sequence};
    receipts_detail::remove_at(entries, i);
    return taken;
  }
  return std::nullopt;
}

std::vector<LinkReceipt> take_expired_receipts(LinkReceipts& receipts, std::uint64_t now_ms) {
  std::vector<LinkReceipt> expired;
  auto& entries = receipts.entries;
  for (std::size_t i = 0; i < entries.size();) {
    // The bound is inclusive, so a caller that waits exactly until the earliest deadline finds
    // that receipt due.
    if (entries[i].deadline_ms <= now_ms) {
      expired.push_back(entries[i]);
      // The entry moved into this place is examined next.
      receipts_detail::remove_at(entries, i);
    } else {
      ++i;
    }
  }
  return expired;
}

void drop_link_receipts(LinkReceipts& receipts, const LinkId& link_id) {
  std::erase_if(receipts.entries, [&](const LinkReceipt& r) { return r.link_id == link_id; });
}

std::optional<std::uint64_t> earliest_receipt_deadline(const LinkReceipts& receipts) {
  // With no entries min_element returns end(), which must not be dereferenced.
  if (receipts.entries.empty()) return std::nullopt;
  return std::min_element(receipts.entries.begin(), receipts.entries.end(),
                          [](const LinkReceipt& a, const LinkReceipt& b) { return a.deadline_ms < b.deadline_ms; })
      ->deadline_ms;
}

}  // namespace quonet_core::link
