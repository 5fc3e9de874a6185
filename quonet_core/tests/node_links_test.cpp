// Links between whole nodes: establishment on both ends, requests and
// responses, identification, teardown and the handshake's refusals, across a
// relay in the simulator and between two nodes driven frame by frame.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "sim/simulator.h"
#include "support/byte_helpers.h"
#include "support/node_events.h"
#include "support/log_capture.h"

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;
using quonet_sim::SimNode;
using quonet_sim::Simulation;

// These tests check the link life cycle at two levels. RelayNet lets the simulator carry frames
// over a relay and reads results from each node's node_events, while FramePair passes frames by
// hand through to_a() and to_b() and reads the NodeOutput they return, so a test can repeat or
// alter a single frame. Both follow the same order: A's request, B's proof, A's RTT packet, after
// which B's end is Active too. ActivePair builds on FramePair by finishing that handshake in its
// constructor, ready for request and response tests.
std::vector<Bytes> frames_of(const NodeOutput& out) {
  std::vector<Bytes> frames;
  for (const auto& action : out.actions) {
    std::visit([&](const auto& a) { frames.push_back(a.data); }, action);
  }
  return frames;
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// send_link_request and send_response take data that is already msgpack, so plain text has to be
// wrapped first.
Bytes encoded_bin(ByteView bytes) {
  Bytes out;
  msgpack::write_bin(out, bytes);
  return out;
}

// A - R - B: R routes; B holds the destinations links are made to.
struct RelayNet {
  // Declared first: the node references below are initialised from it in member order.
  Simulation sim{21, 100'000};
  SimNode& a;
  SimNode& r;
  SimNode& b;
  Hash16 destination{};

  // R needs this to forward between A and B, which are left without it.
  static transport::TransportConfig routing() {
    transport::TransportConfig config;
    config.enable_transport = true;
    return config;
  }
  // An empty optional is passed on as it is, so a test that names no number sets no link budget.
  static transport::TransportConfig capped(std::optional<std::uint64_t> max_links) {
    transport::TransportConfig config;
    config.max_links = max_links;
    return config;
  }

  explicit RelayNet(std::optional<std::uint64_t> b_max_links = std::nullopt)
      : a(sim.add_core_node("A")), r(sim.add_core_node("R", routing())), b(sim.add_core_node("B", capped(b_max_links))) {
    sim.link(a, r);
    sim.link(r, b);
    // The order matters: the links must exist and the destination be registered before the
    // announce goes out, and the five seconds let it cross R and reach A.
    destination = register_on_b({"links", "test"});
    b.take(b.core->send_announce(destination).value());
    sim.run_for(5000);
  }

  Hash16 register_on_b(const std::vector<std::string>& aspects, std::uint8_t strategy = PROVE_NONE) {
    auto d = create_destination(b.transport.identity, Direction::In, DestinationType::Single, "quonet", aspects).value();
    d.proof_strategy = strategy;
    // The hash is read before the destination is moved into the core.
    const Hash16 hash = d.destination_hash;
    b.core->register_destination(std::move(d));
    return hash;
  }

  // The key passed is B's, so the target must be a destination of B. Three simulated seconds carry
  // request, proof and RTT packet across the relay. The id is returned even when B refuses the
  // link, so callers check B's state themselves.
  LinkId open(SimNode& from, const Hash16& to) {
    auto opened = from.core->initiate_link(to, b.transport.identity.ed25519_public_key());
    EXPECT_TRUE(opened.has_value());
    from.take(std::move(opened->output));
    sim.run_for(3000);
    return opened->link_id;
  }
};

TEST(NodeLinksRelay, EstablishRequestRespondAndClose) {
  RelayNet net;
  net.b.core->register_request_handler(net.destination, "/echo", RequestPolicy::AllowAll);
  const LinkId id = net.open(net.a, net.destination);

  EXPECT_THAT(events_of<event::LinkEstablished>(net.a.node_events),
              testing::ElementsAre(event::LinkEstablished{true, id, net.destination}));
  EXPECT_THAT(events_of<event::LinkEstablished>(net.b.node_events),
              testing::ElementsAre(event::LinkEstablished{false, id, net.destination}));
  // The responder counts the relay's hop; the initiator's RTT packet made it Active.
  EXPECT_EQ(net.b.core->links.at(id).status, LinkStatus::Active);
  // The request crossed two wires, A to R and R to B, which makes two hops.
  EXPECT_EQ(net.b.core->links.at(id).hops, 2);
  EXPECT_EQ(net.a.core->links.at(id).status, LinkStatus::Active);

  const Bytes body = encoded_bin(to_bytes("ping"));
  auto sent = net.a.core->send_link_request(id, "/echo", ByteView(body));
  ASSERT_TRUE(sent.has_value());
  // initiate_link, send_link_request and their like just return output; take() is what hands it to
  // the simulated node for sending.
  net.a.take(std::move(sent->second));
  net.sim.run_for(2000);

  auto requests = events_of<event::RequestReceived>(net.b.node_events);
  ASSERT_EQ(requests.size(), 1u);
  // Both ends name the request alike although the relay raised its hops.
  EXPECT_EQ(requests[0].request_id, sent->first);
  EXPECT_EQ(requests[0].path, "/echo");
  EXPECT_EQ(requests[0].data, body);
  // The path's text and its hash are both in the event; the hash is the truncated hash of the text
  // as registered.
  EXPECT_EQ(requests[0].path_hash, truncated_hash(to_bytes("/echo")));

  const Bytes answer = encoded_bin(to_bytes("pong"));
  auto response = net.b.core->send_response(id, requests[0].request_id, answer);
  ASSERT_TRUE(response.has_value());
  net.b.take(std::move(*response));
  net.sim.run_for(2000);
  EXPECT_THAT(events_of<event::ResponseReceived>(net.a.node_events),
              testing::ElementsAre(event::ResponseReceived{answer, id, sent->first}));
  // The response settles the request, so no entry is left that could time out later.
  EXPECT_TRUE(net.a.core->pending_requests.empty());

  net.a.take(net.a.core->close_link(id));
  net.sim.run_for(2000);
  EXPECT_THAT(events_of<event::LinkClosed>(net.a.node_events),
              testing::ElementsAre(event::LinkClosed{LinkCloseReason::Normal, true, id, net.destination}));
  EXPECT_THAT(events_of<event::LinkClosed>(net.b.node_events),
              testing::ElementsAre(event::LinkClosed{LinkCloseReason::PeerClosed, false, id, net.destination}));
  EXPECT_TRUE(net.a.core->links.empty());
  EXPECT_TRUE(net.b.core->links.empty());
  // A link is recorded in the core and again in the transport; closing has to clear both, or the
  // transport would go on treating the id as local.
  EXPECT_FALSE(net.b.transport.local_links.contains(id.bytes));
}

TEST(NodeLinksRelay, AllowListAdmitsOnlyAListedIdentifiedPeer) {
  RelayNet net;
  const Identity listed = generate_identity(net.a.random);
  net.b.core->register_request_handler(net.destination, "/status", RequestPolicy::AllowList, {listed.hash()});
  const LinkId id = net.open(net.a, net.destination);

  // Sends a request with no body and returns its id. A refused request leaves no event at B, so
  // the checks below count events over all calls so far.
  auto ask = [&] {
    auto sent = net.a.core->send_link_request(id, "/status");
    EXPECT_TRUE(sent.has_value());
    net.a.take(std::move(sent->second));
    net.sim.run_for(2000);
    return sent->first;
  };
  // The first attempt comes from a peer that has not identified itself at all.
  ask();
  EXPECT_TRUE(events_of<event::RequestReceived>(net.b.node_events).empty());

  // An identified but unlisted peer fares no better.
  const Identity stranger = generate_identity(net.a.random);
  net.a.take(net.a.core->identify_on_link(id, stranger).value());
  net.sim.run_for(2000);
  ask();
  EXPECT_TRUE(events_of<event::RequestReceived>(net.b.node_events).empty());

  // Identifying again on the same link replaces the earlier identity: the stranger's refusal does
  // not stick, and B reports both identifications in order.
  net.a.take(net.a.core->identify_on_link(id, listed).value());
  net.sim.run_for(2000);
  EXPECT_THAT(events_of<event::LinkIdentified>(net.b.node_events),
              testing::ElementsAre(event::LinkIdentified{id, stranger.hash()}, event::LinkIdentified{id, listed.hash()}));
  const Hash16 admitted = ask();
  auto requests = events_of<event::RequestReceived>(net.b.node_events);
  // Three requests were sent and one event exists, so the two refused ones were not kept and
  // delivered after the listed identity appeared.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_id, admitted);
  // A nil body arrives as empty data.
  EXPECT_TRUE(requests[0].data.empty());
}

TEST(NodeLinksRelay, BlackholedIdentityIsClosedWithoutIdentification) {
  RelayNet net;
  const Identity banned = generate_identity(net.a.random);
  // The ban is on B alone and names a fresh identity, not A's own, so the link itself still comes
  // up and the ban takes effect at identification.
  net.b.transport.blackholed_identities.emplace(banned.hash(), transport::BlackholeEntry{});
  const LinkId id = net.open(net.a, net.destination);
  // Frames recorded before this index belong to the announce and the handshake and are left out of
  // the search below.
  const std::size_t before = net.sim.frames().size();

  net.a.take(net.a.core->identify_on_link(id, banned).value());
  net.sim.run_for(2000);

  EXPECT_TRUE(events_of<event::LinkIdentified>(net.b.node_events).empty());
  EXPECT_THAT(events_of<event::LinkClosed>(net.b.node_events),
              testing::ElementsAre(event::LinkClosed{LinkCloseReason::Blackholed, false, id, net.destination}));
  // The two ends report different reasons: B knows of the ban, while A learns no more than that
  // its peer closed the link.
  EXPECT_THAT(events_of<event::LinkClosed>(net.a.node_events),
              testing::ElementsAre(event::LinkClosed{LinkCloseReason::PeerClosed, true, id, net.destination}));
  bool close_seen = false;
  for (std::size_t i = before; i < net.sim.frames().size(); ++i) {
    const auto& f = net.sim.frames()[i];
    // The sender's name starts with the node's name and a slash, so this picks the frames B itself
    // sent and not the copies R forwards.
    if (f.from.starts_with("B/")) {
      auto packet = unpack_packet(f.frame);
      if (packet && packet->context == PacketContext::LinkClose) {
        close_seen = true;
        EXPECT_EQ(f.frame.size(), 99u);
      }
    }
  }
  EXPECT_TRUE(close_seen);
}

TEST(NodeLinksRelay, TheLinkBudgetRefusesAThirdRequest) {
  RelayNet net(2);
  const LinkId first = net.open(net.a, net.destination);
  const LinkId second = net.open(net.a, net.destination);
  EXPECT_NE(first, second);
  // A still gets an id here, because initiate_link returns before B has seen the request; the
  // refusal shows at B.
  net.open(net.a, net.destination);
  EXPECT_EQ(net.b.core->links.size(), 2u);
  EXPECT_THAT(events_of<event::LinkRefused>(net.b.node_events),
              testing::ElementsAre(event::LinkRefused{net.destination, 2, 2}));
}

// Two neighbours driven frame by frame: every frame one sends is handed to
// the other by the test, which may alter or repeat it.
struct FramePair {
  Simulation sim{5, 50'000};
  SimNode& a;
  SimNode& b;
  InterfaceId a_b = 0, b_a = 0;
  Hash16 destination{};

  // No announce is made and the simulation is not run: the test gives A the destination hash and
  // B's key directly.
  FramePair() : a(sim.add_core_node("A")), b(sim.add_core_node("B")) {
    std::tie(a_b, b_a) = sim.link(a, b);
    auto d = create_destination(b.transport.identity, Direction::In, DestinationType::Single, "quonet", {"pair"}).value();
    destination = d.destination_hash;
    b.core->register_destination(std::move(d));
  }

  // Makes a new link on every call, so a test can open a second one between the same nodes. The
  // frame is returned and not delivered.
  std::pair<LinkId, Bytes> request() {
    auto opened = a.core->initiate_link(destination, b.transport.identity.ed25519_public_key()).value();
    auto frames = frames_of(opened.output);
    EXPECT_EQ(frames.size(), 1u);
    return {opened.link_id, frames.at(0)};
  }
  NodeOutput to_b(ByteView frame) { return b.core->handle_packet(b_a, frame, {}); }
  NodeOutput to_a(ByteView frame) {
    // Time moves on the way to A alone. A proof handed over right after its request therefore
    // gives A a round trip of exactly 40 ms.
    sim.clock.advance_ms(40);
    return a.core->handle_packet(a_b, frame, {});
  }
};

TEST(NodeLinksPair, ARepeatedRequestGetsTheSameProofOnlyDuringTheHandshake) {
  FramePair pair;
  auto [id, request] = pair.request();
  auto proof = frames_of(pair.to_b(request));
  ASSERT_EQ(proof.size(), 1u);
  EXPECT_EQ(proof[0].size(), 118u);
  EXPECT_EQ(pair.b.core->links.at(id).status, LinkStatus::Handshake);
  // The repeat is compared byte for byte: B must answer with the proof it gave before, since new
  // key material would leave the two ends with different keys.
  EXPECT_EQ(frames_of(pair.to_b(request)), proof);
  EXPECT_EQ(pair.b.core->links.at(id).status, LinkStatus::Handshake);

  auto rtt = frames_of(pair.to_a(proof[0]));
  ASSERT_EQ(rtt.size(), 1u);
  auto established = pair.to_b(rtt[0]);
  EXPECT_THAT(events_of<event::LinkEstablished>(established.events),
              testing::ElementsAre(event::LinkEstablished{false, id, pair.destination}));
  // Once the link is Active the same request gets no answer, and it must not throw the link back
  // into the handshake.
  EXPECT_TRUE(frames_of(pair.to_b(request)).empty());
  EXPECT_EQ(pair.b.core->links.at(id).status, LinkStatus::Active);
}

TEST(NodeLinksPair, TheRttPacketCarriesAtLeastHalfASecond) {
  FramePair pair;
  auto [id, request] = pair.request();
  auto proof = frames_of(pair.to_b(request));
  auto rtt = frames_of(pair.to_a(proof.at(0)));
  ASSERT_EQ(rtt.size(), 1u);
  // 40 ms measured; the responder is told 0.5 s.
  pair.to_b(rtt[0]);
  // Values are in microseconds. The lower bound applies to what A sends, so B stores 500,000 while
  // A keeps its own measurement of 40,000.
  EXPECT_EQ(pair.b.core->links.at(id).rtt_us, 500'000u);
  EXPECT_EQ(pair.a.core->links.at(id).rtt_us, 40'000u);
}

TEST(NodeLinksPair, BothEndsTakeTheDelayAllowancesOfTheInterfaceTheyHeardOn) {
  FramePair pair;
  // All four numbers differ, so a swap of the two allowances or of the two ends would show. The
  // first of a pair is expected as delay_allowance_a, the second as delay_allowance_b.
  pair.a.transport.interface_record(pair.a_b).delay_allowances = {300, 1200};
  pair.b.transport.interface_record(pair.b_a).delay_allowances = {70, 9};
  auto [id, request] = pair.request();
  auto proof = frames_of(pair.to_b(request));
  // B has its values as soon as it has accepted the request; A takes its own when the proof
  // arrives.
  EXPECT_EQ(pair.b.core->links.at(id).delay_allowance_a, 70u);
  EXPECT_EQ(pair.b.core->links.at(id).delay_allowance_b, 9u);
  pair.to_a(proof.at(0));
  EXPECT_EQ(pair.a.core->links.at(id).delay_allowance_a, 300u);
  EXPECT_EQ(pair.a.core->links.at(id).delay_allowance_b, 1200u);
}

TEST(NodeLinksPair, EachEndLogsTheHandshakeUnderItsOwnLabel) {
  // Capturing starts before the nodes exist, at Debug level, so that no line of the handshake is
  // missed.
  LogCapture logs(log::Level::Debug);
  FramePair pair;
  auto [id, request] = pair.request();
  auto proof = frames_of(pair.to_b(request));
  pair.to_b(frames_of(pair.to_a(proof.at(0))).at(0));
  ASSERT_EQ(pair.b.core->links.at(id).status, LinkStatus::Active);

  std::vector<std::string> established;
  for (const auto& line : logs.lines()) {
    // Both nodes log in one process, and the label is what tells their lines apart.
    if (line.text.starts_with("LINK_ESTAB")) established.push_back(line.label);
  }
  EXPECT_THAT(established, testing::UnorderedElementsAre("A", "B"));
  auto accepted = logs.events("LINK_LOCAL");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].label, "B");
}

TEST(NodeLinksPair, BadProofsCloseTheLinkAndOtherHopsRebalance) {
  struct Case {
    const char* name;
    bool forge;
    std::optional<std::uint32_t> mtu;
    int extra_hops;
    // None means the proof is good and the link must become Active.
    std::optional<LinkCloseReason> closed;
  };
  const Case cases[] = {
      {"forged signature", true, std::nullopt, 0, LinkCloseReason::InvalidProof},
      {"signals MTU 60", false, 60, 0, LinkCloseReason::InvalidProof},
      {"more hops", false, std::nullopt, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePair pair;
    auto [id, request] = pair.request();
    Bytes proof = frames_of(pair.to_b(request)).at(0);
    // The payload is a 64-byte signature, a 32-byte key and 3 signalling bytes, 99 in all. In the
    // 118-byte frame it starts at 19, the key at 83 and the signalling at 115.
    const std::size_t payload_at = proof.size() - link::SIGNALLED_LINK_PROOF_PAYLOAD_SIZE;
    // One flipped bit inside the signature is enough; the rest of the frame stays as B made it.
    if (c.forge) proof[payload_at + 5] ^= 0x01;
    if (c.mtu) {
      const auto signalling = link::link_signalling(*c.mtu);
      std::copy(signalling.begin(), signalling.end(), proof.end() - 3);
      X25519Key responder{};
      std::copy_n(proof.begin() + payload_at + 64, 32, responder.begin());
      // The signature covers the signalling bytes, so the altered proof is signed again with B's
      // identity. Otherwise it would be refused for its signature and the case would say nothing
      // about the MTU.
      const Bytes signed_data = link::link_proof_signed_data(id, responder, pair.b.transport.identity.ed25519_public_key(),
                                                             ByteView(signalling));
      const auto signature = identity_sign(pair.b.transport.identity, signed_data).value();
      std::copy(signature.begin(), signature.end(), proof.begin() + payload_at);
    }
    // The hops byte is outside the signed data, so raising it leaves the proof valid, as relays
    // need.
    proof[1] = static_cast<std::uint8_t>(proof[1] + c.extra_hops);
    auto out = pair.to_a(proof);
    if (c.closed) {
      EXPECT_THAT(events_of<event::LinkClosed>(out.events),
                  testing::ElementsAre(event::LinkClosed{*c.closed, true, id, pair.destination}));
      EXPECT_FALSE(pair.a.core->links.contains(id));
      // A refused proof has to free the id in the transport as well as in the core.
      EXPECT_FALSE(pair.a.transport.local_links.contains(id.bytes));
    } else {
      ASSERT_TRUE(pair.a.core->links.contains(id));
      EXPECT_EQ(pair.a.core->links.at(id).status, LinkStatus::Active);
      // A neighbour's proof arrives with one hop; the link had assumed one.
      EXPECT_EQ(pair.a.core->links.at(id).hops, 1 + c.extra_hops);
    }
  }
}

}  // namespace
}  // namespace quonet_test

namespace quonet_test {
namespace {

// Both ends Active, B answering "/x" for anyone.
struct ActivePair : FramePair {
  LinkId id;
  ActivePair() {
    b.core->register_request_handler(destination, "/x", RequestPolicy::AllowAll);
    // The method needs this-> because the new name request already hides it inside its own
    // initialiser. The id gets a separate name since a structured binding cannot assign to a
    // member.
    auto [link_id, request] = this->request();
    id = link_id;
    auto proof = frames_of(to_b(request));
    // A's answer to the proof is the RTT packet, which brings B's end to Active.
    to_b(frames_of(to_a(proof.at(0))).at(0));
  }
  // A request body sealed on A's end of the link, as B receives it.
  NodeOutput request_to_b(ByteView body) {
    // Builds the packet below send_link_request, which would write a well-formed body itself, so
    // that malformed bodies reach B under the link's real key.
    Bytes packet = link::build_link_data_packet(a.core->links.at(id), body, PacketContext::Request, a.random).value();
    return to_b(packet);
  }
};

TEST(NodeLinksRequests, RequestBodyEdgeCases) {
  const Hash16 path = truncated_hash(ByteView(reinterpret_cast<const std::uint8_t*>("/x"), 2));
  auto body = [&](ByteView timestamp, ByteView path_hash, ByteView data) {
    // 0x93 opens a msgpack array of three. The timestamp and the data are spliced in as raw
    // encodings, so a case can pick their type; the path hash is written as bin.
    Bytes out{0x93};
    out.insert(out.end(), timestamp.begin(), timestamp.end());
    msgpack::write_bin(out, path_hash);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  const Bytes f64{0xCB, 0x41, 0xD0, 0, 0, 0, 0, 0, 0};  // 1073741824.0
  const Bytes f32{0xCA, 0x3F, 0xC0, 0, 0};              // 1.5
  const Bytes nil{0xC0}, empty_array{0x90};
  // Together with p17 this lies one byte to either side of the 16 bytes a path hash has.
  const Bytes p15(path.begin(), path.begin() + 15);
  Bytes p17(path.begin(), path.end());
  p17.push_back(0);
  struct Case {
    const char* name;
    Bytes body;
    std::optional<Bytes> data;  // none: refused
    double requested_at = 0;
  };
  // Nil stands for no data and arrives empty, while an empty array is a value and stays as its
  // byte 0x90. A timestamp may be a float of either width, but the integer 1 is refused.
  const Case cases[] = {
      {"nil data is empty", body(f64, path, nil), Bytes{}, 1073741824.0},
      {"an empty array stays", body(f64, path, empty_array), empty_array, 1073741824.0},
      {"float 32 timestamp", body(f32, path, nil), Bytes{}, 1.5},
      {"15-byte path hash", body(f64, p15, nil), std::nullopt},
      {"17-byte path hash", body(f64, p17, nil), std::nullopt},
      {"integer timestamp", body(Bytes{0x01}, path, nil), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair per case keeps a refused body from influencing the next one.
    ActivePair pair;
    auto received = events_of<event::RequestReceived>(pair.request_to_b(c.body).events);
    if (!c.data) {
      EXPECT_TRUE(received.empty());
      continue;
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, *c.data);
    // Exact comparison works because 1.5 and 1073741824 are both held without rounding in either
    // float width.
    EXPECT_EQ(received[0].requested_at, c.requested_at);
  }
}

TEST(NodeLinksRequests, ResponseSizeLimitAndAResponseOnAnotherLink) {
  ActivePair pair;
  const std::size_t mdu = link::link_mdu(pair.b.core->links.at(pair.id).mtu);
  const Hash16 request_id{};
  // A response spends 19 bytes of the link's MDU around its data, so mdu - 19 is the largest size
  // that fits and one byte more is refused.
  EXPECT_TRUE(pair.b.core->send_response(pair.id, request_id, Bytes(mdu - 19, 0xC0)).has_value());
  EXPECT_EQ(pair.b.core->send_response(pair.id, request_id, Bytes(mdu - 18, 0xC0)).error(), NodeError::PayloadTooLarge);
  // No link is open under a default id, and the error names the missing link.
  EXPECT_EQ(pair.b.core->send_response(LinkId{}, request_id, Bytes{0xC0}).error(), NodeError::LinkNotFound);

  // A's request on the link; its response comes back on a second link.
  auto sent = pair.a.core->send_link_request(pair.id, "/x").value();
  auto [other, request] = pair.request();
  auto proof = frames_of(pair.to_b(request));
  // The second link is fully established, so a response on it decrypts properly and can be turned
  // down just for being on the wrong link.
  pair.to_b(frames_of(pair.to_a(proof.at(0))).at(0));
  auto response = pair.b.core->send_response(other, sent.first, Bytes{0xC3}).value();
  auto out = pair.to_a(frames_of(response).at(0));
  EXPECT_TRUE(events_of<event::ResponseReceived>(out.events).empty());
  // The entry must survive the misplaced response, or the genuine one below would find nothing to
  // settle.
  EXPECT_TRUE(pair.a.core->pending_requests.contains(sent.first));
  // The same response on the right link settles it.
  out = pair.to_a(frames_of(pair.b.core->send_response(pair.id, sent.first, Bytes{0xC3}).value()).at(0));
  EXPECT_THAT(events_of<event::ResponseReceived>(out.events),
              testing::ElementsAre(event::ResponseReceived{Bytes{0xC3}, pair.id, sent.first}));
}

}  // namespace
}  // namespace quonet_test
