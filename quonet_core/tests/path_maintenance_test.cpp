/*
 * Checks how stored paths are dropped when a peer goes away and how a path's hop count is changed
 * in place. Both table-driven tests seed the storage of a Transport, call remove_paths_via_peer or
 * rebalance_path, and compare the return value, the stored entries and the log lines. The last
 * test builds its own Transport with room for three paths, so that eviction shows which calls
 * rewrote an entry.
 */
#include "quonet_core/transport/internal/path_maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quonet_core/hash.h"
#include "support/log_capture.h"

namespace quonet_core::transport {
namespace {

Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// A packed announce whose payload parses, made with the given 64-byte public key.
Bytes announce_with_key(const Hash16& destination, const IdentityKey& key) {
  Packet p;
  p.packet_type = PacketType::Announce;
  p.destination_hash = destination;
  // The 64 key bytes lead the payload and 84 bytes of constant filler follow. A direct path is
  // still matched to the peer with this frame, so the match rests on the key.
  Bytes payload(key.begin(), key.end());
  payload.resize(148, 0x2B);
  p.payload.assign(payload);
  return pack_packet(p).value();
}

// The clock and the random source are declared before the transport because members are
// initialized in declaration order and its initializer uses both.
struct PathMaintenanceFixture : ::testing::Test {
  quonet_test::LogCapture logs;
  ManualClock clock{5000};
  SeededRandom random{5};
  Transport transport{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      generate_identity(random)};

  // Without a next hop the path is direct. The expiry lies far beyond the clock's 5000, and the
  // blob gives the entry contents that a hop change must leave alone.
  PathEntry path(InterfaceId interface, std::uint8_t hops, std::optional<Hash16> next_hop = std::nullopt,
                 std::optional<Hash16> via_peer = std::nullopt) {
    PathEntry p;
    p.random_blobs = {RandomBlob{1, 2, 3}};
    p.expires = 900000;
    p.interface = interface;
    p.next_hop = next_hop;
    p.via_peer = via_peer;
    p.hops = hops;
    return p;
  }
};

// A path goes when it lies on the given interface and the peer is its next hop or handed it over.
// A direct path names no node, so there the public key in the cached announce is hashed and
// compared with the peer. If that announce is absent or unreadable, the path stays.
TEST_F(PathMaintenanceFixture, RemovePathsViaPeer) {
  transport.register_interface(1, "radio");
  IdentityKey peer_key;
  peer_key.fill(0x61);
  const Hash16 peer = truncated_hash(peer_key);  // the identity hash of the peer's public key
  IdentityKey other_key;
  other_key.fill(0x62);
  const Hash16 other = filled(0x0F);

  struct Case {
    const char* name;
    PathEntry entry;
    std::optional<Bytes> cached;
    bool removed;
  };
  // Case i is stored under d[i], and the cached announces below name d[5], d[6], d[9] and d[10].
  // Inserting a case in the middle means moving those indices too.
  const Hash16 d[] = {filled(0x10), filled(0x11), filled(0x12), filled(0x13), filled(0x14), filled(0x15),
                      filled(0x16), filled(0x17), filled(0x18), filled(0x19), filled(0x1A)};
  // Unpacks, but its payload is too short for an announce.
  Bytes short_announce = announce_with_key(d[10], peer_key);
  // The frame shrinks from 19 + 148 = 167 bytes to 119. The whole key is still inside, so the path
  // is kept because the announce does not parse and not because the key is missing.
  short_announce.resize(19 + 100);
  const std::vector<Case> cases = {
      {"through the peer", path(1, 3, peer), std::nullopt, true},
      {"through another node", path(1, 3, other), std::nullopt, false},
      {"handed over by the peer, through another node", path(1, 3, other, peer), std::nullopt, true},
      {"handed over by another peer, through the peer", path(1, 3, peer, other), std::nullopt, true},
      {"through the peer, on another interface", path(2, 3, peer), std::nullopt, false},
      {"direct, announced by the peer", path(1, 1), announce_with_key(d[5], peer_key), true},
      {"direct, announced by someone else", path(1, 1), announce_with_key(d[6], other_key), false},
      {"direct, nothing cached", path(1, 1), std::nullopt, false},
      {"direct, cached announce does not unpack", path(1, 1), Bytes{0x01, 0x00, 0x05}, false},
      {"direct on another interface, announced by the peer", path(2, 1), announce_with_key(d[9], peer_key), false},
      {"direct, cached announce does not parse", path(1, 1), short_announce, false},
  };
  std::vector<Hash16> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    transport.storage.insert_path(d[i], cases[i].entry);
    if (cases[i].cached) transport.storage.insert_cached_announce(d[i], *cases[i].cached);
    // The result is compared in order: d[0], d[2], d[3], d[5]. Insertion order and ascending hash
    // order are the same here.
    if (cases[i].removed) expected.push_back(d[i]);
  }

  EXPECT_EQ(remove_paths_via_peer(transport, 1, peer), expected);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(transport.storage.get_path(d[i]) == nullptr, cases[i].removed) << cases[i].name;
  }
  EXPECT_TRUE(transport.events.empty()) << "no PathLost: the caller reports";
  // The line gives the interface by its registered name, which is why interface 1 was registered
  // as "radio" above.
  const auto& lines = logs.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const auto& l) {
                           return l.text == "Path to <" + to_hex(d[0]) + "> was removed since peer <" + to_hex(peer) +
                                                "> on radio is gone";
                         }),
            lines.end());
  // A second call finds nothing left to remove and reports an empty list.
  EXPECT_TRUE(remove_paths_via_peer(transport, 1, peer).empty());
}

// A proposed count is adopted whether it is longer or shorter, except that 0 or 1 is refused while
// the path has a next hop: such a count would describe a direct path. A direct path may take
// either value.
TEST_F(PathMaintenanceFixture, RebalancePath) {
  transport.register_interface(3, "mesh");
  const Hash16 next_hop = filled(0x7E);
  struct Case {
    const char* name;
    std::optional<PathEntry> entry;
    std::uint8_t proposed;
    PathUpdateOutcome outcome;
    std::uint8_t hops_after;
  };
  const std::vector<Case> cases = {
      {"no path", std::nullopt, 2, PathUpdateOutcome::no_entry(), 0},
      {"same hops", path(3, 2, next_hop), 2, PathUpdateOutcome::unchanged(2), 2},
      {"longer via next hop", path(3, 2, next_hop), 4, PathUpdateOutcome::adopted(2, 4), 4},
      {"shorter via next hop, above 1", path(3, 5, next_hop), 2, PathUpdateOutcome::adopted(5, 2), 2},
      {"1 via next hop", path(3, 2, next_hop), 1, PathUpdateOutcome::held_for_next_hop(2, 1), 2},
      {"0 via next hop", path(3, 2, next_hop), 0, PathUpdateOutcome::held_for_next_hop(2, 0), 2},
      {"1 on a direct path", path(3, 3), 1, PathUpdateOutcome::adopted(3, 1), 1},
      {"0 on a direct path", path(3, 1), 0, PathUpdateOutcome::adopted(1, 0), 0},
      {"255 via next hop", path(3, 2, next_hop), 255, PathUpdateOutcome::adopted(2, 255), 255},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    logs.clear();
    // The cases share one storage, so each gets its own destination, and the log is cleared to
    // make the line counts below belong to one case.
    const Hash16 dest = filled(static_cast<std::uint8_t>(0x30 + i));
    if (c.entry) transport.storage.insert_path(dest, *c.entry);

    const PathUpdateOutcome outcome = rebalance_path(transport, dest, c.proposed);
    EXPECT_EQ(outcome, c.outcome) << debug_text(outcome);
    const PathEntry* after = transport.storage.get_path(dest);
    ASSERT_EQ(after != nullptr, c.entry.has_value());
    // Rebalancing a missing path must not create one, and there is nothing further to compare.
    if (!after) continue;
    PathEntry want = *c.entry;
    want.hops = c.hops_after;
    EXPECT_EQ(*after, want) << "only the hop count changes";

    const auto rebalanced = logs.events("PATH_REBALANCE");
    const auto held = logs.events("PATH_REBALANCE_HELD");
    switch (c.outcome.kind) {
      case PathUpdateOutcome::Kind::Adopted:
        ASSERT_EQ(rebalanced.size(), 1u);
        EXPECT_EQ(rebalanced[0].text, "PATH_REBALANCE dst=" + to_hex(dest) + " from=" + std::to_string(c.entry->hops) +
                                          " to=" + std::to_string(c.proposed));
        EXPECT_TRUE(held.empty());
        break;
      case PathUpdateOutcome::Kind::HeldForNextHop:
        ASSERT_EQ(held.size(), 1u);
        // "from=2" is written out because both held cases start at 2 hops; a held case with
        // another start needs this text changed.
        EXPECT_EQ(held[0].text, "PATH_REBALANCE_HELD dst=" + to_hex(dest) + " from=2 refused=" +
                                    std::to_string(c.proposed) + " next_hop=" + to_hex(next_hop) + " iface=mesh");
        EXPECT_TRUE(rebalanced.empty());
        break;
      // Of the outcomes that get this far just the unchanged one lands here, and it writes neither
      // line.
      default:
        EXPECT_TRUE(rebalanced.empty());
        EXPECT_TRUE(held.empty());
    }
  }
}

// A rewrite through insert_path makes the path the newest in the table's
// eviction order; an unchanged or held path keeps its place.
TEST(PathMaintenance, RebalanceRefreshesEvictionOrder) {
  ManualClock clock{0};
  SeededRandom random{9};
  // The fixture's transport has the default compact limits, so this test sets its own: with three
  // slots the fourth path already forces an eviction.
  StorageCaps caps = StorageCaps::compact_caps();
  caps.paths = 3;
  Transport transport{TransportConfig{}, clock, new_embedded_storage(caps), generate_identity(random)};
  auto insert = [&](std::uint8_t tag, std::uint8_t hops, std::optional<Hash16> next_hop = std::nullopt) {
    PathEntry p;
    p.hops = hops;
    p.next_hop = next_hop;
    p.expires = 1000;
    transport.storage.insert_path(filled(tag), p);
  };
  insert(1, 2);
  insert(2, 2, filled(0x99));
  insert(3, 2);

  // The write order is 1, 2, 3 at this point. Had the unchanged call rewritten 1, the next insert
  // would push out a different path.
  EXPECT_EQ(rebalance_path(transport, filled(2), 1), PathUpdateOutcome::held_for_next_hop(2, 1));
  EXPECT_EQ(rebalance_path(transport, filled(1), 2), PathUpdateOutcome::unchanged(2));
  insert(4, 1);  // evicts the oldest write: 1, as neither call rewrote anything
  EXPECT_EQ(transport.storage.get_path(filled(1)), nullptr);
  ASSERT_NE(transport.storage.get_path(filled(2)), nullptr);

  // Adopting 3 hops rewrites 2, which turns the order 2, 3, 4 into 3, 4, 2, so the insert of 5
  // evicts 3.
  EXPECT_EQ(rebalance_path(transport, filled(2), 3), PathUpdateOutcome::adopted(2, 3));
  insert(5, 1);  // now 3 is the oldest write
  EXPECT_EQ(transport.storage.get_path(filled(3)), nullptr);
  EXPECT_NE(transport.storage.get_path(filled(2)), nullptr);
}

}  // namespace
}  // namespace quonet_core::transport
