// The node timer tick between whole nodes: link requests retried under new
// ids with every event under the first one, handshakes that run out of time,
// RTT resends, keep-alives, stale marking and closing on a cut wire, request
// and receipt timeouts, management announces, and a table over every timer
// (one millisecond before its deadline a tick changes nothing, at it the tick
// acts).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/destination.h"
#include "quonet_core/link/link.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "sim/simulator.h"
#include "support/log_capture.h"
#include "support/node_events.h"

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;
using quonet_sim::SegmentOptions;
using quonet_sim::SimNode;
using quonet_sim::Simulation;

// Walks the two vectors node_events and node_event_times side by side, so it relies on their
// growing in step: entry i of one belongs to entry i of the other. Order is kept, which lets the
// tests check a whole sequence of (time, event) pairs with ElementsAre.
template <typename E>
std::vector<std::pair<std::uint64_t, E>> timed(const SimNode& node) {
  std::vector<std::pair<std::uint64_t, E>> out;
  for (std::size_t i = 0; i < node.node_events.size(); ++i) {
    // get_if gives null for an event of another kind, so those are passed over while the index
    // still counts them and stays right for the times.
    if (const auto* e = std::get_if<E>(&node.node_events[i])) out.emplace_back(node.node_event_times[i], *e);
  }
  return out;
}

// A frame that does not parse counts as no match. Used as a drop filter, it therefore lets such a
// frame through.
bool is_link_request(ByteView frame) {
  auto p = parsed_packet(frame);
  return p && p->packet_type == PacketType::LinkRequest;
}

// The packet type is checked along with the context, so a packet of another type that carries the
// same context value does not match.
bool has_context(ByteView frame, PacketContext context) {
  auto p = parsed_packet(frame);
  return p && p->packet_type == PacketType::Data && p->context == context;
}

// Send times of the frames a node sent that match.
std::vector<std::uint64_t> sent_times(const Simulation& sim, std::string_view node,
                                      const std::function<bool(ByteView)>& match) {
  std::vector<std::uint64_t> out;
  for (const auto& f : sim.frames()) {
    // The slash is part of the prefix, so node "A" does not pick up frames of a node whose name
    // merely begins with A. Frames that drop_frame or the segment loses are in the list too: it
    // holds what was sent, not what arrived.
    if (f.from.starts_with(std::string(node) + "/") && match(f.frame)) out.push_back(f.sent_at);
  }
  return out;
}

// A - B on one segment; B holds the destination links go to, with an echo
// handler, and A has its path.
struct TickPair {
  // Has to stay the first member: a and b refer to nodes that the simulation owns and are
  // initialised from it, in the order of declaration.
  Simulation sim;
  SimNode& a;
  SimNode& b;
  Hash16 destination{};

  explicit TickPair(std::uint64_t seed = 31, SegmentOptions segment = {}, transport::TransportConfig a_config = {},
                    transport::TransportConfig b_config = {})
      : sim(seed, 100'000), a(sim.add_core_node("A", a_config)), b(sim.add_core_node("B", b_config)) {
    sim.link(a, b, segment);
    auto d = create_destination(b.transport.identity, Direction::In, DestinationType::Single, "quonet", {"tick"})
                 .value();
    // Copied out before d is moved into B's core two lines down.
    destination = d.destination_hash;
    b.core->register_destination(std::move(d));
    b.core->register_request_handler(destination, "/echo", RequestPolicy::AllowAll);
    // Core calls return their output instead of sending it. take() hands that output to the
    // simulated node; without it the announce would not leave B, and A would learn no path.
    b.take(b.core->send_announce(destination).value());
    // Long enough for the announce to reach A on a slow segment as well: with a delay of 2000 ms
    // this waits 7000 ms.
    sim.run_for(3000 + 2 * segment.delay_ms);
  }

  // Starts a link from A and returns its id at once. No simulated time passes here, so the link is
  // still pending until the caller runs the simulation, and a caller that wants to lose the
  // request must set drop_frame first.
  LinkId open() {
    auto opened = a.core->initiate_link(destination, b.transport.identity.ed25519_public_key());
    EXPECT_TRUE(opened.has_value());
    a.take(std::move(opened->output));
    return opened->link_id;
  }

  // Nothing of any link remains on the node.
  static void expect_no_link_state(const NodeCore& node) {
    EXPECT_TRUE(node.links.empty());
    EXPECT_TRUE(node.link_id_aliases.empty());
    EXPECT_TRUE(node.link_id_origins.empty());
    EXPECT_TRUE(node.link_request_retries.empty());
    EXPECT_TRUE(node.link_receipts.entries.empty());
    EXPECT_TRUE(node.pending_requests.empty());
    EXPECT_TRUE(node.outgoing_request_resources.empty());
    EXPECT_TRUE(node.incoming_response_resources.empty());
    EXPECT_TRUE(node.pending_outgoing_links.empty());
    EXPECT_TRUE(node.transport.local_links.empty());
    // Called for its effect on the node, not for its result: the schedule and the timer queue are
    // checked as they stand once the next wake-up has been worked out.
    node.next_deadline();
    EXPECT_TRUE(node.link_schedule.empty());
    EXPECT_TRUE(node.link_timer_queue.empty());
    // A count left above zero would stand for a link that is still looked at once a second
    // although it is gone.
    EXPECT_EQ(node.polled_links, 0u);
  }
};

TEST(NodeTick, RetriedRequestKeepsTheFirstIdForEventsAndOperations) {
  TickPair pair;
  int requests = 0;
  // The && stops at frames of other kinds, so only link requests are counted: the first two are
  // lost and the third gets through.
  pair.sim.drop_frame = [&](ByteView frame) { return is_link_request(frame) && ++requests <= 2; };
  const LinkId first = pair.open();
  const link::Link& pending = pair.a.core->links.at(first);
  // Taken as a value before time moves on. The retry replaces the entry under a new id, after
  // which the reference `pending` must not be used.
  const std::uint64_t first_timeout = link::establishment_timeout_ms(pending);
  pair.sim.run_for(60'000);

  // Three requests: the first at once, the second one millisecond after the
  // first one's timeout.
  const auto sent = sent_times(pair.sim, "A", is_link_request);
  ASSERT_EQ(sent.size(), 3u);
  // The timer acts once more than the timeout has passed, hence the extra millisecond: a request
  // sent at t with timeout T is retried at t + T + 1.
  EXPECT_EQ(sent[1] - sent[0], first_timeout + 1);

  // A retry takes the place of the link before it, so two retries still leave one entry.
  ASSERT_EQ(pair.a.core->links.size(), 1u);
  const LinkId current = pair.a.core->links.begin()->first;
  EXPECT_NE(current, first);
  EXPECT_EQ(pair.a.core->links.at(current).status, LinkStatus::Active);
  // The alias leads from the first id straight to the current one, although a second id lay
  // between them. The origin map is its reverse and gives events the id the caller knows.
  EXPECT_EQ(pair.a.core->link_id_aliases.at(first), current);
  EXPECT_EQ(pair.a.core->link_id_origins.at(current), first);
  EXPECT_TRUE(pair.a.core->link_request_retries.empty());
  // ElementsAre also rules out a second event for the attempts that failed.
  EXPECT_THAT(timed<event::LinkEstablished>(pair.a),
              testing::ElementsAre(testing::Pair(testing::_, event::LinkEstablished{true, first, pair.destination})));

  // Every operation takes the first id.
  auto message = pair.a.core->send_on_link(first, Bytes{'h', 'i'});
  ASSERT_TRUE(message.has_value());
  pair.a.take(std::move(*message));
  auto request = pair.a.core->send_link_request(first, "/echo");
  ASSERT_TRUE(request.has_value());
  pair.a.take(std::move(request->second));
  pair.sim.run_for(1000);
  ASSERT_EQ(events_of<event::MessageReceived>(pair.b.node_events).size(), 1u);
  const auto received = events_of<event::RequestReceived>(pair.b.node_events);
  ASSERT_EQ(received.size(), 1u);
  // B answers under the id from its own event. It saw only the third request, so it knows nothing
  // of the first id, while A must still report the response under it.
  pair.b.take(pair.b.core->send_response(received[0].link_id, received[0].request_id, Bytes{0xC0}).value());
  pair.sim.run_for(1000);
  EXPECT_THAT(events_of<event::LinkDeliveryConfirmed>(pair.a.node_events),
              testing::Each(testing::Field(&event::LinkDeliveryConfirmed::link_id, first)));
  EXPECT_THAT(events_of<event::ResponseReceived>(pair.a.node_events),
              testing::ElementsAre(event::ResponseReceived{Bytes{0xC0}, first, request->first}));

  // The closing event is part of the output of close_link itself, so it is checked before the
  // simulation runs again.
  pair.a.take(pair.a.core->close_link(first));
  EXPECT_THAT(events_of<event::LinkClosed>(pair.a.node_events),
              testing::ElementsAre(event::LinkClosed{LinkCloseReason::Normal, true, first, pair.destination}));
  // Gives the close time to reach B. After that both nodes have to be empty, A's alias and origin
  // entries included.
  pair.sim.run_for(1000);
  TickPair::expect_no_link_state(*pair.a.core);
  TickPair::expect_no_link_state(*pair.b.core);
}

TEST(NodeTick, EveryRequestLostEndsInTimeoutUnderTheFirstId) {
  TickPair pair;
  pair.sim.drop_frame = [](ByteView frame) { return is_link_request(frame); };
  const LinkId first = pair.open();
  // Room for all three attempts to time out one after another, and for a fourth request to show up
  // if one were sent.
  pair.sim.run_for(120'000);

  EXPECT_EQ(sent_times(pair.sim, "A", is_link_request).size(), 3u) << "first request and two retries";
  const auto closed = timed<event::LinkClosed>(pair.a);
  // The failed attempts before the last one report nothing: there is one closing event for the
  // whole series.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].second, (event::LinkClosed{LinkCloseReason::Timeout, true, first, pair.destination}));
  // Transport is off: the path goes and is asked for again.
  EXPECT_THAT(events_of<event::PathLost>(pair.a.node_events), testing::Contains(event::PathLost{pair.destination}));
  // A path request is recognised by its payload, which begins with the 16 bytes of the wanted
  // destination. The size is checked first so that std::equal does not read past a shorter
  // payload.
  const auto path_requests = sent_times(pair.sim, "A", [&](ByteView frame) {
    auto p = parsed_packet(frame);
    return p && p->packet_type == PacketType::Data && p->payload.size() >= 16 &&
           std::equal(pair.destination.begin(), pair.destination.end(), p->payload.view().begin());
  });
  // The path is asked for in the same tick that closes the link, so the two times are equal to the
  // millisecond.
  EXPECT_THAT(path_requests, testing::Contains(closed[0].first));
  TickPair::expect_no_link_state(*pair.a.core);
}

// With every RTT packet lost: the initiator sends six of them, spaced by the
// resend interval, and the responder gives the handshake up.
TEST(NodeTick, LostRttPacketsAreResentSixTimesAndTheResponderGivesUp) {
  struct Case {
    std::uint64_t delay_ms;
    std::uint64_t interval_ms;
  };
  // With 1 ms of delay the interval is 10 s. With 2000 ms the round trip is about 4 s and the
  // interval 12 s, three round trips, so the second case shows that a slow link stretches it.
  for (const Case c : {Case{1, 10'000}, Case{2000, 12'000}}) {
    SCOPED_TRACE(c.delay_ms);
    // Keep-alives six minutes apart keep the link from going stale first.
    transport::TransportConfig slow_keepalive;
    slow_keepalive.keepalive_interval = 360;
    TickPair pair(31, SegmentOptions{0.0, c.delay_ms, 0, 0}, slow_keepalive);
    pair.sim.drop_frame = [](ByteView frame) { return has_context(frame, PacketContext::Lrrtt); };
    const LinkId id = pair.open();
    // One delay for the request, one for the proof and a few milliseconds to spare: 7 ms in the
    // first case, 4005 ms in the second. B has then sent its proof and waits for the RTT packet
    // that is being dropped.
    pair.sim.run_for(2 * c.delay_ms + 5);
    ASSERT_EQ(pair.b.core->links.at(id).status, LinkStatus::Handshake);
    const link::Link& responder = pair.b.core->links.at(id);
    // This and the timeout below are copied now because B erases the link when it gives up, and
    // the reference goes with it.
    const std::uint64_t proof_sent = responder.phase.proof_sent_at_ms;
    // Zero hops count as one, so a direct link has 6000 + 54000 = 60000 ms. A jitter of 50 per
    // mille would make that 60000 x 1050 / 1000 = 63000 ms. Multiplying before dividing keeps the
    // jitter from being lost to integer division.
    const std::uint64_t timeout =
        (std::max<std::uint64_t>(responder.hops, 1) * 6000 + 54000) * (1000 + responder.timeout_jitter_permille) / 1000;
    pair.sim.run_for(120'000);

    const auto rtt = sent_times(pair.sim, "A", [](ByteView f) { return has_context(f, PacketContext::Lrrtt); });
    // The first packet counts among the six. At 12 s apart the last leaves 60 s after the first,
    // so the 120 s run would also show a seventh.
    ASSERT_EQ(rtt.size(), 6u);
    for (std::size_t i = 1; i < rtt.size(); ++i) EXPECT_EQ(rtt[i] - rtt[i - 1], c.interval_ms) << i;
    const auto closed = timed<event::LinkClosed>(pair.b);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].first, proof_sent + timeout + 1);
    EXPECT_EQ(closed[0].second, (event::LinkClosed{LinkCloseReason::Timeout, false, id, pair.destination}));
    // The initiator's link stays up; it never sees the responder give up.
    EXPECT_EQ(pair.a.core->links.at(id).status, LinkStatus::Active);
  }
}

TEST(NodeTick, RttResendStopsAtTheRespondersFirstTraffic) {
  TickPair pair;
  int lost = 0;
  // Only the first RTT packet is lost; the counter leaves other frames alone.
  pair.sim.drop_frame = [&](ByteView frame) { return has_context(frame, PacketContext::Lrrtt) && ++lost <= 1; };
  const LinkId id = pair.open();
  // Just past the 10 s resend interval, so the second RTT packet has been sent and has arrived,
  // while a third is not yet due.
  pair.sim.run_for(10'500);
  ASSERT_EQ(pair.b.core->links.at(id).status, LinkStatus::Active) << "the second RTT packet arrived";
  auto message = pair.b.core->send_on_link(id, Bytes{1});
  ASSERT_TRUE(message.has_value());
  pair.b.take(std::move(*message));
  // Several more resend intervals fit into this minute. The count below stays at two because B's
  // message told A that the handshake is complete.
  pair.sim.run_for(60'000);
  EXPECT_EQ(sent_times(pair.sim, "A", [](ByteView f) { return has_context(f, PacketContext::Lrrtt); }).size(), 2u);
  EXPECT_TRUE(pair.a.core->links.at(id).rtt_confirmed);
}

// RTT of a few milliseconds: keep-alives every 5 s, stale after 10 s.
TEST(NodeTick, CutWireMarksBothEndsStaleAndClosesThem) {
  // Capture starts before the pair is built, so the log covers the link from its first moment.
  LogCapture logs(log::Level::Debug);
  TickPair pair;
  const LinkId id = pair.open();
  pair.sim.run_for(30'000);
  const link::Link& initiator = pair.a.core->links.at(id);
  ASSERT_EQ(initiator.keepalive_s, 5u);
  const auto keepalives =
      sent_times(pair.sim, "A", [](ByteView f) { return has_context(f, PacketContext::Keepalive); });
  ASSERT_GE(keepalives.size(), 5u);
  for (std::size_t i = 0; i < keepalives.size(); ++i) {
    // Keep-alive times are worked out in whole seconds and turned into milliseconds, so each falls
    // on a full second of the simulated clock.
    EXPECT_EQ(keepalives[i] % 1000, 0u);
    if (i > 0) {
      EXPECT_EQ(keepalives[i] - keepalives[i - 1], 5000u);
    }
  }
  for (const auto& line : logs.lines()) {
    if (!line.text.starts_with("LINK_KEEPALIVE_TX")) continue;
    const auto at = line.text.find("t_ms=");
    ASSERT_NE(at, std::string::npos);
    // The 5 skips "t_ms=" itself; stoull then reads digits and stops at whatever follows them.
    EXPECT_EQ(std::stoull(line.text.substr(at + 5)) % 1000, 0u) << line.text;
  }

  // A loss of 1.0 drops every frame on the segment, in both directions, so neither end hears the
  // other or a closing packet.
  pair.sim.set_segment_options(*pair.a.interfaces.front(), SegmentOptions{1.0, 1, 0, 0});
  // The responder was told an RTT of half a second: its stale time is 204 s
  // and its grace 5 + 4 x 0.5 s.
  struct End {
    SimNode* node;
    // A copy, since both links are erased by the time the expectations are checked.
    std::uint64_t last_inbound_s;
    std::uint64_t stale_s;
    std::uint64_t grace_s;
    bool initiates;
  };
  const link::Link& responder = pair.b.core->links.at(id);
  ASSERT_EQ(responder.stale_s, 204u);
  // Counted from the second s of the last inbound packet, A turns stale at s + 11 and closes at s
  // + 16; B turns stale at s + 205 and closes at s + 212.
  const std::vector<End> ends = {{&pair.a, initiator.last_inbound_s, 10, 5, true},
                                 {&pair.b, responder.last_inbound_s, 204, 7, false}};
  // Longer than the 212 s that the slower end, B, needs to close.
  pair.sim.run_for(300'000);

  for (const End& end : ends) {
    SimNode* node = end.node;
    const bool initiates = end.initiates;
    SCOPED_TRACE(node->name);
    // The check works on whole seconds and needs more than stale_s to have passed, so marking
    // comes one second after the sum. The close below has the same extra second, not a second one
    // on top.
    EXPECT_THAT(timed<event::LinkStale>(*node),
                testing::ElementsAre(testing::Pair((end.last_inbound_s + end.stale_s + 1) * 1000, event::LinkStale{id})));
    EXPECT_THAT(timed<event::LinkClosed>(*node),
                testing::ElementsAre(testing::Pair((end.last_inbound_s + end.stale_s + end.grace_s + 1) * 1000,
                                                   event::LinkClosed{LinkCloseReason::Stale, initiates, id,
                                                                     pair.destination})));
    bool logged = false;
    for (const auto& line : logs.lines()) {
      if (line.label == node->name && line.text.starts_with("LINK_DIED")) {
        // The log tells the two ends apart, while the event carries the reason Stale on both.
        EXPECT_THAT(line.text, testing::HasSubstr(initiates ? "reason=keepalive_timeout" : "reason=stale"));
        logged = true;
      }
    }
    EXPECT_TRUE(logged);
    TickPair::expect_no_link_state(*node->core);
  }
}

TEST(NodeTick, TrafficBeforeTheCloseRecoversAStaleLink) {
  TickPair pair;
  const LinkId id = pair.open();
  pair.sim.run_for(10'000);
  // The responder's answers are lost: the initiator hears nothing.
  pair.sim.drop_frame = [](ByteView frame) {
    auto p = parsed_packet(frame);
    return p && p->context == PacketContext::Keepalive && p->payload.size() == 1 &&
           p->payload.view()[0] == link::KEEPALIVE_ANSWER;
  };
  // The wait has to end between two times: after the stale time of 10 s has run out, and before
  // the 5 s of grace that follow are over. Ending later would find the link closed, with nothing
  // to recover.
  pair.sim.run_for(12'000);
  ASSERT_EQ(events_of<event::LinkStale>(pair.a.node_events).size(), 1u);
  ASSERT_EQ(pair.b.core->links.at(id).status, LinkStatus::Active);
  // Ordinary data is not a keep-alive answer, so the filter above lets it pass, and it is the
  // first thing A hears again.
  pair.b.take(pair.b.core->send_on_link(id, Bytes{7}).value());
  pair.sim.run_for(100);
  EXPECT_THAT(events_of<event::LinkRecovered>(pair.a.node_events), testing::ElementsAre(event::LinkRecovered{id}));
  EXPECT_EQ(pair.a.core->links.at(id).status, LinkStatus::Active);
  EXPECT_TRUE(events_of<event::LinkClosed>(pair.a.node_events).empty());
}

// A Stale link is looked at once a second, an Active one only at its own
// timers. The node's wake-up follows a link that moves from one to the
// other and back, and lets go of it once the link is closed.
TEST(NodeTick, WakeUpFollowsALinkBetweenPolledAndNotPolled) {
  TickPair pair;
  NodeCore& a = *pair.a.core;
  // For `ms` of simulated time, in steps of 100 ms: whether the node's
  // wake-up was ever more than one poll interval away, and whether it
  // always was at most that.
  struct Seen {
    bool ever_beyond_poll = false;
    bool always_within_poll = true;
  };
  // Samples the wake-up after each 100 ms step and does not stop at the first hit, because callers
  // look at different halves of the result: "ever beyond" proves that polling is off, "always
  // within" that it is on.
  const auto watch = [&](std::uint64_t ms) {
    Seen seen;
    for (std::uint64_t t = 0; t < ms; t += 100) {
      pair.sim.run_for(100);
      const std::uint64_t now = pair.sim.clock.now_ms();
      const auto wake = a.next_deadline();
      // No wake-up at all counts as not within the interval. A node with nothing left to do is
      // therefore seen as not polled.
      const bool within = wake && *wake <= now + 1000;
      seen.ever_beyond_poll = seen.ever_beyond_poll || !within;
      seen.always_within_poll = seen.always_within_poll && within;
    }
    return seen;
  };
  const auto answers_lost = [](ByteView frame) {
    auto p = parsed_packet(frame);
    return p && p->context == PacketContext::Keepalive && p->payload.size() == 1 &&
           p->payload.view()[0] == link::KEEPALIVE_ANSWER;
  };

  const LinkId id = pair.open();
  pair.sim.run_for(10'000);
  ASSERT_EQ(a.links.at(id).status, LinkStatus::Active);
  // Six seconds cover more than one keep-alive period of 5 s. Just before a keep-alive the wake-up
  // is less than a second away even without polling, so the test asks for "ever" and not for each
  // step.
  EXPECT_TRUE(watch(6000).ever_beyond_poll) << "an idle Active link is not polled";

  // The second round shows that going Stale and back leaves nothing behind that would change the
  // next pass.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    pair.sim.drop_frame = answers_lost;
    // Stops at the first step that finds the link Stale, so nearly all of the 5 s grace is left
    // for the 3 s watch below. The limit of 300 steps, 30 s, keeps a link that does not turn Stale
    // from looping forever.
    for (int step = 0; step < 300 && a.links.at(id).status != LinkStatus::Stale; ++step) pair.sim.run_for(100);
    ASSERT_EQ(a.links.at(id).status, LinkStatus::Stale);
    // Its close is five seconds away: the polls are what wakes the node.
    EXPECT_TRUE(watch(3000).always_within_poll) << "a Stale link is polled";
    ASSERT_EQ(a.links.at(id).status, LinkStatus::Stale);

    // Traffic from the other end that opens no channel: a request A has no
    // handler for. The link recovers.
    pair.sim.drop_frame = nullptr;
    // The 60 s timeout belongs to B's pending request. Only A's wake-up is watched, so it does not
    // disturb the result.
    auto asked = pair.b.core->send_link_request(id, "/nothing", std::nullopt, 60'000);
    ASSERT_TRUE(asked.has_value());
    pair.b.take(std::move(asked->second));
    pair.sim.run_for(100);
    ASSERT_EQ(a.links.at(id).status, LinkStatus::Active);
    // A link with a channel in use is polled as well, which would hide whether the polling for
    // Stale had stopped.
    ASSERT_FALSE(a.links.at(id).channel.has_value());
    EXPECT_TRUE(watch(6000).ever_beyond_poll) << "the recovered link is no longer polled";
  }

  // Stale once more, and closed while Stale: nothing is left to poll.
  pair.sim.set_segment_options(*pair.a.interfaces.front(), SegmentOptions{1.0, 1, 0, 0});
  // More than the 16 s or so that A needs from its last inbound packet to the close.
  pair.sim.run_for(30'000);
  ASSERT_FALSE(a.links.contains(id));
  EXPECT_FALSE(watch(3000).always_within_poll) << "a closed link is not polled";
}

TEST(NodeTick, RequestTimesOutOneMillisecondAfterItsTimeout) {
  TickPair pair;
  const LinkId id = pair.open();
  pair.sim.run_for(1000);
  // No simulated time passes between this and the send, so it is also the time the request was
  // made.
  const std::uint64_t start = pair.sim.clock.now_ms();
  // No handler for the path: B never answers.
  auto sent = pair.a.core->send_link_request(id, "/nobody", std::nullopt, 5000);
  ASSERT_TRUE(sent.has_value());
  pair.a.take(std::move(sent->second));
  pair.sim.run_for(10'000);
  // Acts at start + 5001: like the handshake timer, it needs more than the timeout to have passed.
  EXPECT_THAT(timed<event::RequestTimedOut>(pair.a),
              testing::ElementsAre(testing::Pair(start + 5000 + 1, event::RequestTimedOut{id, sent->first})));
  EXPECT_TRUE(pair.a.core->pending_requests.empty());
}

TEST(NodeTick, DataReceiptFailsAtItsDeadline) {
  TickPair pair;
  const LinkId id = pair.open();
  pair.sim.run_for(1000);
  // Made by hand and belonging to no packet that was sent, so no proof from B can settle it before
  // its deadline.
  link::LinkReceipt receipt;
  receipt.full_hash.fill(0x42);
  // The truncated hash is the first 16 bytes of the full one; the two are kept consistent here as
  // well.
  std::copy_n(receipt.full_hash.begin(), 16, receipt.truncated_hash.begin());
  receipt.link_id = id;
  receipt.deadline_ms = pair.sim.clock.now_ms() + 2500;
  pair.a.core->link_receipts.entries.push_back(receipt);
  // The receipt went straight into the list, so no core call has returned output for it. This pass
  // gives the simulated node an output to take after the new deadline exists.
  pair.a.take(pair.a.core->process_transport_output());
  pair.sim.run_for(5000);
  // Fails at the deadline itself, without the extra millisecond that requests and handshakes have.
  EXPECT_THAT(timed<event::LinkDeliveryFailed>(pair.a),
              testing::ElementsAre(testing::Pair(receipt.deadline_ms, event::LinkDeliveryFailed{receipt.full_hash, id})));
}

// A node M with remote management on, answering probes, linked to a plain
// node P; its service destinations are made.
SimNode& managed_node(Simulation& sim, std::uint64_t announce_interval_ms) {
  NodeSettings settings;
  settings.respond_to_probes = true;
  settings.remote_management_enabled = true;
  // The caller picks the interval: short to watch several rounds, long to keep a second round out
  // of the way.
  settings.management_announce_interval_ms = announce_interval_ms;
  SimNode& node = sim.add_core_node("M", {}, settings);
  sim.link(node, sim.add_core_node("P"));
  create_service_destinations(*node.core);
  node.take(node.core->process_transport_output());
  return node;
}

TEST(NodeTick, ManagementAnnouncesAfterFifteenToTwentySecondsThenEveryInterval) {
  LogCapture logs(log::Level::Info);
  // The first announce time is drawn at random, so several seeds are checked against the same
  // range.
  for (std::uint64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE(seed);
    // One capture serves all seeds; without clearing it the counts would carry over from the seed
    // before.
    logs.clear();
    Simulation sim(seed, 500'000);
    SimNode& node = managed_node(sim, 60'000);
    const std::uint64_t created = sim.clock.now_ms();
    ASSERT_EQ(node.core->management_destinations.size(), 2u);
    // The order matters below: the probe destination comes first, the management destination
    // second.
    const Hash16 probe = node.core->management_destinations[0];
    const Hash16 management = node.core->management_destinations[1];
    const std::uint64_t first = *node.core->next_management_announce_ms;
    EXPECT_GE(first, created + 15'000);
    EXPECT_LE(first, created + 20'000);

    // Counts log lines, one for each destination announced, so a full round adds two.
    auto passes = [&] { return logs.events("MGMT_ANN_TX").size(); };
    sim.run_until(first - 1);
    EXPECT_EQ(passes(), 0u);
    sim.run_until(first);
    EXPECT_EQ(passes(), 2u);
    EXPECT_EQ(node.core->next_management_announce_ms, first + 60'000);

    // A filtered and an unregistered destination are skipped; the schedule goes on.
    node.core->announce_filter = [&](const Hash16& hash) { return hash == probe; };
    // Only the registration goes; the hash stays in management_destinations, so the tick still
    // comes across it and has to skip it.
    node.core->destinations.erase(management);
    sim.run_until(first + 60'000);
    EXPECT_EQ(passes(), 2u);
    EXPECT_EQ(node.core->next_management_announce_ms, first + 120'000);
    node.core->announce_filter = nullptr;
    sim.run_until(first + 120'000);
    // With the filter gone the probe is announced again, while the erased destination stays
    // silent: 2 + 1 = 3.
    ASSERT_EQ(passes(), 3u);
    EXPECT_EQ(logs.events("MGMT_ANN_TX").back().fields,
              (std::vector<std::pair<std::string, std::string>>{{"dst", to_hex(probe)}, {"iface", "all"}}));
  }
}

// A path request for a management destination that arrives shortly before
// the retry of its announce is answered, and the retry still goes out.
TEST(NodeTick, APathRequestBeforeAManagementAnnounceRetryKeepsTheRetry) {
  // With 600 s between rounds, the next scheduled announce lies far outside the few seconds
  // watched here and cannot be taken for the retry.
  Simulation sim(5, 500'000);
  SimNode& node = managed_node(sim, 600'000);
  SimNode& peer = sim.node("P");
  const Hash16 probe = node.core->management_destinations[0];
  sim.run_until(*node.core->next_management_announce_ms);
  const transport::AnnounceEntry* retry = node.transport.storage.get_announce_entry(probe);
  ASSERT_NE(retry, nullptr);
  ASSERT_TRUE(retry->retransmit_timeout.has_value());
  // Copied, because answering the path request may change or replace the stored entry that `retry`
  // points to.
  const std::uint64_t retry_at = *retry->retransmit_timeout;

  sim.run_until(retry_at - 300);
  peer.take(peer.core->request_path(probe));
  sim.run_until(retry_at + 3000);
  // The context separates the two kinds: an answer to a path request is marked PathResponse, the
  // announce and its retry carry None.
  auto announces = [&](PacketContext context) {
    return sent_times(sim, "M", [&](ByteView frame) {
             auto p = parsed_packet(frame);
             return p && p->packet_type == PacketType::Announce && p->destination_hash == probe && p->context == context;
           })
        .size();
  };
  EXPECT_EQ(announces(PacketContext::PathResponse), 1u) << "the request was answered";
  EXPECT_GE(announces(PacketContext::None), 2u) << "the announce and its retry";
}

// ---------------------------------------------------------------- every timer

// A pair whose clock the test moves by hand: frames are no longer carried,
// and A's tick is called directly.
struct TimerCase {
  std::string name;
  // Sets the timer up on a fresh pair and returns its deadline.
  std::function<std::uint64_t(TickPair&, LinkId&)> arm;
  // Whether the tick's output or the node shows that the timer acted.
  std::function<bool(TickPair&, const LinkId&, const NodeOutput&)> acted;
  // The node whose tick is looked at; A unless set.
  bool responder = false;
  // The wake-up finds it by the once-a-second poll, not by its own time.
  bool polled = false;
};

TEST(NodeTickTable, OneMillisecondBeforeItsDeadlineNothingAtItTheTimerActs) {
  auto established = [](TickPair& pair, LinkId& id) {
    id = pair.open();
    pair.sim.run_for(1000);
    EXPECT_EQ(pair.a.core->links.at(id).status, LinkStatus::Active);
  };
  // Uses at(), which throws for a link that is gone. Timers that remove the link are therefore
  // checked with contains() instead.
  auto link_of = [](TickPair& pair, const LinkId& id) -> link::Link& { return pair.a.core->links.at(id); };
  const std::vector<TimerCase> cases = {
      {"establishment, initiator",
       [](TickPair& pair, LinkId& id) {
         // A's request is lost and the simulation does not run, so the link is still pending. When
         // the timer acts the old id leaves the map, even if a retry goes on under a new one.
         pair.sim.drop_frame = [](ByteView) { return true; };
         id = pair.open();
         const link::Link& link = pair.a.core->links.at(id);
         return link.phase.created_at_ms + link::establishment_timeout_ms(link) + 1;
       },
       [](TickPair& pair, const LinkId& id, const NodeOutput&) { return !pair.a.core->links.contains(id); }},
      {"establishment, responder",
       [](TickPair& pair, LinkId& id) {
         // Losing the RTT packet holds B in the handshake. Its time counts from the sent proof,
         // not from the creation of the link.
         pair.sim.drop_frame = [](ByteView f) { return has_context(f, PacketContext::Lrrtt); };
         id = pair.open();
         pair.sim.run_for(100);
         const link::Link& link = pair.b.core->links.at(id);
         return link.phase.proof_sent_at_ms + link::establishment_timeout_ms(link) + 1;
       },
       [](TickPair& pair, const LinkId& id, const NodeOutput&) { return !pair.b.core->links.contains(id); }, true},
      {"RTT resend",
       [](TickPair& pair, LinkId& id) {
         pair.sim.drop_frame = [](ByteView f) { return has_context(f, PacketContext::Lrrtt); };
         id = pair.open();
         pair.sim.run_for(100);
         const link::Link& link = pair.a.core->links.at(id);
         // No extra millisecond here. The first packet was attempt one, so the resend shows as
         // rtt_attempts == 2.
         return *link.rtt_sent_at_ms + link::rtt_resend_interval_ms(link);
       },
       [&](TickPair& pair, const LinkId& id, const NodeOutput&) { return link_of(pair, id).rtt_attempts == 2; }},
      {"keep-alive",
       [&](TickPair& pair, LinkId& id) {
         established(pair, id);
         const link::Link& link = pair.a.core->links.at(id);
         return (*link.established_at_s + link.keepalive_s) * 1000;
       },
       [&](TickPair& pair, const LinkId& id, const NodeOutput&) { return link_of(pair, id).keepalives_sent == 1; }},
      {"stale marking",
       [&](TickPair& pair, LinkId& id) {
         established(pair, id);
         const link::Link& link = pair.a.core->links.at(id);
         // With a last inbound second of 104 and stale_s of 10, this is 115000 ms; at 114999 the
         // link is still Active. An earlier keep-alive may go out in that first tick, which is why
         // the check looks at the status alone.
         return (link.last_inbound_s + link.stale_s + 1) * 1000;
       },
       [&](TickPair& pair, const LinkId& id, const NodeOutput&) {
         return link_of(pair, id).status == LinkStatus::Stale;
       }},
      {"stale close",
       [&](TickPair& pair, LinkId& id) {
         established(pair, id);
         link::Link& link = pair.a.core->links.at(id);
         link.status = LinkStatus::Stale;
         // The status was changed behind the node's back, so the link's place in the schedule
         // still belongs to an Active link until this call works it out anew.
         pair.a.core->reschedule_link(id);
         return (link.last_inbound_s + link.stale_s + 5 + 1) * 1000;
       },
       [](TickPair& pair, const LinkId& id, const NodeOutput&) { return !pair.a.core->links.contains(id); }},
      {"channel retransmit",
       [&](TickPair& pair, LinkId& id) {
         established(pair, id);
         // The output is not taken, so the message stays off the wire and no proof can clear it
         // from the ring before it is due.
         EXPECT_TRUE(pair.a.core->send_on_link(id, Bytes{1}).has_value());
         const link::Link& link = pair.a.core->links.at(id);
         const link::TxEntry& entry = link.channel->tx_ring.front();
         return entry.sent_at_ms +
                link::channel_retransmit_timeout_ms(*link.channel, entry, link::effective_rtt_ms(link));
       },
       [](TickPair&, const LinkId&, const NodeOutput& out) {
         return !events_of<event::ChannelRetransmit>(out.events).empty();
       },
       false, true},
      {"resource advertisement",
       [&](TickPair& pair, LinkId& id) {
         established(pair, id);
         // Offering a resource takes three steps: a snapshot of the link, the build, which needs
         // no node, and the commit, which puts the result on the link. Again the output is not
         // taken, so B cannot answer and the advertisement has to be retried.
         auto snapshot = pair.a.core->prepare_resource_offer(id).value();
         auto built = NodeCore::build_resource_offer(snapshot, Bytes(3000, 0x5A), std::nullopt, false, pair.a.random);
         EXPECT_TRUE(pair.a.core->commit_resource_offer(std::move(*built)).has_value());
         const link::Link& link = pair.a.core->links.at(id);
         return *resource::outgoing_deadline(*link.outgoing_resource, link::effective_rtt_ms(link));
       },
       [&](TickPair& pair, const LinkId& id, const NodeOutput&) {
         return link_of(pair, id).outgoing_resource->advertisement_retries == 1;
       }},
      {"data receipt",
       [&](TickPair& pair, LinkId& id) {
         established(pair, id);
         link::LinkReceipt receipt;
         receipt.link_id = id;
         receipt.deadline_ms = pair.sim.clock.now_ms() + 777;
         pair.a.core->link_receipts.entries.push_back(receipt);
         return receipt.deadline_ms;
       },
       [](TickPair&, const LinkId&, const NodeOutput& out) {
         return !events_of<event::LinkDeliveryFailed>(out.events).empty();
       }},
      {"request",
       [&](TickPair& pair, LinkId& id) {
         established(pair, id);
         EXPECT_TRUE(pair.a.core->send_link_request(id, "/nobody", std::nullopt, 4000).has_value());
         // The extra millisecond is the same as in the test of request timeouts above.
         return pair.sim.clock.now_ms() + 4000 + 1;
       },
       [](TickPair&, const LinkId&, const NodeOutput& out) {
         return !events_of<event::RequestTimedOut>(out.events).empty();
       }},
      {"management announce",
       [](TickPair& pair, LinkId&) {
         pair.a.core->create_probe_destination();
         return *pair.a.core->next_management_announce_ms;
       },
       [](TickPair& pair, const LinkId&, const NodeOutput&) {
         // One millisecond before the deadline the stored time is now + 1, so this is false. Once
         // the announce has gone out, the time has moved on by a whole interval.
         return *pair.a.core->next_management_announce_ms > pair.sim.clock.now_ms() + 1000;
       }},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TickPair pair;
    LinkId id;
    const std::uint64_t deadline = c.arm(pair, id);
    NodeCore& node = c.responder ? *pair.b.core : *pair.a.core;
    // At least two milliseconds ahead, so that the tick just before the deadline still moves the
    // clock forward.
    ASSERT_GT(deadline, pair.sim.clock.now_ms() + 1);
    const auto wake = node.next_deadline();
    ASSERT_TRUE(wake.has_value());
    if (c.polled) {
      EXPECT_LE(*wake, pair.sim.clock.now_ms() + 1000) << "the channel is polled once a second";
    } else {
      // Earlier is allowed, since another timer of the same node may be due first.
      EXPECT_LE(*wake, deadline) << "the wake-up comes no later than the timer";
    }
    // Sets the clock without running the simulation: no frame arrives and no node ticks by itself,
    // so a change can only come from the call below.
    pair.sim.clock.set_ms(deadline - 1);
    const NodeOutput before = node.handle_timeout();
    EXPECT_FALSE(c.acted(pair, id, before));
    pair.sim.clock.set_ms(deadline);
    const NodeOutput at = node.handle_timeout();
    EXPECT_TRUE(c.acted(pair, id, at));
    const auto next = node.next_deadline();
    // A wake-up at or before the deadline would mean the tick left a due timer in place, and the
    // node would be woken again at once for the same work.
    EXPECT_TRUE(!next || *next > deadline) << "nothing is still due after the tick";
  }
}

}  // namespace
}  // namespace quonet_test
