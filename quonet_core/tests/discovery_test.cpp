/*
 * Drives path discovery: a path request opens an entry in storage, later requesters and the
 * remembered peer go to side tables, and an announce for the destination is passed to the
 * requesters and clears all of it. The fixture tests call the request, retry, re-origination and
 * solicitation functions on one transport, move the clock by hand and read the queued actions.
 * Actions pile up in pending_actions, so drain() stands between phases to let the next check see
 * just the new ones. The last two tests run the same functions on simulated nodes joined by links.
 */
#include "quonet_core/transport/internal/discovery.h"

#include <gtest/gtest.h>

#include "quonet_core/transport/internal/path_request.h"
#include "sim/simulator.h"
#include "support/log_capture.h"
#include "support/path_request_fixture.h"
#include "support/python.h"

namespace quonet_core::transport {
namespace {

using quonet_test::announce_frame;
using quonet_test::filled_hash;
using quonet_test::MODE_AP;
using quonet_test::MODE_FULL;

using Discovery = quonet_test::PathRequestFixture;

// Runs the Python script and returns its trimmed output, used as the expected hex frame. A nonzero
// status is recorded with the script's output, but as an EXPECT it does not stop the test, so the
// caller's comparison runs on whatever text came back.
std::string oracle(const std::vector<std::string>& args) {
  auto result = quonet_test::run_python("path_request_oracle.py", args);
  EXPECT_EQ(result.status, 0) << result.out;
  return quonet_test::trimmed(result.out);
}

// Keeps the order and any duplicates of the sends, so comparing the result with a vector also
// checks who is served first and that no interface is served twice.
std::vector<InterfaceId> interfaces_of(const std::vector<SendPacketAction>& sends) {
  std::vector<InterfaceId> out;
  for (const auto& s : sends) out.push_back(s.interface);
  return out;
}

// Starts a discovery of `destination` on behalf of a request on `interface`
// (an AccessPoint interface) and forgets what it sent.
void start_discovery(Discovery& f, const Hash16& destination, InterfaceId interface, std::uint8_t tag) {
  // The mode is set before the request is handled because it takes part in the decision to open a
  // discovery; on a Full interface, a test further down needs a cached announce to get the same
  // result.
  f.t().set_interface_mode(interface, MODE_AP);
  ASSERT_TRUE(handle_path_request(f.t(), f.request(destination, filled_hash(tag)), interface));
  ASSERT_NE(f.t().storage.get_discovery_path_request(destination), nullptr);
}

// The first request comes in on interface 5, the highest id, so the expected order 5, 2, 3 tells
// "first requester first" apart from plain sorting by id.
TEST_F(Discovery, AnswerGoesToEveryRequesterOnceThenAllTracesAreGone) {
  const Hash16 destination = filled_hash(0xD1);
  make(true);
  // Set just for the first request, so that the later check for empty via_peers covers a discovery
  // that began through a peer.
  t().current_via_peer = filled_hash(0xEE);
  start_discovery(*this, destination, 5, 1);
  t().current_via_peer.reset();
  start_discovery(*this, destination, 2, 2);
  start_discovery(*this, destination, 3, 3);
  // Clears what the three requests queued, so that sends() below holds the answers alone.
  drain();

  const Bytes announce = announce_frame(destination, 3, true);
  answer_discovery_path_request(t(), destination, 3, announce);
  // The requester that started the discovery first, then the others in order.
  EXPECT_EQ(interfaces_of(sends()), (std::vector<InterfaceId>{5, 2, 3}));
  // One expected frame serves all three requesters: the answer carries this node's transport id
  // and the hop count given to the call, and does not depend on the interface.
  const std::string expected = oracle({"response", to_hex(announce), to_hex(t().transport_id), "3"});
  for (const auto& s : sends()) {
    EXPECT_EQ(to_hex(s.data), expected);
    EXPECT_FALSE(s.via_peer);
  }
  EXPECT_EQ(t().stats.packets_sent, 3u);
  EXPECT_EQ(t().storage.get_discovery_path_request(destination), nullptr);
  EXPECT_TRUE(t().discovery.extra_requesters.empty());
  EXPECT_TRUE(t().discovery.via_peers.empty());
  EXPECT_EQ(discovery_requester_count(t(), destination), 0u);

  // The first answer removed the entry, so the same announce coming again finds nobody waiting and
  // queues nothing.
  drain();
  answer_discovery_path_request(t(), destination, 3, announce);
  EXPECT_TRUE(t().pending_actions.empty()) << "answered once";
}

// Interface 2 is on duty hold in both rounds. For a destination that is not local the answer goes
// to 4 alone and one suppression is logged; once the destination is in local_destinations the hold
// is passed over and both 2 and 4 are served.
TEST_F(Discovery, RequestersInDutyHoldAreSkippedUnlessTheDestinationIsLocal) {
  const Hash16 destination = filled_hash(0xD2);
  for (bool local : {false, true}) {
    SCOPED_TRACE(local);
    make(true);
    // Written straight into storage, without a request. A timeout one millisecond ahead is enough,
    // as the clock does not move before the answer.
    t().storage.insert_discovery_path_request(destination, {.requesting_interface = 2, .timeout = clock.now_ms() + 1});
    add_discovery_requester(t(), destination, 4);
    add_discovery_requester(t(), destination, 2);  // the first requester is not added twice
    // The count joins the requester kept in the storage entry (2) with those in the side table
    // (4), which gives two.
    EXPECT_EQ(discovery_requester_count(t(), destination), 2u);
    if (local) t().local_destinations.insert(destination);
    t().set_interface_duty_hold(2, true);
    quonet_test::LogCapture logs;

    answer_discovery_path_request(t(), destination, 1, announce_frame(destination, 1));
    EXPECT_EQ(interfaces_of(sends()), local ? (std::vector<InterfaceId>{2, 4}) : (std::vector<InterfaceId>{4}));
    auto suppressed = logs.events("ANN_TX_SUPPRESSED");
    // Asserted rather than expected, because the text check below indexes the first event.
    ASSERT_EQ(suppressed.size(), local ? 0u : 1u);
    if (!local) {
      EXPECT_EQ(suppressed[0].text, "ANN_TX_SUPPRESSED dst=" + to_hex(destination) +
                                        " hops=1 iface=if2 suppressed=true reason=duty_hold closed=duty_hold");
    }
  }
}

// The time limit is exclusive: an announce 29999 ms after the requests is sent to both requesters,
// one at exactly 30000 ms to neither. In both rounds the entry and the extra requester are gone
// afterwards, so a late announce still cleans up.
TEST_F(Discovery, AnAnnounceAfterTheTimeoutOnlyClearsTheRequest) {
  const Hash16 destination = filled_hash(0xD3);
  for (std::uint64_t delay : {29999u, 30000u}) {
    SCOPED_TRACE(delay);
    make(true);
    start_discovery(*this, destination, 1, 1);
    start_discovery(*this, destination, 2, 2);
    drain();
    clock.advance_ms(delay);
    answer_discovery_path_request(t(), destination, 2, announce_frame(destination, 2));
    EXPECT_EQ(sends().size(), delay < 30000 ? 2u : 0u);
    EXPECT_EQ(t().storage.get_discovery_path_request(destination), nullptr);
    EXPECT_TRUE(t().discovery.extra_requesters.empty());
  }
  // An announce that does not unpack ends the discovery without an answer.
  make(true);
  start_discovery(*this, destination, 1, 1);
  drain();
  answer_discovery_path_request(t(), destination, 2, Bytes{0x01});
  EXPECT_TRUE(t().pending_actions.empty());
  EXPECT_EQ(t().storage.get_discovery_path_request(destination), nullptr);
}

// Records the offset of each retry from the opening of the discovery. The first tick gives 100,
// and five more steps of 5000 ms end at 25100; the next would fall at 30100, when the discovery is
// past its 30 s, so six retries come out although the loop runs for 45 s.
TEST_F(Discovery, RetriedEveryFiveSecondsUntilItLapses) {
  const Hash16 destination = filled_hash(0xD4);
  const Hash16 via = filled_hash(0xEE);
  make(true);
  t().current_via_peer = via;
  start_discovery(*this, destination, 1, 1);
  const std::uint64_t started = clock.now_ms();
  drain();

  std::vector<std::uint64_t> sent_at;
  // A set drops equal frames, so its size matches the number of retries only if no two frames are
  // alike.
  std::set<Bytes> frames;
  for (int step = 0; step < 450; ++step) {  // 45 s in ticks of 100 ms
    clock.advance_ms(100);
    retry_discovery_path_requests(t(), random);
    for (const auto& b : broadcasts()) {
      sent_at.push_back(clock.now_ms() - started);
      frames.insert(b.data);
      // The requester's interface is named as excluded, and the remembered peer goes along with
      // it. Egress uses the pair to send on that interface to everyone but that peer; without a
      // peer it would leave the interface out altogether.
      EXPECT_EQ(b.exclude, 1u);
      EXPECT_EQ(b.via_peer, via);
      EXPECT_TRUE(b.skip.empty());
      const Packet retry = unpack_packet(b.data).value();
      EXPECT_EQ(retry.destination_hash, t().path_request_destination);
      // The payload is three blocks of 16 bytes: the wanted destination, this node's transport id
      // and the tag. The size is asserted first because the slices below rely on it.
      ASSERT_EQ(retry.payload.size(), 48u);
      EXPECT_EQ(to_array<16>(retry.payload.view().first(16)), destination);
      EXPECT_EQ(to_array<16>(retry.payload.view().subspan(16, 16)), t().transport_id);
    }
    drain();
  }
  // The first run comes at the first tick; then every 5000 ms while the
  // discovery is younger than 30 s.
  EXPECT_EQ(sent_at, (std::vector<std::uint64_t>{100, 5100, 10100, 15100, 20100, 25100}));
  EXPECT_EQ(frames.size(), sent_at.size()) << "each retry carries a fresh tag";
  // Seven on interface 2: the request that opened the discovery plus the six retries.
  EXPECT_EQ(tx_samples(2), 1 + sent_at.size());
  EXPECT_EQ(tx_samples(1), 0u);
}

// A withheld retry keeps the same 5 s pace as one that is sent. The run at 0 ms is counted, the
// one at 4999 ms comes too early, and the one at 5000 ms is counted again, which makes two. They
// have a counter of their own and do not add to drops.total.
TEST_F(Discovery, RetryIsWithheldWhenTheRequesterModeDoesNotCallForIt) {
  const Hash16 destination = filled_hash(0xD5);
  make(true);
  t().set_interface_mode(1, MODE_FULL);
  // A cached announce without a path starts a discovery on a Full interface.
  t().storage.insert_cached_announce(destination, announce_frame(destination, 1));
  ASSERT_TRUE(handle_path_request(t(), request(destination, filled_hash(1)), 1));
  ASSERT_NE(t().storage.get_discovery_path_request(destination), nullptr);
  drain();
  quonet_test::LogCapture logs;

  retry_discovery_path_requests(t(), random);
  clock.advance_ms(4999);
  retry_discovery_path_requests(t(), random);
  clock.advance_ms(1);
  retry_discovery_path_requests(t(), random);
  EXPECT_TRUE(t().pending_actions.empty());
  EXPECT_EQ(t().stats.drops.path_request_retry_withheld, 2u);
  EXPECT_EQ(t().stats.drops.total, 0u);
  auto withheld = logs.events("PR_RETRY_WITHHELD");
  ASSERT_EQ(withheld.size(), 2u);
  EXPECT_EQ(withheld[0].text, "PR_RETRY_WITHHELD dst=" + to_hex(destination) + " iface_req=if1");
}

// Both destinations are in the reoriginated set, but just one still has an entry in storage. The
// retry run sends nothing for that one and keeps its mark, while the other loses its entries in
// all three side tables.
TEST_F(Discovery, RetryLeavesReoriginatedRequestsAloneAndTidiesSideTables) {
  const Hash16 reoriginated = filled_hash(0xD6);
  const Hash16 gone = filled_hash(0xD7);
  make(true);
  t().set_interface_mode(1, MODE_AP);
  // Re-origination passes over interfaces without peers, so interface 2 needs one for the request
  // to have somewhere to go.
  t().set_interface_peer_count(2, 1);
  ASSERT_TRUE(reoriginate_path_request(t(), reoriginated, 1));
  ASSERT_TRUE(t().discovery.reoriginated.contains(reoriginated));
  // Side entries of a discovery that storage no longer holds.
  t().discovery.reoriginated.insert(gone);
  t().discovery.via_peers[gone] = filled_hash(1);
  t().discovery.extra_requesters.insert({gone, 3});
  drain();

  retry_discovery_path_requests(t(), random);
  EXPECT_TRUE(t().pending_actions.empty());
  EXPECT_EQ(t().discovery.reoriginated, std::set<Hash16>{reoriginated});
  EXPECT_TRUE(t().discovery.via_peers.empty());
  EXPECT_TRUE(t().discovery.extra_requesters.empty());
}

// reoriginate_path_request returns true in each case here, also when it sends nothing, so the
// result does not tell whether a request went out; the queued actions and the storage entry do.
TEST_F(Discovery, ReoriginatedOnlyWhenThePathIsDownOrUnresponsive) {
  const Hash16 destination = filled_hash(0xD8);
  struct Case {
    const char* name;
    std::optional<InterfaceId> path_interface;
    bool unresponsive;
    bool sent;
  };
  const Case cases[] = {
      {"responsive path", 2, false, false},
      {"unresponsive path", 2, true, true},
      {"path through an interface that is down", 6, false, true},
      {"no path", std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    t().register_interface(6, "if6");
    t().set_interface_down(6, true);
    t().set_local_client(5, true);
    // The count equals the id, which explains "peers=3" in the log line for interface 3.
    // Interfaces 1, 5 and 6 get peers too, so their absence from the sends comes from being the
    // requester's, a local client's or down, and not from a lack of peers.
    for (InterfaceId id : {1, 2, 3, 5, 6}) t().set_interface_peer_count(id, id);  // 4 has no peers
    if (c.path_interface) add_path(destination, *c.path_interface, 2);
    if (c.unresponsive) t().storage.set_path_state(destination, PathState::Unresponsive);
    quonet_test::LogCapture logs;
    // Read before the call, since the request's tag, the timeout and the stored request time are
    // all checked against this instant.
    const std::uint64_t now = clock.now_ms();

    ASSERT_TRUE(reoriginate_path_request(t(), destination, 1));
    if (!c.sent) {
      EXPECT_TRUE(t().pending_actions.empty());
      EXPECT_EQ(t().storage.get_discovery_path_request(destination), nullptr);
      continue;
    }
    // Only interfaces with peers that are neither the requester's, a local
    // client's nor down.
    EXPECT_EQ(interfaces_of(sends()), (std::vector<InterfaceId>{2, 3}));
    // The tag is given to the script as the current time, so the frame can be predicted byte for
    // byte, unlike the retries, which are handed a random source.
    const std::string expected =
        oracle({"request", to_hex(destination), "t:" + std::to_string(now), to_hex(t().transport_id)});
    for (const auto& s : sends()) EXPECT_EQ(to_hex(s.data), expected);
    EXPECT_EQ(t().stats.packets_sent, 2u);
    EXPECT_EQ(*t().storage.get_discovery_path_request(destination),
              (DiscoveryPathRequest{.requesting_interface = 1, .timeout = now + 30000}));
    EXPECT_TRUE(t().discovery.reoriginated.contains(destination));
    EXPECT_EQ(t().storage.get_path_request_time(destination), now);
    // In this case the test itself never set a path state: the call marks a path through a down
    // interface as unresponsive.
    if (c.path_interface == 6u) {
      EXPECT_EQ(t().storage.get_path_state(destination), PathState::Unresponsive);
    }
    auto reorig = logs.events("PR_REORIG");
    // One event for each outgoing interface, in sending order, so index 1 belongs to interface 3.
    ASSERT_EQ(reorig.size(), 2u);
    EXPECT_EQ(reorig[1].text, "PR_REORIG dst=" + to_hex(destination) + " iface_in=if1 iface_out=if3 peers=3");

    // Not again while the discovery is pending, nor within 20 s of the last request.
    drain();
    ASSERT_TRUE(reoriginate_path_request(t(), destination, 2));
    // With the entry taken away, a pending discovery can no longer be what stops the next call. It
    // comes 19999 ms after the first request, one millisecond inside the 20 s limit.
    t().storage.remove_discovery_path_request(destination);
    clock.advance_ms(19999);
    ASSERT_TRUE(reoriginate_path_request(t(), destination, 2));
    EXPECT_TRUE(t().pending_actions.empty());
  }

  make(false);
  t().set_interface_peer_count(2, 1);
  ASSERT_TRUE(reoriginate_path_request(t(), destination, 1));
  EXPECT_TRUE(t().pending_actions.empty()) << "only a routing node re-originates";
}

// A solicitation goes out as one broadcast with one log event. If the node does not route, or the
// asking interface belongs to a local client, neither appears.
TEST_F(Discovery, RelayPathSolicitation) {
  const Hash16 destination = filled_hash(0xD9);
  struct Case {
    const char* name;
    bool routing;
    bool from_local_client;
    bool sent;
  };
  const Case cases[] = {{"routing node", true, false, true},
                        {"not routing", false, false, false},
                        {"from a local client", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.routing);
    if (c.from_local_client) t().set_local_client(3, true);
    quonet_test::LogCapture logs;
    const std::uint64_t now = clock.now_ms();

    solicit_relay_path(t(), destination, 3);
    EXPECT_EQ(broadcasts().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(logs.events("PATH_SOLICIT").size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(to_hex(broadcasts()[0].data),
              oracle({"request", to_hex(destination), "t:" + std::to_string(now), to_hex(t().transport_id)}));
    EXPECT_EQ(logs.events("PATH_SOLICIT")[0].text,
              "PATH_SOLICIT dst=" + to_hex(destination) + " iface_in=if3 reason=relay-no-path");
    drain();
    clock.advance_ms(1000);
    solicit_relay_path(t(), destination, 3);
    EXPECT_TRUE(t().pending_actions.empty()) << "one request per destination in 20 s";
  }
}

// Frames moving between nodes: what a node does with a received path request
// or announce, as the inbound front and announce handling will hand them on.
struct PathRequestNet {
  quonet_sim::Simulation sim{5, 1'000'000};
  // Frames by receiving node, in order of arrival, with the hop count already raised by one.
  // Recorded before any handling, so frames a node does not act on are counted as well.
  std::map<std::string, std::vector<std::pair<InterfaceId, Packet>>> heard;

  // Makes a node record each frame and act on two kinds: path requests, and announces if it
  // routes. The callback holds `this`, so the net must stay at the same address while the
  // simulation runs.
  void attach(quonet_sim::SimNode& node) {
    node.on_frame = [this](quonet_sim::SimNode& n, InterfaceId iface, const Bytes& frame) {
      auto packet = unpack_packet(frame);
      ASSERT_TRUE(packet);
      // The sum is computed as int and capped, so a count of 255 stays 255 instead of wrapping to
      // 0.
      packet->hops = static_cast<std::uint8_t>(std::min(255, packet->hops + 1));
      heard[n.name].emplace_back(iface, *packet);
      if (packet->packet_type == PacketType::Data && packet->destination_hash == n.transport.path_request_destination) {
        ASSERT_TRUE(handle_path_request(n.transport, *packet, iface));
      } else if (packet->packet_type == PacketType::Announce && n.transport.config.enable_transport) {
        // The frame is passed on as it was received; the raised hop count travels beside it as an
        // argument.
        answer_discovery_path_request(n.transport, packet->destination_hash, packet->hops, frame);
      }
    };
    node.on_tick = [](quonet_sim::SimNode& n) { retry_discovery_path_requests(n.transport, n.random); };
  }
  // Looks up with find() because operator[] would insert and is not available on a const map. A
  // node that has heard nothing counts as 0.
  std::size_t count(const std::string& node, PacketType type) const {
    auto it = heard.find(node);
    if (it == heard.end()) return 0;
    return std::count_if(it->second.begin(), it->second.end(),
                         [type](const auto& h) { return h.second.packet_type == type; });
  }
};

// A and C sit behind access-point interfaces of the routing node R; B owns
// the destination. Both requests are answered by one announce from B.
TEST(DiscoveryNetwork, TwoRequestersBehindARoutingNodeGetOneAnswerEach) {
  PathRequestNet net;
  auto& sim = net.sim;
  auto& a = sim.add_node("A");
  auto& c = sim.add_node("C");
  TransportConfig routing;
  routing.enable_transport = true;
  auto& r = sim.add_node("R", routing);
  auto& b = sim.add_node("B");
  // link() returns the two interface ids in the order of its arguments, so r_a is R's side of the
  // link to A.
  auto [a_r, r_a] = sim.link(a, r);
  auto [c_r, r_c] = sim.link(c, r);
  sim.link(r, b);
  r.transport.set_interface_mode(r_a, MODE_AP);
  r.transport.set_interface_mode(r_c, MODE_AP);
  for (auto* n : {&a, &c, &r, &b}) net.attach(*n);
  const Hash16 destination = filled_hash(0x42);
  b.transport.local_destinations.insert(destination);

  // Both requests and the answer come before R's retry job first runs.
  ASSERT_TRUE(originate_path_request(a.transport, destination, std::nullopt, filled_hash(1)));
  a.flush();
  sim.run_for(20);
  ASSERT_TRUE(originate_path_request(c.transport, destination, std::nullopt, filled_hash(2)));
  c.flush();
  sim.run_for(20);
  // C's request joined the discovery opened for A: it was counted as suppressed and not forwarded,
  // yet C is registered as a second requester.
  EXPECT_EQ(r.transport.stats.drops.path_request_pending_suppressed, 1u);
  EXPECT_EQ(discovery_requester_count(r.transport, destination), 2u);
  // B was asked once, on behalf of A; the request is B's to answer.
  EXPECT_EQ(net.count("B", PacketType::Data), 1u);
  ASSERT_EQ(b.event_log.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PathRequestReceived>(b.event_log[0]));
  EXPECT_EQ(net.count("A", PacketType::Data), 0u) << "nothing goes back out of a requester's interface";

  b.transport.broadcast(announce_frame(destination, 0));
  b.flush();
  // Long enough for several 5 s retry intervals, so the final check on B's request count would
  // notice a discovery that was still alive.
  sim.run_for(20000);
  for (const char* name : {"A", "C"}) {
    SCOPED_TRACE(name);
    // Also protects the search below, whose result is dereferenced without a check for end().
    ASSERT_EQ(net.count(name, PacketType::Announce), 1u);
    const auto& heard = net.heard[name];
    const Packet& answer = std::find_if(heard.begin(), heard.end(), [](const auto& h) {
                             return h.second.packet_type == PacketType::Announce;
                           })->second;
    EXPECT_EQ(answer.context, PacketContext::PathResponse);
    EXPECT_EQ(answer.header_type, HeaderType::Header2);
    EXPECT_EQ(answer.transport_id, r.transport.transport_id);
    // B sends with 0 hops, R raises that to 1 and answers with it, and the requester raises it to
    // 2.
    EXPECT_EQ(answer.hops, 2);
  }
  EXPECT_EQ(r.transport.storage.get_discovery_path_request(destination), nullptr);
  EXPECT_EQ(net.count("B", PacketType::Data), 1u) << "an answered discovery is not retried";
}

// Without an answer the routing node asks again every 5 s for 30 s, then stops.
TEST(DiscoveryNetwork, UnansweredDiscoveryStopsAfterThirtySeconds) {
  PathRequestNet net;
  auto& sim = net.sim;
  auto& a = sim.add_node("A");
  TransportConfig routing;
  routing.enable_transport = true;
  auto& r = sim.add_node("R", routing);
  auto& b = sim.add_node("B");
  auto [a_r, r_a] = sim.link(a, r);
  sim.link(r, b);
  r.transport.set_interface_mode(r_a, MODE_AP);
  for (auto* n : {&a, &r, &b}) net.attach(*n);

  sim.run_for(10000);  // the retry job has run before without anything to do
  ASSERT_TRUE(originate_path_request(a.transport, filled_hash(0x43), a_r, filled_hash(1)));
  a.flush();
  // Twice the 30 s lifetime, so a request sent after the discovery lapsed would show up too.
  sim.run_for(60000);
  std::vector<std::uint64_t> asked;
  for (const auto& f : sim.frames()) {
    if (f.to.starts_with("B/")) asked.push_back(f.sent_at);
  }
  // The forwarded request plus six retries, the same number as in the fixture test.
  ASSERT_EQ(asked.size(), 7u) << sim.dump_frames();
  // Starts at 2 because the first gap is irregular: the first retry follows at the next run of the
  // retry job, not 5 s after the forwarded request.
  for (std::size_t i = 2; i < asked.size(); ++i) EXPECT_EQ(asked[i] - asked[i - 1], 5000u);
  EXPECT_LT(asked.back() - asked.front(), 30000u);
}

}  // namespace
}  // namespace quonet_core::transport
