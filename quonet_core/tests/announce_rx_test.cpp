// Announce reception in the simulator: a neighbour S hands announces to the
// node under test R, whose frames go through the inbound front. Two further
// nodes can be made R's local clients.

#include "quonet_core/transport/internal/announce_rx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/transport/inbound.h"
#include "sim/simulator.h"
#include "support/log_capture.h"

namespace quonet_core::transport {
namespace {

using quonet_sim::SimNode;
using quonet_sim::Simulation;

// Emission times around the simulator's wall clock (1800000000), which is
// plausible, so no wall-clock estimate is involved.
constexpr std::uint64_t E = 1'800'000'000;

// A hash with one repeated byte is easy to tell apart from generated ones, and the 256 byte values
// give 256 distinct keys, which the full hold table row relies on.
Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// No simulated node carries this id. It is written into frames that S or C1 sends, to make them
// look as if a transport node had forwarded them, and later shows up as the next hop of the path.
const Hash16 RELAY = filled(0x5A);

// A small network built anew for every table row, so rows share no paths, remembered announces or
// counters. Member order matters: the node references need sim, and destination is generated from
// random, so both must be declared before their users. The fixed seeds make a run repeatable.
struct World {
  Simulation sim{17};
  SimNode& s;
  SimNode& c1;
  SimNode& c2;
  SimNode& r;
  // Each link yields two ids, one per end: s_out is where S sends, r_from_s is where R sees the
  // frame arrive. Checks on R must use the r_from_ ids.
  InterfaceId s_out = 0, r_from_s = 0, c1_out = 0, r_from_c1 = 0, c2_out = 0, r_from_c2 = 0;
  SeededRandom random{23};
  Destination destination;
  // Grows by one entry per frame that reaches R, which lets the table test prove that exactly one
  // frame arrived after mark().
  std::vector<std::expected<void, TransportError>> results;
  quonet_test::LogCapture logs;

  // What the last announce did, taken by mark().
  DropSummary drops_before;
  std::size_t results_before = 0;
  std::uint64_t accepted_before = 0;

  explicit World(const TransportConfig& config)
      : s(sim.add_node("S")),
        c1(sim.add_node("C1")),
        c2(sim.add_node("C2")),
        r(sim.add_node("R", config)),
        destination(new_destination()) {
    std::tie(s_out, r_from_s) = sim.link(s, r);
    std::tie(c1_out, r_from_c1) = sim.link(c1, r);
    std::tie(c2_out, r_from_c2) = sim.link(c2, r);
    // The callback captures this, so a World must stay where it was constructed; a moved or copied
    // one would still record into the old object.
    r.on_frame = [this](SimNode& node, InterfaceId interface, const Bytes& frame) {
      results.push_back(inbound(node.transport, interface, frame));
    };
  }

  // Each call generates a fresh identity, so the result has its own destination hash and counts as
  // unknown to R until it is announced.
  Destination new_destination() {
    return create_destination(generate_identity(random), Direction::In, DestinationType::Single, "quonet",
                              {"sim", "announce"})
        .value();
  }
  const Hash16& dest() const { return destination.destination_hash; }

  // Draws from random on each call, so two announces with the same emission are still distinct. A
  // row that wants a true copy keeps the Packet and frames it twice; calling this twice gives
  // competing announces instead of a replay.
  Packet announce(std::uint64_t emission) { return announce_of(destination, emission); }
  Packet announce_of(Destination& d, std::uint64_t emission) {
    return build_announce(d, std::nullopt, random, sim.clock.now_ms(), emission).value();
  }
  // The frame that arrives with `arrive_hops` once the receiver counted its
  // hop; through a transport node it carries that node's id.
  static Bytes frame(Packet p, std::uint8_t arrive_hops, bool via_transport = false) {
    // The receiver adds one hop on arrival, so 1 is written as 0 and 128 as 127. arrive_hops must
    // be at least 1, since 0 would wrap to 255. The packet is taken by value, so the caller can
    // frame the same one again with another hop count.
    p.hops = static_cast<std::uint8_t>(arrive_hops - 1);
    if (via_transport) {
      p.header_type = HeaderType::Header2;
      p.transport_type = TransportType::Routed;
      p.transport_id = RELAY;
    }
    return pack_packet(p).value();
  }

  // A failed ASSERT here leaves only this function, not the row. The 10 ms run lets the frame
  // reach R before the next step, and also moves simulated time on, which the burst rows depend
  // on.
  void send(SimNode& from, InterfaceId out, const Bytes& frame) {
    ASSERT_TRUE(from.transport.send_on_interface(out, frame, std::nullopt, std::nullopt));
    from.flush();
    sim.run_for(10);
  }
  void from_s(const Bytes& f) { send(s, s_out, f); }
  void from_c1(const Bytes& f) { send(c1, c1_out, f); }

  // Lets the echo window of the last accepted announce's table entry pass, so
  // that a rejected announce is judged on the path alone, not rate limited.
  void settle() { sim.run_for(r.transport.config.announce_echo_window_ms); }

  // R hands announces on to both clients once they are marked, so rows can compare what the source
  // of an announce and the other client receive. Call it before the first announce of the row.
  void make_local_clients() {
    r.transport.set_local_client(r_from_c1, true);
    r.transport.set_local_client(r_from_c2, true);
  }

  // The next announce is the one the row judges.
  void mark() {
    // The counters are saved rather than reset, so the test can compare differences and earlier
    // announces of the row do no harm. The log is cleared instead, which means that a PATH_ADD
    // line found later belongs to the judged announce. Exactly one frame may reach R after this
    // call.
    drops_before = r.transport.stats.drops;
    results_before = results.size();
    accepted_before = r.transport.stats.announces_accepted;
    logs.clear();
  }

  // The record is keyed by the destination itself, which is the next hop when it is a direct
  // neighbour. Set bits in history are successes, and the costs quoted in the rows count one extra
  // success: 0b11111 with 10 samples becomes 6 in 11, and 0b11 with 7 samples becomes 3 in 8.
  void seed_loss_record(std::uint16_t history, std::uint8_t samples) {
    r.transport.loss_records[dest()] = LossRecord{E, history, samples, true};
  }
};

// One row of the table. With reason, drop and error all empty, the announce must be taken without
// an error, leave the path alone and count no drop; check then tells such quiet outcomes apart.
struct Scenario {
  const char* name;
  TransportConfig config;
  // Plays the announces; calls mark() before the one the row is about.
  std::function<void(World&)> play;
  // PATH_ADD reason of the judged announce; empty when the path is not changed.
  std::string reason = {};
  // A counted drop is not an error: inbound() still returns success for it, so a row sets either
  // this or error, not both.
  std::optional<DropReason> drop = {};
  // Set for malformed or forged announces, which come back as an error from inbound() and must
  // leave the drop counters unchanged.
  std::optional<AnnounceError::Kind> error = {};
  std::function<void(World&)> check = {};
};

TransportConfig hops_and_loss() {
  TransportConfig config;
  config.path_choice_hops_and_loss = true;
  return config;
}

TransportConfig with_max_hops(std::uint8_t max_hops) {
  TransportConfig config;
  config.max_hops = max_hops;
  return config;
}

TransportConfig short_paths() {
  TransportConfig config;
  // Ten seconds keeps the simulated wait short; rows run 10,001 ms to get just past the end of the
  // lifetime.
  config.path_lifetime_secs = 10;
  return config;
}

// Flips a single bit, so the signature is certain to differ while key and destination hash still
// fit together. That way only signature checking can refuse the packet. The payload must be longer
// than 84 bytes, as the index is not checked.
Packet forged(Packet p) {
  Bytes payload(p.payload.view().begin(), p.payload.view().end());
  payload[84] ^= 0x01;  // in the signature, after key, name hash and random hash
  p.payload.assign(payload);
  return p;
}

void burst_then(World& w) {
  // Two unknown destinations 10 ms apart, then the judged third: 3 arrivals
  // in 20 ms on a fresh interface are far above 3 per second.
  for (int i = 0; i < 2; ++i) {
    // A new destination per round keeps these two from being replays or updates of a known path;
    // they serve only to raise the arrival rate.
    Destination other = w.new_destination();
    w.from_s(World::frame(w.announce_of(other, E), 1));
  }
  w.mark();
  w.from_s(World::frame(w.announce(E), 1));
}

// Rows are independent and may be reordered or added freely. Trailing fields left out fall back to
// the defaults in Scenario.
const Scenario SCENARIOS[] = {
    {"new destination",
     {},
     [](World& w) {
       w.mark();
       w.from_s(World::frame(w.announce(E), 1));
     },
     "new_destination"},
    {"newer emission",
     {},
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 2));
       w.mark();
       w.from_s(World::frame(w.announce(E + 1), 2));
     },
     "newer_emission"},
    {"same emission, fewer hops",
     {},
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 3));
       w.mark();
       w.from_s(World::frame(w.announce(E), 2));
     },
     "same_emission_fewer_hops"},
    {"same emission, same hops",
     {},
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 2));
       // Without this wait the equal announce would be counted as AnnounceRateLimited, as in the
       // pending rebroadcast row, and the row expects no drop.
       w.settle();
       w.mark();
       w.from_s(World::frame(w.announce(E), 2));
     },
     ""},
    {"replay",
     {},
     [](World& w) {
       Packet a = w.announce(E);
       w.from_s(World::frame(a, 2));
       w.mark();
       w.from_s(World::frame(a, 2));
     },
     "",
     DropReason::AnnounceReplay},
    {"replay over a longer route",
     {},
     [](World& w) {
       Packet a = w.announce(E);
       w.from_s(World::frame(a, 2));
       w.mark();
       w.from_s(World::frame(a, 3));
     },
     "",
     DropReason::AnnounceReplay},
    {"copy over a shorter route is judged, not a replay",
     {},
     [](World& w) {
       Packet a = w.announce(E);
       w.from_s(World::frame(a, 3));
       w.mark();
       w.from_s(World::frame(a, 2));
     },
     "same_emission_fewer_hops"},
    {"copy on an unresponsive path is judged, not a replay",
     {},
     [](World& w) {
       Packet a = w.announce(E);
       w.from_s(World::frame(a, 2));
       // Set by hand after the first copy has created the path. The second copy is longer by one
       // hop and would otherwise be dropped as a replay, as in the row with the longer route.
       w.r.transport.storage.set_path_state(w.dest(), PathState::Unresponsive);
       w.mark();
       w.from_s(World::frame(a, 3));
     },
     "unresponsive_same_emission"},
    {"copy that costs less is judged, not a replay", hops_and_loss(),
     [](World& w) {
       // With 3 successes in 8 the direct path costs about 7.1, so the copy through RELAY at two
       // hops is cheaper although it is longer. Judged by hops alone it would be a replay.
       w.seed_loss_record(0b11, 7);
       Packet a = w.announce(E);
       w.from_s(World::frame(a, 1));
       w.mark();
       w.from_s(World::frame(a, 2, true));
     },
     "same_emission_lower_cost_worse_hops"},
    {"a rejected announce leaves its random hash",
     {},
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 1));
       w.settle();
       Packet b = w.announce(E);
       // This announce loses against the one-hop path, yet its random hash is remembered, so the
       // second copy counts as a replay instead of being compared with the path again.
       w.from_s(World::frame(b, 2));
       w.mark();
       w.from_s(World::frame(b, 2));
     },
     "",
     DropReason::AnnounceReplay},
    {"blackholed identity, forged signature",
     {},
     [](World& w) {
       // The key is the hash of the identity, not of the destination. Since the announce is also
       // forged, expecting a drop and no InvalidSignature error shows that the blackhole check
       // decides before the signature does.
       w.r.transport.blackholed_identities[w.destination.identity->hash()] = BlackholeEntry{};
       w.mark();
       w.from_s(World::frame(forged(w.announce(E)), 1));
     },
     "",
     DropReason::BlackholedAnnounce},
    {"forged signature",
     {},
     [](World& w) {
       w.mark();
       w.from_s(World::frame(forged(w.announce(E)), 1));
     },
     "",
     std::nullopt,
     AnnounceError::Kind::InvalidSignature},
    {"echo of an own destination",
     {},
     [](World& w) {
       // The announce is taken without error, drop or path. The check makes sure that it leaves no
       // arrival sample either, so echoes of R's own announces do not push the interface towards
       // an ingress burst.
       w.r.transport.local_destinations.insert(w.dest());
       w.mark();
       w.from_s(World::frame(w.announce(E), 1));
     },
     "",
     std::nullopt,
     std::nullopt,
     [](World& w) { EXPECT_TRUE(w.r.transport.interface_record(w.r_from_s).announce_arrivals.empty()) << "no arrival sample"; }},
    {"hop limit exact", with_max_hops(5),
     [](World& w) {
       w.mark();
       w.from_s(World::frame(w.announce(E), 5));
     },
     "new_destination"},
    {"hop limit exceeded", with_max_hops(5),
     [](World& w) {
       w.mark();
       w.from_s(World::frame(w.announce(E), 6));
     },
     "", DropReason::AnnounceOverMaxHops},
    {"hop limit is not capped at 127 for announces",
     {},
     [](World& w) {
       w.mark();
       w.from_s(World::frame(w.announce(E), 128));
     },
     "new_destination"},
    {"expired path, older emission over a longer route", short_paths(),
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 1));
       w.sim.run_for(10'001);
       w.mark();
       // The path has run out, so an announce 100 seconds older and two hops longer may replace
       // it. With a live path an older, longer one is refused.
       w.from_s(World::frame(w.announce(E - 100), 3));
     },
     "expired_path"},
    {"expired path, older emission over a shorter route", short_paths(),
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 3));
       w.sim.run_for(10'001);
       w.mark();
       // Expiry does not help here: at two hops against three, the older emission is refused, with
       // no drop counted.
       w.from_s(World::frame(w.announce(E - 100), 2));
     },
     ""},
    {"newer emission over a longer route",
     {},
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 1));
       w.mark();
       w.from_s(World::frame(w.announce(E + 1), 3));
     },
     "newer_emission_worse_hops"},
    {"older emission over a longer route",
     {},
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 1));
       w.settle();
       w.mark();
       w.from_s(World::frame(w.announce(E - 1), 3));
     },
     ""},
    {"unresponsive path, same emission over a longer route",
     {},
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 1));
       w.r.transport.storage.set_path_state(w.dest(), PathState::Unresponsive);
       w.mark();
       w.from_s(World::frame(w.announce(E), 3));
     },
     "unresponsive_same_emission",
     std::nullopt,
     std::nullopt,
     [](World& w) {
       // Taking the new path does not clear the state: the announce alone does not mark the path
       // as responsive again.
       EXPECT_EQ(w.r.transport.storage.get_path_state(w.dest()), PathState::Unresponsive);
     }},
    // 6 successes in 11 tries: a direct neighbour costs (11/6)^2, about 3.36.
    {"reliable direct neighbour beats four hops", hops_and_loss(),
     [](World& w) {
       // The direct cost of 3.36 lies between three and four, so this row and the next one bracket
       // it: it beats the four-hop route through RELAY but loses to the three-hop one.
       w.seed_loss_record(0b11111, 10);
       w.from_s(World::frame(w.announce(E), 4, true));
       w.mark();
       w.from_s(World::frame(w.announce(E), 1));
     },
     "same_emission_lower_cost"},
    {"reliable direct neighbour does not beat three hops", hops_and_loss(),
     [](World& w) {
       w.seed_loss_record(0b11111, 10);
       w.from_s(World::frame(w.announce(E), 3, true));
       w.settle();
       w.mark();
       w.from_s(World::frame(w.announce(E), 1));
     },
     ""},
    {"by hops alone one hop beats three",
     {},
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 3, true));
       w.mark();
       w.from_s(World::frame(w.announce(E), 1));
     },
     "same_emission_fewer_hops"},
    // 3 successes in 8 tries: the direct path costs (8/3)^2, about 7.1.
    {"two hops beat an unreliable direct neighbour", hops_and_loss(),
     [](World& w) {
       w.seed_loss_record(0b11, 7);
       w.from_s(World::frame(w.announce(E), 1));
       w.mark();
       w.from_s(World::frame(w.announce(E), 2, true));
     },
     "same_emission_lower_cost_worse_hops"},
    {"by hops alone two hops do not beat one",
     {},
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 1));
       w.settle();
       w.mark();
       w.from_s(World::frame(w.announce(E), 2, true));
     },
     ""},
    {"no improvement while a rebroadcast is pending",
     {},
     [](World& w) {
       w.from_s(World::frame(w.announce(E), 1));
       // The entry carries the current time, so the echo window is open. The judged announce is a
       // different one with equal emission and equal hops: no replay and no improvement, which
       // leaves the rate limit to refuse it.
       AnnounceEntry entry;
       entry.timestamp = w.sim.clock.now_ms();
       entry.hops = 1;
       w.r.transport.storage.insert_announce_entry(w.dest(), entry);
       w.mark();
       w.from_s(World::frame(w.announce(E), 1));
     },
     "",
     DropReason::AnnounceRateLimited},
    {"unknown destination during an ingress burst is held",
     {},
     burst_then,
     "",
     std::nullopt,
     std::nullopt,
     [](World& w) {
       // A held announce is neither accepted nor dropped, so the counters stay as they were; the
       // hold table, the absent path and the log line are what prove the outcome.
       EXPECT_TRUE(w.r.transport.interfaces.at(w.r_from_s).held.contains(w.dest()));
       EXPECT_EQ(w.r.transport.storage.get_path(w.dest()), nullptr);
       EXPECT_EQ(w.logs.events("ANN_HELD").size(), 1u);
     }},
    {"ingress burst with a full hold table",
     {},
     [](World& w) {
       auto& held = w.r.transport.interface_record(w.r_from_s).held;
       // The table must be full before the burst starts. The counter is an int because an 8-bit
       // one would wrap at 255 and the loop would not end.
       for (int i = 0; i < 256; ++i) held[filled(static_cast<std::uint8_t>(i))] = HeldAnnounce{};
       burst_then(w);
     },
     "",
     DropReason::IngressBurstAnnounce},
    {"a local client's replay is still passed on",
     {},
     [](World& w) {
       w.make_local_clients();
       Packet a = w.announce(E);
       w.from_c1(World::frame(a, 1));
       // Removing the path does not make the copy new: what R remembers of seen announces outlives
       // it, so the frame from S is still counted as a replay.
       w.r.transport.invalidate_path(w.dest());
       w.mark();
       w.from_s(World::frame(a, 1));
     },
     "",
     DropReason::AnnounceReplay,
     std::nullopt,
     [](World& w) {
       // C2 got the accepted announce and the replay, C1 (its source) only the replay.
       ASSERT_EQ(w.c1.received.size(), 1u);
       // The sizes are asserted before indexing, as a failed ASSERT leaves the lambda and keeps
       // received[0] from being read out of an empty list.
       ASSERT_EQ(w.c2.received.size(), 2u);
       auto passed = unpack_packet(w.c1.received[0].second).value();
       EXPECT_EQ(passed.header_type, HeaderType::Header2);
       EXPECT_EQ(passed.transport_id, w.r.transport.transport_id);
       // The hop count is passed on as R counted it on arrival, 0 on the wire plus 1, with no
       // further increment. The 16 extra bytes checked next are the transport id that the second
       // header type adds.
       EXPECT_EQ(passed.hops, 1);
       EXPECT_EQ(w.c1.received[0].second.size(), World::frame(w.announce(E), 1).size() + 16);
     }},
    {"a local client passing back an announce it was handed",
     {},
     [](World& w) {
       w.make_local_clients();
       w.mark();
       // Differs from a client's own announce, which arrives at one hop without a transport id. R
       // must learn nothing from it, or it would route to the client for a destination the client
       // does not own.
       w.from_c1(World::frame(w.announce(E), 2, true));
     },
     "",
     std::nullopt,
     std::nullopt,
     [](World& w) {
       EXPECT_EQ(w.r.transport.storage.get_path(w.dest()), nullptr);
       EXPECT_FALSE(w.r.transport.storage.is_local_client_known_dest(w.dest()));
       EXPECT_TRUE(w.c2.received.empty()) << "nothing passed on to the other client";
       const auto& lines = w.logs.lines();
       // This refusal sets no drop reason and returns no error, so the log line is the one
       // positive sign that the intended branch ran.
       EXPECT_EQ(std::count_if(
                     lines.begin(), lines.end(),
                     [](const auto& line) { return line.text == "Dropped announce passed back by a local client"; }),
                 1);
     }},
    {"the same announce from the network after a client passed it back",
     {},
     [](World& w) {
       w.make_local_clients();
       const Packet a = w.announce(E);
       // The copy passed back must not leave its random hash behind; otherwise the genuine one
       // from S would be dropped as a replay and no path would be found.
       w.from_c1(World::frame(a, 2, true));
       w.mark();
       w.from_s(World::frame(a, 2, true));
     },
     "new_destination",
     std::nullopt,
     std::nullopt,
     [](World& w) {
       const PathEntry* path = w.r.transport.storage.get_path(w.dest());
       ASSERT_NE(path, nullptr);
       EXPECT_EQ(path->interface, w.r_from_s);
     }},
};

// Runs each row in its own World and compares the state before mark() with the state after. A
// failed ASSERT ends the whole test, so later rows do not run; the trace names the row at fault.
TEST(AnnounceScenarios, PathDecisionsAndRefusals) {
  for (const Scenario& row : SCENARIOS) {
    SCOPED_TRACE(row.name);
    World w(row.config);
    row.play(w);
    const Transport& t = w.r.transport;

    // Also guards results.back() below: if the frame got lost, the last entry would belong to an
    // earlier announce or not exist at all.
    ASSERT_EQ(w.results.size(), w.results_before + 1) << "the judged announce reached R";
    const auto& result = w.results.back();
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), TransportError{AnnounceError(*row.error)});
    } else {
      EXPECT_TRUE(result.has_value());
    }

    auto added = w.logs.events("PATH_ADD");
    if (row.reason.empty()) {
      // The streamed message is evaluated only when the expectation fails, so front() is not
      // called on an empty list.
      EXPECT_TRUE(added.empty()) << added.front().text;
      EXPECT_EQ(t.stats.announces_accepted, w.accepted_before);
    } else {
      ASSERT_EQ(added.size(), 1u);
      // The spaces on both sides force a whole-word match. Without the trailing one,
      // "newer_emission" would also be found in "newer_emission_worse_hops".
      EXPECT_NE(added[0].text.find(" reason=" + row.reason + " "), std::string::npos) << added[0].text;
      EXPECT_EQ(t.stats.announces_accepted, w.accepted_before + 1);
    }

    // Comparing the total as well as the single reason catches an announce that is counted twice
    // or under a second reason.
    EXPECT_EQ(t.stats.drops.total, w.drops_before.total + (row.drop ? 1 : 0));
    if (row.drop) {
      EXPECT_EQ(t.stats.drops[*row.drop], w.drops_before[*row.drop] + 1);
    }
    // Covers the whole life of the World, including the announces played before mark().
    for (const auto& event : w.r.event_log) {
      EXPECT_FALSE(std::holds_alternative<PacketDropped>(event)) << "announce refusals push no event";
    }
    if (row.check) row.check(w);
  }
}

TEST(AnnounceReception, AcceptedAnnounceIsCachedAndReported) {
  World w(TransportConfig{});
  w.make_local_clients();
  const Packet a = w.announce(E);
  const Bytes frame = World::frame(a, 3, true);
  w.from_s(frame);
  const Transport& t = w.r.transport;

  // The order is part of the check: the path is reported before the announce, so a listener that
  // reacts to the second event already knows of the path.
  ASSERT_EQ(w.r.event_log.size(), 2u);
  const auto* found = std::get_if<PathFound>(&w.r.event_log[0]);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->destination_hash, w.dest());
  EXPECT_EQ(found->interface, w.r_from_s);
  EXPECT_EQ(found->hops, 3);
  const auto* received = std::get_if<AnnounceReceived>(&w.r.event_log[1]);
  ASSERT_NE(received, nullptr);
  const AnnounceData expected = parse_announce(a).value();
  EXPECT_EQ(received->announce.destination_hash, expected.destination_hash);
  EXPECT_EQ(received->announce.random_hash, expected.random_hash);
  EXPECT_EQ(received->announce.public_key, expected.public_key);
  EXPECT_EQ(received->announce.signature, expected.signature);
  EXPECT_EQ(received->interface, w.r_from_s);

  ASSERT_NE(t.storage.get_cached_announce(w.dest()), nullptr);
  // The cached bytes still hold hop count 2 and the id of RELAY, while the path below says 3:
  // counting the hop must not alter the stored frame.
  EXPECT_EQ(*t.storage.get_cached_announce(w.dest()), frame) << "the raw frame as received";
  const PathEntry* path = t.storage.get_path(w.dest());
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 3);
  EXPECT_EQ(path->next_hop, RELAY);
  EXPECT_EQ(path->interface, w.r_from_s);
  EXPECT_EQ(t.stats.announces_accepted, 1u);
  // Both local clients hear of it, as transported by R.
  ASSERT_EQ(w.c1.received.size(), 1u);
  ASSERT_EQ(w.c2.received.size(), 1u);
  // R has replaced the id of RELAY with its own, so a client sees R as its next hop.
  EXPECT_EQ(unpack_packet(w.c2.received[0].second)->transport_id, t.transport_id);
  EXPECT_EQ(w.logs.events("ANN_RX").size(), 1u);
}

TEST(AnnounceReception, PrevalidatedAnnouncesOnlyCheckTheHash) {
  ManualClock clock(1000, E);
  SeededRandom random(5);
  Transport t(TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()), generate_identity(random));
  Destination d =
      create_destination(generate_identity(random), Direction::In, DestinationType::Single, "quonet", {"x"}).value();
  const Packet bad_signature = forged(build_announce(d, std::nullopt, random, 0, E).value());
  const Bytes raw = pack_packet(bad_signature).value();
  // The last argument marks the announce as already validated, which skips the signature check:
  // the forged packet is accepted.
  EXPECT_TRUE(handle_announce(t, bad_signature, 1, raw, false, true).has_value());
  EXPECT_EQ(t.stats.announces_accepted, 1u);

  // The emission is one second newer, so the refusal cannot come from an outdated announce.
  // Changing the destination hash breaks its link to the key, which is checked even for
  // prevalidated announces.
  Packet wrong_hash = build_announce(d, std::nullopt, random, 0, E + 1).value();
  wrong_hash.destination_hash[0] ^= 0xFF;
  auto refused = handle_announce(t, wrong_hash, 1, pack_packet(wrong_hash).value(), false, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TransportError{AnnounceError(AnnounceError::Kind::HashMismatch)});

  // Keeps the wrong destination hash on purpose: the error is still PayloadTooShort, so the length
  // is checked before the hash is compared.
  Packet not_an_announce = wrong_hash;
  not_an_announce.payload.assign(Bytes(20, 0));
  auto short_payload = handle_announce(t, not_an_announce, 1, pack_packet(not_an_announce).value(), false, false);
  ASSERT_FALSE(short_payload.has_value());
  EXPECT_EQ(short_payload.error(), TransportError{AnnounceError(AnnounceError::Kind::PayloadTooShort)});
}

TEST(AnnounceReception, RebroadcastsHeardFromNeighbours) {
  quonet_test::LogCapture logs;
  ManualClock clock(1000, E);
  SeededRandom random(6);
  Transport t(TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()), generate_identity(random));
  Destination d =
      create_destination(generate_identity(random), Direction::In, DestinationType::Single, "quonet", {"x"}).value();
  // Builds a new announce each time, so no delivery is a replay, but with equal emission, so no
  // later one counts as newer. As in World::frame, the hop written is one less than the hop on
  // arrival.
  auto deliver = [&](std::uint8_t arrive_hops) {
    Packet p = build_announce(d, std::nullopt, random, 0, E).value();
    p.hops = static_cast<std::uint8_t>(arrive_hops - 1);
    return inbound(t, 1, pack_packet(p).value());
  };
  // The path comes first: the copies below are then rejected, and an
  // accepted one would replace the entry with its own.
  ASSERT_TRUE(deliver(1));
  AnnounceEntry entry;
  entry.timestamp = clock.now_ms();
  // The arrival hops below are read against this value: 2 is one hop further, 3 is two hops
  // further.
  entry.hops = 1;
  entry.retries = 1;
  entry.retransmit_timeout = clock.now_ms() + 5000;
  t.storage.insert_announce_entry(d.destination_hash, entry);

  // One hop further: a neighbour passed it on; the second such copy ends the tries.
  ASSERT_TRUE(deliver(2));
  EXPECT_EQ(t.storage.get_announce_entry(d.destination_hash)->local_rebroadcasts, 1);
  EXPECT_TRUE(t.storage.get_announce_entry(d.destination_hash)->retransmit_timeout.has_value());
  ASSERT_TRUE(deliver(2));
  EXPECT_EQ(t.storage.get_announce_entry(d.destination_hash)->local_rebroadcasts, 2);
  EXPECT_FALSE(t.storage.get_announce_entry(d.destination_hash)->retransmit_timeout.has_value());
  EXPECT_EQ(t.stats.drops[DropReason::AnnounceRateLimited], 2u) << "neither copy improved the path";

  // Two hops further: forwarded by another node.
  entry.retransmit_timeout = clock.now_ms() + 5000;
  // Inserting the local entry again puts the stored count of 2 back to 0 and sets a timeout, so
  // this step starts afresh. The copy from two hops further ends the tries at once and is not
  // counted as a neighbour's rebroadcast.
  t.storage.insert_announce_entry(d.destination_hash, entry);
  ASSERT_TRUE(deliver(3));
  EXPECT_FALSE(t.storage.get_announce_entry(d.destination_hash)->retransmit_timeout.has_value());
  EXPECT_EQ(t.storage.get_announce_entry(d.destination_hash)->local_rebroadcasts, 0);

  // Outside the echo window nothing is counted.
  entry.retransmit_timeout = clock.now_ms() + 5000;
  t.storage.insert_announce_entry(d.destination_hash, entry);
  // The clock has not moved until now and the entry keeps its first timestamp, so its age is
  // exactly the window: that boundary already lies outside.
  clock.advance_ms(t.config.announce_echo_window_ms);
  ASSERT_TRUE(deliver(2));
  EXPECT_EQ(t.storage.get_announce_entry(d.destination_hash)->local_rebroadcasts, 0);
}

// A clock that moves on by a fixed step at every reading.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::uint64_t step) : step_(step) {}
  // Adds the step before returning: with a step of 100 the first reading is 1100 and the second
  // 1200. Any two readings within one call therefore look at least 100 ms apart, with no real
  // waiting.
  std::uint64_t now_ms() const override { return now_ += step_; }
  std::optional<std::uint64_t> unix_time_secs() const override { return E; }

 private:
  std::uint64_t step_;
  // Mutable because now_ms() is const in the interface but has to move the time on.
  mutable std::uint64_t now_ = 1000;
};

TEST(AnnounceReception, SlowCallsAreLogged) {
  quonet_test::LogCapture logs;
  SteppingClock clock(100);
  SeededRandom random(8);
  Transport t(TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()), generate_identity(random));
  t.register_interface(3, "slow");
  Destination d =
      create_destination(generate_identity(random), Direction::In, DestinationType::Single, "quonet", {"x"}).value();
  const Packet p = build_announce(d, std::nullopt, random, 0, E).value();
  // The fifth argument says that the announce comes from the hold table; it is set here so that
  // the log line has to report from_held=true.
  ASSERT_TRUE(handle_announce(t, p, 3, pack_packet(p).value(), true, false));
  auto slow = logs.events("ANN_SLOW");
  ASSERT_EQ(slow.size(), 1u);
  // Searching backwards from position 0 is a test for the prefix. The duration itself is not
  // compared, since it depends on how often the code reads the clock.
  EXPECT_EQ(slow[0].text.rfind("ANN_SLOW ms=", 0), 0u) << slow[0].text;
  EXPECT_NE(slow[0].text.find(" iface=slow from_held=true"), std::string::npos) << slow[0].text;
}

}  // namespace
}  // namespace quonet_core::transport
