/*
 * Drives the handling of received announces against a real Transport, from deciding whether an
 * announce may replace the known path to writing the path entry. path_decision yields an outcome
 * and a reason and may change the stored path state, while path_update takes a reason and writes
 * the entry along with its log lines. The two meet in the transport's storage, config and loss
 * records, which the tests set up directly before a call and read back afterwards. Time comes from
 * a manual clock, so expiry is exact to the millisecond.
 */
#include "quonet_core/transport/internal/path_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quonet_core/interface_mode.h"
#include "quonet_core/random.h"
#include "support/log_capture.h"

namespace quonet_core::transport {
namespace {

constexpr InterfaceId ETH = 1;
// Never registered with a transport here. It stands in as the receiving interface while the
// separate from_local argument tells path_decision that the announce came from a local client.
constexpr InterfaceId LOCAL_CLIENT = 5;
// Having no stored state is a result of its own, distinct from Responsive: a path that was
// inserted but never marked reads back as this.
constexpr std::optional<PathState> NO_STATE = std::nullopt;
constexpr std::optional<PathState> RESPONSIVE = PathState::Responsive;
constexpr std::optional<PathState> UNRESPONSIVE = PathState::Unresponsive;

// All bytes are equal, so these hashes sort by v. The eviction test depends on that order to know
// which record is the smallest.
Hash16 hash_of(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

const Hash16 DEST = hash_of(0x42);
const Hash16 RELAY = hash_of(0xAA);

// Bytes 5 to 9 hold the low 40 bits of the emission, most significant byte first: 1'800'000'123
// becomes 00 6B 49 D2 7B. The salt in byte 0 lets two hashes differ while carrying the same
// emission.
RandomHash random_hash_at(std::uint64_t emission, std::uint8_t salt = 1) {
  RandomHash r{};
  r[0] = salt;
  for (int i = 0; i < 5; ++i) r[5 + i] = static_cast<std::uint8_t>(emission >> (8 * (4 - i)));
  return r;
}

// A received announce as the decision sees it: packet header and the parsed
// random hash; nothing else of the announce is read.
struct Incoming {
  Packet packet;
  AnnounceData data;
};

// `direct` is independent of `hops`: it only decides whether the packet names RELAY as its
// transport. That id is what path_update stores as the next hop, so a direct announce yields an
// entry without one.
Incoming incoming(std::uint8_t hops, std::uint64_t emission, bool direct, std::uint8_t salt = 1) {
  Incoming in;
  in.packet.packet_type = PacketType::Announce;
  in.packet.destination_hash = DEST;
  in.packet.hops = hops;
  if (!direct) {
    in.packet.header_type = HeaderType::Header2;
    in.packet.transport_type = TransportType::Routed;
    in.packet.transport_id = RELAY;
  }
  in.data.destination_hash = DEST;
  in.data.random_hash = random_hash_at(emission, salt);
  return in;
}

// Packed announce bytes whose random hash carries `emission`; unsigned, which
// the cache lookup does not check.
Bytes packed_announce(std::uint64_t emission) {
  Packet packet;
  packet.packet_type = PacketType::Announce;
  packet.destination_hash = DEST;
  // The filler only gives the payload a parseable length. It has to reach past offset 74 by a
  // whole random hash, or the copy below would write beyond the end.
  Bytes payload(ANNOUNCE_MIN_PAYLOAD, 0x5A);
  const RandomHash r = random_hash_at(emission);
  // The offset must agree with where the announce parser looks for the random hash; CachedEmission
  // fails if the two drift apart.
  std::copy(r.begin(), r.end(), payload.begin() + 74);
  packet.payload.assign(payload);
  return pack_packet(packet).value();
}

// The defaults describe a live three-hop path through RELAY at emission 100, so 99, 100 and 101 in
// the decision table read as older, same and newer.
struct PathSpec {
  std::uint8_t hops = 3;
  std::uint64_t emission = 100;
  bool expired = false;
  bool next_hop = true;
  bool unresponsive = false;
};

// The clock and the random source must stay declared above the transport: members are initialised
// in declaration order, and the transport's initialiser uses both.
struct PathUpdateTest : ::testing::Test {
  ManualClock clock{50000};
  SeededRandom random{5};
  Transport transport{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      generate_identity(random)};

  // The name given here is the one expected in the log texts as iface=eth0 and "on eth0".
  PathUpdateTest() { transport.register_interface(ETH, "eth0"); }

  void set_path(const PathSpec& spec) {
    PathEntry entry;
    // The newest hash goes last, the same order in which path_update appends. The emission must be
    // at least 1, since 0 - 1 would wrap and give the older hash the largest 40-bit value. Salt 9
    // keeps these hashes different from those of incoming(), which uses 1 by default.
    entry.random_blobs = {random_hash_at(spec.emission - 1, 9), random_hash_at(spec.emission, 9)};
    // Probes the boundary: an entry whose expiry equals the current time already counts as
    // expired, while one millisecond later it is still live.
    entry.expires = spec.expired ? clock.now_ms() : clock.now_ms() + 1;
    entry.interface = ETH;
    if (spec.next_hop) entry.next_hop = RELAY;
    entry.hops = spec.hops;
    transport.storage.insert_path(DEST, entry);
    // Only the unresponsive state is stored. Other paths start with no state, so a Responsive
    // result must come from the code under test.
    if (spec.unresponsive) transport.storage.set_path_state(DEST, PathState::Unresponsive);
  }
};

TEST_F(PathUpdateTest, DecisionTable) {
  struct Case {
    const char* name;
    bool by_loss;
    std::optional<PathSpec> path;
    // The current emission counts as one more try beside the stored samples. Five set bits in 10
    // samples plus heard_direct give 6 of 11; two set bits in 7 samples plus heard_direct give 3
    // of 8.
    std::optional<LossRecord> loss;
    std::uint8_t hops;
    std::uint64_t emission;
    bool direct;
    std::optional<PathReason> reason;  // none: rejected
    // Not plain equality: it is expected true for emission 99 against a live path at 100, and
    // false when an expired path gives way to emission 50 or an unresponsive one to emission 100.
    bool same_emission;
    // Accepting over an existing path marks it Responsive, except for UnresponsiveSameEmission,
    // which leaves it Unresponsive. A rejection leaves the state as it was, and without a path
    // nothing is marked.
    std::optional<PathState> state_after;
  };
  using R = PathReason;
  // 6 successes in 11 tries: a direct one-hop announce costs (11/6)^2, about 3.36.
  const LossRecord six_of_eleven{100, 0b11111, 10, true};
  // 3 successes in 8 tries: a direct one-hop path costs (8/3)^2, about 7.1.
  const LossRecord three_of_eight{100, 0b011, 7, true};
  const LossRecord two_samples{100, 0b11, 2, true};
  const PathSpec three_hops{};
  const PathSpec four_hops{.hops = 4};
  const PathSpec direct_neighbour{.hops = 1, .next_hop = false};
  // Expiry matters here for announces with more hops: at 5 hops even emission 50 gets in, while at
  // 2 hops emission 99 is still refused.
  const PathSpec expired{.expired = true};
  // Being unresponsive lets a 5-hop announce in at the same emission 100, but not at the older 99.
  const PathSpec unresponsive{.unresponsive = true};

  // By loss, a direct announce costing 3.36 loses to 3 hops but beats 4, while by hops it beats
  // both. Likewise 2 hops undercut a neighbour costing 7.1 although the route is longer, hence the
  // WorseHops reason. Two direct routes to the same neighbour share one record and so cost the
  // same, and a tie keeps the old path.
  const std::vector<Case> cases = {
      {"no path", false, std::nullopt, std::nullopt, 3, 100, false, R::NewDestination, false, NO_STATE},
      {"newer emission, same hops", false, three_hops, std::nullopt, 3, 101, false, R::NewerEmission, false,
       RESPONSIVE},
      {"newer emission, fewer hops", false, three_hops, std::nullopt, 1, 101, true, R::NewerEmission, false,
       RESPONSIVE},
      {"same emission, one hop fewer", false, three_hops, std::nullopt, 2, 100, false, R::SameEmissionFewerHops, true,
       RESPONSIVE},
      {"same emission, same hops", false, three_hops, std::nullopt, 3, 100, false, std::nullopt, true, NO_STATE},
      {"older emission, fewer hops", false, three_hops, std::nullopt, 1, 99, false, std::nullopt, true, NO_STATE},
      {"newer emission, more hops", false, three_hops, std::nullopt, 5, 101, false, R::NewerEmissionWorseHops, false,
       RESPONSIVE},
      {"same emission, more hops", false, three_hops, std::nullopt, 5, 100, false, std::nullopt, true, NO_STATE},
      {"older emission, more hops", false, three_hops, std::nullopt, 5, 99, false, std::nullopt, true, NO_STATE},
      {"expired path, more hops, older emission", false, expired, std::nullopt, 5, 50, false, R::ExpiredPath, false,
       RESPONSIVE},
      {"expired path, fewer hops, older emission", false, expired, std::nullopt, 2, 99, false, std::nullopt, true,
       NO_STATE},
      {"expired path, fewer hops, newer emission", false, expired, std::nullopt, 2, 101, false, R::NewerEmission, false,
       RESPONSIVE},
      {"unresponsive path, more hops, same emission", false, unresponsive, std::nullopt, 5, 100, false,
       R::UnresponsiveSameEmission, false, UNRESPONSIVE},
      {"unresponsive path, more hops, older emission", false, unresponsive, std::nullopt, 5, 99, false, std::nullopt,
       true, UNRESPONSIVE},
      {"unresponsive path, newer emission", false, unresponsive, std::nullopt, 3, 101, false, R::NewerEmission, false,
       RESPONSIVE},
      {"loss: direct 1 hop at 3.36 against 3 hops", true, three_hops, six_of_eleven, 1, 100, true, std::nullopt, true,
       NO_STATE},
      {"loss: direct 1 hop at 3.36 against 4 hops", true, four_hops, six_of_eleven, 1, 100, true,
       R::SameEmissionLowerCost, true, RESPONSIVE},
      {"hops: 1 hop against 3 hops", false, three_hops, six_of_eleven, 1, 100, true, R::SameEmissionFewerHops, true,
       RESPONSIVE},
      {"hops: 1 hop against 4 hops", false, four_hops, six_of_eleven, 1, 100, true, R::SameEmissionFewerHops, true,
       RESPONSIVE},
      {"loss: 2 hops against a direct neighbour at 7.1", true, direct_neighbour, three_of_eight, 2, 100, false,
       R::SameEmissionLowerCostWorseHops, true, RESPONSIVE},
      {"hops: 2 hops against a direct neighbour", false, direct_neighbour, three_of_eight, 2, 100, false, std::nullopt,
       true, NO_STATE},
      {"loss: direct neighbour against direct neighbour", true, direct_neighbour, three_of_eight, 1, 100, true,
       std::nullopt, true, NO_STATE},
      {"loss: two samples compare hops", true, three_hops, two_samples, 2, 100, false, R::SameEmissionLowerCost, true,
       RESPONSIVE},
      {"loss: no record, same hops", true, three_hops, std::nullopt, 3, 100, true, std::nullopt, true, NO_STATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one transport, so leftovers must go first. The path is removed before the
    // states are pruned so that its state goes too; otherwise a case expecting no state could see
    // the previous case's Responsive.
    transport.storage.remove_path(DEST);
    transport.storage.prune_path_states();
    transport.loss_records.clear();
    transport.config.path_choice_hops_and_loss = c.by_loss;
    if (c.path) set_path(*c.path);
    if (c.loss) transport.loss_records[DEST] = *c.loss;

    const Incoming in = incoming(c.hops, c.emission, c.direct);
    const PathDecision decision = path_decision(transport, in.packet, in.data, ETH, false, clock.now_ms());
    EXPECT_EQ(decision.outcome, c.reason ? PathOutcome::Accepted : PathOutcome::Rejected);
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.same_emission, c.same_emission);
    EXPECT_EQ(transport.storage.get_path_state(DEST), c.state_after);
  }
  // Checked once after all cases: a rejection for a worse path is an ordinary outcome and does not
  // count as a drop.
  EXPECT_EQ(transport.stats.drops.total, 0u);
}

// No path is ever inserted here, so an announce that gets past the replay check is accepted as
// NewDestination. Replay therefore has to be caught even when the path table is empty.
TEST_F(PathUpdateTest, LocalClientReplay) {
  struct Case {
    const char* name;
    bool known_local;
    // Missing bytes and bytes that do not parse act alike: there is no emission to compare with,
    // so the announce is let through.
    std::optional<Bytes> cached;
    bool from_local;
    std::uint64_t emission;
    PathOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"same emission as cached", true, packed_announce(100), false, 100, PathOutcome::LocalClientReplay},
      {"older than cached", true, packed_announce(100), false, 99, PathOutcome::LocalClientReplay},
      {"newer than cached", true, packed_announce(100), false, 101, PathOutcome::Accepted},
      {"from a local client", true, packed_announce(100), true, 100, PathOutcome::Accepted},
      {"not a local client's destination", false, packed_announce(100), false, 100, PathOutcome::Accepted},
      {"nothing cached", true, std::nullopt, false, 100, PathOutcome::Accepted},
      {"cache does not parse", true, Bytes{0x01, 0x00, 0x02}, false, 100, PathOutcome::Accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport for each case, because the drop counters are compared with exact values
    // and would otherwise add up across cases.
    Transport t{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()), generate_identity(random)};
    t.register_interface(ETH, "eth0");
    if (c.known_local) t.storage.insert_local_client_known_dest(DEST, 1000);
    if (c.cached) t.storage.insert_cached_announce(DEST, *c.cached);
    quonet_test::LogCapture logs;

    const Incoming in = incoming(2, c.emission, false);
    const PathDecision decision =
        path_decision(t, in.packet, in.data, c.from_local ? LOCAL_CLIENT : ETH, c.from_local, clock.now_ms());
    EXPECT_EQ(decision.outcome, c.outcome);
    EXPECT_FALSE(decision.same_emission);
    const bool replay = c.outcome == PathOutcome::LocalClientReplay;
    EXPECT_EQ(decision.reason, replay ? std::nullopt : std::optional(PathReason::NewDestination));
    EXPECT_EQ(t.stats.drops[DropReason::AnnounceReplay], replay ? 1u : 0u);
    // Comparing the total as well shows that the replay was counted once and under no other
    // reason.
    EXPECT_EQ(t.stats.drops.total, replay ? 1u : 0u);
    int logged = 0;
    for (const auto& line : logs.lines()) {
      if (line.text.starts_with("Dropped announce for a local client's destination, not newer than our own cached "
                                "emission (replay)")) {
        ++logged;
      }
    }
    EXPECT_EQ(logged, replay ? 1 : 0);
  }
}

// The emission is read out of the stored announce bytes, and an empty cache gives no value rather
// than zero.
TEST_F(PathUpdateTest, CachedEmission) {
  EXPECT_EQ(cached_emission_secs(transport, DEST), std::nullopt);
  transport.storage.insert_cached_announce(DEST, packed_announce(1'800'000'123));
  EXPECT_EQ(cached_emission_secs(transport, DEST), 1'800'000'123u);
}

TEST_F(PathUpdateTest, PathEntryWrittenFieldByField) {
  quonet_test::LogCapture logs;
  set_path(PathSpec{.hops = 2, .emission = 100});
  // A copy, because the update below changes the stored list and the expected result is built from
  // the old one.
  const std::vector<RandomBlob> before = transport.storage.get_path(DEST)->random_blobs;
  // The via peer is not part of the packet: path_update takes it from this transport field, so it
  // must be set before the call.
  transport.current_via_peer = hash_of(0x77);
  clock.set_ms(60000);

  const Incoming routed = incoming(4, 101, false, 3);
  ASSERT_TRUE(path_update(transport, routed.packet, routed.data, ETH, PathReason::NewerEmissionWorseHops, 60000));
  const PathEntry* entry = transport.storage.get_path(DEST);
  ASSERT_NE(entry, nullptr);
  // The new hash is appended behind the old ones, giving emissions 99, 100, 101.
  std::vector<RandomBlob> blobs = before;
  blobs.push_back(routed.data.random_hash);
  EXPECT_EQ(entry->random_blobs, blobs);
  // The default lifetime of 604800 seconds, seven days, counts from the time passed in: 60000 +
  // 604800000 = 604860000 ms.
  EXPECT_EQ(entry->expires, 60000u + 604800u * 1000u);
  EXPECT_EQ(entry->interface, ETH);
  EXPECT_EQ(entry->next_hop, RELAY);
  EXPECT_EQ(entry->via_peer, hash_of(0x77));
  EXPECT_EQ(entry->hops, 4);

  const std::string dest = to_hex(DEST), relay = to_hex(RELAY);
  auto added = logs.events("PATH_ADD");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].text, "PATH_ADD dst=" + dest + " hops=4 iface=eth0 next_hop=" + relay +
                               " source=announce reason=newer_emission_worse_hops ok=true table_len=1");
  EXPECT_EQ(added[0].target, log::TRANSPORT);
  EXPECT_EQ(added[0].level, log::Level::Debug);

  // A direct announce: no next hop, the "(direct)" sentence.
  transport.current_via_peer.reset();
  const Incoming direct = incoming(1, 102, true, 4);
  ASSERT_TRUE(path_update(transport, direct.packet, direct.data, ETH, PathReason::NewerEmission, 60000));
  // Looked up again rather than reusing the earlier pointer, which the second update may have left
  // stale.
  entry = transport.storage.get_path(DEST);
  EXPECT_EQ(entry->next_hop, std::nullopt);
  EXPECT_EQ(entry->via_peer, std::nullopt);
  EXPECT_EQ(entry->hops, 1);
  // Two hashes from set_path plus one from each update; replacing the route does not reset the
  // list.
  EXPECT_EQ(entry->random_blobs.size(), 4u);
  added = logs.events("PATH_ADD");
  ASSERT_EQ(added.size(), 2u);
  // With no next hop the field is left out entirely instead of being printed empty. table_len
  // stays 1 because the same destination is overwritten.
  EXPECT_EQ(added[1].text,
            "PATH_ADD dst=" + dest + " hops=1 iface=eth0 source=announce reason=newer_emission ok=true table_len=1");

  std::vector<std::string> sentences;
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("Destination <")) sentences.push_back(line.text);
  }
  EXPECT_EQ(sentences,
            (std::vector<std::string>{"Destination <" + dest + "> is now 4 hops away via <" + relay + "> on eth0",
                                      "Destination <" + dest + "> is now 1 hops away (direct) on eth0"}));
}

TEST_F(PathUpdateTest, PathKeepsTheNewestRandomHashes) {
  struct Case {
    std::uint64_t max_blobs;
    int announces;
    std::size_t kept;
  };
  // A limit of 0 is valid: the path is still written, only without any hashes.
  for (const Case& c : std::vector<Case>{{64, 70, 64}, {64, 10, 10}, {1, 5, 1}, {0, 3, 0}}) {
    SCOPED_TRACE(c.max_blobs);
    // Without the removal, hashes from the previous limit would be carried into this case.
    transport.storage.remove_path(DEST);
    transport.config.max_random_blobs = c.max_blobs;
    for (int i = 0; i < c.announces; ++i) {
      const Incoming in = incoming(1, 1000 + static_cast<std::uint64_t>(i), true);
      ASSERT_TRUE(path_update(transport, in.packet, in.data, ETH, PathReason::NewerEmission, clock.now_ms()));
    }
    const auto& blobs = transport.storage.get_path(DEST)->random_blobs;
    ASSERT_EQ(blobs.size(), c.kept);
    for (std::size_t i = 0; i < c.kept; ++i) {
      // The list runs from oldest to newest and loses entries at the front. With 70 announces and
      // a limit of 64, emissions 1000 to 1005 are gone and index 0 holds 1000 + 70 - 64 = 1006.
      EXPECT_EQ(blobs[i], random_hash_at(1000 + c.announces - c.kept + i));
    }
  }
}

// Access point and roaming interfaces use fixed lifetimes of 24 and 6 hours, whatever is
// configured. The other modes, and an interface with no mode, use the configured 10 seconds,
// returned as 10000 ms.
TEST_F(PathUpdateTest, PathLifetimeByInterfaceMode) {
  transport.config.path_lifetime_secs = 10;
  struct Case {
    std::optional<InterfaceMode> mode;
    std::uint64_t lifetime;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 10000},
      {InterfaceMode::Full, 10000},
      {InterfaceMode::AccessPoint, 86400000},
      {InterfaceMode::Roaming, 21600000},
      {InterfaceMode::Boundary, 10000},
      {InterfaceMode::Gateway, 10000},
  };
  for (const Case& c : cases) {
    transport.set_interface_mode(ETH, std::nullopt);
    if (c.mode) transport.set_interface_mode(ETH, static_cast<std::uint8_t>(*c.mode));
    EXPECT_EQ(path_lifetime_ms(transport, ETH), c.lifetime);
  }
  // An absurd configured lifetime saturates instead of wrapping into the past.
  transport.set_interface_mode(ETH, std::nullopt);
  // Anything above UINT64_MAX / 1000 overflows on conversion to milliseconds, and this value is
  // about a hundred times that.
  transport.config.path_lifetime_secs = UINT64_MAX / 10;
  EXPECT_EQ(path_lifetime_ms(transport, ETH), UINT64_MAX);
}

// Marking must not create a state for a destination without a path; with a path it overrides
// Unresponsive.
TEST_F(PathUpdateTest, MarkPathResponsiveNeedsAPath) {
  mark_path_responsive(transport, DEST);
  EXPECT_EQ(transport.storage.get_path_state(DEST), NO_STATE);
  set_path(PathSpec{.unresponsive = true});
  mark_path_responsive(transport, DEST);
  EXPECT_EQ(transport.storage.get_path_state(DEST), RESPONSIVE);
}

TEST_F(PathUpdateTest, LossRecordIsAShiftRegisterOfDirectHearing) {
  update_loss_record(transport, DEST, 100, true);
  EXPECT_TRUE(transport.loss_records.empty());  // only with the hops-and-loss choice
  // With the choice switched off, the cost comparison declines as well, so the decision stays with
  // hop counts.
  EXPECT_FALSE(offers_lower_cost(transport, DEST, false, 9, 1, true));

  transport.config.path_choice_hops_and_loss = true;
  struct Step {
    std::uint64_t emission;
    bool direct;
    LossRecord expected;
  };
  // The latest emission's hearing waits in heard_direct and enters bit 0 of the history only when
  // a newer emission arrives. At 105 the miss of 101 shifts in, turning 0b1 into 0b10; at 106 the
  // hit of 105 makes it 0b101. The skipped emissions 102 to 104 add no samples, so a gap is not
  // counted as loss.
  const std::vector<Step> steps = {
      {100, false, {100, 0b0, 0, false}}, {100, true, {100, 0b0, 0, true}},  // same emission: heard directly after all
      {100, false, {100, 0b0, 0, true}},                                     // stays heard
      {101, false, {101, 0b1, 1, false}},  // shifts in the previous emission's hearing
      {99, true, {101, 0b1, 1, false}},    // older: nothing
      {105, true, {105, 0b10, 2, true}},  {106, true, {106, 0b101, 3, true}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.emission);
    update_loss_record(transport, DEST, s.emission, s.direct);
    const LossRecord& r = transport.loss_records.at(DEST);
    EXPECT_EQ(r.last_emission, s.expected.last_emission);
    EXPECT_EQ(r.history, s.expected.history);
    EXPECT_EQ(r.samples, s.expected.samples);
    EXPECT_EQ(r.heard_direct, s.expected.heard_direct);
  }
  // Samples stop at 16; the register keeps the newest 16 hearings.
  for (std::uint64_t e = 107; e < 127; ++e) update_loss_record(transport, DEST, e, true);
  // Three samples plus 20 further emissions would make 23. Those updates shift in the hearings of
  // 106 to 125, all direct, which fills the 16 bits with ones.
  EXPECT_EQ(transport.loss_records.at(DEST).samples, 16);
  EXPECT_EQ(transport.loss_records.at(DEST).history, 0xFFFF);
  // Two calls are needed to see the miss: 127 shifts in the hit of 126, and only 128 shifts in the
  // miss of 127, clearing bit 0.
  update_loss_record(transport, DEST, 127, false);
  update_loss_record(transport, DEST, 128, true);
  EXPECT_EQ(transport.loss_records.at(DEST).history, 0xFFFE);
}

TEST_F(PathUpdateTest, LossRecordsAreCappedEvictingTheSmallestHash) {
  transport.config.path_choice_hops_and_loss = true;
  // Fills the table exactly to its limit with hashes 1 to 64, so the next new destination must
  // push one out.
  for (int i = 1; i <= 64; ++i) update_loss_record(transport, hash_of(static_cast<std::uint8_t>(i)), 100, true);
  ASSERT_EQ(transport.loss_records.size(), MAX_LOSS_RECORDS);

  update_loss_record(transport, hash_of(0x80), 100, true);
  EXPECT_EQ(transport.loss_records.size(), MAX_LOSS_RECORDS);
  EXPECT_FALSE(transport.loss_records.contains(hash_of(1)));
  EXPECT_TRUE(transport.loss_records.contains(hash_of(0x80)));

  // A newcomer smaller than every record still evicts the smallest record.
  update_loss_record(transport, hash_of(0), 100, true);
  // Hash 1 is already gone, so 2 is the smallest. Eviction has to come before the insertion, or
  // the newcomer 0 would throw itself out.
  EXPECT_FALSE(transport.loss_records.contains(hash_of(2)));
  EXPECT_TRUE(transport.loss_records.contains(hash_of(0)));
  EXPECT_EQ(transport.loss_records.size(), MAX_LOSS_RECORDS);

  // Updating an existing record evicts nothing.
  update_loss_record(transport, hash_of(3), 101, false);
  EXPECT_EQ(transport.loss_records.size(), MAX_LOSS_RECORDS);
  // Hash 0 is now the smallest and would be the one lost if an update to an existing record
  // evicted anything.
  EXPECT_TRUE(transport.loss_records.contains(hash_of(0)));
}

}  // namespace
}  // namespace quonet_core::transport
