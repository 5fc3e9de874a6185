// What becomes of an accepted announce: the per-destination rate limit, the
// announce-table entry that schedules its rebroadcast, the not-relayed
// report, and the relay of an announce along a line of simulated nodes,
// checked frame by frame against the wire format.

#include "quonet_core/transport/internal/relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/transport/inbound.h"
#include "quonet_core/transport/internal/announce_queue.h"
#include "quonet_core/transport/internal/announce_rx.h"
#include "quonet_core/transport/internal/path_request.h"
#include "quonet_core/transport/internal/wall_clock.h"
#include "quonet_core/transport/jobs.h"
#include "sim/simulator.h"
#include "support/log_capture.h"
#include "support/python.h"
#include "support/test_transport.h"
#include "support/transcript.h"

namespace quonet_core::transport {
namespace {

using quonet_sim::SimNode;
using quonet_sim::Simulation;

// The simulator's and the fixtures' wall clock: plausible, so emission times
// are taken as they are.
constexpr std::uint64_t E = 1'800'000'000;
constexpr std::uint64_t S = 1000;  // ms in a second

Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// The plain log sentences (records without an event name) that start with `text`.
std::size_t sentences(const quonet_test::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) {
    // The match is on the start of the sentence, so a caller may give just its fixed words or go
    // on into the values that follow them.
    if (line.event.empty() && line.text.starts_with(text)) ++n;
  }
  return n;
}

// The identity is drawn from `random`, so the destination hash depends on the seed and on whatever
// was drawn before this call.
Destination new_destination(RandomSource& random, std::string aspect) {
  return create_destination(generate_identity(random), Direction::In, DestinationType::Single, "quonet",
                            {"relay", std::move(aspect)})
      .value();
}

// ---------------------------------------------------------------------------
// The per-destination rate limit.

struct RateStep {
  // Passed straight to the rate check as the time of the announce; the test's clock itself stays
  // at T0.
  std::uint64_t at_ms;
  bool blocked;
  AnnounceRateEntry entry;  // the destination's rate entry afterwards
};

// The steps of a sequence run in order against one transport, so each starts from the rate entry
// the step before it left behind.
struct RateSequence {
  const char* name;
  // With nullopt no policy is set on the interface and the limit falls back to the routing node's
  // defaults.
  std::optional<AnnounceRatePolicy> settings;  // of interface 1
  std::vector<RateStep> steps;
};

constexpr std::uint64_t T0 = 1'000'000;

// An entry reads: time of the last announce let through, end of the block, violations. In the
// second sequence the gaps of 5 s and 3 s are both under the 10 s target, so violations go to 1
// and then 2. Two exceeds the grace of 1 and blocks until 5 + 10 + 20 = 35 s. A blocked announce
// leaves the entry as it is, so asking again does not prolong the block. The end itself still
// counts as blocked; one millisecond later the announce passes and violations drop to 1.
const std::vector<RateSequence> RATE_SEQUENCES = {
    {"defaults of a routing node: target 3600 s, grace 5, no penalty",
     std::nullopt,
     {
         {T0, false, {T0, 0, 0}},
         {T0 + 60 * S, false, {T0 + 60 * S, 0, 1}},
         {T0 + 120 * S, false, {T0 + 120 * S, 0, 2}},
         {T0 + 180 * S, false, {T0 + 180 * S, 0, 3}},
         {T0 + 240 * S, false, {T0 + 240 * S, 0, 4}},
         {T0 + 300 * S, false, {T0 + 300 * S, 0, 5}},
         // The seventh exceeds the grace: blocked for an hour after the last one let through.
         {T0 + 360 * S, true, {T0 + 300 * S, T0 + 3900 * S, 6}},
         {T0 + 2000 * S, true, {T0 + 300 * S, T0 + 3900 * S, 6}},
         {T0 + 3900 * S, true, {T0 + 300 * S, T0 + 3900 * S, 6}},
         // Past the block and a full target after the last: one violation forgiven.
         {T0 + 3900 * S + 1, false, {T0 + 3900 * S + 1, T0 + 3900 * S, 5}},
         {T0 + 3960 * S, true, {T0 + 3900 * S + 1, T0 + 7500 * S + 1, 6}},
     }},
    {"configured target 10 s, penalty 20 s, grace 1",
     AnnounceRatePolicy{10, 20, 1},
     {
         {T0, false, {T0, 0, 0}},
         {T0 + 5 * S, false, {T0 + 5 * S, 0, 1}},
         {T0 + 8 * S, true, {T0 + 5 * S, T0 + 35 * S, 2}},
         {T0 + 35 * S, true, {T0 + 5 * S, T0 + 35 * S, 2}},
         {T0 + 35 * S + 1, false, {T0 + 35 * S + 1, T0 + 35 * S, 1}},
         {T0 + 36 * S, true, {T0 + 35 * S + 1, T0 + 65 * S + 1, 2}},
     }},
    {"a grace above 255 counts as 255: violations saturate below it",
     AnnounceRatePolicy{10, 0, 1000},
     {
         {T0, false, {T0, 0, 0}},
         {T0 + 1, false, {T0 + 1, 0, 1}},
     }},
};

// Storage starts empty and no interface is set up here; the tests use interface 1 merely as the
// number under which a policy or a local client is looked up.
Transport rate_transport(const Clock& clock, SeededRandom& random, bool enable_transport) {
  TransportConfig config;
  config.enable_transport = enable_transport;
  return Transport(config, clock, new_embedded_storage(StorageCaps::compact_caps()), generate_identity(random));
}

// Checks the returned verdict and also the stored entry after every step, since a wrong entry
// might show in the verdict only several steps later.
TEST(AnnounceRateLimit, GracePenaltyAndBlockedUntil) {
  const Hash16 destination = filled(0xA1);
  for (const RateSequence& sequence : RATE_SEQUENCES) {
    SCOPED_TRACE(sequence.name);
    ManualClock clock(T0, E);
    SeededRandom random(3);
    Transport t = rate_transport(clock, random, true);
    if (sequence.settings) t.set_announce_rate_policy(1, *sequence.settings);
    for (const RateStep& step : sequence.steps) {
      SCOPED_TRACE(step.at_ms - T0);
      EXPECT_EQ(announce_rate_blocked(t, 1, destination, step.at_ms), step.blocked);
      // Stops the test before the next line would dereference a missing entry.
      ASSERT_NE(t.storage.get_announce_rate(destination), nullptr);
      EXPECT_EQ(*t.storage.get_announce_rate(destination), step.entry);
    }
  }
}

TEST(AnnounceRateLimit, GraceAbove255NeverBlocks) {
  ManualClock clock(T0, E);
  SeededRandom random(3);
  Transport t = rate_transport(clock, random, true);
  t.set_announce_rate_policy(1, AnnounceRatePolicy{10, 0, 1000});
  const Hash16 destination = filled(0xA2);
  // The announces are 1 ms apart against a target of 10 s. The first is no violation, the next 255
  // raise the count to 255, and the last 44 leave it there. A count that wrapped round or a grace
  // kept at 1000 would not show in the verdicts, hence the look at the stored count below.
  for (std::uint64_t i = 0; i < 300; ++i) EXPECT_FALSE(announce_rate_blocked(t, 1, destination, T0 + i));
  EXPECT_EQ(t.storage.get_announce_rate(destination)->rate_violations, 255);
}

// Whether a limit applies depends on routing, on a configured target and on where the announce
// comes from. Without routing a penalty alone sets no limit, but a target does, and its unset
// grace and penalty take their defaults. A local client is exempt even on a routing node.
TEST(AnnounceRateLimit, WhereThereIsNoLimit) {
  struct Case {
    const char* name;
    bool enable_transport;
    std::optional<AnnounceRatePolicy> settings;
    bool local_client;
    bool limited;
  };
  const Case cases[] = {
      {"not routing, nothing configured", false, std::nullopt, false, false},
      {"not routing, only a penalty configured", false, AnnounceRatePolicy{std::nullopt, 30, 1}, false, false},
      {"not routing, a target configured", false, AnnounceRatePolicy{3600, std::nullopt, std::nullopt}, false, true},
      {"routing, from a local client", true, std::nullopt, true, false},
  };
  const Hash16 destination = filled(0xA3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(T0, E);
    SeededRandom random(4);
    Transport t = rate_transport(clock, random, c.enable_transport);
    if (c.settings) t.set_announce_rate_policy(1, *c.settings);
    if (c.local_client) t.set_local_client(1, true);
    // In the loop below the call stands left of the `||`, so it is made on every round even once
    // `blocked` is true. With a limit the violations pass the grace at the seventh announce, so
    // ten rounds are enough to show it.
    bool blocked = false;
    // One a millisecond: far above any target, so a limit shows after its grace of 5.
    for (std::uint64_t i = 0; i < 10; ++i) blocked = announce_rate_blocked(t, 1, destination, T0 + i) || blocked;
    EXPECT_EQ(blocked, c.limited);
    EXPECT_EQ(t.storage.get_announce_rate(destination) != nullptr, c.limited) << "no entry without a limit";
  }
}

// ---------------------------------------------------------------------------
// The announce-table entry an accepted announce leaves, and what is reported.

// Interfaces 1 and 2 lead to the network; 3 and 4 are local clients in the
// cases that make them so.
struct RelayFixture {
  // The order of the members matters. `destination` draws from `random` in the initializer list,
  // so `random` must be declared before it, and the clock and random source, declared before the
  // transport, are destroyed after it.
  ManualClock clock{5'000'000, E};
  SeededRandom random{31};
  std::optional<Transport> transport;
  Destination destination;
  // Built once, so all copies carry the same random hash. After a first copy at 2 hops, another at
  // 3 or 4 is dropped as a replay, while a copy over a shorter route is still accepted.
  Packet announce;
  quonet_test::LogCapture logs;

  // The transport is an optional because it is put in place here in the body, after the
  // destination has taken its draws from the shared random source. The announce comes last and
  // uses the same clock.
  explicit RelayFixture(bool enable_transport) : destination(new_destination(random, "table")) {
    TransportConfig config;
    config.enable_transport = enable_transport;
    quonet_test::emplace_test_transport(transport, config, clock, random, 4);
    announce = build_announce(destination, std::nullopt, random, clock.now_ms(), E).value();
  }
  Transport& t() { return *transport; }
  const Hash16& dest() const { return destination.destination_hash; }
  std::uint64_t now() const { return clock.now_ms(); }

  // The announce as handed over by the inbound front: hops already counted.
  Bytes frame(std::uint8_t hops, bool path_response) const {
    // Only the hop count and the context change between copies. The signed payload stays as built,
    // so no copy has to be signed again.
    Packet p = announce;
    p.hops = hops;
    if (path_response) p.context = PacketContext::PathResponse;
    return pack_packet(p).value();
  }
  // The announce is packed and parsed again because reception takes both forms: the parsed packet
  // to judge it, and the raw bytes, which end up in the announce table and the cache.
  void receive(InterfaceId from, std::uint8_t hops, bool path_response) {
    const Bytes raw = frame(hops, path_response);
    const Packet p = unpack_packet(raw).value();
    // Success here means the announce was handled without an error, not that it was learned: the
    // replay tests pass through this line as well. A failure returns from this helper, not from
    // the test that called it.
    ASSERT_TRUE(handle_announce(t(), p, from, raw, false, false));
  }
};

// What the announce table should hold afterwards. Nothing means unchanged, which may be an entry
// that setup left there; Counting is an entry without a send time; Now is due at the current time;
// Jittered is due within the jitter window.
enum class Scheduled { Nothing, Counting, Now, Jittered };

struct ScheduleCase {
  const char* name;
  bool enable_transport;
  InterfaceId from;
  bool path_response;
  // Runs before the announce under test. The events, pending actions and logs it causes are
  // cleared afterwards, but the storage it fills is kept.
  std::function<void(RelayFixture&)> setup;
  Scheduled scheduled;
  // An announce from a local client starts at 1 instead of 0, which marks its single sending as
  // already counted.
  std::uint8_t retries = 0;
  // closed reason and discovery state of AnnounceLearnedNotRelayed
  std::optional<std::pair<NotRelayedReason, DiscoveryState>> not_relayed = {};
  std::function<void(RelayFixture&)> check = {};
};

// Besides marking the interfaces, this changes what the test sends: an announce arriving from 3 or
// 4 is then given 0 hops instead of 2.
void make_local_clients(RelayFixture& f) {
  f.t().set_local_client(3, true);
  f.t().set_local_client(4, true);
}

// Puts the destination straight into a blocked state, with 6 violations against the default grace
// of 5 and a minute of block to run, so a case needs no series of earlier announces.
void block_rate(RelayFixture& f) {
  f.t().storage.insert_announce_rate(f.dest(), AnnounceRateEntry{f.now() - 1000, f.now() + 60 * S, 6});
}

// Leaves a path request waiting under the destination's hash. With it, a path response from the
// local client is sent on at once and the request is removed; without it, the same response
// schedules nothing.
void await_local_answer(RelayFixture& f) {
  make_local_clients(f);
  f.t().discovery.local_client_requests[f.dest()] = LocalClientPathRequest{1, f.now() + 15000};
}

// Reads the count from the storage's table of sizes by row name. A missing row also gives 0, so a
// renamed table makes the case that expects 1 fail.
std::size_t local_client_dest_count(const Transport& t) {
  for (const auto& row : t.storage.storage_table_sizes()) {
    if (row.name == "local_client_dest_map") return row.entries;
  }
  return 0;
}

// The rows fill ScheduleCase by position. Together they show when an announce that is not relayed
// gets reported: only on a routing node, and not when the announce still serves someone, be it a
// local client or an open discovery.
const std::vector<ScheduleCase> SCHEDULE_CASES = {
    {"not routing: the entry only counts rebroadcasts heard", false, 1, false, {}, Scheduled::Counting, 0},
    {"routing: rebroadcast after a jitter",
     true,
     1,
     false,
     {},
     Scheduled::Jittered,
     0,
     std::nullopt,
     [](RelayFixture& f) {
       const AnnounceEntry* entry = f.t().storage.get_announce_entry(f.dest());
       // The jitter from the wire layout, computed apart from the core.
       std::ostringstream input;
       // One line of fields separated by spaces. The delay follows from this node, the
       // destination, the packet and the window rather than from a random draw, which is what lets
       // a separate program arrive at the exact same number.
       input << to_hex(f.t().transport_id) << ' ' << to_hex(f.dest()) << ' ' << to_hex(entry->packet) << " 0 "
             << announce_jitter_window_ms(f.t()) << '\n';
       auto oracle = quonet_test::run_python("announce_jitter.py", {}, input.str());
       // Must hold before the output is read as a number, since std::stoull throws on text that
       // does not start with one.
       ASSERT_EQ(oracle.status, 0) << oracle.out;
       EXPECT_EQ(*entry->retransmit_timeout - f.now(), std::stoull(oracle.out));
       EXPECT_EQ(announce_jitter_window_ms(f.t()), 500u);
       EXPECT_EQ(sentences(f.logs, "announce queued for rebroadcast dest=<" + to_hex(f.dest()) +
                                       "> hops=2 retransmit_at_ms=" + std::to_string(*entry->retransmit_timeout) +
                                       " retries=0"),
                 1u);
     }},
    {"from a local client, not routing: sent on at once, once", false, 3, false, make_local_clients, Scheduled::Now, 1,
     std::nullopt,
     [](RelayFixture& f) { EXPECT_EQ(local_client_dest_count(f.t()), 1u) << "mapped to its local client"; }},
    {"from a local client, routing", true, 3, false, make_local_clients, Scheduled::Now, 1},
    {"path response while routing: learned, not relayed",
     true,
     1,
     true,
     {},
     Scheduled::Nothing,
     0,
     std::pair{NotRelayedReason::PathResponse, DiscoveryState::None}},
    {"path response, not routing: nothing to report", false, 1, true, {}, Scheduled::Nothing},
    {"path response with local clients: passed to them, so not reported", true, 1, true, make_local_clients,
     Scheduled::Nothing},
    {"a local client's answer to a request it was handed", true, 3, true, await_local_answer, Scheduled::Now, 1,
     std::nullopt, [](RelayFixture& f) { EXPECT_FALSE(f.t().discovery.local_client_requests.contains(f.dest())); }},
    {"a local client's answer is not held back by a blocked rate", true, 3, true,
     [](RelayFixture& f) {
       // Both conditions are in place at once, so the case shows which one wins: the waiting
       // request.
       await_local_answer(f);
       block_rate(f);
     },
     Scheduled::Now, 1},
    {"a local client's path response without a waiting request", true, 3, true, make_local_clients, Scheduled::Nothing},
    {"rate blocked", true, 1, false, block_rate, Scheduled::Nothing, 0,
     std::pair{NotRelayedReason::RateBlocked, DiscoveryState::None},
     [](RelayFixture& f) {
       EXPECT_EQ(sentences(f.logs, "Announce rebroadcast blocked by per-destination rate limit"), 1u);
     }},
    {"rate blocked, not routing but configured: no entry, nothing reported", false, 1, false,
     [](RelayFixture& f) {
       // Needed because a node that does not route has no rate limit by default; without a target
       // the blocked entry set next would not be consulted.
       f.t().set_announce_rate_policy(1, AnnounceRatePolicy{3600, std::nullopt, std::nullopt});
       block_rate(f);
     },
     Scheduled::Nothing, 0, std::nullopt,
     [](RelayFixture& f) {
       EXPECT_EQ(sentences(f.logs, "Announce rebroadcast blocked by per-destination rate limit"), 1u);
     }},
    {"an open discovery is answered, so nothing is reported", true, 1, true,
     [](RelayFixture& f) {
       // One millisecond ahead is enough to count as open, because the clock does not move before
       // the announce arrives.
       f.t().storage.insert_discovery_path_request(f.dest(), {.requesting_interface = 2, .timeout = f.now() + 1});
     },
     Scheduled::Nothing, 0, std::nullopt,
     [](RelayFixture& f) {
       ASSERT_EQ(f.t().pending_actions.size(), 1u);
       // The answer goes to interface 2, where the discovery came from, not back to interface 1,
       // where the announce arrived. It names this node as the transport and keeps the 2 hops the
       // announce had on arrival.
       const auto& send = std::get<SendPacketAction>(f.t().pending_actions[0]);
       EXPECT_EQ(send.interface, 2u);
       const Packet response = unpack_packet(send.data).value();
       EXPECT_EQ(response.context, PacketContext::PathResponse);
       EXPECT_EQ(response.transport_id, f.t().transport_id);
       EXPECT_EQ(response.hops, 2);
       EXPECT_EQ(f.t().storage.get_discovery_path_request(f.dest()), nullptr);
     }},
    {"a lapsed discovery is cleared unanswered and reported as expired", true, 1, true,
     [](RelayFixture& f) {
       // The deadline equals the current time, which already counts as lapsed; compare the case
       // above, where one more millisecond keeps it open.
       f.t().storage.insert_discovery_path_request(f.dest(), {.requesting_interface = 2, .timeout = f.now()});
     },
     Scheduled::Nothing, 0, std::pair{NotRelayedReason::PathResponse, DiscoveryState::Expired},
     [](RelayFixture& f) {
       EXPECT_TRUE(f.t().pending_actions.empty());
       EXPECT_EQ(f.t().storage.get_discovery_path_request(f.dest()), nullptr);
     }},
    {"rate limited: a pending rebroadcast is not replaced by a copy over a shorter route", true, 1, false,
     [](RelayFixture& f) {
       // Leaves a pending entry at 3 hops. The copy under test then comes at 2 hops and is
       // accepted for its shorter route despite the known random hash. Advancing the clock runs no
       // jobs, so the entry is still waiting whatever its jitter was.
       f.receive(1, 3, false);
       f.clock.advance_ms(100);
     },
     Scheduled::Nothing, 0, std::pair{NotRelayedReason::RateLimited, DiscoveryState::None},
     [](RelayFixture& f) {
       EXPECT_EQ(f.t().storage.get_path(f.dest())->hops, 2) << "the path is updated all the same";
     }},
};

// Each case gets a fresh fixture and goes through setup, a snapshot of the table entry, one
// announce, the common checks and then its own check. The common checks cover entry, cache, events
// and log together, so a case states only what sets it apart.
TEST(RelayScheduling, EntryAndReportsOfAnAcceptedAnnounce) {
  for (const ScheduleCase& c : SCHEDULE_CASES) {
    SCOPED_TRACE(c.name);
    RelayFixture f(c.enable_transport);
    if (c.setup) c.setup(f);
    const AnnounceEntry* existing = f.t().storage.get_announce_entry(f.dest());
    // A copy rather than the pointer, since reception could change the entry in place and the
    // comparison would then hold trivially.
    const std::optional<AnnounceEntry> before = existing ? std::optional(*existing) : std::nullopt;
    // Whatever setup caused must not count as the outcome of the announce under test; one case
    // receives an announce of its own during setup.
    f.t().events.clear();
    f.t().pending_actions.clear();
    f.logs.clear();

    // A local client announces its own destinations, at 0 hops.
    const std::uint8_t hops = f.t().is_local_client(c.from) ? 0 : 2;
    f.receive(c.from, hops, c.path_response);
    const AnnounceEntry* entry = f.t().storage.get_announce_entry(f.dest());
    if (c.scheduled == Scheduled::Nothing) {
      EXPECT_EQ(entry ? std::optional(*entry) : std::nullopt, before) << "no entry made";
    } else {
      ASSERT_NE(entry, nullptr);
      // The stored packet keeps the hop count it arrived with, in the raw bytes as well as in the
      // entry's `hops`.
      EXPECT_EQ(entry->packet, f.frame(hops, c.path_response)) << "the raw announce";
      EXPECT_EQ(entry->timestamp, f.now());
      EXPECT_EQ(entry->receiving_interface, c.from);
      EXPECT_EQ(entry->hops, hops);
      EXPECT_EQ(entry->retries, c.retries);
      EXPECT_EQ(entry->local_rebroadcasts, 0);
      EXPECT_FALSE(entry->attached_interface);
      EXPECT_FALSE(entry->block_rebroadcasts);
      switch (c.scheduled) {
        case Scheduled::Counting:
          EXPECT_FALSE(entry->retransmit_timeout);
          break;
        case Scheduled::Now:
          EXPECT_EQ(entry->retransmit_timeout, f.now());
          break;
        default:
          ASSERT_TRUE(entry->retransmit_timeout);
          // The subtraction is unsigned, so a send time in the past would wrap to a huge number
          // and fail here too.
          EXPECT_LT(*entry->retransmit_timeout - f.now(), announce_jitter_window_ms(f.t()));
      }
    }
    // The cache is filled even when nothing is relayed; the line tests below rely on it, where a
    // relay answers a path request from its cached announce.
    EXPECT_EQ(*f.t().storage.get_cached_announce(f.dest()), f.frame(hops, c.path_response)) << "cached in every case";

    // The reports, in this order: not relayed (when so), path found, announce received.
    std::vector<std::size_t> kinds;
    // Comparing the variant indexes of the whole list checks kind, order and absence of extra
    // events in one go.
    for (const auto& event : f.t().events) kinds.push_back(event.index());
    // The index is taken from a default-built event, so reordering the alternatives of
    // TransportEvent does not disturb the test.
    const std::size_t not_relayed_kind = TransportEvent(AnnounceLearnedNotRelayed{}).index();
    std::vector<std::size_t> expected_kinds{TransportEvent(PathFound{}).index(),
                                            TransportEvent(AnnounceReceived{}).index()};
    if (c.not_relayed) expected_kinds.insert(expected_kinds.begin(), not_relayed_kind);
    EXPECT_EQ(kinds, expected_kinds);
    auto records = f.logs.events("ANNOUNCE_LEARNED_NOT_RELAYED");
    if (c.not_relayed) {
      const auto& event = std::get<AnnounceLearnedNotRelayed>(f.t().events.front());
      EXPECT_EQ(event.destination_hash, f.dest());
      EXPECT_EQ(event.closed_reason, c.not_relayed->first);
      EXPECT_EQ(event.discovery_state, c.not_relayed->second);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text, "ANNOUNCE_LEARNED_NOT_RELAYED dst=" + to_hex(f.dest()) +
                                     " closed=" + std::string(not_relayed_text(c.not_relayed->first)) +
                                     " discovery=" + std::string(discovery_state_text(c.not_relayed->second)));
    } else {
      EXPECT_TRUE(records.empty());
    }
    // The decision is logged exactly once per accepted announce, whichever way it went.
    EXPECT_EQ(sentences(f.logs, "announce rebroadcast decision"), 1u);
    if (c.check) c.check(f);
  }
}

// The fault mended in announce reception: a neighbour's rebroadcast of an
// announce we relayed has the random hash we already hold, so it is dropped
// as a replay; it must still end our retries.
TEST(RelayScheduling, RebroadcastHeardAsAReplayStillEndsTheRetries) {
  struct Case {
    const char* name;
    std::uint8_t heard_hops;  // our entry has hops 2
    std::uint8_t retries;
    bool ends;
    const char* log;
  };
  const Case cases[] = {
      {"forwarded by another node, two hops on", 4, 1, true,
       "Rebroadcasted announce has been forwarded by another node, no further tries needed"},
      {"before our first emission the retries have not started", 4, 0, false, nullptr},
      {"one hop on, once: not yet", 3, 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFixture f(true);
    f.receive(1, 2, false);
    // Stands in for a first emission by setting the count alone. The queue does not run, so the
    // send time is still the one given at reception.
    f.t().storage.announce_entry_mut(f.dest(), [&](AnnounceEntry& e) { e.retries = c.retries; });
    f.clock.advance_ms(300);
    f.logs.clear();
    // Taken as a baseline so that the check below measures the one announce that follows.
    const std::uint64_t replays = f.t().stats.drops[DropReason::AnnounceReplay];

    f.receive(2, c.heard_hops, false);
    EXPECT_EQ(f.t().stats.drops[DropReason::AnnounceReplay], replays + 1) << "still dropped as a replay";
    const AnnounceEntry* entry = f.t().storage.get_announce_entry(f.dest());
    ASSERT_NE(entry, nullptr);
    // Ending the retries clears the send time but leaves the entry in the table.
    EXPECT_EQ(entry->retransmit_timeout.has_value(), !c.ends);
    EXPECT_EQ(entry->local_rebroadcasts, c.heard_hops == 3 ? 1 : 0);
    if (c.log) {
      EXPECT_EQ(sentences(f.logs, c.log), 1u);
    }
  }

  // One hop on, heard twice: passed on by two neighbours.
  RelayFixture f(true);
  f.receive(1, 2, false);
  f.t().storage.announce_entry_mut(f.dest(), [](AnnounceEntry& e) { e.retries = 1; });
  f.receive(2, 3, false);
  f.receive(2, 3, false);
  // The first copy at 3 hops raised this to 1, as in the last case above; the second reaches the
  // limit.
  EXPECT_EQ(f.t().storage.get_announce_entry(f.dest())->local_rebroadcasts, 2);
  EXPECT_FALSE(f.t().storage.get_announce_entry(f.dest())->retransmit_timeout);
  EXPECT_EQ(sentences(f.logs, "Rebroadcasted announce has been passed on to another node, no further tries needed"),
            1u);

  // Outside the echo window the replay changes nothing.
  RelayFixture late(true);
  late.receive(1, 2, false);
  late.t().storage.announce_entry_mut(late.dest(), [](AnnounceEntry& e) { e.retries = 1; });
  // Exactly the length of the window is already outside it. The copy at 4 hops would otherwise end
  // the retries, as the first case shows.
  late.clock.advance_ms(late.t().config.announce_echo_window_ms);
  late.receive(2, 4, false);
  EXPECT_TRUE(late.t().storage.get_announce_entry(late.dest())->retransmit_timeout);
}

// A bridge relay: two neighbours that heard the announce first pass it on
// before this node's own turn. Their copies are replays here; counted as
// heard, they would finish the entry unsent, and the nodes that hear the
// announce only through this one would never learn it.
TEST(RelayScheduling, ABridgeThatHearsTwoNeighboursFirstStillRelaysOnce) {
  RelayFixture f(true);
  f.receive(1, 2, false);
  const AnnounceEntry* entry = f.t().storage.get_announce_entry(f.dest());
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->retransmit_timeout.has_value());
  // Kept as a value because the entry is looked up again after the two copies; the old pointer is
  // not relied on across reception.
  const std::uint64_t due = *entry->retransmit_timeout;
  ASSERT_GT(due, f.now());
  // Two copies at 3 hops are just what ends the retries in the test above. The difference is that
  // `retries` is still 0 here, so they must not be counted.
  f.receive(2, 3, false);
  f.receive(3, 3, false);
  EXPECT_EQ(f.t().stats.drops[DropReason::AnnounceReplay], 2u);
  entry = f.t().storage.get_announce_entry(f.dest());
  ASSERT_NE(entry, nullptr) << "the neighbours' copies finished the entry before it was sent";
  EXPECT_EQ(entry->local_rebroadcasts, 0);
  EXPECT_EQ(entry->retransmit_timeout, due);

  // The clock and the time given to the queue are set alike. An entry is sent when its time is
  // reached, not only once it has passed.
  f.clock.set_ms(due);
  run_announce_queue(f.t(), due);
  EXPECT_FALSE(f.t().pending_actions.empty()) << "the bridge relayed the announce";
  ASSERT_NE(f.t().storage.get_announce_entry(f.dest()), nullptr);
  EXPECT_EQ(f.t().storage.get_announce_entry(f.dest())->retries, 1);
}

// ---------------------------------------------------------------------------
// A line of four nodes, A - B - C - D; B and C route. A announces one of its
// destinations, D later asks for a path to it.

struct Line {
  // Declared first because the node references below are bound to what `sim.add_node` returns, and
  // `random` likewise precedes the destination drawn from it.
  Simulation sim{41};
  SimNode& a;
  SimNode& b;
  SimNode& c;
  SimNode& d;
  // Interface numbers are local to a node, so D's end of the link is kept to check the path D
  // learns.
  InterfaceId d_to_c = 0;
  // Errors from `inbound` are gathered here with the node's name, because a hook cannot fail the
  // test by itself; each test checks that the list is empty.
  std::vector<std::string> errors;
  SeededRandom random{43};
  Destination destination;
  Bytes announce;

  // Static, since it is called from the initializer list while the Line is still being built.
  static TransportConfig routing() {
    TransportConfig config;
    config.enable_transport = true;
    return config;
  }

  Line()
      : a(sim.add_node("A")),
        b(sim.add_node("B", routing())),
        c(sim.add_node("C", routing())),
        d(sim.add_node("D")),
        destination(new_destination(random, "line")) {
    sim.link(a, b);
    sim.link(b, c);
    d_to_c = sim.link(c, d).second;
    for (auto& node : sim.nodes()) {
      // The hook keeps `this`, so a Line must stay where it was built for as long as its
      // simulation runs.
      node->on_frame = [this](SimNode& n, InterfaceId interface, const Bytes& frame) {
        if (auto result = inbound(n.transport, interface, frame); !result) {
          errors.push_back(n.name + ": " + debug_text(result.error()));
        }
      };
      // Rebroadcasts and retries come from these jobs, so they happen only while the simulation is
      // being run.
      node->on_tick = [](SimNode& n) { run_jobs(n.transport); };
    }
  }

  const Hash16& dest() const { return destination.destination_hash; }

  // As the node does with a management announce: cache it, broadcast it and
  // schedule its one retry.
  void announce_from_a() {
    Transport& t = a.transport;
    // Makes A the owner of the destination. The wire check further down also uses this set to tell
    // A's own frames from relayed ones.
    t.local_destinations.insert(dest());
    const std::uint64_t now = sim.clock.now_ms();
    const Packet packet = build_announce(destination, std::nullopt, random, now, check_wall_clock(t, now)).value();
    announce = pack_packet(packet).value();
    t.storage.insert_cached_announce(dest(), announce);
    t.broadcast(announce);
    schedule_own_announce_retries(t, dest(), announce);
    // The broadcast was made outside the frame and tick hooks, so it is flushed by hand, as the
    // tests do for D's path request.
    a.flush();
  }

  // A frame's origin is the node's name followed by a slash and more. Without a slash the whole
  // text is returned.
  static std::string sender_of(const Simulation::FrameRecord& f) { return f.from.substr(0, f.from.find('/')); }

  // Announce frames of the destination sent by `node` from frame `first` on.
  std::size_t frames_from(const std::string& node, std::size_t first = 0) const {
    // Counts frames, not emissions: a node with two links sends two for one broadcast. Path
    // responses are announce packets too and are counted; frames that do not parse are passed
    // over.
    std::size_t n = 0;
    const auto& frames = sim.frames();
    for (std::size_t i = first; i < frames.size(); ++i) {
      auto packet = unpack_packet(frames[i].frame);
      if (packet && packet->packet_type == PacketType::Announce && packet->destination_hash == dest() &&
          sender_of(frames[i]) == node) {
        ++n;
      }
    }
    return n;
  }
};

TEST(RelayLine, AnnounceCrossesTwoRelaysAndRetriesEndWhenHeard) {
  Line line;
  line.announce_from_a();
  // Fifteen simulated seconds cover the jitter, the relaying and each retry, so the checks below
  // see the final state, with no entry left at B or C.
  line.sim.run_for(15000);

  // D learns the destination 3 hops away, through C.
  const PathEntry* path = line.d.transport.storage.get_path(line.dest());
  ASSERT_NE(path, nullptr) << line.sim.dump_frames();
  EXPECT_EQ(path->hops, 3);
  EXPECT_EQ(path->next_hop, line.c.transport.transport_id);
  EXPECT_EQ(path->interface, line.d_to_c);
  EXPECT_EQ(line.b.transport.storage.get_path(line.dest())->hops, 1);
  EXPECT_EQ(line.c.transport.storage.get_path(line.dest())->hops, 2);
  // The message after `<<` is evaluated only when the check fails, and then the list is not empty,
  // so `front()` has something to return.
  EXPECT_TRUE(line.errors.empty()) << line.errors.front();

  // Each relay broadcasts on its two links, so one emission is two frames.
  // B hears C pass the announce on and stops after its first emission; C
  // hears nothing further on (D does not route) and sends its one retry.
  EXPECT_EQ(line.frames_from("B"), 2u) << line.sim.dump_frames();
  EXPECT_EQ(line.frames_from("C"), 4u) << line.sim.dump_frames();
  EXPECT_EQ(line.frames_from("A"), 2u) << "the announce and its one retry";
  EXPECT_EQ(line.frames_from("D"), 0u) << "D does not route";
  EXPECT_GE(line.b.transport.stats.drops[DropReason::AnnounceReplay], 1u) << "C's copy came back to B as a replay";
  for (SimNode* relay : {&line.b, &line.c}) {
    EXPECT_EQ(relay->transport.storage.get_announce_entry(line.dest()), nullptr) << relay->name << " is done";
  }
  // B and C relayed it, D does not route and A owns it: none has anything to report.
  for (SimNode* node : {&line.a, &line.b, &line.c, &line.d}) {
    for (const auto& event : node->event_log) {
      EXPECT_FALSE(std::holds_alternative<AnnounceLearnedNotRelayed>(event)) << node->name;
    }
  }
}

// The line's run (an announce crossing it, then D's path request answered
// from C's cache) frame for frame and event for event as recorded.
TEST(RelayLine, RunMatchesItsRecordedTranscript) {
  Line line;
  line.announce_from_a();
  line.sim.run_for(15000);
  // The fixed last argument, with the fixed seeds of the simulation and of Line, keeps the run
  // repeatable; a value drawn elsewhere would alter the recorded frames.
  ASSERT_TRUE(originate_path_request(line.d.transport, line.dest(), std::nullopt, filled(0x7A)));
  line.d.flush();
  line.sim.run_for(3000);
  EXPECT_TRUE(line.errors.empty()) << line.errors.front();
  // Since times and order are recorded too, a change in jitter or job timing shows up here even
  // when the nodes still learn the same paths.
  quonet_test::expect_transcript("line_abcd", quonet_test::transcript(line.sim, line.sim.nodes()));
}

TEST(RelayLine, EveryAnnounceFrameChecksOutOnTheWire) {
  Line line;
  line.announce_from_a();
  line.sim.run_for(15000);
  // Marks where the announce's own traffic ends. Announce frames from this index on are taken as
  // path responses.
  const std::size_t responses_from = line.sim.frames().size();

  // D asks for a path it already has: C answers from its cache, to D only.
  ASSERT_TRUE(originate_path_request(line.d.transport, line.dest(), std::nullopt, filled(0x7A)));
  line.d.flush();
  line.sim.run_for(3000);
  EXPECT_EQ(line.frames_from("C", responses_from), 1u) << line.sim.dump_frames();

  std::map<std::string, const SimNode*> nodes;
  for (const auto& node : line.sim.nodes()) nodes[node->name] = node.get();
  std::ostringstream dump;
  std::size_t announces = 0;
  for (std::size_t i = 0; i < line.sim.frames().size(); ++i) {
    const auto& f = line.sim.frames()[i];
    auto packet = unpack_packet(f.frame);
    if (!packet || packet->packet_type != PacketType::Announce) continue;
    const SimNode& sender = *nodes.at(Line::sender_of(f));
    // Ownership is tested first, then the position in the run. An announce sent by a node that
    // does not own the destination before the path request can only be a rebroadcast.
    const char* role = sender.transport.local_destinations.contains(packet->destination_hash) ? "own"
                       : i >= responses_from                                                  ? "response"
                                                                                              : "relayed";
    // One line per frame: sender, its transport id, the role expected of the frame and the frame
    // in hex. The checker judges the bytes against the other three.
    dump << sender.name << ' ' << to_hex(sender.transport.transport_id) << ' ' << role << ' ' << to_hex(f.frame)
         << '\n';
    ++announces;
  }
  // Two from A, two from B, four from C and the one response: the counts of the test above plus
  // one.
  ASSERT_EQ(announces, 9u) << line.sim.dump_frames();
  // How many hops each sender is from the origin, which is the hop count its frames must carry. D
  // is left out because it sends no announce.
  const std::vector<std::string> distances{"A=0", "B=1", "C=2"};
  auto checked = quonet_test::run_python("check_announce_dump.py", distances, dump.str());
  EXPECT_EQ(checked.status, 0) << checked.out << dump.str();
  EXPECT_EQ(quonet_test::trimmed(checked.out), "ok own=2 relayed=6 response=1") << dump.str();

  // The checker itself notices a frame that is not what its line says.
  const std::string text = dump.str();
  // The text ends in a newline, so the search starts one character before it and finds the end of
  // the line before the last. The piece cut out keeps its own newline.
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);  // C's path response
  struct Tampering {
    const char* name;
    std::string line;
    const char* failure;
  };
  std::string flipped = last;
  // Swaps one hex digit for another, so the line still reads as hex and its length is unchanged;
  // what fails is the signature, not the parsing.
  flipped[flipped.size() - 10] = flipped[flipped.size() - 10] == '0' ? '1' : '0';  // in the signed payload
  std::string as_relayed = last;
  // The role with its two spaces is ten characters long, and the spaces keep the match to the
  // whole field.
  as_relayed.replace(as_relayed.find(" response "), 10, " relayed ");
  std::string from_b = last;
  // Only the name changes, so a frame with C's 2 hops is measured against B's distance of 1.
  from_b[0] = 'B';
  const Tampering tamperings[] = {
      {"a changed payload byte", flipped, "signature"},
      {"a path response taken for a rebroadcast", as_relayed, "context 0b, expected 00"},
      {"a copy with the wrong hop count for its sender", from_b, "hops 2, B is 1 hops from the origin"},
  };
  for (const Tampering& t : tamperings) {
    SCOPED_TRACE(t.name);
    auto refused = quonet_test::run_python("check_announce_dump.py", distances, t.line);
    EXPECT_EQ(refused.status, 1);
    // The exit status alone would not do: a Python script that stops on an uncaught exception also
    // ends with 1. The text shows that the frame was refused for the intended reason.
    EXPECT_NE(refused.out.find(t.failure), std::string::npos) << refused.out;
  }
}

}  // namespace
}  // namespace quonet_core::transport
