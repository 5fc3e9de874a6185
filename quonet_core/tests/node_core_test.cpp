// The node core: its entry points, the drain of the transport's output,
// local and service destinations, single packets with receipts and path
// requests, alone and as whole nodes in the simulator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/link/link.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/storage_types.h"
#include "sim/simulator.h"
#include "support/node_events.h"
#include "support/byte_helpers.h"
#include "support/log_capture.h"
#include "support/python.h"

namespace quonet_test {
namespace {

using namespace quonet_core;
using namespace quonet_core::node;
using quonet_sim::SimNode;
using quonet_sim::Simulation;

// Receipts and the delivery events name a packet by the first 16 bytes of its 32-byte hash, while
// send_packet returns the full hash. Tests go through this cut before they look up a receipt or
// compare an event.
Hash16 first16(const Hash32& hash) { return to_array<16>(hash); }

// Counts captured lines at level Warn that contain the text anywhere. A line with the same text at
// another level is left out, so a count of 0 says only that no warning was logged, and the capture
// must be alive while the code under test runs.
std::size_t count_warnings(const LogCapture& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) {
    if (line.level == log::Level::Warn && line.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

// A line A - R - B of whole nodes: R routes, B answers probes.
struct LineNet {
  // Has to stand before the three references: members are initialised in declaration order, and
  // the references are bound to nodes that sim.add_core_node creates.
  Simulation sim{11, 100'000};
  SimNode& a;
  SimNode& r;
  SimNode& b;
  // The first letter names the node that owns the interface and the second the neighbour it faces,
  // so r_b is R's interface towards B. The constructor body fills them in, because the segments
  // can be linked only once the nodes exist.
  InterfaceId a_r = 0, r_a = 0, r_b = 0, b_r = 0;

  static transport::TransportConfig routing() {
    transport::TransportConfig config;
    config.enable_transport = true;
    return config;
  }
  static NodeSettings probes() {
    NodeSettings settings;
    settings.respond_to_probes = true;
    return settings;
  }

  // `a_side` is the segment between A and R: a Gateway segment has R
  // discover paths it does not know on A's behalf.
  explicit LineNet(quonet_sim::SegmentOptions a_side = {})
      : a(sim.add_core_node("A")), r(sim.add_core_node("R", routing())), b(sim.add_core_node("B", {}, probes())) {
    std::tie(a_r, r_a) = sim.link(a, r, a_side);
    std::tie(r_b, b_r) = sim.link(r, b);
    // B is built with respond_to_probes set, and this call turns the setting into a destination.
    // Without it b.core->probe_destination would stay empty and the probe test would fail at
    // value().
    create_service_destinations(*b.core);
  }

  // Registers a destination under B's own transport identity and returns its hash. It is not
  // announced here, so A knows neither a path nor a key until announce_b runs or a path request is
  // answered. The default strategy asks for no proofs.
  Hash16 register_on_b(const std::vector<std::string>& aspects, std::uint8_t strategy = PROVE_NONE) {
    auto destination =
        create_destination(b.transport.identity, Direction::In, DestinationType::Single, "quonet", aspects).value();
    destination.proof_strategy = strategy;
    // Read before the move below, after which the contents of destination can no longer be relied
    // on.
    const Hash16 hash = destination.destination_hash;
    b.core->register_destination(std::move(destination));
    return hash;
  }

  // Hands the announce to B's interfaces and then lets five simulated seconds pass, so that it
  // crosses R and reaches A. Tests that send from A to a destination on B call this first, since A
  // needs the path and the public key it teaches.
  void announce_b(const Hash16& destination) {
    b.take(b.core->send_announce(destination).value());
    sim.run_for(5000);
  }

  // The frames delivered to a node's interface, in order.
  std::vector<Bytes> frames_to(const SimNode& node, InterfaceId interface) const {
    // Frame records name an endpoint as node name, slash, interface number, so the same form has
    // to be built here for the comparison to match.
    const std::string name = node.name + "/" + std::to_string(interface);
    std::vector<Bytes> out;
    for (const auto& record : sim.frames()) {
      if (record.to == name && !record.lost) out.push_back(record.frame);
    }
    return out;
  }
  // Frames the node sent, including those lost on the way, unlike frames_to, which keeps only
  // delivered ones. The argument since is an index into sim.frames(): a test notes the size of
  // that list before it acts and passes it here to skip earlier traffic such as announces.
  std::vector<Bytes> frames_from(const SimNode& node, InterfaceId interface, std::size_t since = 0) const {
    const std::string name = node.name + "/" + std::to_string(interface);
    std::vector<Bytes> out;
    for (std::size_t i = since; i < sim.frames().size(); ++i) {
      if (sim.frames()[i].from == name) out.push_back(sim.frames()[i].frame);
    }
    return out;
  }
};

TEST(NodeCoreLine, AnnounceCrossesTheRelayAndTeachesPathAndIdentity) {
  LineNet net;
  const Hash16 d = net.register_on_b({"node", "test"});
  net.announce_b(d);

  const auto& events = net.a.node_events;
  // Picks the announce of d by its hash, because B has a probe destination too and other events
  // may stand in the list. The iterator is kept so that the event just before it can be checked as
  // well.
  auto announce = std::find_if(events.begin(), events.end(), [&](const NodeEvent& e) {
    const auto* x = std::get_if<event::AnnounceReceived>(&e);
    return x != nullptr && x->announce.destination_hash == d;
  });
  ASSERT_NE(announce, events.end());
  // The transport reports the path of an accepted announce just before the
  // announce itself.
  ASSERT_NE(announce, events.begin());
  // The hop count is 2 with one relay in between: one hop from B to R and one from R to A. The
  // interface is the one on which A heard the announce.
  EXPECT_EQ(*std::prev(announce), NodeEvent(event::PathFound{d, net.a_r, 2}));

  const transport::KnownIdentity* known = net.a.transport.storage.get_known_identity(d);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->public_key, get_public_key(net.b.transport.identity));

  auto rows = net.a.core->list_known_identities();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& x) { return x.destination_hash == d; });
  ASSERT_NE(row, rows.end());
  // The row gives the hash of the identity behind the destination, not the destination hash. The
  // destination was created from B's transport identity, so the two nodes' views meet in B's
  // transport id, while next_hop further down is R.
  EXPECT_EQ(row->identity_hash, net.b.transport.transport_id);
  EXPECT_EQ(row->hops, 2);
  EXPECT_EQ(row->interface, net.a_r);
  EXPECT_EQ(row->next_hop, net.r.transport.transport_id);
  EXPECT_TRUE(row->last_seen_ms.has_value());
  // The counters are unsigned, so the sum is 0 only if none of the three nodes was woken for
  // nothing.
  EXPECT_EQ(net.b.idle_ticks + net.a.idle_ticks + net.r.idle_ticks, 0u) << "no tick at a due wake-up was wasted";

  // Without its path the row keeps the identity and loses all path data.
  ASSERT_TRUE(net.a.transport.storage.remove_path(d).has_value());
  rows = net.a.core->list_known_identities();
  row = std::find_if(rows.begin(), rows.end(), [&](const auto& x) { return x.destination_hash == d; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->identity_hash, net.b.transport.transport_id);
  EXPECT_FALSE(row->hops.has_value());
  EXPECT_FALSE(row->last_seen_ms.has_value());
}

// Sends to B's probe destination, whose strategy proves packets without asking the application,
// and follows the packet both ways: B reports the data, A confirms it under the shortened packet
// hash, and a Python script recomputes the hash and checks the signature so that the core is not
// its own judge. A second packet then has its proof checked against a wrong key.
TEST(NodeCoreLine, ProbeIsProvenByTheNodeAndConfirmedUnderTheReceiptHash) {
  LineNet net;
  const Hash16 probe = net.b.core->probe_destination.value();
  net.announce_b(probe);

  const std::size_t before = net.sim.frames().size();
  auto sent = net.a.core->send_packet(probe, as_bytes("ping"));
  ASSERT_TRUE(sent.has_value()) << display_text(sent.error());
  const Hash32 packet_hash = sent->first;
  net.a.take(std::move(sent->second));
  net.sim.run_for(3000);

  EXPECT_THAT(events_of<event::PacketReceived>(net.b.node_events),
              testing::Contains(event::PacketReceived{probe, Bytes{'p', 'i', 'n', 'g'}, net.b_r}));
  // ElementsAre demands exactly one confirmation, so a proof that was counted twice would fail
  // here as well.
  EXPECT_THAT(events_of<event::PacketDeliveryConfirmed>(net.a.node_events),
              testing::ElementsAre(event::PacketDeliveryConfirmed{first16(packet_hash)}));

  // The frame as A sent it (hops 0, addressed through R), as B got it, and
  // B's proof, checked outside the core.
  const auto sent_frames = net.frames_from(net.a, net.a_r, before);
  ASSERT_FALSE(sent_frames.empty());
  const Bytes& as_sent = sent_frames.front();
  // The second byte of a frame holds its hop count. It is checked on the raw bytes, before the
  // relay has touched the frame.
  EXPECT_EQ(as_sent[1], 0) << "sent with hops 0";
  Bytes as_received;
  for (const Bytes& f : net.frames_to(net.b, net.b_r)) {
    auto p = unpack_packet(f);
    if (p && p->packet_type == PacketType::Data && p->destination_hash == probe) as_received = f;
  }
  ASSERT_FALSE(as_received.empty());
  Bytes proof;
  for (const Bytes& f : net.frames_from(net.b, net.b_r, before)) {
    auto p = unpack_packet(f);
    if (p && p->packet_type == PacketType::Proof) proof.assign(p->payload.view().begin(), p->payload.view().end());
  }
  ASSERT_EQ(proof.size(), 96u);
  // The script prints three lines: the hash of the frame as sent, the hash of the frame as
  // received, and its verdict on the proof. The relay changes the header on the way, so equal
  // hashes show that the packet hash does not depend on what a relay rewrites; A could not match
  // B's proof to its receipt otherwise.
  auto check = run_python("packet_proof_check.py", {"verify", to_hex(net.b.transport.identity.ed25519_public_key()),
                                                    to_hex(proof), to_hex(as_sent), to_hex(as_received)});
  ASSERT_EQ(check.status, 0) << check.out;
  const auto lines = lines_of(check.out);
  ASSERT_EQ(lines.size(), 3u) << check.out;
  EXPECT_EQ(lines[0], to_hex(packet_hash));
  EXPECT_EQ(lines[1], lines[0]) << "one hash for the packet as sent and as received (hops 2)";
  EXPECT_EQ(lines[2], "valid");

  // The same proof checked against an identity that did not sign it.
  auto again = net.a.core->send_packet(probe, as_bytes("ping 2"));
  ASSERT_TRUE(again.has_value());
  net.a.take(std::move(again->second));
  SeededRandom other_random(99);
  transport::KnownIdentity impostor;
  impostor.public_key = get_public_key(generate_identity(other_random));
  // The swap has to come after the packet has been sent and before the simulation runs on. The
  // packet is then already encrypted for B, which decrypts and proves it as usual, and only A's
  // check of the returned proof meets the impostor's key. Swapped earlier, the packet would be
  // encrypted for a key B does not hold and no proof would come back.
  net.a.transport.storage.insert_known_identity(probe, impostor);
  net.sim.run_for(3000);
  // Only the second packet is listed as failed, since the first was confirmed before the key was
  // replaced.
  EXPECT_THAT(events_of<event::DeliveryFailed>(net.a.node_events),
              testing::ElementsAre(event::DeliveryFailed{DELIVERY_FAILED_INVALID_PROOF, first16(again->first)}));
}

// Covers the two strategies under which the node sends no proof by itself. With PROVE_APP it
// raises PacketProofRequested and leaves the answer to the application; with PROVE_NONE it stays
// quiet. The test gives no answer, so A gets no confirmation in either case, although the data
// itself arrives in both.
TEST(NodeCoreLine, ProofStrategiesDecideWhoProves) {
  struct Case {
    std::uint8_t strategy;
    bool app_asked;
  };
  for (const Case c : {Case{PROVE_APP, true}, Case{PROVE_NONE, false}}) {
    SCOPED_TRACE(static_cast<int>(c.strategy));
    LineNet net;
    const Hash16 d = net.register_on_b({"strategy"}, c.strategy);
    net.announce_b(d);
    auto sent = net.a.core->send_packet(d, as_bytes("data"));
    ASSERT_TRUE(sent.has_value());
    net.a.take(std::move(sent->second));
    net.sim.run_for(3000);
    EXPECT_EQ(events_of<event::PacketReceived>(net.b.node_events).size(), 1u);
    const auto asked = events_of<event::PacketProofRequested>(net.b.node_events);
    EXPECT_EQ(asked.size(), c.app_asked ? 1u : 0u);
    if (c.app_asked) {
      // The application is given the full 32-byte hash, the same one send_packet returned at A,
      // together with the interface the packet came in on.
      EXPECT_EQ(asked[0].packet_hash, sent->first);
      EXPECT_EQ(asked[0].destination_hash, d);
      EXPECT_EQ(asked[0].interface, net.b_r);
    }
    EXPECT_TRUE(events_of<event::PacketDeliveryConfirmed>(net.a.node_events).empty()) << "nobody proved";
  }
}

// Nothing has been announced, so neither A nor R knows a path to d. A's request has to travel on
// through R to B, which queues a new announce as the answer. A second request, for a destination
// with an explicit hash, reaches B as an event but gets no answer.
TEST(NodeCoreLine, PathRequestIsAnsweredWithAFreshPathResponse) {
  LineNet net({.mode = static_cast<std::uint8_t>(InterfaceMode::Gateway)});
  const Hash16 d = net.register_on_b({"asked", "for"});
  Destination hidden;
  hidden.destination_hash = to_array<16>(repeated(0x5A, 16));
  hidden.explicit_hash = true;
  hidden.destination_type = DestinationType::Plain;
  net.b.core->register_destination(hidden);

  net.a.take(net.a.core->request_path(d));
  // Advances one millisecond at a time, for 200 ms at most, so that the clock still shows the
  // moment the request arrived. The check of the retransmit time below needs this: after a longer
  // step now_ms() + 400 would be too late, and the queued entry might already have been sent.
  for (int i = 0; i < 200 && events_of<event::PathRequestReceived>(net.b.node_events).empty(); ++i) net.sim.run_for(1);
  const auto asked = events_of<event::PathRequestReceived>(net.b.node_events);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().destination_hash, d);
  const transport::AnnounceEntry* entry = net.b.transport.storage.get_announce_entry(d);
  ASSERT_NE(entry, nullptr) << "the fresh path response is queued";
  EXPECT_EQ(entry->retransmit_timeout, net.sim.clock.now_ms() + 400);
  // The answer is tied to the interface the request came from.
  EXPECT_EQ(entry->attached_interface, net.b_r);
  EXPECT_NE(net.b.transport.storage.get_cached_announce(d), nullptr);

  net.sim.run_for(5000);
  auto found = events_of<event::PathFound>(net.a.node_events);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back().destination_hash, d);
  EXPECT_EQ(found.back().hops, 2);

  net.a.take(net.a.core->request_path(hidden.destination_hash));
  net.sim.run_for(5000);
  EXPECT_THAT(events_of<event::PathRequestReceived>(net.b.node_events),
              testing::Contains(event::PathRequestReceived{hidden.destination_hash}));
  // The event alone does not show silence, so the queue of announces is checked too, and after it
  // the paths that A has found.
  EXPECT_EQ(net.b.transport.storage.get_announce_entry(hidden.destination_hash), nullptr);
  for (const auto& f : events_of<event::PathFound>(net.a.node_events)) {
    EXPECT_NE(f.destination_hash, hidden.destination_hash) << "an explicit-hash destination stays silent";
  }
}

// Sends a link request over the relay and checks that B finds the same packet hash after repacking
// it as the one it was given with the frame. The request is built by hand here, so A's core keeps
// no link for it. Afterwards the received frame is fed in again with a wrong hash to show that the
// check does notice a difference.
TEST(NodeCoreLine, LinkRequestAcrossTheRelayPassesTheRepackCheck) {
  LineNet net;
  const Hash16 d = net.register_on_b({"links"});
  net.announce_b(d);

  SeededRandom random(3);
  link::Link link;
  link.initiator = true;
  link.destination_hash = d;
  link.own_signing_key = signing_key_from_seed(random.bytes<32>());
  // Only the public half is kept. The test stops once the request has reached B's link layer, so
  // no key exchange is completed and the private half is not needed.
  link.own_x25519_public = x25519_public_from_private(random.bytes<32>());
  auto request = link::build_link_request_packet(link, net.r.transport.transport_id, 2, false, 0);
  ASSERT_TRUE(request.has_value());

  // Captured at Trace, because the line that shows the request's arrival is looked for at any
  // level, while count_warnings picks out the Warn lines by itself.
  LogCapture log(log::Level::Trace);
  // This goes straight to the transport, so there is no NodeOutput to pass to take(). The flush
  // that follows is what brings the queued frame onto the segment.
  ASSERT_TRUE(net.a.transport.send_to_destination(d, *request));
  net.a.flush();
  net.sim.run_for(1000);
  EXPECT_EQ(count_warnings(log, "REPACK HASH MISMATCH"), 0u);
  bool reached_link_layer = false;
  for (const auto& line : log.lines()) {
    if (line.text.find("Incoming link request <") != std::string::npos) reached_link_layer = true;
  }
  EXPECT_TRUE(reached_link_layer) << "the relayed request reached B's link path";

  // The same request with a frame hash that is not its packet hash.
  Bytes as_received;
  for (const Bytes& f : net.frames_to(net.b, net.b_r)) {
    if (auto p = unpack_packet(f); p && p->packet_type == PacketType::LinkRequest) as_received = f;
  }
  ASSERT_FALSE(as_received.empty());
  ReceiveInfo info;
  // full_hash covers the frame's raw bytes, whereas the node expects the packet hash, the value
  // packet_hash() gives. The frame is otherwise the one B accepted before, so the hash is the only
  // cause of the warning.
  info.frame_hash = full_hash(as_received);
  net.b.take(net.b.core->handle_packet(net.b_r, as_received, std::move(info)));
  EXPECT_EQ(count_warnings(log, "REPACK HASH MISMATCH — proof chain will fail"), 1u);
}

// When an interface comes up the node announces its destinations there and notes the packet hash
// of what it sent. R passes the announces on and B hears them again; the noted hash is what makes
// B treat such an echo as a duplicate and not as news from the network.
TEST(NodeCoreLine, InterfaceUpRecordsTheReannounceByItsPacketHash) {
  LineNet net;
  const Hash16 d = net.register_on_b({"recovery"});
  const std::size_t before = net.sim.frames().size();
  net.b.take(net.b.core->handle_interface_up(net.b_r));
  // Read without advancing the simulation, so these are frames B sent during the call itself and
  // not later repeats.
  const auto sent = net.frames_from(net.b, net.b_r, before);
  ASSERT_EQ(sent.size(), 2u) << "the probe destination and d, on this interface only";
  for (const Bytes& frame : sent) {
    // The expected hash is computed by the script. A node that recorded some other hash, for
    // example one over the raw frame, would fail here.
    auto hash = run_python("packet_proof_check.py", {"hash", to_hex(frame)});
    ASSERT_EQ(hash.status, 0) << hash.out;
    auto expected = from_hex(trimmed(hash.out)).value();
    EXPECT_TRUE(net.b.transport.storage.has_packet_hash(to_array<32>(expected)));
  }
  EXPECT_EQ(net.b.transport.interface_record(net.b_r).announce_tx_times.size(), 2u) << "each copy counted as an announce sent";
  EXPECT_NE(net.b.transport.storage.get_cached_announce(d), nullptr);
  net.sim.run_for(5000);
  for (const auto& e : events_of<event::AnnounceReceived>(net.b.node_events)) {
    EXPECT_NE(e.announce.destination_hash, d) << "the echo is a duplicate";
  }
}

// One node with one interface, fed frames directly.
struct LoneNode {
  ManualClock clock{50'000, 1'800'000'000};
  SeededRandom random{21};
  std::unique_ptr<NodeCore> node;
  // The initialiser order matters: identity is drawn from random, and single is created from
  // identity, so random must stand before both and identity before single.
  Identity identity;
  Destination single;

  LoneNode()
      : identity(generate_identity(random)),
        single(create_destination(identity, Direction::In, DestinationType::Single, "quonet", {"lone"}).value()) {
    // The transport gets a second identity of its own, so the node's transport id differs from the
    // hash of the identity that owns single. Settings start out at their defaults and can be
    // changed by a test afterwards through node->settings.
    node = std::make_unique<NodeCore>(
        transport::Transport({}, clock, transport::new_embedded_storage(transport::StorageCaps::compact_caps()),
                             generate_identity(random)),
        NodeSettings{}, random);
    node->transport.register_interface(1, "if1");
    node->register_destination(single);
  }

  // Packs the payload as given and encrypts nothing. For a Single destination the caller has to
  // pass real ciphertext, otherwise the node drops the packet when it fails to decrypt it.
  static Bytes frame(DestinationType type, const Hash16& destination, ByteView payload) {
    Packet p;
    p.destination_type = type;
    p.destination_hash = destination;
    p.payload.assign(payload);
    return pack_packet(p).value();
  }
  // Passes the true packet hash along with the frame, so that the node's comparison of hashes
  // holds. The returned output is that of this one call; some events, such as drops, appear only
  // in the next one.
  NodeOutput receive(const Bytes& frame, std::optional<PrecomputedDelivery> precomputed = std::nullopt) {
    ReceiveInfo info;
    info.frame_hash = packet_hash(frame);
    info.precomputed_delivery = std::move(precomputed);
    return node->handle_packet(1, frame, std::move(info));
  }
};

// Decides where the delivered plaintext comes from. A precomputed delivery is used if it names the
// packet's destination, and then nothing is decrypted: the first row carries filler bytes as
// payload and still delivers. If it names another destination it is ignored and the node decrypts
// the payload itself, giving "sealed". With ratchets enforced, a precomputed text that came
// through no ratchet is withheld, with neither a delivery nor a drop event.
TEST(NodeCoreDelivery, LocalDeliveryCases) {
  struct Case {
    std::string name;
    bool sealed;       // the payload is a real ciphertext for the destination
    bool precomputed;  // a precomputed delivery is given
    bool other_hash;   // ... for another destination
    bool enforce;      // the destination enforces ratchets
    bool ratchet;      // the precomputed payload came through a ratchet
    std::optional<std::string> received;
    std::optional<transport::DropReason> dropped_next;  // reported by the next drain
  };
  const std::vector<Case> cases = {
      {"precomputed matching", false, true, false, false, false, "precomputed", {}},
      {"precomputed for another destination", true, true, true, false, false, "sealed", {}},
      {"ratchet enforcement without a drop record", false, true, false, true, false, {}, {}},
      {"ratchet enforcement met", false, true, false, true, true, "precomputed", {}},
      {"decryption failure", false, false, false, false, false, {}, transport::DropReason::SingleDecryptFail},
      {"decrypted here", true, false, false, false, false, "sealed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoneNode lone;
    // Set on the node's own entry, since that is the one consulted on delivery.
    lone.node->destinations.at(lone.single.destination_hash).ratchets_enforced = c.enforce;
    const Bytes payload =
        c.sealed ? encrypt_for_destination(lone.single, as_bytes("sealed"), lone.random).value() : repeated(0x33, 120);
    std::optional<PrecomputedDelivery> precomputed;
    if (c.precomputed) {
      precomputed =
          PrecomputedDelivery{Bytes{'p', 'r', 'e', 'c', 'o', 'm', 'p', 'u', 't', 'e', 'd'},
                              c.other_hash ? to_array<16>(repeated(1, 16)) : lone.single.destination_hash, c.ratchet};
    }
    NodeOutput out = lone.receive(LoneNode::frame(DestinationType::Single, lone.single.destination_hash, payload),
                                  std::move(precomputed));
    EXPECT_FALSE(lone.node->precomputed_delivery.has_value()) << "cleared at the end of the call";
    const auto received = events_of<event::PacketReceived>(out.events);
    if (c.received) {
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].data, Bytes(c.received->begin(), c.received->end()));
    } else {
      EXPECT_TRUE(received.empty());
    }
    EXPECT_TRUE(events_of<event::PacketDropped>(out.events).empty()) << "a drop leaves with the next drain";
    // The drop is recorded in the transport while the packet is handled, and turned into an event
    // by the following drain. Looking only at the output of receive() would miss it.
    const auto next = events_of<event::PacketDropped>(lone.node->process_transport_output().events);
    if (c.dropped_next) {
      ASSERT_EQ(next.size(), 1u);
      EXPECT_EQ(next[0].reason, static_cast<std::uint8_t>(*c.dropped_next));
    } else {
      EXPECT_TRUE(next.empty());
    }
  }
}

// Runs the same packet twice against a registered plain destination, once with a link stored under
// the same 16 bytes. With the link the destination gets nothing, without it the destination gets
// the data, so links are looked up first.
TEST(NodeCoreDelivery, ALinkIdBeatsADestinationOfTheSameHash) {
  for (const bool with_link : {true, false}) {
    SCOPED_TRACE(with_link);
    LoneNode lone;
    const Hash16 shared = to_array<16>(repeated(0x77, 16));
    Destination plain;
    plain.destination_hash = shared;
    plain.destination_type = DestinationType::Plain;
    // An explicit hash lets the test choose the value freely, and the Plain type means the payload
    // needs no decryption, so delivery depends on the lookup alone.
    plain.explicit_hash = true;
    lone.node->register_destination(plain);
    if (with_link) lone.node->links.emplace(LinkId{shared}, link::Link{});
    LogCapture log(log::Level::Trace);
    NodeOutput out = lone.receive(LoneNode::frame(DestinationType::Plain, shared, as_bytes("hello")));
    const auto received = events_of<event::PacketReceived>(out.events);
    EXPECT_EQ(received.empty(), with_link);
    bool link_path = false;
    // A link not yet active takes no data; a destination would have.
    for (const auto& line : log.lines()) link_path |= line.text.starts_with("Data packet for non-active link");
    EXPECT_EQ(link_path, with_link);
  }
}

TEST(NodeCoreDelivery, UnknownContextAndUnregisteredLinkData) {
  LoneNode lone;
  Packet p;
  p.destination_type = DestinationType::Single;
  p.destination_hash = lone.single.destination_hash;
  // The filler payload would not decrypt either. That the drop is reported as UnknownContext and
  // not as SingleDecryptFail shows that the context is judged before decryption is tried.
  p.context = static_cast<PacketContext>(0x42);
  p.payload.assign(repeated(1, 10));
  const Bytes frame = pack_packet(p).value();
  NodeOutput out = lone.receive(frame);
  EXPECT_TRUE(events_of<event::PacketReceived>(out.events).empty());
  // Here the drop is collected through handle_timeout, which drains the transport just as
  // process_transport_output does.
  const auto dropped = events_of<event::PacketDropped>(lone.node->handle_timeout().events);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].reason, static_cast<std::uint8_t>(transport::DropReason::UnknownContext));
}

// The calls for a lost interface, peer or shared instance return their events but no actions. A
// frame that was queued before such a call must not vanish with it: it stays in the transport
// until a full drain, which callers therefore still have to make.
TEST(NodeCoreOutputs, ShortOutputsLeaveQueuedFramesForTheNextDrain) {
  LoneNode lone;
  NodeCore& node = *lone.node;
  NodeOutput down = node.handle_interface_down(1);
  EXPECT_EQ(down.events, std::vector<NodeEvent>{event::InterfaceDown{1}});
  EXPECT_TRUE(down.actions.empty());

  const Bytes frame = LoneNode::frame(DestinationType::Plain, to_array<16>(repeated(9, 16)), as_bytes("x"));
  const Hash16 peer = to_array<16>(repeated(0xAB, 16));
  // Inserts a path whose destination hash is 16 bytes of the interface number, so for interface 2
  // the expected PathLost carries sixteen bytes of value 2. The path also names the peer, which
  // lets the peer-lost case find it.
  auto with_path = [&](InterfaceId interface) {
    transport::PathEntry path;
    path.interface = interface;
    path.hops = 1;
    path.expires = lone.clock.now_ms() + 100'000;
    path.via_peer = peer;
    node.transport.storage.insert_path(to_array<16>(repeated(static_cast<std::uint8_t>(interface), 16)), path);
  };
  struct Call {
    std::string name;
    std::function<NodeOutput()> run;
    bool interface_down;
  };
  const std::vector<Call> calls = {
      {"interface down", [&] { return node.handle_interface_down(2); }, true},
      {"peer lost", [&] { return node.handle_peer_lost(2, peer); }, false},
      {"shared instance lost", [&] { return node.handle_shared_instance_lost(2); }, false},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    // Each round loses the path, so interface and path are set up again before the next call.
    node.transport.register_interface(2, "if2");
    with_path(2);
    node.transport.broadcast(frame);
    NodeOutput out = call.run();
    EXPECT_TRUE(out.actions.empty());
    std::vector<NodeEvent> expected{event::PathLost{to_array<16>(repeated(2, 16))}};
    // The lost paths are reported before the interface itself, and only the interface-down call
    // adds this second event.
    if (call.interface_down) expected.push_back(event::InterfaceDown{2});
    EXPECT_EQ(out.events, expected);
    EXPECT_EQ(node.process_transport_output().actions.size(), 1u) << "the queued frame leaves with the next drain";
  }
}

// A link may go on under a new id, while the application keeps knowing it by the first.
// link_id_origins maps current to first, and the drain rewrites events on their way out. The last
// two entries are the counterparts: a link without a mapping, and a path whose hash merely equals
// the current link id; both must come out as they went in.
TEST(NodeCoreOutputs, LinkIdsAreTheOnesTheApplicationFirstSaw) {
  LoneNode lone;
  NodeCore& node = *lone.node;
  const LinkId first{to_array<16>(repeated(1, 16))};
  const LinkId current{to_array<16>(repeated(2, 16))};
  const LinkId unrelated{to_array<16>(repeated(3, 16))};
  node.link_id_origins[current] = first;
  const std::vector<NodeEvent> before = {
      event::LinkEstablished{true, current, {}},
      event::LinkDataReceived{current, Bytes{1}},
      event::ChannelRetransmit{current, 7, 2},
      event::LinkClosed{LinkCloseReason::Timeout, true, current, {}},
      event::ResourceFailed{false, ResourceError::Kind::Timeout, current, {}},
      event::RequestTimedOut{current, {}},
      event::LinkStale{unrelated},
      event::PathLost{current.bytes},
  };
  node.pending_events = before;
  NodeOutput out = node.process_transport_output();
  ASSERT_EQ(out.events.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    NodeEvent expected = before[i];
    // event_link_id gives a pointer into the copy, so writing through it changes the expected
    // event. It may be null for an event without a link id, and such an event is expected back
    // unchanged.
    if (LinkId* id = event_link_id(expected); id != nullptr && *id == current) *id = first;
    EXPECT_EQ(out.events[i], expected) << "event " << i;
  }
}

// Ties the end of a request resource to the request it carried. Once the request is fully sent,
// its response timer starts, unless a response is already coming in. If sending failed, the
// request is reported as timed out at once and forgotten. An entry whose request belongs to a
// different link is left alone, as is the request when there is no entry.
TEST(NodeCoreOutputs, FinishedResourcesSettleTheirRequests) {
  const LinkId link{to_array<16>(repeated(1, 16))};
  const LinkId other_link{to_array<16>(repeated(2, 16))};
  const Hash16 request = to_array<16>(repeated(5, 16));
  const Hash32 resource = to_array<32>(repeated(6, 32));
  const Hash32 response = to_array<32>(repeated(7, 32));
  struct Case {
    std::string name;
    NodeEvent finished;
    bool outgoing_entry;
    bool incoming_entry;  // a response resource under way for the request
    LinkId request_link;
    bool timer_started;
    bool timed_out;
    bool entry_kept;
  };
  const std::vector<Case> cases = {
      {"request sent as a resource", event::ResourceCompleted{true, link, resource, {}, {}, 1, 1}, true, false, link,
       true, false, false},
      {"response still under way", event::ResourceCompleted{true, link, resource, {}, {}, 1, 1}, true, true, link,
       false, false, false},
      {"failed request resource", event::ResourceFailed{true, ResourceError::Kind::Timeout, link, resource}, true,
       false, link, false, true, false},
      {"request on another link", event::ResourceCompleted{true, link, resource, {}, {}, 1, 1}, true, false, other_link,
       false, false, true},
      {"no entry", event::ResourceCompleted{true, link, resource, {}, {}, 1, 1}, false, false, link, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoneNode lone;
    NodeCore& node = *lone.node;
    // The empty first field means the timer has not started yet, which is how a request sent as a
    // resource waits until its sending is over.
    node.pending_requests[request] = PendingRequest{std::nullopt, c.request_link, request, 14250};
    if (c.outgoing_entry) node.outgoing_request_resources[resource] = request;
    if (c.incoming_entry) node.incoming_response_resources[response] = request;
    node.pending_events.push_back(c.finished);
    NodeOutput out = node.process_transport_output();
    const auto timed_out = events_of<event::RequestTimedOut>(out.events);
    EXPECT_EQ(timed_out.size(), c.timed_out ? 1u : 0u);
    if (c.timed_out) {
      EXPECT_EQ(timed_out[0], (event::RequestTimedOut{link, request}));
      EXPECT_FALSE(node.pending_requests.contains(request));
      EXPECT_TRUE(node.incoming_response_resources.empty());
    } else {
      ASSERT_TRUE(node.pending_requests.contains(request));
      EXPECT_EQ(node.pending_requests.at(request).timer_started_at.has_value(), c.timer_started);
      if (c.timer_started) {
        // The test does not move the clock, so the start time can be compared exactly.
        EXPECT_EQ(node.pending_requests.at(request).timer_started_at, lone.clock.now_ms());
      }
    }
    EXPECT_EQ(node.outgoing_request_resources.contains(resource), c.entry_kept);
  }
}

TEST(NodeCoreDestinations, ServiceDestinations) {
  LoneNode lone;
  NodeCore& node = *lone.node;
  // The settings are read by create_service_destinations, so they have to be changed before that
  // call.
  node.settings.respond_to_probes = true;
  node.settings.remote_management_enabled = true;
  const std::uint64_t created = lone.clock.now_ms();
  create_service_destinations(node);
  ASSERT_TRUE(node.probe_destination && node.management_destination);
  EXPECT_EQ(node.management_destinations, (std::vector<Hash16>{*node.probe_destination, *node.management_destination}));
  ASSERT_TRUE(node.next_management_announce_ms.has_value());
  // The first announce is planned between 15000 and 19999 ms after creation, both ends included.
  EXPECT_GE(*node.next_management_announce_ms, created + 15000);
  EXPECT_LE(*node.next_management_announce_ms, created + 19999);
  EXPECT_EQ(node.destinations.at(*node.probe_destination).proof_strategy, PROVE_ALL);
  EXPECT_EQ(node.destinations.at(*node.probe_destination).full_name, "vnstransport.probe");
  EXPECT_EQ(node.destinations.at(*node.management_destination).full_name, "vnstransport.remote.management");
  // Handlers are found by destination hash and truncated hash of the path together, so the same
  // path can be served by several destinations.
  const auto handler = node.request_handlers.find({*node.management_destination, truncated_hash(as_bytes("/status"))});
  ASSERT_NE(handler, node.request_handlers.end());
  EXPECT_EQ(handler->second.policy, RequestPolicy::AllowList);
  EXPECT_TRUE(handler->second.allowed.empty()) << "an empty allow list admits nobody";
  EXPECT_TRUE(node.transport.local_destinations.contains(*node.probe_destination));
}

TEST(NodeCoreDestinations, RegistrationAndHandlers) {
  LoneNode lone;
  NodeCore& node = *lone.node;
  LogCapture log(log::Level::Warn);
  node.register_destination(lone.single);
  EXPECT_EQ(count_warnings(log, "register_destination replaces"), 0u) << "the same destination again is silent";

  Destination first;
  first.destination_hash = to_array<16>(repeated(4, 16));
  first.explicit_hash = true;
  // Both destinations share one hash and differ in name_hash, and that difference is what makes
  // the second a different destination. Registering an equal one again, as done above with single,
  // raises no warning.
  first.name_hash = to_array<10>(repeated(1, 10));
  Destination second = first;
  second.name_hash = to_array<10>(repeated(2, 10));
  node.register_destination(first);
  node.register_destination(second);
  EXPECT_EQ(count_warnings(log, "register_destination replaces a different destination under <" +
                                    to_hex(first.destination_hash) + ">"),
            1u);
  EXPECT_EQ(node.destinations.at(first.destination_hash).name_hash, second.name_hash) << "the last one wins";

  node.register_request_handler(first.destination_hash, "/x", RequestPolicy::AllowAll);
  node.register_request_handler(first.destination_hash, "/x", RequestPolicy::AllowNone);
  // The second registration under the same destination and path replaced the policy of the first
  // instead of adding a handler.
  ASSERT_EQ(node.request_handlers.size(), 1u);
  EXPECT_EQ(node.request_handlers.begin()->second.policy, RequestPolicy::AllowNone);
  EXPECT_EQ(node.request_handlers.begin()->second.path, "/x");

  auto unknown = node.send_announce(to_array<16>(repeated(8, 16)));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, AnnounceError::Kind::DestinationNotFound);
  // A refused announce leaves nothing queued in the transport that a later drain would send.
  EXPECT_TRUE(node.transport.pending_actions.empty());
}

TEST(NodeCoreDestinations, KnownIdentitiesSkipAnnouncesThatDoNotParse) {
  LoneNode lone;
  NodeCore& node = *lone.node;
  auto announce = build_announce(lone.single, std::nullopt, lone.random, 0, 1'800'000'000).value();
  const Hash16 good = lone.single.destination_hash;
  const Hash16 bad = to_array<16>(repeated(0xEE, 16));
  node.transport.storage.insert_cached_announce(good, pack_packet(announce).value());
  // Thirty filler bytes do not parse as an announce. The list has to pass over such an entry and
  // still return the good one.
  node.transport.storage.insert_cached_announce(bad, repeated(1, 30));
  const auto rows = node.list_known_identities();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].destination_hash, good);
  EXPECT_EQ(rows[0].identity_hash, lone.identity.hash());
  EXPECT_EQ(rows[0].name, "quonet.lone");
  EXPECT_FALSE(rows[0].hops || rows[0].interface || rows[0].next_hop) << "no path, no path data";
}

TEST(NodeCoreOutputs, IdleNodeHasNoDeadlineAndTheDiagnosticAddsUp) {
  LoneNode lone;
  EXPECT_EQ(lone.node->next_deadline(), std::nullopt);
  const std::string report = lone.node->memory_diagnostic();
  EXPECT_TRUE(report.starts_with("=== Memory Diagnostic ===\n"));
  EXPECT_TRUE(report.ends_with(" bytes ===\n"));
  EXPECT_NE(report.find("--- Transport ---"), std::string::npos);
}

// Walks one destination through the sources of its receipt timeout. The sums consist of a first
// part and 6000 ms per hop. With three hops the second part is 18000, and the first is 19333 while
// the bitrate is unknown, 9000 while a learned value holds, and 3333 + 6000 once a bitrate is set.
// A learned value thus wins over the estimate until it lapses.
TEST(NodeCoreSend, ReceiptTimeoutsFollowThePath) {
  LoneNode lone;
  NodeCore& node = *lone.node;
  const Hash16 d = to_array<16>(repeated(0x31, 16));
  const Bytes packed = LoneNode::frame(DestinationType::Single, d, repeated(2, 100));
  // The same frame gives the same packet hash, so each call files its receipt under one key and
  // this reads the latest. The receipt must exist, as the pointer is not checked.
  auto timeout_of = [&](const Hash32& hash) { return node.transport.storage.get_receipt(first16(hash))->timeout; };
  EXPECT_EQ(timeout_of(node.track_packet_receipt(packed, d)), 30000u) << "no path";

  transport::PathEntry path;
  path.interface = 1;
  path.hops = 1;
  // Long enough to outlast the 60000 ms the clock is advanced below; otherwise the later checks
  // would fall back to the value for no path.
  path.expires = lone.clock.now_ms() + 1'000'000;
  node.transport.storage.insert_path(d, path);
  EXPECT_EQ(timeout_of(node.track_packet_receipt(packed, d)), 12000u) << "1 hop, unknown bitrate";
  path.hops = 3;
  node.transport.storage.insert_path(d, path);
  EXPECT_EQ(timeout_of(node.track_packet_receipt(packed, d)), 19333u + 18000u) << "3 hops, unknown bitrate";
  node.record_first_hop_timeout(d, 9000);
  EXPECT_EQ(timeout_of(node.track_packet_receipt(packed, d)), 27000u) << "learned first-hop timeout";
  lone.clock.advance_ms(60000);
  EXPECT_EQ(timeout_of(node.track_packet_receipt(packed, d)), 37333u) << "the learned value lapsed";
  // A lapsed value is ignored as soon as it is too old but stays in the map until something is
  // recorded. Recording for an unrelated destination is enough to clear it out.
  node.record_first_hop_timeout(to_array<16>(repeated(0x32, 16)), 1);
  EXPECT_FALSE(node.first_hop_timeouts.contains(d)) << "a lapsed entry is removed by the next recording";
  node.transport.set_interface_bitrate(1, transport::InterfaceBitrate{1200, std::nullopt, std::nullopt});
  EXPECT_EQ(timeout_of(node.track_packet_receipt(packed, d)), 3333u + 6000u + 18000u) << "known bitrate";

  auto refused = node.send_packet(to_array<16>(repeated(0x40, 16)), as_bytes("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SendError(SendError::Kind::EncryptionFailed)) << "no identity known";
}

TEST(NodeCoreSimulator, AnIdleWholeNodeTicksOnceASecond) {
  Simulation sim(4, 0);
  SimNode& n = sim.add_core_node("N");
  sim.run_for(10'000);
  // Ten seconds hold ten ticks one second apart; the eleventh is allowed for a tick that falls on
  // the edge of the period.
  EXPECT_GE(n.ticks, 10u);
  EXPECT_LE(n.ticks, 11u);
  EXPECT_EQ(n.idle_ticks, 0u);
  EXPECT_TRUE(n.node_events.empty());
}

const Bytes& action_frame(const transport::Action& action) {
  // The return type is spelled out because a lambda would otherwise return a copy of the bytes,
  // and the function would hand out a reference to a temporary. The reference lives only as long
  // as the action.
  return std::visit([](const auto& a) -> const Bytes& { return a.data; }, action);
}

std::optional<Hash16> action_peer(const transport::Action& action) {
  return std::visit([](const auto& a) { return a.via_peer; }, action);
}

// Checks what goes out when an interface comes up and when a single peer appears. Registered
// destinations are announced afresh, while those known through local clients have their cached
// announce replayed. client_only has such a cached announce in every case, so the number of
// actions is the fresh ones plus one: two for a destination that is both registered and known
// through a client, one if the filter refuses it.
TEST(NodeCoreRecovery, InterfaceUpAndPeerAnnouncesReplayWhatTheyShould) {
  const Hash16 peer = to_array<16>(repeated(0xAB, 16));
  const Hash16 client_only = to_array<16>(repeated(0xC1, 16));
  const Hash16 client_uncached = to_array<16>(repeated(0xC2, 16));
  const Bytes client_announce = LoneNode::frame(DestinationType::Single, client_only, repeated(7, 150));
  struct Case {
    std::string name;
    bool registered;     // the single destination is registered
    bool also_client;    // ... and known through a local client, with an old cached announce
    bool filtered;       // the announce filter refuses it
    bool explicit_hash;  // a registered explicit-hash destination besides
    std::size_t fresh;   // fresh announces sent
  };
  const std::vector<Case> cases = {
      {"only cached local-client announces", false, false, false, false, 0},
      {"registered and local client: sent once, freshly built", true, true, false, false, 1},
      {"filtered", true, false, true, false, 0},
      {"explicit hash never announced", true, false, false, true, 1},
  };
  for (const Case& c : cases) {
    for (const bool to_peer : {false, true}) {
      SCOPED_TRACE(c.name + (to_peer ? " (to a peer)" : " (interface up)"));
      LoneNode lone;
      NodeCore& node = *lone.node;
      const Hash16 single = lone.single.destination_hash;
      if (!c.registered) node.destinations.clear();
      auto& storage = node.transport.storage;
      storage.insert_local_client_known_dest(client_only, lone.clock.now_ms());
      storage.insert_cached_announce(client_only, client_announce);
      // Known through a client but with nothing cached, so there is nothing to replay and it must
      // not add an action.
      storage.insert_local_client_known_dest(client_uncached, lone.clock.now_ms());
      if (c.also_client) {
        storage.insert_local_client_known_dest(single, lone.clock.now_ms());
        storage.insert_cached_announce(single, client_announce);
      }
      // The filter answers true for a destination that is to be held back. It names only single,
      // so the replay for client_only still goes out.
      if (c.filtered) node.announce_filter = [&](const Hash16& h) { return h == single; };
      if (c.explicit_hash) {
        Destination other = lone.single;
        other.destination_hash = to_array<16>(repeated(0xE0, 16));
        other.explicit_hash = true;
        node.register_destination(other);
      }

      NodeOutput out;
      std::uint64_t counted = 0;
      if (to_peer) {
        std::tie(counted, out) = node.announce_destinations_to_peer(1, peer);
      } else {
        out = node.handle_interface_up(1);
      }
      ASSERT_EQ(out.actions.size(), c.fresh + 1);
      std::size_t fresh = 0;
      for (const auto& action : out.actions) {
        ASSERT_TRUE(std::holds_alternative<transport::SendPacketAction>(action)) << "on this interface only";
        EXPECT_EQ(std::get<transport::SendPacketAction>(action).interface, 1u);
        // An announce meant for one peer carries that peer in its action; on interface up the
        // field is empty and the frame goes to the whole interface.
        EXPECT_EQ(action_peer(action), to_peer ? std::optional<Hash16>(peer) : std::nullopt);
        auto packet = unpack_packet(action_frame(action)).value();
        if (packet.destination_hash == client_only) {
          // Replayed byte for byte, since the node does not hold the client's key and could not
          // sign a new one.
          EXPECT_EQ(action_frame(action), client_announce);
        } else {
          EXPECT_EQ(packet.destination_hash, single);
          EXPECT_EQ(packet.packet_type, PacketType::Announce);
          // The fresh frame has also replaced what was cached. In the second case the cache held
          // the old client announce before, so this shows that the old one was neither sent nor
          // kept.
          EXPECT_EQ(*storage.get_cached_announce(single), action_frame(action));
          ++fresh;
        }
        EXPECT_TRUE(storage.has_packet_hash(packet_hash(action_frame(action))));
      }
      EXPECT_EQ(fresh, c.fresh);
      if (to_peer) {
        EXPECT_EQ(counted, c.fresh + 1);
        // Sending to one peer does not count towards the interface's announces, while the
        // interface-up branch below counts every frame, replayed ones included.
        EXPECT_TRUE(node.transport.interface_record(1).announce_tx_times.empty()) << "the announces-sent count stays";
      } else {
        EXPECT_EQ(node.transport.interface_record(1).announce_tx_times.size(), c.fresh + 1);
      }
    }
  }
}

TEST(NodeCoreRecovery, PeerUpPullsPathsUnlessAFreshOneRunsThere) {
  const Hash16 peer = to_array<16>(repeated(0xAB, 16));
  for (const bool fresh_path : {false, true}) {
    SCOPED_TRACE(fresh_path);
    LoneNode lone;
    NodeCore& node = *lone.node;
    node.settings.peer_up_pull_names = {"quonet.pull"};
    // The destination hash follows from the name and the identity hash, so the node can work out
    // what to ask for from the peer's hash alone, before it has heard any announce.
    const Hash16 pulled = destination_hash_from_name_hash(name_hash("quonet", {"pull"}), peer);
    if (fresh_path) {
      transport::PathEntry path;
      path.interface = 1;
      path.hops = 1;
      // One second ahead of the clock, so the path is still valid, and it runs over the interface
      // on which the peer came up. Under these conditions there is nothing to ask for.
      path.expires = lone.clock.now_ms() + 1000;
      node.transport.storage.insert_path(pulled, path);
    }
    NodeOutput out = node.handle_peer_up(1, peer);
    if (fresh_path) {
      EXPECT_TRUE(out.actions.empty());
      continue;
    }
    ASSERT_EQ(out.actions.size(), 1u);
    auto request = unpack_packet(action_frame(out.actions[0])).value();
    EXPECT_EQ(request.destination_hash, node.transport.path_request_destination);
    // The payload of a path request begins with the 16 bytes of the wanted destination's hash, and
    // to_array cuts out just these.
    EXPECT_EQ(to_array<16>(request.payload.view()), pulled);
  }
}

}  // namespace
}  // namespace quonet_test
