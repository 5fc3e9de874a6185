// What a peer may and may not make a node do on a link: closes, keep-alives
// and proofs are obeyed only when they are what they claim to be, requests
// reach only the handlers that admit them, and the initiator's own timeouts
// and retries keep the path they rely on.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/destination.h"
#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_core/link/link.h"
#include "quonet_core/msgpack.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/resource/outgoing.h"
#include "sim/simulator.h"
#include "support/log_capture.h"
#include "support/node_events.h"

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;
using quonet_sim::SimNode;
using quonet_sim::Simulation;

// A packet on a link, as anyone who knows the link id can make one.
Bytes link_packet(const LinkId& link, PacketContext context, Bytes payload) {
  Packet p;
  p.destination_type = DestinationType::Link;
  p.packet_type = PacketType::Data;
  p.destination_hash = link.bytes;
  p.context = context;
  p.payload.assign(payload);
  return pack_packet(p).value();
}

// Two neighbours, A and B; B proves every packet and answers requests on
// three paths, one for each policy.
struct Pair {
  Simulation sim{41, 100'000};
  SimNode& a;
  SimNode& b;
  InterfaceId a_b = 0, b_a = 0;
  Hash16 destination{};

  struct Handler {
    std::string path;
    RequestPolicy policy;
    bool lists_a = false;  // an allow list naming A's identity
  };
  static std::vector<Handler> every_policy() {
    return {
        {"/all", RequestPolicy::AllowAll}, {"/none", RequestPolicy::AllowNone}, {"/listed", RequestPolicy::AllowList}};
  }

  explicit Pair(transport::TransportConfig a_config = {}, const std::vector<Handler>& handlers = every_policy(),
                transport::TransportConfig b_config = {})
      : a(sim.add_core_node("A", a_config)), b(sim.add_core_node("B", b_config)) {
    std::tie(a_b, b_a) = sim.link(a, b);
    auto d =
        create_destination(b.transport.identity, Direction::In, DestinationType::Single, "quonet", {"guards"}).value();
    d.proof_strategy = PROVE_ALL;
    destination = d.destination_hash;
    b.core->register_destination(std::move(d));
    for (const Handler& h : handlers) {
      std::vector<Hash16> allowed;
      if (h.lists_a) allowed.push_back(a.transport.identity.hash());
      b.core->register_request_handler(destination, h.path, h.policy, allowed);
    }
    b.take(b.core->send_announce(destination).value());
    sim.run_for(3000);
  }

  LinkId open() {
    auto opened = a.core->initiate_link(destination, b.transport.identity.ed25519_public_key());
    EXPECT_TRUE(opened.has_value());
    a.take(std::move(opened->output));
    sim.run_for(1000);
    EXPECT_TRUE(b.core->links.contains(opened->link_id));
    return opened->link_id;
  }

  // Puts a frame on the wire from `from` and lets it arrive.
  void inject(SimNode& from, InterfaceId out, const Bytes& frame) {
    ASSERT_TRUE(from.transport.send_on_interface(out, frame, std::nullopt, std::nullopt));
    from.take(from.core->process_transport_output());
    sim.run_for(50);
  }

  // The frames a node sent from the given record on.
  std::vector<Packet> sent_by(const SimNode& node, std::size_t from_record) const {
    std::vector<Packet> out;
    const std::string prefix = node.name + "/";
    for (std::size_t i = from_record; i < sim.frames().size(); ++i) {
      const auto& record = sim.frames()[i];
      if (record.from.rfind(prefix, 0) != 0) continue;
      if (auto p = parsed_packet(record.frame)) out.push_back(*p);
    }
    return out;
  }
};

// Packets a peer sends the responder on an established link.
TEST(NodeLinkGuards, TheResponderObeysOnlyGenuinePackets) {
  struct Case {
    const char* name;
    PacketContext context;
    Bytes payload;
    bool answered;  // with a keep-alive answer
  };
  const Case cases[] = {
      {"a keep-alive request is answered", PacketContext::Keepalive, {link::KEEPALIVE_REQUEST}, true},
      {"a keep-alive of any other byte is not", PacketContext::Keepalive, {0x00}, false},
      {"nor one of the answer byte", PacketContext::Keepalive, {link::KEEPALIVE_ANSWER}, false},
      {"a close that does not verify leaves the link open", PacketContext::LinkClose, Bytes(48, 0x5A), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    const LinkId id = pair.open();
    ASSERT_EQ(pair.b.core->links.at(id).status, LinkStatus::Active);
    const std::size_t mark = pair.sim.frames().size();
    pair.inject(pair.a, pair.a_b, link_packet(id, c.context, c.payload));

    std::size_t answers = 0;
    for (const Packet& p : pair.sent_by(pair.b, mark)) {
      if (p.context == PacketContext::Keepalive && p.destination_hash == id.bytes) ++answers;
    }
    EXPECT_EQ(answers, c.answered ? 1u : 0u);
    ASSERT_TRUE(pair.b.core->links.contains(id)) << "the link is still open";
    EXPECT_EQ(pair.b.core->links.at(id).status, LinkStatus::Active);
    EXPECT_TRUE(events_of<event::LinkClosed>(pair.b.node_events).empty());
  }
}

// A proof of a packet sent on one link, readdressed to another link between
// the same nodes, settles nothing; the same proof on its own link does.
TEST(NodeLinkGuards, AProofSettlesOnlyTheReceiptOfItsOwnLink) {
  Pair pair;
  const LinkId first = pair.open();
  const LinkId second = pair.open();
  auto is_data_proof = [](ByteView frame) {
    auto p = parsed_packet(frame);
    return p && p->packet_type == PacketType::Proof && p->context == PacketContext::None &&
           p->destination_type == DestinationType::Link;
  };
  pair.sim.drop_frame = is_data_proof;
  const std::size_t mark = pair.sim.frames().size();
  const Bytes data{'p', 'r', 'o', 'v', 'e'};
  auto sent = pair.a.core->send_on_link(first, data);
  ASSERT_TRUE(sent.has_value());
  pair.a.take(std::move(*sent));
  pair.sim.run_for(500);
  pair.sim.drop_frame = nullptr;

  std::optional<Bytes> proof;
  for (std::size_t i = mark; i < pair.sim.frames().size(); ++i) {
    const auto& record = pair.sim.frames()[i];
    if (record.lost && is_data_proof(record.frame)) proof = record.frame;
  }
  ASSERT_TRUE(proof.has_value()) << "B proved the packet";
  ASSERT_TRUE(events_of<event::LinkDeliveryConfirmed>(pair.a.node_events).empty());

  Packet readdressed = parsed_packet(*proof).value();
  readdressed.destination_hash = second.bytes;
  pair.inject(pair.b, pair.b_a, pack_packet(readdressed).value());
  EXPECT_TRUE(events_of<event::LinkDeliveryConfirmed>(pair.a.node_events).empty())
      << "settled by a proof for another link";
  EXPECT_FALSE(pair.a.core->link_receipts.entries.empty());

  pair.inject(pair.b, pair.b_a, *proof);
  const auto confirmed = events_of<event::LinkDeliveryConfirmed>(pair.a.node_events);
  ASSERT_EQ(confirmed.size(), 1u) << "the proof itself is genuine";
  EXPECT_EQ(confirmed[0].link_id, first);
}

// A link proof for a link past its outgoing handshake is ignored, and the
// line says which phase the link is in, by the phase's name.
TEST(NodeLinkGuards, AStrayLinkProofNamesThePhaseItFound) {
  struct Case {
    const char* name;
    bool at_responder;  // B, whose RTT packet from A never arrives
    std::string phase;  // the start of the phase's text
  };
  const Case cases[] = {
      {"initiator, established", false, "phase=Established, expected PendingOutgoing"},
      {"responder, awaiting RTT", true, "phase=PendingIncoming { proof_sent_at_ms: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    if (c.at_responder) {
      pair.sim.drop_frame = [](ByteView frame) {
        auto p = parsed_packet(frame);
        return p && p->context == PacketContext::Lrrtt;
      };
    }
    const LinkId link = pair.open();
    SimNode& node = c.at_responder ? pair.b : pair.a;
    SimNode& peer = c.at_responder ? pair.a : pair.b;
    const InterfaceId out = c.at_responder ? pair.a_b : pair.b_a;
    Packet proof;
    proof.destination_type = DestinationType::Link;
    proof.packet_type = PacketType::Proof;
    proof.destination_hash = link.bytes;
    proof.context = PacketContext::Lrproof;
    proof.payload.assign(Bytes(99, 0x5A));
    LogCapture log;
    pair.inject(peer, out, pack_packet(proof).value());
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.text.find("handle_link_proof: link <") == 0 &&
          line.text.find(", expected PendingOutgoing") != std::string::npos) {
        found.push_back(line.text);
      }
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find(c.phase), std::string::npos) << found[0];
    EXPECT_TRUE(node.core->links.contains(link)) << "the link is left as it was";
  }
}

TEST(NodeLinkGuards, RequestsReachOnlyHandlersThatAdmitTheRequester) {
  struct Case {
    const char* path;
    bool received;
  };
  const Case cases[] = {{"/all", true}, {"/none", false}, {"/listed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Pair pair;
    const LinkId id = pair.open();
    // Identified or not, the requester is not admitted where none are.
    auto identified = pair.a.core->identify_on_link(id, pair.a.transport.identity);
    ASSERT_TRUE(identified.has_value());
    pair.a.take(std::move(*identified));
    pair.sim.run_for(200);
    Bytes body;
    msgpack::write_bin(body, Bytes{'h', 'i'});
    auto sent = pair.a.core->send_link_request(id, c.path, ByteView(body));
    ASSERT_TRUE(sent.has_value());
    pair.a.take(std::move(sent->second));
    pair.sim.run_for(500);
    EXPECT_EQ(events_of<event::RequestReceived>(pair.b.node_events).size(), c.received ? 1u : 0u);
  }
}

// A request too large for one packet comes as a resource, which the
// responder would buffer before any handler sees it: it takes the transfer
// only when a handler of the destination admits the requester.
TEST(NodeLinkGuards, ARequestResourceIsTakenOnlyWhenAHandlerAdmitsTheRequester) {
  using Handler = Pair::Handler;
  struct Case {
    const char* name;
    std::vector<Handler> handlers;
    bool identify;
    bool taken;
  };
  const Case cases[] = {
      {"a handler open to all", {{"/x", RequestPolicy::AllowAll}}, false, true},
      {"handlers open to none", {{"/x", RequestPolicy::AllowNone}, {"/y", RequestPolicy::AllowNone}}, true, false},
      {"an allow list naming the identified requester", {{"/x", RequestPolicy::AllowList, true}}, true, true},
      {"the same list, requester not identified", {{"/x", RequestPolicy::AllowList, true}}, false, false},
      {"an allow list without the requester", {{"/x", RequestPolicy::AllowList, false}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair({}, c.handlers);
    const LinkId id = pair.open();
    if (c.identify) {
      auto identified = pair.a.core->identify_on_link(id, pair.a.transport.identity);
      ASSERT_TRUE(identified.has_value());
      pair.a.take(std::move(*identified));
      pair.sim.run_for(200);
    }
    link::Link& link = pair.a.core->links.at(id);
    Bytes body;
    msgpack::write_array_header(body, 3);
    msgpack::write_float64(body, 1.8e9);
    const std::string_view path = "/x";
    msgpack::write_bin(body, truncated_hash(ByteView(reinterpret_cast<const std::uint8_t*>(path.data()), path.size())));
    msgpack::write_bin(body, Bytes(3000, 0x61));
    resource::ResourceLinkParams params;
    params.mtu = link.mtu;
    params.token_key = link.token_key;
    params.active = true;
    Hash16 request_id;
    request_id.fill(0x42);
    auto made = resource::new_outgoing_message_resource(body, request_id, resource::ResourceMessageKind::Request,
                                                        params, pair.a.random, pair.sim.clock.now_ms());
    ASSERT_TRUE(made.has_value());
    const Bytes advertisement = made->advertisement;
    link::set_outgoing_resource(link, std::move(*made));
    auto packet = link::build_link_data_packet(link, advertisement, PacketContext::ResourceAdv, pair.a.random);
    ASSERT_TRUE(packet.has_value());
    pair.inject(pair.a, pair.a_b, *packet);
    EXPECT_EQ(events_of<event::ResourceTransferStarted>(pair.b.node_events).empty(), !c.taken);
  }
}

// A destination whose identity holds no private key, or that has no identity
// at all, cannot prove a link: the request it got must not keep a place under
// the link budget, and the log says why the proof failed.
TEST(NodeLinkGuards, ALinkWhoseProofCannotBeBuiltLeavesNothingBehind) {
  struct Case {
    const char* what;
    bool with_identity;
    const char* reason;
  } const cases[] = {
      {"public key only", true, "NoIdentity"},
      {"no identity", false, "DestinationNotRegistered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quonet_test::LogCapture log;
    transport::TransportConfig one_link;
    one_link.max_links = 1;
    Pair pair({}, Pair::every_policy(), one_link);
    auto public_only = identity_from_public_key(get_public_key(generate_identity(pair.b.random))).value();
    auto keyless =
        create_destination(public_only, Direction::In, DestinationType::Single, "quonet", {"no", "key"}).value();
    if (!c.with_identity) keyless.identity.reset();
    const Hash16 dead = keyless.destination_hash;
    pair.b.core->register_destination(std::move(keyless));
    auto opened = pair.a.core->initiate_link(dead, public_only.ed25519_public_key());
    ASSERT_TRUE(opened.has_value());
    pair.a.take(std::move(opened->output));
    pair.sim.run_for(100);
    EXPECT_TRUE(pair.b.core->links.empty());
    EXPECT_TRUE(pair.b.transport.local_links.empty());
    std::vector<std::string> reasons;
    for (const auto& line : log.lines()) {
      if (line.text != "auto-accept: establishment proof send failed") continue;
      for (const auto& [key, value] : line.fields) {
        if (key == "e") reasons.push_back(value);
      }
    }
    EXPECT_EQ(reasons, std::vector<std::string>{c.reason});

    const LinkId good = pair.open();
    const auto established = events_of<event::LinkEstablished>(pair.b.node_events);
    ASSERT_EQ(established.size(), 1u) << "the budget still has room";
    EXPECT_EQ(established[0].link_id, good);
    EXPECT_TRUE(events_of<event::LinkRefused>(pair.b.node_events).empty());
  }
}

// A link request that never gets an answer runs out of retries. A node that
// does not route then forgets the path it used (and asks for a new one); a
// routing node keeps it, as it keeps paths for others.
TEST(NodeLinkGuards, OnlyANonRoutingInitiatorDropsItsPathWhenItsRequestTimesOut) {
  for (const bool routing : {false, true}) {
    SCOPED_TRACE(routing ? "routing" : "not routing");
    transport::TransportConfig config;
    config.enable_transport = routing;
    Pair pair(config);
    ASSERT_NE(pair.a.transport.storage.get_path(pair.destination), nullptr);
    // The wire to B is cut: nothing reaches it and nothing comes back.
    pair.sim.drop_frame = [](ByteView) { return true; };
    auto opened = pair.a.core->initiate_link(pair.destination, pair.b.transport.identity.ed25519_public_key());
    ASSERT_TRUE(opened.has_value());
    pair.a.take(std::move(opened->output));
    for (int s = 0; s < 300 && events_of<event::LinkClosed>(pair.a.node_events).empty(); ++s) pair.sim.run_for(1000);
    const auto closed = events_of<event::LinkClosed>(pair.a.node_events);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].reason, LinkCloseReason::Timeout);
    EXPECT_EQ(pair.a.transport.storage.get_path(pair.destination) != nullptr, routing);
  }
}

// A - R - B: a request retried after the first went unanswered still names
// R as its next hop, so that R forwards it and the link comes up.
TEST(NodeLinkGuards, ARetriedRequestTwoHopsAwayStillNamesTheNextHop) {
  Simulation sim(43, 100'000);
  transport::TransportConfig routing;
  routing.enable_transport = true;
  SimNode& a = sim.add_core_node("A");
  SimNode& r = sim.add_core_node("R", routing);
  SimNode& b = sim.add_core_node("B");
  sim.link(a, r);
  sim.link(r, b);
  auto d =
      create_destination(b.transport.identity, Direction::In, DestinationType::Single, "quonet", {"retry"}).value();
  const Hash16 destination = d.destination_hash;
  b.core->register_destination(std::move(d));
  b.take(b.core->send_announce(destination).value());
  sim.run_for(5000);
  ASSERT_EQ(a.transport.storage.get_path(destination)->hops, 2);

  // The first request is lost on its way to R.
  int requests = 0;
  sim.drop_frame = [&](ByteView frame) {
    auto p = parsed_packet(frame);
    return p && p->packet_type == PacketType::LinkRequest && ++requests == 1;
  };
  auto opened = a.core->initiate_link(destination, b.transport.identity.ed25519_public_key());
  ASSERT_TRUE(opened.has_value());
  a.take(std::move(opened->output));
  for (int s = 0; s < 120 && events_of<event::LinkEstablished>(a.node_events).empty(); ++s) sim.run_for(1000);

  std::vector<Packet> sent;
  for (const auto& record : sim.frames()) {
    auto p = parsed_packet(record.frame);
    if (record.from.rfind("A/", 0) == 0 && p && p->packet_type == PacketType::LinkRequest) sent.push_back(*p);
  }
  ASSERT_GE(sent.size(), 2u) << "the request was retried";
  for (const Packet& p : sent) {
    EXPECT_EQ(p.header_type, HeaderType::Header2);
    EXPECT_EQ(p.transport_id, r.transport.transport_id);
  }
  ASSERT_EQ(events_of<event::LinkEstablished>(a.node_events).size(), 1u) << "the retry came through";
}

// A link request anyone can send at no cost: a flood of malformed ones
// gives a line or two a second, each later line telling what was held, the
// rest told once the flood stops; none goes untold, and a single one after
// a quiet spell is written at once.
TEST(NodeLinkGuards, MalformedLinkRequestsAreThinnedAndCounted) {
  Pair p;
  LogCapture log(log::Level::Warn);
  Packet request;
  request.packet_type = PacketType::LinkRequest;
  request.destination_hash = p.destination;
  const auto frame = [&](std::uint8_t n) {
    request.payload.assign(Bytes{n, 1, 2, 3});  // far too short for the keys
    return pack_packet(request).value();
  };
  struct Told {
    std::size_t written = 0;
    std::size_t plain = 0;  // written without a held count
    std::uint64_t counted = 0;
    std::size_t held_lines = 0;
  };
  const auto tally = [&] {
    Told t;
    for (const auto& line : log.lines()) {
      unsigned long long n = 0;
      if (std::sscanf(line.text.c_str(), "Dropped link request: %llu more since the last report", &n) == 1) {
        ++t.held_lines;
        t.counted += n;
        EXPECT_EQ(line.fields,
                  (std::vector<std::pair<std::string, std::string>>{{"iface", p.b.transport.interface_label(p.b_a)}}))
            << "a held count names its interface";
      } else if (line.text.starts_with("Dropped link request")) {
        ++t.written;
        if (std::sscanf(line.text.c_str(), "Dropped link request (%llu more since the last report)", &n) == 1) {
          t.counted += n;
        } else {
          EXPECT_EQ(line.text, "Dropped link request");
          ++t.plain;
        }
      }
    }
    return t;
  };

  constexpr std::size_t FLOOD = 200;  // 100 a second for two seconds
  for (std::size_t i = 0; i < FLOOD; ++i) {
    ASSERT_TRUE(
        p.a.transport.send_on_interface(p.a_b, frame(static_cast<std::uint8_t>(i)), std::nullopt, std::nullopt));
    p.a.take(p.a.core->process_transport_output());
    p.sim.run_for(10);
  }
  Told during = tally();
  EXPECT_GE(during.written, 2u);
  EXPECT_LE(during.written, 3u) << "a line a second";
  EXPECT_EQ(during.plain, 1u) << "only the first has nothing to tell";

  p.sim.run_for(3000);
  const Told after = tally();
  EXPECT_EQ(after.written, during.written);
  EXPECT_EQ(after.held_lines, 1u) << "the last window's count told once it ended";
  EXPECT_EQ(after.written + after.counted, FLOOD);

  log.clear();
  p.inject(p.a, p.a_b, frame(7));
  const Told single = tally();
  EXPECT_EQ(single.plain, 1u) << "after a quiet spell a line is written at once";
}

}  // namespace
}  // namespace quonet_test
