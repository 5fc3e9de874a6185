#include "quonet_core/link/link_receipts.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/python.h"

namespace quonet_core::link {
namespace {

using quonet_test::LogCapture;
using quonet_test::run_python_code;
using quonet_test::trimmed;

LinkId link_of(std::uint8_t tag) {
  LinkId id;
  id.bytes.fill(tag);
  return id;
}

// A link data packet as it leaves this node: header type 1, link
// destination, data, hops as given, context Channel.
Bytes link_packet(const LinkId& link, std::uint8_t hops, std::uint8_t fill) {
  Bytes out = {0x0C, hops};
  out.insert(out.end(), link.bytes.begin(), link.bytes.end());
  out.push_back(0x0E);
  for (std::uint8_t i = 0; i < 40; ++i) out.push_back(static_cast<std::uint8_t>(fill + i));
  return out;
}

// A receipt whose hash tag and deadline make it easy to follow through the table.
LinkReceipt receipt(std::uint8_t tag, std::uint64_t deadline_ms, std::uint8_t link = 1) {
  LinkReceipt r;
  r.truncated_hash.fill(tag);
  r.full_hash.fill(tag);
  r.link_id = link_of(link);
  r.deadline_ms = deadline_ms;
  r.kind = RECEIPT_KIND_CHANNEL;
  r.sequence = tag;
  return r;
}

std::vector<std::uint8_t> tags(const std::vector<LinkReceipt>& entries) {
  std::vector<std::uint8_t> out;
  for (const auto& r : entries) out.push_back(r.truncated_hash[0]);
  return out;
}

TEST(LinkReceipts, ChannelReceiptNamesThePacketByItsHopInvariantHash) {
  const LinkId link = link_of(0x42);
  const Bytes packet = link_packet(link, 0, 0x30);
  // SHA-256 of the low flag nibble and everything after the hops byte.
  const auto oracle = run_python_code(
      "import hashlib,sys\n"
      "b = bytes.fromhex(sys.stdin.read().strip())\n"
      "print(hashlib.sha256(bytes([b[0] & 0x0F]) + b[2:]).hexdigest())\n",
      to_hex(packet));
  ASSERT_EQ(oracle.status, 0);

  LinkReceipts receipts;
  LogCapture log;
  register_channel_receipt(receipts, packet, link, 513, 1000);
  ASSERT_EQ(receipts.entries.size(), 1u);
  const LinkReceipt& r = receipts.entries[0];
  EXPECT_EQ(to_hex(r.full_hash), trimmed(oracle.out));
  EXPECT_EQ(to_hex(r.truncated_hash), trimmed(oracle.out).substr(0, 32));
  EXPECT_EQ(r.link_id, link);
  EXPECT_EQ(r.deadline_ms, 31000u);
  EXPECT_EQ(r.kind, RECEIPT_KIND_CHANNEL);
  EXPECT_EQ(r.sequence, 513);

  ASSERT_EQ(log.lines().size(), 1u);
  const auto& line = log.lines()[0];
  EXPECT_EQ(line.target, "quonet_core::node::link_management");
  EXPECT_EQ(line.level, log::Level::Debug);
  EXPECT_EQ(line.text, "link_mgr: registered channel receipt");
  EXPECT_EQ(line.fields, (decltype(line.fields){{"hash", trimmed(oracle.out)},
                                                {"truncated", trimmed(oracle.out).substr(0, 32)},
                                                {"link", "42424242424242424242424242424242"}}));

  // A copy that crossed relays (hops raised) carries the same hash, so its
  // proof still finds the receipt.
  LinkReceipts other;
  register_channel_receipt(other, link_packet(link, 5, 0x30), link, 513, 1000);
  EXPECT_EQ(other.entries[0].full_hash, r.full_hash);
}

TEST(LinkReceipts, RetransmissionReplacesTheEnvelopesReceipt) {
  const LinkId a = link_of(1);
  const LinkId b = link_of(2);
  LinkReceipts receipts;
  register_channel_receipt(receipts, link_packet(a, 0, 0x00), a, 7, 100);
  register_channel_receipt(receipts, link_packet(a, 0, 0x10), a, 8, 100);  // other sequence
  register_channel_receipt(receipts, link_packet(b, 0, 0x20), b, 7, 100);  // other link
  // A plain receipt of the same link never stands for an envelope.
  LinkReceipt plain = receipt(0x99, 50, 1);
  plain.kind = RECEIPT_KIND_DATA;
  plain.sequence = 7;
  receipts.entries.push_back(plain);
  const Hash16 old_truncated = receipts.entries[0].truncated_hash;

  const Bytes resent = link_packet(a, 0, 0x55);
  register_channel_receipt(receipts, resent, a, 7, 5000);
  ASSERT_EQ(receipts.entries.size(), 4u);
  EXPECT_FALSE(find_receipt(receipts, old_truncated));
  const LinkReceipt& newest = receipts.entries.back();
  EXPECT_EQ(newest.full_hash, packet_hash(resent));
  EXPECT_EQ(newest.deadline_ms, 35000u);
  EXPECT_EQ(newest.sequence, 7);
  std::size_t kept = 0;
  for (const auto& r : receipts.entries) kept += r.link_id == a && r.sequence == 7;
  EXPECT_EQ(kept, 2u);  // the new channel receipt and the plain one
}

TEST(LinkReceipts, DeadlineSaturates) {
  LinkReceipts receipts;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  register_channel_receipt(receipts, link_packet(link_of(1), 0, 0), link_of(1), 0, max - 10);
  EXPECT_EQ(receipts.entries[0].deadline_ms, max);
}

TEST(LinkReceipts, LookupsByTruncatedHash) {
  LinkReceipts receipts;
  receipts.entries = {receipt(1, 10, 1), receipt(2, 20, 1), receipt(3, 30, 1), receipt(2, 40, 9)};
  receipts.entries[1].full_hash[31] = 0xF1;  // tells the two receipts of hash 2 apart

  const auto found = find_receipt(receipts, receipts.entries[1].truncated_hash);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->full_hash[31], 0xF1);  // the first of the two
  EXPECT_EQ(found->link_id, link_of(1));
  EXPECT_EQ(receipts.entries.size(), 4u);

  Hash16 two{};
  two.fill(2);
  EXPECT_EQ(take_receipt(receipts, two), (TakenReceipt{RECEIPT_KIND_CHANNEL, 2}));
  EXPECT_EQ(tags(receipts.entries), (std::vector<std::uint8_t>{1, 2, 3}));  // the last one moved in
  EXPECT_EQ(receipts.entries[1].link_id, link_of(9));
  Hash16 absent{};
  absent.fill(0x77);
  EXPECT_FALSE(take_receipt(receipts, absent));
  EXPECT_FALSE(find_receipt(receipts, absent));
  Hash16 three{};
  three.fill(3);
  EXPECT_TRUE(take_receipt(receipts, three));  // the last entry itself
  EXPECT_EQ(tags(receipts.entries), (std::vector<std::uint8_t>{1, 2}));
}

TEST(LinkReceipts, ExpiryWalksWithTheSwappedInEntries) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> table;  // tag, deadline
    std::uint64_t now_ms;
    std::vector<std::uint8_t> taken, left;
  };
  // At 10: A expires, E moves to its place (alive); B alive; C expires, D
  // moves in and expires too (deadline equal to now).
  const Case cases[] = {
      {"walk", {{0xA, 5}, {0xB, 50}, {0xC, 3}, {0xD, 10}, {0xE, 100}}, 10, {0xA, 0xC, 0xD}, {0xE, 0xB}},
      {"nothing due", {{1, 11}, {2, 12}}, 10, {}, {1, 2}},
      {"all due", {{1, 1}, {2, 2}, {3, 3}}, 10, {1, 3, 2}, {}},
      {"empty", {}, 10, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkReceipts receipts;
    for (auto [tag, deadline] : c.table) receipts.entries.push_back(receipt(tag, deadline));
    EXPECT_EQ(tags(take_expired_receipts(receipts, c.now_ms)), c.taken);
    EXPECT_EQ(tags(receipts.entries), c.left);
  }
}

TEST(LinkReceipts, DroppingALinkKeepsTheOthersInOrder) {
  LinkReceipts receipts;
  receipts.entries = {receipt(1, 0, 1), receipt(2, 0, 2), receipt(3, 0, 1), receipt(4, 0, 3), receipt(5, 0, 2)};
  drop_link_receipts(receipts, link_of(1));
  EXPECT_EQ(tags(receipts.entries), (std::vector<std::uint8_t>{2, 4, 5}));
  drop_link_receipts(receipts, link_of(7));
  EXPECT_EQ(receipts.entries.size(), 3u);
}

TEST(LinkReceipts, EarliestDeadline) {
  LinkReceipts receipts;
  EXPECT_FALSE(earliest_receipt_deadline(receipts));
  receipts.entries = {receipt(1, 900), receipt(2, 300), receipt(3, 700)};
  EXPECT_EQ(earliest_receipt_deadline(receipts), 300u);
}

}  // namespace
}  // namespace quonet_core::link
