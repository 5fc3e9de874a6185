/*
 * Tests how packets are cut into BLE fragments and put together again. A fragment is a five-byte
 * header (type, sequence number, total) followed by payload. Tables first fix the cuts and
 * headers, then feed hand-made fragments to a BleReassembler and compare outcomes and counters.
 * Further tests cover the limits on frame size and fragment count and the byte budget that several
 * reassemblers share. The last two run random packets and damaged streams through a Python model
 * as well and require equal answers. A reassembler carries state from call to call, so the feeding
 * order is part of each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quonet_core/framing/ble.h"
#include "support/python.h"

namespace quonet_core::framing {
namespace {

// Writes the header by hand, independently of the code under test: type, then sequence and total
// as 16-bit numbers, high byte first. ble_frag(3, 6, 7) gives 03 00 06 00 07. The types are 0 for
// a lone fragment, 1 for start, 2 for continue and 3 for end. Nothing is checked, so tests can
// also build bad headers.
Bytes ble_frag(std::uint8_t type, std::uint16_t seq, std::uint16_t total, const Bytes& payload = {}) {
  Bytes f{type, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes counting_bytes(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// The oracle's text is split at spaces, where an empty string would vanish, so an empty packet or
// fragment is written as a dash.
std::string hex_or_dash(ByteView b) { return b.empty() ? "-" : to_hex(b); }

// Outcomes in the oracle's notation: C:<hex>, I or X.
std::string describe(const BleOutcome& o) {
  switch (o.kind) {
    case BleOutcomeKind::Complete:
      return "C:" + hex_or_dash(o.packet);
    case BleOutcomeKind::Incomplete:
      return "I";
    case BleOutcomeKind::Invalid:
      return "X";
  }
  return "?";
}

// The numbers are packets abandoned, total of the packet in progress (0 when idle), total of the
// last completed packet, and fragments now stored. The layout must match the oracle's, since whole
// lines are compared.
std::string describe_state(const BleReassembler& r) {
  std::ostringstream s;
  s << "| " << r.abandoned << ' ' << r.expected_total << ' ' << r.last_total << ' ' << r.stored;
  return s.str();
}

// The stored payloads by sequence number, as text.
std::string stored_fragments(const BleReassembler& r) {
  std::string out;
  for (std::uint16_t seq = 0; seq < r.slots.size(); ++seq) {
    if (auto p = ble_stored_fragment(r, seq)) out += std::to_string(seq) + "=" + hex_or_dash(*p) + " ";
  }
  return out;
}

// The oracle knows no limits: these tests cut packets at MTUs down to 9.
BleReassembler unbounded() {
  BleReassembler r;
  // The first limit is the highest total the 16-bit header field can carry and the second the
  // highest byte count, so neither gets in the way.
  r.limits = {std::numeric_limits<std::uint16_t>::max(), std::numeric_limits<std::size_t>::max()};
  return r;
}

// ---- cutting ----

struct CutCase {
  std::size_t packet_size;
  std::size_t mtu;
  std::vector<std::size_t> payload_sizes;
};

// A fragment carries MTU - 8 payload bytes: five go to the header and three of the MTU stay
// unused. At MTU 23 that is 15, so 100 bytes make six fragments of 15 and one of 10. An empty
// packet still makes one fragment, the header alone.
TEST(BleFragmentTest, CutsAtMtuBoundaries) {
  const std::vector<CutCase> cases = {
      {100, 23, {15, 15, 15, 15, 15, 15, 10}},
      {15, 23, {15}},
      {16, 23, {15, 1}},
      {30, 23, {15, 15}},
      {0, 23, {0}},
      {0, 9, {0}},
      {3, 9, {1, 1, 1}},
      {500, 512, {500}},
      {505, 512, {504, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.packet_size) + " mtu " + std::to_string(c.mtu));
    const Bytes packet = counting_bytes(c.packet_size, 0x40);
    auto fragments = ble_fragment(packet, c.mtu);
    ASSERT_TRUE(fragments.has_value());
    ASSERT_EQ(fragments->size(), c.payload_sizes.size());
    const auto total = static_cast<std::uint16_t>(c.payload_sizes.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < fragments->size(); ++k) {
      const Bytes& f = (*fragments)[k];
      // Being first counts before being last: a packet that fits in one fragment is marked 1, not
      // 3 or 0.
      const std::uint8_t type = k == 0 ? 1 : k + 1 == fragments->size() ? 3 : 2;
      const Bytes payload(packet.begin() + static_cast<std::ptrdiff_t>(at),
                          packet.begin() + static_cast<std::ptrdiff_t>(at + c.payload_sizes[k]));
      EXPECT_EQ(f, ble_frag(type, static_cast<std::uint16_t>(k), total, payload)) << "fragment " << k;
      EXPECT_LE(f.size(), c.mtu - 3);
      at += c.payload_sizes[k];
    }
  }
}

// A receiver that owns each write it is given takes a batch of one fragment
// by trading buffers: it gets the fragment, the list gets the receiver's old
// storage, and a cut into the list afterwards fills that storage in place.
// A list of several fragments, or none, is left as it was.
TEST(BleFragmentTest, LoneFragmentTradesItsBuffer) {
  struct Case {
    std::size_t packet_size;  // none: an empty list
    std::size_t mtu;
    bool traded;
  };
  const std::vector<Case> cases = {{500, 517, true}, {0, 23, true}, {16, 23, false}, {500, 23, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.packet_size) + " mtu " + std::to_string(c.mtu));
    const Bytes packet = counting_bytes(c.packet_size, 0x21);
    BleFragmentList list;
    ASSERT_TRUE(ble_fragment_into(packet, c.mtu, list).has_value());
    const BleFragmentList before = list;
    // 600 bytes are more than the largest lone fragment here (505), so the second cut fits into
    // this storage. A smaller buffer would have to grow, and the address check at the end would
    // fail.
    Bytes held = counting_bytes(600, 0x90);
    const std::uint8_t* held_storage = held.data();
    ASSERT_EQ(list.trade_lone_fragment(held), c.traded);
    if (!c.traded) {
      EXPECT_EQ(list, before);
      EXPECT_EQ(held, counting_bytes(600, 0x90));
      continue;
    }
    EXPECT_EQ(held, Bytes(before[0].begin(), before[0].end()));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(list.bytes().empty());
    ASSERT_TRUE(ble_fragment_into(packet, c.mtu, list).has_value());
    EXPECT_EQ(list, before);
    EXPECT_EQ(list.bytes().data(), held_storage);
  }
  BleFragmentList none;
  Bytes held = counting_bytes(3);
  EXPECT_FALSE(none.trade_lone_fragment(held));
  EXPECT_EQ(held, counting_bytes(3));
  EXPECT_TRUE(none.empty());
}

// Two lists trade everything, fragment bounds included.
TEST(BleFragmentTest, ListsSwapWhole) {
  // 40 bytes at MTU 23 give three fragments (15, 15, 10) and 7 bytes give one. Reading one[2]
  // after the swap works only if the bounds moved along with the bytes.
  BleFragmentList three;
  BleFragmentList one;
  ASSERT_TRUE(ble_fragment_into(counting_bytes(40), 23, three).has_value());
  ASSERT_TRUE(ble_fragment_into(counting_bytes(7), 23, one).has_value());
  const BleFragmentList three_before = three;
  const BleFragmentList one_before = one;
  swap(three, one);
  EXPECT_EQ(three, one_before);
  EXPECT_EQ(one, three_before);
  EXPECT_EQ(one.size(), 3u);
  EXPECT_EQ(Bytes(one[2].begin(), one[2].end()), Bytes(three_before[2].begin(), three_before[2].end()));
}

TEST(BleFragmentTest, FirstHeaderOfKnownCuts) {
  // 01 0000 0007 is a start, sequence 0 of 7, and 03 0006 0007 is an end, sequence 6 of 7.
  // Sequence numbers count from 0, so the last is the total minus 1.
  auto seven = ble_fragment(Bytes(100, 0xAA), 23).value();
  EXPECT_EQ(to_hex(ByteView(seven[0]).first(5)), "0100000007");
  EXPECT_EQ(to_hex(ByteView(seven[6]).first(5)), "0300060007");
  auto one = ble_fragment(Bytes(15, 0x5A), 23).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(to_hex(one[0]), "01000000015a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
  BleReassembler r;
  EXPECT_EQ(ble_reassemble(r, one[0], 7), (BleOutcome{BleOutcomeKind::Complete, Bytes(15, 0x5A)}));
  EXPECT_EQ(r.last_total, 1);
}

TEST(BleFragmentTest, RefusesWhatCannotBeCut) {
  // At MTU 8 the overhead takes everything. An empty packet is refused too, although it has no
  // payload to place.
  for (std::size_t mtu : {0u, 5u, 8u}) {
    EXPECT_EQ(ble_fragment(Bytes(10), mtu).error(), BleFragmentError::MtuTooSmall) << mtu;
    EXPECT_EQ(ble_fragment(Bytes{}, mtu).error(), BleFragmentError::MtuTooSmall) << mtu;
  }
  // One payload byte per fragment at MTU 9: the 16-bit total caps the packet.
  const auto max = std::numeric_limits<std::uint16_t>::max();
  auto widest = ble_fragment(Bytes(max, 1), 9);
  ASSERT_TRUE(widest.has_value());
  EXPECT_EQ(widest->size(), max);
  EXPECT_EQ(widest->back(), ble_frag(3, max - 1, max, {1}));
  // 65536 fragments are one more than the total field can count. The sum is computed in more than
  // 16 bits, so it does not wrap to 0.
  EXPECT_EQ(ble_fragment(Bytes(max + 1u, 1), 9).error(), BleFragmentError::TooManyFragments);
  EXPECT_EQ(display_text(BleFragmentError::TooManyFragments), "packet needs too many BLE fragments");
  EXPECT_EQ(debug_text(BleFragmentError::MtuTooSmall), "MtuTooSmall");
}

// ---- reassembly ----

struct FeedStep {
  Bytes fragment;
  std::string outcome;  // oracle notation
};

struct FeedCase {
  std::string name;
  // Copied before feeding; {} is an idle reassembler.
  BleReassembler start;
  std::vector<FeedStep> steps;
  std::string final_state;  // "| abandoned expected_total last_total stored"
};

// Leaves 0, 1 and 3 of five stored, with gaps at 2 and 4. Each payload byte equals its sequence
// number, so the completed packet reads 0001020304.
BleReassembler assembling_three_of_five() {
  BleReassembler r;
  for (std::uint16_t s : {0, 1, 3})
    ble_reassemble(r, ble_frag(s == 0 ? 1 : 2, s, 5, {static_cast<std::uint8_t>(s)}), 1);
  return r;
}

// A start with sequence 0 begins a packet and abandons one in progress; a continue or end needs a
// packet in progress with the same total. Completion comes when the number of distinct fragments
// reaches the total, in whatever order. Malformed fragments change nothing, but a well-formed one
// with another total drops the packet, and after that its own fragments are refused too. The
// repeated start ends in "1 3 0 2": one abandoned, total 3 expected, none completed, fragments 0
// and 2 stored.
TEST(BleFragmentTest, ReassemblyCases) {
  const Bytes a{0xA0}, b{0xB0}, c{0xC0}, b2{0xB2};
  const std::vector<FeedCase> cases = {
      {"in order",
       {},
       {{ble_frag(1, 0, 3, a), "I"}, {ble_frag(2, 1, 3, b), "I"}, {ble_frag(3, 2, 3, c), "C:a0b0c0"}},
       "| 0 0 3 0"},
      {"out of order 0 2 1",
       {},
       {{ble_frag(1, 0, 3, a), "I"}, {ble_frag(3, 2, 3, c), "I"}, {ble_frag(2, 1, 3, b), "C:a0b0c0"}},
       "| 0 0 3 0"},
      {"repeat replaces and counts once",
       {},
       {{ble_frag(1, 0, 3, a), "I"},
        {ble_frag(2, 1, 3, b), "I"},
        {ble_frag(2, 1, 3, b2), "I"},
        {ble_frag(3, 2, 3, c), "C:a0b2c0"}},
       "| 0 0 3 0"},
      {"completion is by count, End not needed",
       {},
       {{ble_frag(1, 0, 3, a), "I"}, {ble_frag(2, 2, 3, c), "I"}, {ble_frag(2, 1, 3, b), "C:a0b0c0"}},
       "| 0 0 3 0"},
      {"continue while idle", {}, {{ble_frag(2, 1, 3, b), "X"}}, "| 0 0 0 0"},
      {"end while idle", {}, {{ble_frag(3, 2, 3, c), "X"}}, "| 0 0 0 0"},
      {"start with later sequence while idle", {}, {{ble_frag(1, 1, 3, b), "X"}}, "| 0 0 0 0"},
      {"start with later sequence acts as continue",
       {},
       {{ble_frag(1, 0, 3, a), "I"}, {ble_frag(1, 2, 3, c), "I"}, {ble_frag(2, 1, 3, b), "C:a0b0c0"}},
       "| 0 0 3 0"},
      {"new start abandons three of five",
       assembling_three_of_five(),
       {{ble_frag(1, 0, 2, a), "I"}, {ble_frag(3, 1, 2, b), "C:a0b0"}},
       "| 1 0 2 0"},
      {"repeated start restarts the packet",
       {},
       {{ble_frag(1, 0, 3, a), "I"},
        {ble_frag(2, 1, 3, b), "I"},
        {ble_frag(1, 0, 3, a), "I"},
        {ble_frag(3, 2, 3, c), "I"}},
       "| 1 3 0 2"},
      {"start with total 1 completes at once",
       assembling_three_of_five(),
       {{ble_frag(1, 0, 1, a), "C:a0"}},
       "| 1 0 1 0"},
      {"lone abandons what is stored", assembling_three_of_five(), {{ble_frag(0, 0, 1, b), "C:b0"}}, "| 1 0 1 0"},
      {"empty lone is an empty packet", {}, {{ble_frag(0, 0, 1), "C:-"}}, "| 0 0 1 0"},
      {"empty start is an empty packet", {}, {{ble_frag(1, 0, 1), "C:-"}}, "| 0 0 1 0"},
      {"total mismatch abandons",
       assembling_three_of_five(),
       {{ble_frag(2, 2, 6, c), "X"}, {ble_frag(2, 2, 5, c), "X"}},
       "| 1 0 0 0"},
      {"malformed fragments leave the packet untouched",
       assembling_three_of_five(),
       {{Bytes{2, 0, 2, 0}, "X"},
        {Bytes{}, "X"},
        {ble_frag(4, 2, 5, c), "X"},
        {ble_frag(0xFF, 2, 5, c), "X"},
        {ble_frag(2, 2, 0, c), "X"},
        {ble_frag(2, 5, 5, c), "X"},
        {ble_frag(0, 1, 1, c), "X"},
        {ble_frag(2, 4, 5, {0x04}), "I"},
        {ble_frag(3, 2, 5, {0x02}), "C:0001020304"}},
       "| 0 0 5 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleReassembler r = c.start;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(describe(ble_reassemble(r, c.steps[i].fragment, 10 + i)), c.steps[i].outcome) << "step " << i;
    }
    EXPECT_EQ(describe_state(r), c.final_state);
    EXPECT_EQ(r.last_fragment_at.has_value(), r.stored != 0);
  }
}

// Sequence 9 lies outside the total of 5. The time must stay at 40 as well; if it moved, bad
// fragments could keep a stalled packet looking fresh.
TEST(BleFragmentTest, InvalidFragmentChangesNothing) {
  BleReassembler r = assembling_three_of_five();
  ble_reassemble(r, ble_frag(2, 2, 5, {0x02}), 40);
  const auto before_at = r.last_fragment_at;
  const auto before_fragments = stored_fragments(r);
  ble_reassemble(r, ble_frag(2, 9, 5, {0x09}), 90);
  EXPECT_EQ(r.last_fragment_at, before_at);
  EXPECT_EQ(stored_fragments(r), before_fragments);
  EXPECT_EQ(r.expected_total, 5);
}

TEST(BleFragmentTest, LastFragmentTimeAndTake) {
  BleReassembler r;
  EXPECT_FALSE(r.last_fragment_at.has_value());
  ble_reassemble(r, ble_frag(1, 0, 3, {1}), 100);
  EXPECT_EQ(r.last_fragment_at, 100u);
  ble_reassemble(r, ble_frag(2, 1, 3, {2}), 250);
  EXPECT_EQ(r.last_fragment_at, 250u);

  // Drops the partial packet without a new fragment arriving, counts it as abandoned and returns
  // to idle.
  ble_reassembler_take(r);
  EXPECT_EQ(r.abandoned, 1u);
  EXPECT_EQ(r.expected_total, 0);
  EXPECT_EQ(r.stored, 0);
  EXPECT_FALSE(r.last_fragment_at.has_value());
  // The rest of the abandoned packet no longer fits anything.
  EXPECT_EQ(ble_reassemble(r, ble_frag(3, 2, 3, {3}), 300).kind, BleOutcomeKind::Invalid);

  // Nothing stored: nothing counted.
  ble_reassembler_take(r);
  EXPECT_EQ(r.abandoned, 1u);

  // Completion clears the time as well.
  ble_reassemble(r, ble_frag(1, 0, 2, {1}), 400);
  ble_reassemble(r, ble_frag(3, 1, 2, {2}), 410);
  EXPECT_FALSE(r.last_fragment_at.has_value());
}

// Begins at the top of the counter and abandons twice, once through a new start and once through
// take. Without saturation the first would wrap the count to 0.
TEST(BleFragmentTest, AbandonedCountSaturates) {
  BleReassembler r;
  r.abandoned = std::numeric_limits<std::uint32_t>::max();
  ble_reassemble(r, ble_frag(1, 0, 2, {1}), 1);
  ble_reassemble(r, ble_frag(1, 0, 2, {1}), 2);
  EXPECT_EQ(r.abandoned, std::numeric_limits<std::uint32_t>::max());
  ble_reassembler_take(r);
  EXPECT_EQ(r.abandoned, std::numeric_limits<std::uint32_t>::max());
}

// ---- bounds ----

// Feeds a packet cut at `mtu` in order; the outcome of the last fragment fed
// and how many were fed before the first Invalid.
struct BoundRun {
  BleOutcomeKind last = BleOutcomeKind::Incomplete;
  std::size_t fed = 0;
};

BoundRun feed_cut(BleReassembler& r, std::size_t packet_size, std::size_t mtu, BleRxBudget* budget = nullptr) {
  BoundRun run;
  const std::vector<Bytes> cut = ble_fragment(counting_bytes(packet_size), mtu).value();
  for (const Bytes& f : cut) {
    // Counted before the call, so a refused fragment is included. The count also serves as the
    // clock reading.
    ++run.fed;
    run.last = ble_reassemble(r, f, run.fed, budget).kind;
    if (run.last == BleOutcomeKind::Invalid) break;
  }
  return run;
}

// The default limits pass 564 bytes and refuse 565. At MTU 23, 565 bytes are 37 fragments of 15
// and one of 10, and the refusal comes at the 38th, when the sum passes the limit. At MTU 22 a
// fragment carries 14 bytes, so 555 bytes need 40 fragments, and the first header already
// announces too many.
TEST(BleFragmentTest, LargestFramePassesAndOneByteMoreIsRefused) {
  struct Case {
    std::size_t packet_size;
    std::size_t mtu;
    BleOutcomeKind last;
    std::size_t fed;  // fragments fed up to the outcome
  };
  const std::vector<Case> cases = {
      {564, 23, BleOutcomeKind::Complete, 38},
      {564, 517, BleOutcomeKind::Complete, 2},
      {565, 23, BleOutcomeKind::Invalid, 38},
      {565, 517, BleOutcomeKind::Invalid, 2},
      {565, 573, BleOutcomeKind::Invalid, 1},  // one fragment, still too large
      {555, 22, BleOutcomeKind::Invalid, 1},   // 40 fragments announced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.packet_size) + " at MTU " + std::to_string(c.mtu));
    BleReassembler r;
    const BoundRun run = feed_cut(r, c.packet_size, c.mtu);
    EXPECT_EQ(run.last, c.last);
    EXPECT_EQ(run.fed, c.fed);
    EXPECT_EQ(r.refused, c.last == BleOutcomeKind::Invalid ? 1u : 0u);
    // A refusal drops the partial packet: nothing stays stored.
    EXPECT_EQ(r.stored, 0);
    EXPECT_EQ(r.stored_bytes, 0u);
    // A refusal has its own counter and does not count as an abandoned packet.
    EXPECT_EQ(r.abandoned, 0u);
  }
}

TEST(BleFragmentTest, RefusalDropsThePartialPacketAndCountsOnce) {
  BleReassembler r = assembling_three_of_five();
  // 39 is one more than the 38 fragments that a 564-byte packet uses at MTU 23.
  EXPECT_EQ(describe(ble_reassemble(r, ble_frag(1, 0, 39, {1}), 5)), "X");
  // The Start abandons the packet it interrupts, then its own total is refused.
  EXPECT_EQ(describe_state(r), "| 1 0 0 0");
  EXPECT_EQ(r.refused, 1u);
  // Its followers find nothing to join.
  EXPECT_EQ(describe(ble_reassemble(r, ble_frag(2, 1, 39, {1}), 6)), "X");
  // A follower without a packet is Invalid but not a refusal, so an oversized packet counts once
  // however many fragments it has.
  EXPECT_EQ(r.refused, 1u);
  r.refused = std::numeric_limits<std::uint32_t>::max();
  ble_reassemble(r, ble_frag(1, 0, 1000, {1}), 7);
  EXPECT_EQ(r.refused, std::numeric_limits<std::uint32_t>::max());
}

TEST(BleFragmentTest, SharedBudgetBoundsEveryReassembler) {
  BleRxBudget budget{0, 1000};
  BleReassembler a, b;
  // a and b each hold 30 of 34 fragments (450 bytes) of a 1000-byte budget.
  const auto cut = ble_fragment(counting_bytes(500), 23).value();
  for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(ble_reassemble(a, cut[k], k, &budget).kind, BleOutcomeKind::Incomplete);
  EXPECT_EQ(budget.used, 450u);
  for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(ble_reassemble(b, cut[k], k, &budget).kind, BleOutcomeKind::Incomplete);
  EXPECT_EQ(budget.used, 900u);
  // A third can take six fragments (90 bytes), not seven.
  BleReassembler c;
  for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(ble_reassemble(c, cut[j], j, &budget).kind, BleOutcomeKind::Incomplete);
  // 990 bytes are in use, and 15 more would make 1005. The refusal also drops what c had stored,
  // so its 90 bytes come back and the count falls to 900.
  EXPECT_EQ(ble_reassemble(c, cut[6], 6, &budget).kind, BleOutcomeKind::Invalid);
  EXPECT_EQ(c.refused, 1u);
  EXPECT_EQ(budget.used, 900u);
  // Completion and abandonment give the bytes back.
  for (std::size_t k = 30; k < cut.size(); ++k) ble_reassemble(a, cut[k], k, &budget);
  // The last four fragments add 50 bytes for a moment, 950 in all; completion then releases the
  // whole 500 of a.
  EXPECT_EQ(budget.used, 450u);
  // The budget is passed here too, so that the 450 bytes held by b are returned to it.
  ble_reassembler_take(b, &budget);
  EXPECT_EQ(budget.used, 0u);
  EXPECT_EQ(b.abandoned, 1u);
}

// A longer copy cannot take the place of a shorter one, so replacing leaves dead space in the
// buffer. If that were not reclaimed, the 500 long copies alone would need 100,000 bytes.
TEST(BleFragmentTest, RepeatedReplacementsKeepTheBufferBounded) {
  BleRxBudget budget;
  BleReassembler r;
  ble_reassemble(r, ble_frag(1, 0, 3, {1}), 1, &budget);
  for (int i = 0; i < 1000; ++i) {
    // Alternately short and long, so longer copies keep landing at the end.
    const Bytes payload(i % 2 == 0 ? 1 : 200, static_cast<std::uint8_t>(i));
    ASSERT_EQ(ble_reassemble(r, ble_frag(2, 1, 3, payload), 2, &budget).kind, BleOutcomeKind::Incomplete);
    ASSERT_LE(r.buffer.size(), 2 * BLE_MAX_FRAME + 64);
    // The budget is charged for the live payloads, not for replaced copies still lying in the
    // buffer.
    ASSERT_EQ(budget.used, r.stored_bytes);
  }
  // The last round is i = 999, an odd one, so fragment 1 holds 200 bytes of 999 mod 256 = 231 =
  // 0xE7.
  EXPECT_EQ(describe(ble_reassemble(r, ble_frag(3, 2, 3, {9}), 3, &budget)), "C:01" + to_hex(Bytes(200, 0xE7)) + "09");
  EXPECT_EQ(budget.used, 0u);
}

// ---- against the Python model ----

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream s(line);
  std::vector<std::string> words;
  for (std::string w; s >> w;) words.push_back(w);
  return words;
}

// Sends all requests in one run of the script, one per line, and returns its reply lines. A bad
// exit status does not stop the test here, so callers check the number of lines before indexing.
std::vector<std::string> run_oracle(const std::string& requests) {
  auto result = quonet_test::run_python("ble_fragments.py", {}, requests);
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> lines;
  std::istringstream s(result.out);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

TEST(BleFragmentTest, CuttingAgreesWithOracleBothWays) {
  std::mt19937 rng(0xB1E);
  struct Trial {
    Bytes packet;
    std::size_t mtu;
    std::vector<Bytes> ours;
  };
  std::vector<Trial> trials;
  std::ostringstream requests;
  for (int i = 0; i < 300; ++i) {
    Trial t;
    // Every third trial uses an MTU from 9 to 32, which makes many small fragments; the others
    // range from 9 to 520.
    t.mtu = i % 3 == 0 ? 9 + rng() % 24 : 9 + rng() % 512;
    t.packet.resize(i % 20 == 0 ? 0 : rng() % 1200);
    for (auto& byte : t.packet) byte = static_cast<std::uint8_t>(rng());
    t.ours = ble_fragment(t.packet, t.mtu).value();
    // Two requests per trial, so its replies are at 2i (the oracle's own cut) and 2i + 1 (our cut,
    // joined by the oracle).
    requests << "cut " << t.mtu << ' ' << hex_or_dash(t.packet) << '\n';
    requests << "join " << t.mtu;
    for (const auto& f : t.ours) requests << ' ' << to_hex(f);
    requests << '\n';
    trials.push_back(std::move(t));
  }
  const auto lines = run_oracle(requests.str());
  ASSERT_EQ(lines.size(), 2 * trials.size());
  for (std::size_t i = 0; i < trials.size(); ++i) {
    const Trial& t = trials[i];
    SCOPED_TRACE("packet size " + std::to_string(t.packet.size()) + " mtu " + std::to_string(t.mtu));
    // Our cut, rebuilt by the oracle's checker.
    EXPECT_EQ(lines[2 * i + 1], hex_or_dash(t.packet));
    // The oracle's cut, rebuilt by our reassembler.
    const auto theirs = split_words(lines[2 * i]);
    ASSERT_EQ(theirs.size(), t.ours.size());
    // Packets here reach 1199 bytes, which the default limits would refuse.
    BleReassembler r = unbounded();
    for (std::size_t k = 0; k < theirs.size(); ++k) {
      const Bytes f = from_hex(theirs[k]).value();
      EXPECT_EQ(f, t.ours[k]);
      const BleOutcome o = ble_reassemble(r, f, k);
      if (k + 1 < theirs.size()) {
        EXPECT_EQ(o.kind, BleOutcomeKind::Incomplete) << "fragment " << k;
      } else {
        EXPECT_EQ(o, (BleOutcome{BleOutcomeKind::Complete, t.packet}));
      }
    }
  }
}

// Random fragment streams with the faults a radio link makes: reordering,
// repeats, losses, fragments of other packets, garbage headers. Each stream
// is fed to both reassemblers, outcome by outcome.
TEST(BleFragmentTest, ReassemblyAgreesWithOracleOnFaultyStreams) {
  std::mt19937 rng(0x5EED);
  std::vector<std::vector<Bytes>> streams;
  for (int i = 0; i < 200; ++i) {
    std::vector<Bytes> stream;
    const int packets = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < packets; ++p) {
      Bytes packet(rng() % 60);
      for (auto& byte : packet) byte = static_cast<std::uint8_t>(rng());
      std::vector<Bytes> frags = ble_fragment(packet, 9 + rng() % 16).value();
      // Keeps the start in front, so the packet can still complete out of order. The next shuffle
      // may move the start as well, and then fragments that come before it can be Invalid.
      if (rng() % 3 == 0) std::shuffle(frags.begin() + 1, frags.end(), rng);
      if (rng() % 4 == 0) std::shuffle(frags.begin(), frags.end(), rng);
      for (auto& f : frags) {
        // Values 0 to 6 pick a fault and 7 to 23 leave the fragment alone, so about 17 of 24 pass
        // as they are.
        const unsigned fault = rng() % 24;
        if (fault == 0) continue;                                     // lost
        if (fault == 1) stream.push_back(f);                          // repeated
        if (fault == 2) f[0] = static_cast<std::uint8_t>(rng() % 6);  // retyped
        if (fault == 3) f[4] = static_cast<std::uint8_t>(f[4] + 1);   // wrong total
        // Leaves 0 to 4 bytes, less than a header, so the fragment is malformed.
        if (fault == 4) f.resize(rng() % 5);                          // cut short
        if (fault == 5) f[2] = static_cast<std::uint8_t>(rng());      // renumbered
        // Puts a lone fragment of another packet in front of f, which abandons whatever is being
        // assembled.
        if (fault == 6) stream.push_back(ble_frag(0, 0, 1, {static_cast<std::uint8_t>(rng())}));
        stream.push_back(f);
      }
    }
    streams.push_back(std::move(stream));
  }
  std::ostringstream requests;
  for (const auto& stream : streams) {
    requests << "feed";
    // A fragment cut to nothing must still take its place in the request; the dash gives it one.
    for (const auto& f : stream) requests << ' ' << hex_or_dash(f);
    requests << '\n';
  }
  const auto lines = run_oracle(requests.str());
  ASSERT_EQ(lines.size(), streams.size());
  std::size_t completes = 0, invalids = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    BleReassembler r = unbounded();
    std::string ours;
    for (const auto& f : streams[i]) {
      const BleOutcome o = ble_reassemble(r, f, 1);
      completes += o.kind == BleOutcomeKind::Complete;
      invalids += o.kind == BleOutcomeKind::Invalid;
      // Builds the line as the oracle prints it, for example "I C:a0b0 | 0 0 2 0".
      ours += describe(o) + ' ';
    }
    ours += describe_state(r);
    EXPECT_EQ(ours, lines[i]) << "stream " << i;
  }
  // The streams must exercise both ends, or the agreement says little.
  EXPECT_GT(completes, 100u);
  EXPECT_GT(invalids, 50u);
}

}  // namespace
}  // namespace quonet_core::framing
