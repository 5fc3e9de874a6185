// Data packets after the inbound front: forwarding along the path table
// (header rewrite, reverse entry, path refresh), along the link table, the
// plain-broadcast relay between local clients and the network, local
// delivery and the decision whether this node acts on a packet at all.

#include "quonet_core/transport/internal/data.h"

#include <gtest/gtest.h>

#include "support/transport_outputs.h"

#include "quonet_core/transport/internal/path_update.h"
#include "support/log_capture.h"
#include "support/python.h"
#include "support/relay_net.h"
#include "support/test_transport.h"

namespace quonet_core::transport {
namespace {

using quonet_test::RelayNet;

// Hashes here are one repeated byte, so two different fill values can never collide and a failed
// comparison shows at once which one turned up.
Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// The payload counts up from `tag` and wraps past 255: tag 0x10 with the default size gives 0x10
// to 0x73. A different tag therefore gives a different packet hash, which keeps packets to the
// same destination from being taken for duplicates of each other.
Packet data_packet(const Hash16& destination, std::uint8_t tag, DestinationType type = DestinationType::Single,
                   std::size_t size = 100) {
  Packet p;
  p.destination_type = type;
  p.destination_hash = destination;
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(tag + i);
  p.payload.assign(payload);
  return p;
}

// Matches the whole text of a line, not a part of it, so changing the wording of a log message
// breaks the tests that look for it.
bool has_line(const quonet_test::LogCapture& logs, std::string_view text) {
  return std::any_of(logs.lines().begin(), logs.lines().end(), [&](const auto& l) { return l.text == text; });
}

// The header of a frame and its packet hash, read by an outside computation:
// "h1"/"h2", the transport id (or "-"), the hop count and the SHA-256 of the
// hashable part.
std::string python_header(const Bytes& frame) {
  // The digest takes only the low four bits of the first byte and then starts after the hop count,
  // or after the transport id in a "h2" frame. That is why a relay can change the header type, the
  // transport id and the hops without changing the packet's hash.
  static constexpr std::string_view code = R"(
import hashlib, sys
f = bytes.fromhex(sys.stdin.read().strip())
h2 = bool(f[0] & 0x40)
start = 18 if h2 else 2
print("h2" if h2 else "h1", "routed" if f[0] & 0x10 else "bcast", f[2:18].hex() if h2 else "-", f[1],
      hashlib.sha256(bytes([f[0] & 0x0F]) + f[start:]).hexdigest())
)";
  auto r = quonet_test::run_python_code(code, to_hex(frame));
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so cannot be
  // used in a function that returns a string.
  EXPECT_EQ(r.status, 0) << r.out;
  return quonet_test::trimmed(r.out);
}

TEST(Forwarding, SinglePacketCrossesTheRelayAlongItsPath) {
  quonet_test::LogCapture logs;
  RelayNet net;
  net.announce_c();
  net.give_a_path();
  const Bytes original = pack_packet(data_packet(net.d(), 0x10)).value();
  const Hash32 hash = packet_hash(original);
  // Read before sending, because the clock moves while the packet travels. B handles the packet
  // one millisecond later, and both its reverse entry and the new path expiry are measured from
  // that moment.
  const std::uint64_t arrival = net.sim.clock.now_ms() + 1;
  net.send_to_d(original);

  // A addressed the packet to B; B sent it on to its neighbour C as a plain
  // broadcast frame. The hash is the same at every hop.
  const auto at_b = net.frames_to(net.b, net.b_a);
  const auto at_c = net.frames_to(net.c, net.c_b);
  ASSERT_EQ(at_b.size(), 1u);
  ASSERT_EQ(at_c.size(), 1u);
  // The hop count rises on receipt, not on sending: A's frame carries 0, B counts itself and sends
  // 1, and C reports 2 when it delivers.
  EXPECT_EQ(python_header(at_b[0]), "h2 routed " + to_hex(net.b.transport.transport_id) + " 0 " + to_hex(hash));
  EXPECT_EQ(python_header(at_c[0]), "h1 bcast - 1 " + to_hex(hash));

  // Keyed by the truncated hash of the packet. The entry holds the arrival time, the interface the
  // packet came in on and the one it left by, in that order.
  const ReverseEntry* reverse = net.b.transport.storage.get_reverse_entry(truncated_packet_hash(original));
  ASSERT_NE(reverse, nullptr);
  EXPECT_EQ(*reverse, (ReverseEntry{arrival, net.b_a, net.b_c}));
  EXPECT_EQ(net.b.transport.storage.get_path(net.d())->expires, arrival + 604800ull * 1000) << "refreshed";
  auto relayed = RelayNet::events_of<RelayDecided>(net.b);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].outbound_interface, net.b_c);
  EXPECT_EQ(relayed[0].decision, RelayDecision::Forwarded);
  EXPECT_EQ(relayed[0].packet_hash_prefix, packet_hash_prefix(hash));
  EXPECT_EQ(relayed[0].hops, 1);
  EXPECT_EQ(net.b.transport.stats.packets_forwarded, 1u);
  EXPECT_EQ(logs.events("REVERSE_ADD").size(), 1u);

  // C delivers it and asks its node for the proof, in that order.
  ASSERT_GE(net.c.event_log.size(), 2u);
  const auto& last = net.c.event_log;
  // Looks at the end of the log because C has earlier events, such as those from the announce. The
  // size check above keeps the unsigned subtraction from wrapping.
  auto* delivered = std::get_if<PacketDelivered>(&last[last.size() - 2]);
  auto* proof_wanted = std::get_if<ProofRequested>(&last[last.size() - 1]);
  ASSERT_NE(delivered, nullptr);
  ASSERT_NE(proof_wanted, nullptr);
  EXPECT_EQ(delivered->destination_hash, net.d());
  EXPECT_EQ(delivered->interface, net.c_b);
  EXPECT_EQ(delivered->packet_hash, hash);
  EXPECT_EQ(delivered->packet.hops, 2);
  EXPECT_EQ(proof_wanted->packet_hash, hash);
  EXPECT_EQ(proof_wanted->destination_hash, net.d());
  EXPECT_EQ(proof_wanted->via_peer, std::nullopt);

  // The same packet again is a duplicate at B.
  net.send(net.a, net.a_b, at_b[0]);
  // The replay is the exact frame B already relayed, still addressed to B, so only the remembered
  // packet hash can stop it.
  EXPECT_EQ(net.b.transport.stats.drops[DropReason::Duplicate], 1u);
  EXPECT_TRUE(net.errors.empty());
}

// A transport of its own with five interfaces for the per-packet rules.
struct ForwardingFixture : ::testing::Test {
  // No fixture test advances this clock, so expiries and timestamps can be compared for equality
  // instead of within a margin.
  ManualClock clock{70'000, 1'800'000'000};
  SeededRandom random{41};
  // Empty until make() has run. The table tests call make() once per case, so that paths,
  // counters, remembered hashes and pending actions do not leak from one case into the next.
  std::optional<Transport> transport;
  const Hash16 remote = filled(0xD2);
  const Hash16 next_hop = filled(0x66);

  void make(bool enable_transport) {
    TransportConfig config;
    config.enable_transport = enable_transport;
    quonet_test::emplace_test_transport(transport, config, clock, random, 5);
  }
  Transport& t() { return *transport; }

  // An `expires` of 0 means "a comfortable time from now", so a path that expires at time 0 cannot
  // be asked for here. Next hop and via peer are fixed and differ from each other, which lets a
  // test tell which of the two ended up in the header and which in the send action.
  void add_path(const Hash16& destination, std::uint8_t hops, InterfaceId interface = 2, std::uint64_t expires = 0) {
    PathEntry path;
    path.expires = expires != 0 ? expires : clock.now_ms() + 1'000'000;
    path.interface = interface;
    path.next_hop = next_hop;
    path.via_peer = filled(0x99);
    path.hops = hops;
    t().storage.insert_path(destination, path);
  }

  // The frame as it arrives, before this node counts the hop.
  static Bytes arriving(Packet p, std::uint8_t hops, std::optional<Hash16> transport_id = std::nullopt) {
    // `hops` is the value on the wire; inbound() adds one, so a test that passes 4 expects 5
    // afterwards. The packet is a copy, so the caller's own stays as it was.
    p.hops = hops;
    // The three fields belong together: with a transport id the frame becomes a routed Header2
    // one, without it the packet keeps its default header.
    if (transport_id) {
      p.header_type = HeaderType::Header2;
      p.transport_type = TransportType::Routed;
      p.transport_id = transport_id;
    }
    return pack_packet(p).value();
  }

  template <typename A>
  std::vector<A> actions() const {
    return quonet_test::actions_of<A>(*transport);
  }
  template <typename E>
  std::vector<E> events_of() const {
    return quonet_test::events_of<E>(*transport);
  }
};

// The hop count of the path picks the outgoing header. At 0 or 1 hops the transport id is removed
// and the packet leaves as a Header1 broadcast; at 2 or more it stays Header2 and the id is
// replaced by the path's next hop.
TEST_F(ForwardingFixture, PathTableForwardingRewritesTheHeaderAndRefreshesThePath) {
  struct Case {
    const char* name;
    std::uint8_t path_hops;
    std::uint8_t mode;  // of the path's interface, 0 for none
    bool header2;
    // Lifetime given to the path on each use: seven days by default, six hours on a roaming
    // interface and one day on an access point.
    std::uint64_t lifetime_ms;
  };
  const Case cases[] = {
      {"destination on a local client", 0, 0, false, 604800000},
      {"neighbour: no next hop", 1, 0, false, 604800000},
      {"three hops: the path's next hop", 3, 0, true, 604800000},
      {"roaming interface", 3, static_cast<std::uint8_t>(InterfaceMode::Roaming), true, 21600000},
      {"access point", 2, static_cast<std::uint8_t>(InterfaceMode::AccessPoint), true, 86400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    if (c.mode != 0) t().set_interface_mode(2, c.mode);
    // Even a later expiry is replaced by the interface's lifetime.
    add_path(remote, c.path_hops, 2, clock.now_ms() + 900'000'000);
    // Addressed to this node's own transport id, since a routing node does not forward a packet
    // that is not.
    const Bytes frame = arriving(data_packet(remote, 1), 4, t().transport_id);
    ASSERT_TRUE(inbound(t(), 1, frame));

    auto sends = actions<SendPacketAction>();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].interface, 2u);
    EXPECT_EQ(sends[0].via_peer, filled(0x99));
    auto out = unpack_packet(sends[0].data).value();
    EXPECT_EQ(out.header_type, c.header2 ? HeaderType::Header2 : HeaderType::Header1);
    EXPECT_EQ(out.transport_type, c.header2 ? TransportType::Routed : TransportType::Broadcast);
    EXPECT_EQ(out.transport_id, c.header2 ? std::optional<Hash16>(next_hop) : std::nullopt);
    EXPECT_EQ(out.hops, 5);
    // The rewritten frame must keep its hash, because the reverse entry and duplicate detection
    // both find the packet by it.
    EXPECT_EQ(packet_hash(sends[0].data), packet_hash(frame));
    // The path began with 900,000,000 ms left, more than the longest lifetime in the table, so
    // this fails if the code keeps the later of the two times.
    EXPECT_EQ(t().storage.get_path(remote)->expires, clock.now_ms() + c.lifetime_ms);
    EXPECT_EQ(*t().storage.get_reverse_entry(truncated_packet_hash(frame)), (ReverseEntry{clock.now_ms(), 1, 2}));
  }
}

TEST_F(ForwardingFixture, NoPathIsDroppedAndAPathSolicited) {
  quonet_test::LogCapture logs;
  make(true);
  const Bytes frame = arriving(data_packet(remote, 2), 3, t().transport_id);
  ASSERT_TRUE(inbound(t(), 1, frame));

  auto relayed = events_of<RelayDecided>();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].outbound_interface, std::nullopt);
  EXPECT_EQ(relayed[0].decision, RelayDecision::NoPath);
  EXPECT_EQ(relayed[0].packet_hash_prefix, packet_hash_prefix(packet_hash(frame)));
  // The event reports the counted value, 3 on the wire plus this node, even though the packet goes
  // no further.
  EXPECT_EQ(relayed[0].hops, 4);
  EXPECT_EQ(t().stats.drops[DropReason::NoPath], 1u);
  // Together with the line before, this shows that one lost packet is counted once and under a
  // single reason.
  EXPECT_EQ(t().stats.drops.total, 1u);
  EXPECT_TRUE(actions<SendPacketAction>().empty());
  auto solicits = logs.events("PATH_SOLICIT");
  ASSERT_EQ(solicits.size(), 1u);
  EXPECT_EQ(solicits[0].text, "PATH_SOLICIT dst=" + to_hex(remote) + " iface_in=if1 reason=relay-no-path");
  ASSERT_EQ(actions<BroadcastAction>().size(), 1u) << "the path request";
  auto request = unpack_packet(actions<BroadcastAction>()[0].data).value();
  EXPECT_EQ(request.destination_hash, t().path_request_destination);
  // The request's payload begins with the hash being looked for; only that many bytes are
  // compared, so whatever follows it is left open.
  EXPECT_TRUE(std::equal(remote.begin(), remote.end(), request.payload.view().begin()));
}

// A routing node acts on packets addressed to it. A plain node acts only if a local client is
// involved, either as the sender or as the destination, which a path of 0 hops indicates; in that
// last case even an unaddressed Header1 packet is forwarded.
TEST_F(ForwardingFixture, WhenTheNodeActsOnAPacketThatIsNotItsOwn) {
  constexpr InterfaceId CLIENT = 5;
  struct Case {
    const char* name;
    bool enable_transport;
    bool from_client;
    std::optional<std::uint8_t> path_hops;
    bool addressed_here;  // Header2 with this node's transport id
    // Expected:
    bool forwarded;
    bool overheard_drop;
  };
  const Case cases[] = {
      {"routing node, not addressed", true, false, 2, false, false, true},
      {"plain node, not addressed", false, false, 2, false, false, false},
      {"plain node, addressed, from a local client", false, true, 2, true, true, false},
      {"plain node, addressed, destination on a local client", false, false, 0, true, true, false},
      {"plain node, addressed, nothing local", false, false, 2, true, false, false},
      {"plain node, Header1 for a destination on a local client", false, false, 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.enable_transport);
    t().set_local_client(CLIENT, true);
    // Tests whether a value is present, not whether it is non-zero: 0 hops is a real path, the one
    // to a destination on a local client.
    if (c.path_hops) add_path(remote, *c.path_hops);
    const Bytes frame =
        arriving(data_packet(remote, 3), 1, c.addressed_here ? std::optional<Hash16>(t().transport_id) : std::nullopt);
    // inbound() returns true in all of these cases, including the ignored and the dropped packet,
    // so its result says nothing about forwarding. The actions and events below decide that.
    ASSERT_TRUE(inbound(t(), c.from_client ? CLIENT : 1, frame));
    EXPECT_EQ(actions<SendPacketAction>().size(), c.forwarded ? 1u : 0u);
    auto drops = events_of<PacketDropped>();
    // A plain node passes over foreign traffic silently, while a routing node reports it as a
    // drop. The count is asserted first because drops[0] is read below.
    ASSERT_EQ(drops.size(), c.overheard_drop ? 1u : 0u);
    EXPECT_EQ(t().stats.drops.total, c.overheard_drop ? 1u : 0u);
    if (c.overheard_drop) {
      EXPECT_EQ(drops[0].reason, DropReason::OverheardTransportId);
      EXPECT_EQ(drops[0].packet_hash_prefix, packet_hash_prefix(packet_hash(frame)));
      EXPECT_EQ(t().stats.drops[DropReason::OverheardTransportId], 1u);
    }
    EXPECT_TRUE(events_of<PacketDelivered>().empty());
  }
}

TEST_F(ForwardingFixture, LocalDeliveryEvents) {
  quonet_test::LogCapture logs;
  make(false);
  const Hash16 local = filled(0xA5);
  const Hash16 own_link = filled(0xB6);
  const Hash16 unknown_link = filled(0xC7);
  // Destinations and links are kept in separate sets. `unknown_link` goes into neither, which is
  // what makes it unknown.
  t().local_destinations.insert(local);
  t().local_links.insert(own_link);
  // Set by hand so that the proof request can be seen to carry the peer the packet came through.
  t().current_via_peer = filled(0x42);

  const Bytes to_local = arriving(data_packet(local, 4), 0);
  ASSERT_TRUE(inbound(t(), 1, to_local));
  ASSERT_EQ(t().events.size(), 2u);
  auto* delivered = std::get_if<PacketDelivered>(&t().events[0]);
  auto* proof_wanted = std::get_if<ProofRequested>(&t().events[1]);
  ASSERT_NE(delivered, nullptr);
  ASSERT_NE(proof_wanted, nullptr);
  EXPECT_EQ(delivered->destination_hash, local);
  EXPECT_EQ(delivered->packet_hash, packet_hash(to_local));
  EXPECT_EQ(proof_wanted->packet_hash, packet_hash(to_local));
  EXPECT_EQ(proof_wanted->destination_hash, local);
  EXPECT_EQ(proof_wanted->interface, 1u);
  EXPECT_EQ(proof_wanted->via_peer, filled(0x42));
  EXPECT_EQ(logs.events("PKT_LOCAL").back().text, "PKT_LOCAL dst=" + to_hex(local) + " iface=if1 matched=true");

  // Traffic of one of the node's links, and of a link the transport does not
  // know, goes to the node's link layer without a proof request.
  for (const Hash16& link : {own_link, unknown_link}) {
    SCOPED_TRACE(to_hex(link));
    // Events pile up in the transport across calls, so they are cleared before each packet to make
    // the indexes below refer to that packet alone.
    t().events.clear();
    const Bytes frame = arriving(data_packet(link, 5, DestinationType::Link), 0);
    ASSERT_TRUE(inbound(t(), 1, frame));
    ASSERT_EQ(t().events.size(), link == own_link ? 2u : 1u);
    auto* got = std::get_if<PacketDelivered>(&t().events[0]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->destination_hash, link);
    // For an unknown link the event carries no packet hash, yet the next line shows that the hash
    // is remembered in both cases, so a repeat can still be recognised.
    EXPECT_EQ(got->packet_hash, link == own_link ? std::optional<Hash32>(packet_hash(frame)) : std::nullopt);
    EXPECT_TRUE(t().storage.has_packet_hash(packet_hash(frame)));
  }
  EXPECT_EQ(logs.events("PKT_LOCAL").back().text, "PKT_LOCAL dst=" + to_hex(unknown_link) + " iface=if1 matched=false");

  // The control destinations are never delivered, whatever their header.
  t().events.clear();
  // Registered as local destinations on purpose: if the interception did not come before local
  // delivery, these packets would now show up as PacketDelivered.
  t().local_destinations.insert(t().path_request_destination);
  t().local_destinations.insert(t().tunnel_synthesize_destination);
  // The first 16 bytes name the destination being asked for, here `local`, and the rest is filler
  // up to 32 bytes. The event must therefore report `local` and not the control destination the
  // packet was sent to.
  Bytes request_payload(local.begin(), local.end());
  request_payload.resize(32, 0x01);
  Packet request = data_packet(t().path_request_destination, 0, DestinationType::Single);
  request.payload.assign(request_payload);
  ASSERT_TRUE(inbound(t(), 1, arriving(request, 0)));
  ASSERT_EQ(t().events.size(), 1u);
  EXPECT_EQ(std::get<PathRequestReceived>(t().events[0]).destination_hash, local) << "a Single one too";
  EXPECT_TRUE(has_line(logs, "Intercepted path request on if1"));

  t().events.clear();
  ASSERT_TRUE(
      inbound(t(), 1, arriving(data_packet(t().tunnel_synthesize_destination, 0, DestinationType::Plain, 50), 0)));
  // The malformed packet leaves its trace in the log only, with neither an event nor an action.
  EXPECT_TRUE(t().events.empty());
  EXPECT_TRUE(t().pending_actions.empty());
  EXPECT_TRUE(has_line(logs, "Intercepted tunnel synthesize on if1"));
  EXPECT_TRUE(has_line(logs, "Dropped malformed tunnel synthesize packet"));
}

TEST_F(ForwardingFixture, PlainBroadcastsBetweenLocalClientsAndTheNetwork) {
  // Handed over directly: the inbound front lets no plain packet of 2 hops
  // or more through, so the relay's own hop limit is reached only here.
  struct Case {
    const char* name;
    std::vector<InterfaceId> clients;
    InterfaceId from;
    std::uint8_t hops;  // as counted on arrival
    bool local;
    std::uint8_t max_hops;
    // Expected:
    std::optional<InterfaceId> broadcast_except;  // one Broadcast action
    std::vector<InterfaceId> sent_to;             // SendPacket actions
    // Counts packets, not copies: three clients served from one packet still add 1.
    std::uint64_t forwarded;
    bool hop_drop;
  };
  // The hop limit applies to the relay alone, so a local destination still gets a packet that is
  // over it. With max_hops 8, a count of 9 is refused; with max_hops 200, 127 still passes and 128
  // does not.
  const Case cases[] = {
      {"from a client to every other interface", {1, 3, 5}, 3, 0, false, 128, 3, {}, 1, false},
      {"from the network to each client", {1, 3, 5}, 2, 1, true, 128, std::nullopt, {1, 3, 5}, 1, false},
      {"from the network, no clients: only local delivery", {}, 2, 1, true, 128, std::nullopt, {}, 0, false},
      {"from the network, not local, no clients", {}, 2, 1, false, 128, std::nullopt, {}, 0, false},
      {"from a client over the hop limit, still delivered", {3}, 3, 9, true, 8, std::nullopt, {}, 0, true},
      {"max_hops above 127 is capped", {3}, 3, 128, false, 200, std::nullopt, {}, 0, true},
      {"max_hops above 127, within the cap", {3}, 3, 127, false, 200, 3, {}, 1, false},
  };
  const Hash16 group = filled(0xE8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    t().config.max_hops = c.max_hops;
    for (InterfaceId client : c.clients) t().set_local_client(client, true);
    if (c.local) t().local_destinations.insert(group);
    Packet packet = data_packet(group, 6, DestinationType::Plain);
    packet.hops = c.hops;
    const Bytes frame = pack_packet(packet).value();
    const Hash32 hash = packet_hash(frame);
    // Since inbound() is bypassed, the test supplies both hashes itself and sets the hop count as
    // already incremented. The relayed data must then equal `frame` byte for byte.
    ASSERT_TRUE(handle_data_packet(t(), packet, c.from, hash, truncated_packet_hash(frame)));

    auto broadcasts = actions<BroadcastAction>();
    ASSERT_EQ(broadcasts.size(), c.broadcast_except ? 1u : 0u);
    if (c.broadcast_except) {
      EXPECT_EQ(broadcasts[0].exclude, c.broadcast_except);
      EXPECT_TRUE(broadcasts[0].skip.empty());
      EXPECT_EQ(broadcasts[0].data, frame);
    }
    std::vector<InterfaceId> sent_to;
    for (const auto& s : actions<SendPacketAction>()) {
      sent_to.push_back(s.interface);
      EXPECT_EQ(s.via_peer, std::nullopt);
      EXPECT_EQ(s.data, frame);
    }
    EXPECT_EQ(sent_to, c.sent_to);
    EXPECT_EQ(t().stats.packets_forwarded, c.forwarded);
    EXPECT_EQ(t().stats.drops[DropReason::ForwardMaxHops], c.hop_drop ? 1u : 0u);
    EXPECT_EQ(t().stats.drops.total, c.hop_drop ? 1u : 0u);
    // Exceeding the hop limit only raises the counters; unlike the overheard packet above, it
    // produces no PacketDropped event.
    EXPECT_TRUE(events_of<PacketDropped>().empty());
    EXPECT_EQ(events_of<PacketDelivered>().size(), c.local ? 1u : 0u);
    EXPECT_EQ(events_of<ProofRequested>().size(), c.local ? 1u : 0u);
    // The hash is remembered once the packet was delivered here or broadcast for a client. The
    // refused packet with 128 hops has no local destination, so its hash stays unrecorded.
    EXPECT_EQ(t().storage.has_packet_hash(hash), c.local || c.broadcast_except.has_value());
  }
}

// With two different interfaces, the side a packet arrives on decides the direction and an
// unexpected hop count is merely logged. When both sides share one interface, only the hop count
// can tell the directions apart, so a packet matching neither count is not sent on.
TEST_F(ForwardingFixture, LinkTrafficFollowsTheLinkTable) {
  quonet_test::LogCapture logs;
  const Hash16 link = filled(0x1F);
  struct Case {
    const char* name;
    InterfaceId next_hop_side;
    InterfaceId receiving_side;
    InterfaceId from;
    std::uint8_t hops_on_arrival;  // after the increment
    std::optional<InterfaceId> out;
    const char* logged;
  };
  // Frozen counts: remaining_hops 3 towards the destination, hops 2 taken.
  const Case cases[] = {
      {"from the initiator's side", 2, 1, 1, 2, 2, nullptr},
      {"from the destination's side", 2, 1, 2, 3, 1, nullptr},
      {"destination side, other hop count", 2, 1, 2, 5, 1,
       "Link data hop asymmetry, forwarding anyway (remaining_hops)"},
      {"initiator side, other hop count", 2, 1, 1, 4, 2, "Link data hop asymmetry, forwarding anyway (taken hops)"},
      {"neither side", 2, 1, 4, 2, std::nullopt, nullptr},
      {"shared medium, matching the taken hops", 1, 1, 1, 2, 1, nullptr},
      {"shared medium, matching the remaining hops", 1, 1, 1, 3, 1, nullptr},
      {"shared medium, matching neither", 1, 1, 1, 4, std::nullopt,
       "Dropped link data on shared-medium relay, hops match neither count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture outlives the transports made in this loop; without clearing it, a line logged by
    // an earlier case could satisfy a later one.
    logs.clear();
    make(true);
    LinkEntry entry;
    entry.destination_hash = remote;
    // An old value on purpose, so that the refresh to the current time is visible after
    // forwarding.
    entry.timestamp = 1;
    entry.next_hop_interface = c.next_hop_side;
    entry.receiving_interface = c.receiving_side;
    entry.proof_timeout = clock.now_ms() + 10'000;
    entry.remaining_hops = 3;
    entry.hops = 2;
    t().storage.insert_link_entry(link, entry);
    // One less than the table says, because inbound() adds the hop: a listed 2 travels as 1.
    const Bytes frame = arriving(data_packet(link, 7, DestinationType::Link), c.hops_on_arrival - 1);
    ASSERT_TRUE(inbound(t(), c.from, frame));

    auto sends = actions<SendPacketAction>();
    ASSERT_EQ(sends.size(), c.out ? 1u : 0u);
    EXPECT_EQ(t().stats.drops.total, 0u) << "nothing here counts as a drop";
    EXPECT_TRUE(events_of<PacketDelivered>().empty());
    if (c.out) {
      EXPECT_EQ(sends[0].interface, *c.out);
      // Byte 1 is the hop count, the only byte that may differ from the frame received.
      Bytes expected = frame;
      expected[1] = c.hops_on_arrival;
      EXPECT_EQ(sends[0].data, expected) << "link packets keep their header";
      EXPECT_EQ(t().storage.get_link_entry(link)->timestamp, clock.now_ms());
      EXPECT_EQ(*t().storage.get_reverse_entry(truncated_packet_hash(frame)),
                (ReverseEntry{clock.now_ms(), c.from, *c.out}));
      EXPECT_TRUE(t().storage.has_packet_hash(packet_hash(frame)));
      // Link traffic has a counter of its own, separate from the packets_forwarded used for path
      // forwarding and plain broadcasts.
      EXPECT_EQ(t().stats.link_packets_forwarded, 1u);
    } else {
      // A packet that was not sent on leaves no trace, neither a remembered hash nor a reverse
      // entry, so having seen it here does not mark a later copy as a duplicate.
      EXPECT_FALSE(t().storage.has_packet_hash(packet_hash(frame)));
      EXPECT_EQ(t().storage.get_reverse_entry(truncated_packet_hash(frame)), nullptr);
    }
    if (c.logged) {
      EXPECT_TRUE(has_line(logs, c.logged));
    }
  }
}

}  // namespace
}  // namespace quonet_core::transport
