/*
 * Checks the BLE link table as plain state: no radio or event loop, with every time passed in as a
 * number of milliseconds. Writes go in through ble_peripheral_write or ble_link_intake, which
 * admit links by their identity or feed fragments to a link's reassembler, and the tests then read
 * links, pending addresses, abandon reports and the receive budget straight from the table. Two
 * seeded random tests compare shortcuts for single fragments with the full intake. Others cover
 * admission limits, duplicate links, timers, transmit plans and the bounds on memory held for
 * unfinished packets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "quonet_core/framing/ble.h"
#include "quonet_std/interfaces/ble/link_table.h"

namespace quonet_std::interfaces::ble {
namespace {

using quonet_core::Bytes;
using quonet_core::ByteView;
using quonet_core::Hash16;
namespace fr = quonet_core::framing;

// Its place among the peer identities matters: with first byte 0x50 it is above peer_id(2) and
// below peer_id(0x60), and the smaller identity decides which of two crossed links stays.
const Hash16 OWN{0x50};
BleAddress addr(std::uint64_t n) { return ble_address_from_number(n); }
Hash16 peer_id(std::uint8_t n) { return Hash16{n, 0x11, 0x22, 0x33}; }

// Builds a fragment by hand: one type byte, then sequence and total as big-endian 16-bit numbers,
// then the payload. frag(3, 1, 2, {0xB0}) gives 03 00 01 00 02 b0. Nothing is checked, so tests
// can also build headers that contradict each other.
Bytes frag(std::uint8_t type, std::uint16_t seq, std::uint16_t total, const Bytes& payload = {}) {
  Bytes f{type, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes counting(std::size_t n) {
  Bytes b(n);
  // Seven is odd, so the values repeat only after 256 bytes: b[36] is 252 and b[37] wraps to 3.
  // Fragments put together in the wrong order therefore show up in the comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// A table with one incoming link (peer 1 at address 0x10) admitted at `mtu`.
BleLinkTable with_incoming(std::uint64_t mtu = 23, std::uint32_t max_links = 4) {
  BleLinkTable t(max_links, {}, OWN);
  // A write of exactly the 16 identity bytes from an address without a link is the handshake; it
  // happens at time 0, so later times in the tests are also the silence since admission.
  const auto w = ble_peripheral_write(t, addr(0x10), mtu, peer_id(1), 0);
  EXPECT_EQ(w.kind, BlePeripheralWrite::Kind::Handshake);
  EXPECT_EQ(w.admission.kind, BleAdmissionKind::Admitted);
  return t;
}

// One entry per report: first identity byte, packets lost, running total, then a space. "1:1/1 "
// is one loss of peer 1, and the trailing space belongs to the expected strings.
std::string reports(BleLinkTable& t) {
  std::string out;
  for (const auto& r : ble_take_abandon_reports(t)) {
    out += std::to_string(r.identity[0]) + ":" + std::to_string(r.lost) + "/" + std::to_string(r.total) + " ";
  }
  return out;
}

TEST(BleLinkTable, IntakeScenarios) {
  const Bytes a{0xA0}, b{0xB0}, c{0xC0};
  struct Step {
    Bytes data;
    BleIntakeKind kind;
    // Expected packet as hex; it stays empty for steps that complete nothing, which also checks
    // that no packet bytes come out with another kind.
    std::string packet = {};
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string reports;
  };
  using K = BleIntakeKind;
  const std::vector<Case> cases = {
      {"in order", {{frag(1, 0, 2, a), K::Incomplete}, {frag(3, 1, 2, b), K::Packet, "a0b0"}}, ""},
      {"end first: held, then fed right after its start",
       {{frag(3, 1, 2, b), K::Incomplete}, {frag(1, 0, 2, a), K::Packet, "a0b0"}},
       ""},
      {"held fragment, then another total",
       {{frag(3, 1, 2, b), K::Incomplete}, {frag(1, 0, 3, a), K::Incomplete}},
       "1:1/1 "},
      {"held fragment, then a whole packet",
       {{frag(2, 1, 3, b), K::Incomplete}, {frag(0, 0, 1, c), K::Packet, "c0"}},
       "1:1/1 "},
      {"short write", {{Bytes{1, 0, 0, 2}, K::TooShort}}, ""},
      {"sixteen bytes on a link are data", {{Bytes(16, 0), K::Rejected}}, ""},
      {"start then a wrong total abandons",
       {{frag(1, 0, 3, a), K::Incomplete}, {frag(1, 1, 4, b), K::Rejected}},
       "1:1/1 "},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A new table for each case keeps stored fragments and loss counts of one case out of the
    // next.
    BleLinkTable t = with_incoming();
    std::uint64_t now = 100;
    for (const auto& s : cs.steps) {
      const auto w = ble_peripheral_write(t, addr(0x10), 23, s.data, ++now);
      // Holds for the sixteen zero bytes too: once the address has an incoming link, the length of
      // an identity no longer makes a write a handshake.
      ASSERT_EQ(w.kind, BlePeripheralWrite::Kind::Intake);
      EXPECT_EQ(w.intake.kind, s.kind);
      EXPECT_EQ(quonet_core::to_hex(w.intake.packet), s.packet);
    }
    EXPECT_EQ(reports(t), cs.reports);
  }
}

// The session takes a fragment without a coroutine only when this says it
// cannot complete a packet: a wrong "no" would complete a packet nobody
// delivers.
TEST(BleLinkTable, OnlyFragmentsThatMayCompleteAPacketDo) {
  // In order, only the last fragment may complete; a lone one always may.
  {
    BleLinkTable t = with_incoming();
    // At MTU 23 a fragment carries 15 payload bytes, so 200 bytes give 14 fragments: 13 full ones
    // and a last one of 5. Only k = 13 may complete.
    const auto cut = fr::ble_fragment(counting(200), 23).value();
    for (std::size_t k = 0; k < cut.size(); ++k) {
      EXPECT_EQ(ble_intake_may_complete(*t.find(addr(0x10), true), cut[k]), k + 1 == cut.size()) << k;
      ble_peripheral_write(t, addr(0x10), 23, cut[k], k);
    }
    EXPECT_TRUE(ble_intake_may_complete(*t.find(addr(0x10), true), frag(0, 0, 1, {1})));
  }
  // Streams of reordered, repeated, lost, truncated and foreign fragments:
  // every packet that comes out came from a fragment said to possibly
  // complete one.
  std::mt19937 rng(0x5EED);
  int packets = 0;
  for (int round = 0; round < 200; ++round) {
    BleLinkTable t = with_incoming(517);
    std::vector<Bytes> stream;
    for (int p = 0; p < 4; ++p) {
      const std::size_t mtu = std::uniform_int_distribution<std::size_t>(23, 80)(rng);
      auto cut = fr::ble_fragment(counting(std::uniform_int_distribution<std::size_t>(0, 300)(rng)), mtu).value();
      for (std::size_t k = 0; k + 1 < cut.size(); ++k) {
        // The swaps run upwards, so a fragment swapped at k can be swapped again at k + 1 and end
        // up several places late.
        if (rng() % 6 == 0) std::swap(cut[k], cut[k + 1]);
      }
      for (auto& f : cut) {
        // One roll per fragment, so a fragment suffers at most one kind of damage. Cutting below
        // five bytes on roll 2 cannot then upset the header writes of rolls 3 and 4, which need
        // f[4] and f[0] to exist.
        const unsigned roll = rng() % 20;
        if (roll == 0) continue;                                     // lost
        if (roll == 1) stream.push_back(f);                          // repeated
        if (roll == 2) f.resize(rng() % 5);                          // truncated
        if (roll == 3) f[4] ^= 1;                                    // another total
        if (roll == 4) f[0] = static_cast<std::uint8_t>(rng() % 5);  // another type
        stream.push_back(f);
      }
    }
    std::uint64_t now = 0;
    for (const auto& f : stream) {
      // Has to be asked before the write, because the write changes the reassembly state the
      // answer depends on.
      const bool may = ble_intake_may_complete(*t.find(addr(0x10), true), f);
      const auto w = ble_peripheral_write(t, addr(0x10), 517, f, ++now);
      if (w.intake.kind == BleIntakeKind::Packet) {
        ++packets;
        // Checked in one direction only: a yes without a packet merely costs the slower path,
        // while a no followed by a packet would lose it.
        ASSERT_TRUE(may) << "round " << round << " fragment " << quonet_core::to_hex(f);
      }
    }
  }
  // Of the 800 packets cut, more than 200 must survive the damage, or the check above would have
  // had little to work on.
  EXPECT_GT(packets, 200);
}

// Everything of a table that an intake may change, as text.
std::string intake_state(const BleLinkTable& t) {
  // Optional fields print as "-" when empty, so that an unset time is told apart from time 0.
  std::string out;
  for (const BleLink& l : t.links) {
    const fr::BleReassembler& r = l.reassembler;
    out += "act=" + std::to_string(l.last_activity_ms) +
           " data=" + (l.last_data_ms ? std::to_string(*l.last_data_ms) : "-") + " mtu=" + std::to_string(l.mtu) +
           " stash=" + (l.stash ? quonet_core::to_hex(*l.stash) : "-") + " drops=" + std::to_string(l.stash_drops) +
           " stored=" + std::to_string(r.stored) + "/" + std::to_string(r.stored_bytes) +
           " expected=" + std::to_string(r.expected_total) + " slots=" + std::to_string(r.slots.size()) +
           " last=" + (r.last_fragment_at ? std::to_string(*r.last_fragment_at) : "-") +
           " abandoned=" + std::to_string(r.abandoned) + " refused=" + std::to_string(r.refused) +
           " last_total=" + std::to_string(r.last_total) + ";";
    // Walks the slots by sequence number and prints the bytes of those that are filled, so two
    // tables with equal counters but different stored data still differ.
    for (std::uint16_t seq = 0; seq < r.slots.size(); ++seq) {
      if (auto f = fr::ble_stored_fragment(r, seq)) out += std::to_string(seq) + ":" + quonet_core::to_hex(*f) + ",";
    }
  }
  out += " budget=" + std::to_string(t.rx_budget.used);
  for (const auto& r : t.abandon_reports) out += " report=" + std::to_string(r.lost) + "/" + std::to_string(r.total);
  return out;
}

// The session hands a packet in one fragment straight to delivery: on
// every stream, taking what ble_take_whole_packet takes and the rest
// through the full intake leaves the table as the full intake alone does,
// with the same packets out.
TEST(BleLinkTable, WholePacketTakeMatchesTheFullIntake) {
  std::mt19937 rng(0x3A11);
  int taken = 0;
  for (int round = 0; round < 300; ++round) {
    // Both tables see the same stream at the same times; this one goes through the full intake
    // alone and is the reference.
    BleLinkTable full = with_incoming(517);
    BleLinkTable fast = with_incoming(517);
    std::vector<Bytes> stream;
    for (int p = 0; p < 6; ++p) {
      // Half of the packets use the large MTU, where many fit into one fragment and can be taken
      // whole; the small ones leave packets in the making around them.
      const std::size_t mtu = rng() % 2 == 0 ? 517 : std::uniform_int_distribution<std::size_t>(23, 80)(rng);
      // Up to beyond the largest frame, so the limits refuse some.
      auto cut = fr::ble_fragment(counting(std::uniform_int_distribution<std::size_t>(0, 600)(rng)), mtu).value();
      for (std::size_t k = 0; k + 1 < cut.size(); ++k) {
        if (rng() % 6 == 0) std::swap(cut[k], cut[k + 1]);
      }
      for (auto& f : cut) {
        const unsigned roll = rng() % 16;
        if (roll == 0) continue;                                     // lost
        if (roll == 1) stream.push_back(f);                          // repeated
        // The remainder runs from 0 to 5, so unlike a cut below five bytes this can also leave a
        // complete header with an empty payload.
        if (roll == 2) f.resize(rng() % 6);                          // truncated
        if (roll == 3) f[4] ^= 1;                                    // another total
        if (roll == 4) f[0] = static_cast<std::uint8_t>(rng() % 5);  // another type
        stream.push_back(f);
      }
    }
    std::uint64_t now = 0;
    for (const auto& f : stream) {
      ++now;
      BleIntake want = ble_link_intake(full, full.links[0], f, now);
      std::optional<Bytes> packet;
      // Taken before the call, so that a declined take can be shown to have changed nothing before
      // the full intake gets the same fragment.
      const std::string before = intake_state(fast);
      if (ble_take_whole_packet(fast.links[0], f, now, packet)) {
        ++taken;
        ASSERT_EQ(want.kind, BleIntakeKind::Packet) << quonet_core::to_hex(f);
        ASSERT_EQ(*packet, want.packet);
      } else {
        ASSERT_FALSE(packet);
        ASSERT_EQ(intake_state(fast), before) << "declined, yet changed by " << quonet_core::to_hex(f);
        BleIntake got = ble_link_intake(fast, fast.links[0], f, now);
        ASSERT_EQ(got.kind, want.kind);
        ASSERT_EQ(got.packet, want.packet);
      }
      // Compared after every fragment, not at the end of the stream, so a difference is reported
      // at the fragment that caused it.
      ASSERT_EQ(intake_state(fast), intake_state(full)) << "round " << round << " after " << quonet_core::to_hex(f);
    }
  }
  // Guards against a take that declines everything, which would pass all the comparisons above.
  EXPECT_GT(taken, 300);
}

// What it declines, though the fragment is whole: a packet in the making to
// abandon, a held-back fragment, the limits.
TEST(BleLinkTable, WholePacketTakeLeavesTheRestToTheFullIntake) {
  const Bytes whole = frag(1, 0, 1, {0xAB});
  struct Case {
    std::string name;
    // Fragments fed through the full intake first, to bring the link into the state the case is
    // about.
    std::vector<Bytes> before;
    Bytes fragment;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"idle link, start of one", {}, whole, true},
      {"idle link, lone", {}, frag(0, 0, 1, {0xAB}), true},
      {"empty payload", {}, frag(1, 0, 1), true},
      {"after a packet of two", {frag(1, 0, 2, {1}), frag(3, 1, 2, {2})}, whole, true},
      {"lone of a larger total", {}, frag(0, 2, 3, {0xAB}), false},
      {"a packet in the making", {frag(1, 0, 2, {1})}, whole, false},
      {"a held-back fragment", {frag(3, 1, 2, {2})}, whole, false},
      {"beyond the largest frame", {}, frag(1, 0, 1, Bytes(fr::BLE_MAX_FRAME + 1, 7)), false},
      {"header only, short", {}, Bytes{1, 0, 0, 0}, false},
      {"end of one", {}, frag(3, 0, 1, {0xAB}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleLinkTable t = with_incoming(517);
    std::uint64_t now = 10;
    for (const auto& f : c.before) ble_link_intake(t, t.links[0], f, ++now);
    std::optional<Bytes> packet;
    EXPECT_EQ(ble_take_whole_packet(t.links[0], c.fragment, ++now, packet), c.taken);
    if (c.taken) {
      // The packet is the fragment without its five header bytes. For the empty payload the
      // optional is set and holds zero bytes, which is not the same as a declined take.
      EXPECT_EQ(*packet, Bytes(c.fragment.begin() + 5, c.fragment.end()));
    }
  }
}

TEST(BleLinkTable, ActivityAndDataTimes) {
  BleLinkTable t = with_incoming();
  // Four bytes are too short for a header: the write counts as a sign of life, but not as data.
  ble_peripheral_write(t, addr(0x10), 23, Bytes{1, 2, 3, 4}, 500);
  EXPECT_EQ(t.links[0].last_activity_ms, 500u);
  EXPECT_FALSE(t.links[0].last_data_ms);
  ble_peripheral_write(t, addr(0x10), 185, frag(1, 0, 2), 600);
  EXPECT_EQ(t.links[0].last_data_ms, 600u);
  EXPECT_EQ(t.links[0].mtu, 185u);
  // A reported MTU of 22, below the 23 that BLE starts from, leaves the link at 185.
  ble_peripheral_write(t, addr(0x10), 22, frag(1, 0, 2), 700);
  EXPECT_EQ(t.links[0].mtu, 185u);
}

TEST(BleLinkTable, HandshakeAndPending) {
  // The list names one peer by identity and one by address, and either match is enough: peer 7
  // gets in from the unlisted address 0x20, and peer 9 because it writes from 0x99.
  BleLinkTable t(4, {BlePeerEntry::identity({7, 0x11, 0x22, 0x33}), BlePeerEntry::address(addr(0x99))}, OWN);
  // Data before the identity: remembered once as pending.
  EXPECT_EQ(ble_peripheral_write(t, addr(0x20), 23, frag(1, 0, 2), 10).intake.kind, BleIntakeKind::NoLink);
  // The second write does not renew the pending entry: its time stays 10, not 11, so an address
  // cannot put off its expiry by writing on.
  EXPECT_EQ(ble_peripheral_write(t, addr(0x20), 23, Bytes{1}, 11).intake.kind, BleIntakeKind::TooShort);
  ASSERT_EQ(t.pending.size(), 1u);
  EXPECT_EQ(t.pending[0].first_seen_ms, 10u);

  // Peer 8 matches neither entry. Its refusal also ends the pending state, since the address has
  // now said who it is.
  EXPECT_EQ(ble_peripheral_write(t, addr(0x20), 23, peer_id(8), 12).kind, BlePeripheralWrite::Kind::NotListed);
  EXPECT_TRUE(t.pending.empty());
  EXPECT_TRUE(t.links.empty());
  EXPECT_EQ(ble_peripheral_write(t, addr(0x20), 23, peer_id(7), 13).admission.kind, BleAdmissionKind::Admitted);
  EXPECT_EQ(ble_peripheral_write(t, addr(0x99), 23, peer_id(9), 14).admission.kind, BleAdmissionKind::Admitted);
  // Our own identity is not on the list, so the write path turns it away there; the direct
  // admission below reaches the check for a link to ourselves.
  EXPECT_EQ(ble_peripheral_write(t, addr(0x30), 23, OWN, 15).kind, BlePeripheralWrite::Kind::NotListed);
  EXPECT_EQ(ble_admit_link(t, OWN, addr(0x30), false, 23, 16).kind, BleAdmissionKind::SelfLink);
  EXPECT_EQ(t.links.size(), 2u);
}

TEST(BleLinkTable, LimitsAndReplacement) {
  using K = BleAdmissionKind;
  BleLinkTable t(4, {}, OWN);
  // A table of four has room for three incoming links and one outgoing, so the fourth incoming one
  // is refused although the table is not full.
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(ble_admit_link(t, peer_id(i), addr(i), true, 23, 0).kind, K::Admitted);
  EXPECT_EQ(ble_admit_link(t, peer_id(4), addr(4), true, 23, 0).kind, K::Refused);  // incoming limit 3
  EXPECT_EQ(ble_admit_link(t, peer_id(5), addr(5), false, 23, 0).kind, K::Admitted);
  EXPECT_EQ(ble_admit_link(t, peer_id(6), addr(6), false, 23, 0).kind, K::Refused);  // outgoing limit 1
  EXPECT_EQ(ble_free_slots(t), 0);

  // A second outgoing link of one identity is refused; a second incoming one replaces the first.
  EXPECT_EQ(ble_admit_link(t, peer_id(5), addr(7), false, 23, 1).kind, K::Duplicate);
  // Three incoming links are already up, so this passes only because the old link of peer 2 leaves
  // before the limit is applied. The old link was admitted at 0 and never sent data: 2 ms of
  // silence, and no data silence at all. The reported MTU is the usable size, 185 - 3 = 182.
  const auto again = ble_admit_link(t, peer_id(2), addr(8), true, 185, 2);
  ASSERT_EQ(again.kind, K::Admitted);
  ASSERT_TRUE(again.replaced);
  EXPECT_EQ(again.replaced->address, addr(2));
  EXPECT_EQ(again.replaced->details.rule, BleDupRule::SameRole);
  EXPECT_EQ(again.replaced->details.new_mtu, 182);
  EXPECT_EQ(again.replaced->details.old_silence_ms, 2u);
  EXPECT_FALSE(again.replaced->details.old_data_silence_ms);

  // An abandoned outgoing link gives way to an incoming one, which the full
  // incoming role then refuses: neither stays.
  const auto refused = ble_admit_link(t, peer_id(5), addr(9), true, 23, 30001);
  EXPECT_EQ(refused.kind, K::Refused);
  ASSERT_TRUE(refused.replaced);
  EXPECT_EQ(refused.replaced->details.rule, BleDupRule::Abandoned);
  EXPECT_FALSE(t.has_address(addr(5)));
  EXPECT_FALSE(t.has_address(addr(9)));

  // With a limit of one, a single outgoing link fills the table, and the incoming one fails on the
  // total.
  BleLinkTable one(1, {}, OWN);
  EXPECT_EQ(ble_admit_link(one, peer_id(1), addr(1), false, 23, 0).kind, K::Admitted);
  EXPECT_EQ(ble_admit_link(one, peer_id(2), addr(2), true, 23, 0).kind, K::Refused);  // link limit
}

TEST(BleLinkTable, FreeSlots) {
  BleLinkTable t(4, {}, OWN);
  // Four places count as three free, because one is kept for an outgoing link.
  EXPECT_EQ(ble_free_slots(t), 3);
  ble_admit_link(t, peer_id(1), addr(1), true, 23, 0);
  EXPECT_EQ(ble_free_slots(t), 2);
  ble_admit_link(t, peer_id(2), addr(2), false, 23, 0);
  // The outgoing link used the place kept for it, so the count stays at 2: two of four links are
  // up and one of three incoming.
  EXPECT_EQ(ble_free_slots(t), 2);
  ble_admit_link(t, peer_id(3), addr(3), true, 23, 0);
  ble_admit_link(t, peer_id(4), addr(4), true, 23, 0);
  EXPECT_EQ(ble_free_slots(t), 0);
}

// Both nodes dial each other at once. Whatever order each one learns of the
// two connections in, and whatever the MTU, both must keep the same link:
// the one whose central has the smaller identity.
TEST(BleLinkTable, CrossRoleDuplicatesAgreeOnBothNodes) {
  const Hash16 a{0x10, 1}, b{0x20, 2};
  const BleAddress addr_a = addr(0xA), addr_b = addr(0xB);
  struct Node {
    Hash16 own, peer;
    BleAddress peer_addr;
  };
  for (std::uint64_t mtu : {23, 185, 517}) {
    for (bool outgoing_first : {true, false}) {
      // Each node is played on its own, with own and peer identity exchanged. For a the outgoing
      // link has a as its central, for b the incoming one does; a is smaller (0x10 against 0x20),
      // so both views must settle on that connection.
      for (const Node& n : {Node{a, b, addr_b}, Node{b, a, addr_a}}) {
        SCOPED_TRACE("mtu " + std::to_string(mtu) + (outgoing_first ? " outgoing first" : " incoming first") +
                     (n.own == a ? " at a" : " at b"));
        BleLinkTable t(4, {}, n.own);
        // Both admissions happen at time 5, so neither link looks silent or abandoned and the
        // identities alone decide.
        auto outgoing = [&] { ble_admit_link(t, n.peer, n.peer_addr, false, mtu, 5); };
        auto incoming = [&] { ble_peripheral_write(t, n.peer_addr, mtu, n.peer, 5); };
        if (outgoing_first) {
          outgoing();
          incoming();
        } else {
          incoming();
          outgoing();
        }
        ASSERT_EQ(t.links.size(), 1u);
        // At a the surviving link is a's outgoing one; at b it is incoming.
        EXPECT_EQ(t.links[0].incoming, n.own == b);
      }
    }
  }
}

// A central of the same device we dialled: its writes reach only the
// incoming side, our peer's notifications only the outgoing one.
TEST(BleLinkTable, LookupsFollowTheRole) {
  BleLinkTable t(4, {}, OWN);
  const BleAddress x = addr(0x42);
  // The peer's identity is above ours, so a second link to it stays outgoing.
  ASSERT_EQ(ble_admit_link(t, peer_id(0x60), x, false, 185, 0).kind, BleAdmissionKind::Admitted);
  // Leaves one of two fragments waiting on the outgoing link, as a witness for the handshake that
  // follows.
  ble_link_intake(t, x, false, frag(1, 0, 2, {1}), 1);
  // The central's identity write is a handshake, not a fragment of the
  // outgoing link.
  const auto w = ble_peripheral_write(t, x, 185, peer_id(0x60), 2);
  EXPECT_EQ(w.kind, BlePeripheralWrite::Kind::Handshake);
  EXPECT_EQ(w.admission.kind, BleAdmissionKind::Duplicate);
  // Still one stored fragment: the identity bytes did not reach the reassembler of the outgoing
  // link.
  EXPECT_EQ(t.links[0].reassembler.stored, 1);
  // Another identity at the same address links in as incoming beside it.
  EXPECT_EQ(ble_peripheral_write(t, x, 185, peer_id(2), 3).admission.kind, BleAdmissionKind::Admitted);
  // Completes the packet begun before the incoming link existed, so the lookup must go by address
  // and role together; by address alone it could pick the wrong one of the two links.
  EXPECT_EQ(ble_link_intake(t, x, false, frag(3, 1, 2, {2}), 4).kind, BleIntakeKind::Packet);
  EXPECT_EQ(ble_peripheral_write(t, x, 185, frag(0, 0, 1, {3}), 5).intake.kind, BleIntakeKind::Packet);
  // The end of the central connection removes only the outgoing link.
  ASSERT_TRUE(ble_remove_outgoing_link(t, x));
  ASSERT_EQ(t.links.size(), 1u);
  EXPECT_TRUE(t.links[0].incoming);
  EXPECT_FALSE(ble_remove_outgoing_link(t, x));
  // Twenty bytes are not an identity, so this unknown address becomes pending instead of getting a
  // link.
  ble_peripheral_write(t, addr(0x43), 23, Bytes(20, 1), 6);
  ASSERT_TRUE(ble_remove_incoming_link(t, x));
  EXPECT_TRUE(t.links.empty());
  EXPECT_TRUE(t.is_pending(addr(0x43)));
  // Returns false because there was no link to remove, yet it still clears the pending entry, as
  // the next line shows.
  EXPECT_FALSE(ble_remove_incoming_link(t, addr(0x43)));
  EXPECT_FALSE(t.is_pending(addr(0x43)));
}

TEST(BleLinkTable, TimersAtTheirEdges) {
  BleLinkTable t(4, {}, OWN);
  ble_admit_link(t, peer_id(1), addr(1), true, 23, 0);
  ble_admit_link(t, peer_id(2), addr(2), true, 23, 5000);
  ble_admit_link(t, peer_id(3), addr(3), false, 23, 0);
  // Peers 1 and 3 have been silent since 0 and peer 2 since 5000, so one millisecond before 15000
  // nothing is due.
  auto k = ble_keepalive_due(t, 14999);
  EXPECT_FALSE(k.notify);
  EXPECT_TRUE(k.outgoing.empty());
  k = ble_keepalive_due(t, 15000);
  EXPECT_TRUE(k.notify);
  // Outgoing links are listed by address because each needs its own write; the incoming ones share
  // the single notify flag.
  EXPECT_EQ(k.outgoing, std::vector<BleAddress>{addr(3)});
  // One notification served every central: none is due again yet.
  EXPECT_FALSE(ble_keepalive_due(t, 20000).notify);

  ble_peripheral_write(t, addr(9), 23, Bytes(8, 1), 0);
  auto e = ble_expire(t, 30000);
  // The pending address first seen at 0 is gone by 30000, while links just as old stay.
  EXPECT_TRUE(e.links.empty());
  EXPECT_EQ(e.pending, std::vector<BleAddress>{addr(9)});
  e = ble_expire(t, 44999);
  EXPECT_TRUE(e.links.empty());
  // Exactly 45000 ms of silence ends a link. Peers 1 and 3 go, so our keep-alive at 15000 did not
  // count as activity of theirs; peer 2 has been silent for 40000 ms and stays.
  e = ble_expire(t, 45000);
  ASSERT_EQ(e.links.size(), 2u);
  EXPECT_EQ(e.links[0].address, addr(1));
  EXPECT_TRUE(e.links[0].incoming);
  EXPECT_EQ(e.links[1].address, addr(3));
  EXPECT_FALSE(e.links[1].incoming);
  EXPECT_EQ(t.links.size(), 1u);
}

TEST(BleLinkTable, TransmitPlans) {
  BleLinkTable t(4, {}, OWN);
  const Bytes packet = counting(100);
  // One plan is reused for all the calls below, so each call must also clear the lists the last
  // one filled.
  BleTxPlan plan;
  ble_tx_plan(t, packet, std::nullopt, plan);
  EXPECT_EQ(plan.route, BleRouteKind::Flood);
  EXPECT_TRUE(plan.notify.empty() && plan.writes.empty());

  ble_admit_link(t, peer_id(1), addr(1), true, 185, 0);
  ble_admit_link(t, peer_id(2), addr(2), true, 23, 0);
  ble_admit_link(t, peer_id(3), addr(3), false, 517, 0);
  ble_tx_plan(t, packet, std::nullopt, plan);
  EXPECT_EQ(plan.notify.size(), 7u);  // cut at 23, the smallest incoming MTU
  ASSERT_EQ(plan.writes.size(), 1u);
  // The outgoing link is cut for its own MTU of 517, so the 100 bytes fit into one fragment while
  // the notifications need 6 * 15 + 10, that is seven.
  EXPECT_EQ(plan.writes[0].address, addr(3));
  EXPECT_EQ(plan.writes[0].fragments.size(), 1u);

  ble_tx_plan(t, packet, peer_id(1), plan);
  EXPECT_EQ(plan.route, BleRouteKind::Incoming);
  // Still seven fragments, although peer 1 alone could take larger ones at 185: notifications are
  // cut for the smallest incoming MTU even when the packet is meant for one peer.
  EXPECT_EQ(plan.notify.size(), 7u);
  EXPECT_TRUE(plan.writes.empty());
  ble_tx_plan(t, packet, peer_id(3), plan);
  EXPECT_EQ(plan.route, BleRouteKind::Outgoing);
  EXPECT_TRUE(plan.notify.empty());
  EXPECT_EQ(plan.writes.size(), 1u);
  // An identity without a link gives an empty plan marked as a miss, and does not fall back to
  // flooding.
  ble_tx_plan(t, packet, peer_id(9), plan);
  EXPECT_EQ(plan.route, BleRouteKind::Miss);
  EXPECT_TRUE(plan.notify.empty() && plan.writes.empty());

  // What the plan cut comes back whole through the peer's reassembler.
  ble_tx_plan(t, counting(564), std::nullopt, plan);
  // 564 / 15 is 37.6, so the packet needs 38 fragments.
  ASSERT_EQ(plan.notify.size(), 38u);
  fr::BleReassembler r;
  fr::BleOutcome o;
  // The outcome is overwritten each time; only the one of the last fragment has to hold the
  // packet.
  for (std::size_t k = 0; k < plan.notify.size(); ++k) o = fr::ble_reassemble(r, plan.notify[k], k);
  EXPECT_EQ(o.packet, counting(564));
}

// ---- bounds against a hostile peer ----

TEST(BleLinkTable, TricklingPeerStaysWithinAFrame) {
  for (std::uint16_t total : {std::uint16_t{65535}, std::uint16_t{38}}) {
    SCOPED_TRACE("total " + std::to_string(total));
    BleLinkTable t = with_incoming(517);
    std::uint32_t lost = 0;
    for (std::uint16_t seq = 0; seq < 200; ++seq) {
      // Two payloads of 509 bytes make 1018 and exceed the frame limit of 564, so a link can hold
      // one of them at most. With a total of 38 the sequence starts again at 0 after 37; with
      // 65535 it climbs to 199 and the packet never completes.
      ble_peripheral_write(t, addr(0x10), 517, frag(seq == 0 ? 1 : 2, seq % total, total, Bytes(509, 0x5A)), 1 + seq);
      // Keeps the total of the latest report, so reaching 150 takes a count that grows from one
      // report to the next.
      for (const auto& r : ble_take_abandon_reports(t)) lost = r.total;
      ASSERT_LE(t.rx_budget.used, fr::BLE_MAX_FRAME);
      ASSERT_LE(t.links[0].reassembler.stored_bytes, fr::BLE_MAX_FRAME);
    }
    EXPECT_GE(lost, 150u);
  }
}

TEST(BleLinkTable, LargestFrameThroughALink) {
  struct Case {
    std::size_t size;
    std::uint64_t mtu;
    bool passes;
  };
  // 565 bytes at MTU 23 still make 38 fragments, 37 * 15 = 555 and 10 more, so it is the last
  // fragment that crosses the limit and gets rejected.
  for (const Case& c : std::vector<Case>{{564, 23, true}, {564, 517, true}, {565, 23, false}, {565, 517, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.mtu));
    BleLinkTable t = with_incoming(c.mtu);
    BleTxPlan plan;
    ble_tx_plan(t, counting(c.size), peer_id(1), plan);
    BleIntake last;
    for (std::size_t k = 0; k < plan.notify.size(); ++k) {
      last = ble_peripheral_write(t, addr(0x10), c.mtu, plan.notify[k], k + 1).intake;
    }
    EXPECT_EQ(last.kind, c.passes ? BleIntakeKind::Packet : BleIntakeKind::Rejected);
    // The failed packet is reported as one loss, not one per fragment, and its earlier fragments
    // have given their bytes back.
    EXPECT_EQ(reports(t), c.passes ? "" : "1:1/1 ");
    EXPECT_EQ(t.rx_budget.used, 0u);
  }
}

TEST(BleLinkTable, AllLinksTogetherStayWithinTheBudget) {
  BleLinkTable t(128, {}, OWN);
  for (std::uint32_t i = 0; i < 128; ++i) {
    Hash16 id{};
    id[0] = 1;
    // The index fills the last two bytes and makes every identity different, since a repeated one
    // would replace a link instead of adding one.
    id[14] = static_cast<std::uint8_t>(i >> 8);
    id[15] = static_cast<std::uint8_t>(i);
    // Link 0 is outgoing and the other 127 are incoming, the most that a table of 128 admits in
    // that role.
    ASSERT_EQ(ble_admit_link(t, id, addr(0x100 + i), i != 0, 600, 0).kind, BleAdmissionKind::Admitted) << i;
  }
  // Every link starts a two-fragment packet of the largest frame.
  std::size_t holding = 0;
  // Iterates over a copy, because the intake works on the links of the table itself.
  for (const auto& l : std::vector<BleLink>(t.links.begin(), t.links.end())) {
    const auto r = ble_link_intake(t, l.address, l.incoming, frag(1, 0, 2, Bytes(563, 1)), 1);
    // Adds 1 for each link whose fragment was kept. The whole division below is the number of
    // 563-byte fragments that fit into the budget together.
    holding += r.kind == BleIntakeKind::Incomplete;
    ASSERT_LE(t.rx_budget.used, fr::BLE_RX_BUDGET);
  }
  EXPECT_EQ(holding, fr::BLE_RX_BUDGET / 563);
  const std::size_t used = t.rx_budget.used;
  // Full: the next fragment is refused, a held-back one as well.
  const BleLink& last = t.links.back();
  // The last link came too late for the budget and holds nothing, so the refusals below come from
  // the shared budget and not from its own frame limit.
  ASSERT_EQ(last.reassembler.stored, 0);
  EXPECT_EQ(ble_link_intake(t, last.address, true, frag(1, 0, 2, Bytes(563, 1)), 2).kind, BleIntakeKind::Rejected);
  EXPECT_EQ(ble_link_intake(t, last.address, true, frag(3, 1, 2, Bytes(300, 1)), 2).kind, BleIntakeKind::Rejected);
  EXPECT_EQ(t.rx_budget.used, used);
  // Removing a link gives its bytes back.
  ASSERT_TRUE(ble_remove_outgoing_link(t, t.links[0].address));
  EXPECT_EQ(t.rx_budget.used, used - 563);
  // By now all 127 remaining links have been silent for far more than 45000 ms, and expiry must
  // return their bytes just as removal does.
  const auto expired = ble_expire(t, 100000);
  EXPECT_EQ(expired.links.size(), 127u);
  EXPECT_EQ(t.rx_budget.used, 0u);
}

}  // namespace
}  // namespace quonet_std::interfaces::ble
