// Link requests crossing a routing node: the link-table entry they leave,
// the link proof that comes back through it (checked against the
// destination's signing key), link traffic in both directions, the MTU
// clamp, and who forwards a request at all.

#include "quonet_core/transport/internal/link_request.h"

#include <gtest/gtest.h>

#include "support/transport_outputs.h"

#include "quonet_core/link/link.h"
#include "quonet_core/link_id.h"
#include "quonet_core/transport/internal/proofs.h"
#include "quonet_core/transport/jobs.h"
#include "support/link_proof.h"
#include "support/log_capture.h"
#include "support/python.h"
#include "support/relay_net.h"
#include "support/test_transport.h"

namespace quonet_core::transport {
namespace {

using quonet_test::RelayNet;

Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// A link request: the initiator's two link keys, then, when given, the MTU
// signalling (mode in the top 3 bits, MTU in the low 21 bits).
Packet link_request(const Hash16& destination, std::optional<std::uint32_t> signalled_mtu, std::uint8_t mode = 1) {
  // The 64 key bytes are the same on each call, so two requests to one destination share a link id
  // whatever MTU they signal. A test that needs distinct links has to replace the payload.
  Packet p;
  p.packet_type = PacketType::LinkRequest;
  p.destination_type = DestinationType::Single;
  p.destination_hash = destination;
  Bytes payload(64);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 5 + 3);
  if (signalled_mtu) {
    // With mode 1 and MTU 8000 the field is 0x200000 | 0x1F40 = 0x201F40, sent high byte first as
    // 20 1F 40. The MTU is not masked, so a value of 2^21 or more would spill into the mode bits.
    const std::uint32_t field = (std::uint32_t{mode} << 21) | *signalled_mtu;
    payload.push_back(static_cast<std::uint8_t>(field >> 16));
    payload.push_back(static_cast<std::uint8_t>(field >> 8));
    payload.push_back(static_cast<std::uint8_t>(field));
  }
  p.payload.assign(payload);
  return p;
}

// Reads the three bytes behind the 64 key bytes without a length check, so callers first assert
// that the payload holds 67 bytes.
std::uint32_t signalled_field(ByteView payload) {
  return (std::uint32_t{payload[64]} << 16) | (std::uint32_t{payload[65]} << 8) | payload[66];
}

// The responder's link proof, signed with the destination's own key.
Packet link_proof(const Identity& signer, const Hash16& link_id, ByteView signalling, bool forge = false) {
  return quonet_test::transit_link_proof(signer, link_id, 0x5C, signalling, signer.ed25519_public_key(), forge);
}

// All 40 payload bytes carry the tag, so reading the first one at the far end is enough to tell
// which packet arrived.
Packet link_data(const Hash16& link_id, std::uint8_t tag) {
  Packet p;
  p.destination_type = DestinationType::Link;
  p.destination_hash = link_id;
  p.payload.assign(Bytes(40, tag));
  return p;
}

// Link id by an outside computation: SHA-256 of the hashable part (flags
// masked to the low nibble, then everything after hops and transport id)
// cut to 82 bytes, first 16 bytes.
std::string python_link_id(const Bytes& frame) {
  // A frame starts with flags and hops, 2 bytes, and the flag bit 0x40 says that a 16-byte
  // transport id follows, hence 18 or 2. The 82 bytes are 1 of flags, 16 of destination hash, 1 of
  // context and 64 of link keys. The MTU signalling lies beyond the cut, which is why a relay can
  // rewrite it and both ends still compute the same id.
  static constexpr std::string_view code = R"(
import hashlib, sys
f = bytes.fromhex(sys.stdin.read().strip())
start = 18 if f[0] & 0x40 else 2
print(hashlib.sha256((bytes([f[0] & 0x0F]) + f[start:])[:82]).digest()[:16].hex())
)";
  auto r = quonet_test::run_python_code(code, to_hex(frame));
  // A failed run does not stop here: the script's output is reported and returned, and the
  // caller's comparison then fails as well.
  EXPECT_EQ(r.status, 0) << r.out;
  return quonet_test::trimmed(r.out);
}

// The steps build on one another: the request leaves the entry at B, the forged proof must leave
// that entry as it was, the genuine proof marks it validated, and the data then crosses by it. The
// log capture stands first so that it covers B's handling of both proofs.
TEST(LinkTransit, RequestProofAndDataCrossTheRelay) {
  quonet_test::LogCapture logs;
  RelayNet net;
  // The smaller limit is on the side the request comes from, so the 8000 it signals must drop to
  // 500 and not to the 1064 of the outgoing side.
  net.b.transport.set_interface_mtu(net.b_a, 500);
  net.b.transport.set_interface_mtu(net.b_c, 1064);
  // B has to hear the announce before the request passes: the link entry takes C's signing key
  // from it, and the proof is checked against that key.
  net.announce_c();
  net.give_a_path();

  const Bytes request = pack_packet(link_request(net.d(), 8000)).value();
  const Hash16 link_id = link_id_from_request(request);
  net.a.transport.local_links.insert(link_id);
  // Read before sending, because sending moves the simulated clock. The frame reaches B one
  // millisecond later, and the entry's timestamp, its timeout and the reverse entry are all
  // measured from that moment.
  const std::uint64_t arrival = net.sim.clock.now_ms() + 1;
  net.send_to_d(request);

  const LinkEntry* entry = net.b.transport.storage.get_link_entry(link_id);
  ASSERT_NE(entry, nullptr) << net.sim.dump_frames();
  EXPECT_EQ(entry->destination_hash, net.d());
  EXPECT_EQ(entry->timestamp, arrival);
  EXPECT_EQ(entry->next_hop_interface, net.b_c);
  EXPECT_EQ(entry->receiving_interface, net.b_a);
  EXPECT_EQ(entry->remaining_hops, 1);
  EXPECT_EQ(entry->hops, 1);
  // The wait is 6000 ms a hop, counting the hops already taken and those remaining, plus a fixed
  // 12000 ms: 24000 ms for one hop on each side.
  EXPECT_EQ(entry->proof_timeout, arrival + 6000 * (1 + 1) + 12000);
  EXPECT_EQ(entry->destination_signing_key, net.c_identity.ed25519_public_key()) << "from C's cached announce";
  EXPECT_FALSE(entry->validated);
  // The request leaves a second record at B, found by its truncated packet hash and not by the
  // link id. That hash is of the request as it arrived, before the clamp changed it.
  const ReverseEntry* reverse = net.b.transport.storage.get_reverse_entry(truncated_packet_hash(request));
  ASSERT_NE(reverse, nullptr);
  EXPECT_EQ(*reverse, (ReverseEntry{arrival, net.b_a, net.b_c}));

  // C gets the request with the MTU clamped to B's smaller hardware MTU,
  // and computes the same link id from it.
  auto requests = RelayNet::events_of<PacketDelivered>(net.c);
  ASSERT_EQ(requests.size(), 1u);
  // This is a view into the packet held by `requests`, so that vector must stay alive and
  // unchanged until the signalling has been copied out below.
  const ByteView clamped = requests[0].packet.payload.view();
  ASSERT_EQ(clamped.size(), 67u);
  // Bytes 20 01 F4: the MTU became 500 while mode 1 stayed in the top bits.
  EXPECT_EQ(signalled_field(clamped), (1u << 21) | 500u);
  const auto at_c = net.frames_to(net.c, net.c_b);
  ASSERT_EQ(at_c.size(), 1u);
  EXPECT_EQ(requests[0].packet_hash, packet_hash(at_c[0])) << "the clamp changed the packet, not the link id";
  EXPECT_EQ(at_c[0][0] & 0x40, 0) << "the destination is B's neighbour: Header1";
  EXPECT_EQ(link_id_from_request(at_c[0]), link_id);
  // Both the frame C received and the one A sent go through the outside computation. They differ
  // in the signalled MTU, and the id must not.
  EXPECT_EQ(python_link_id(at_c[0]), to_hex(link_id));
  EXPECT_EQ(python_link_id(request), to_hex(link_id));

  // A forged proof stops at B, without spending the genuine one.
  const Bytes signalling(clamped.begin() + 64, clamped.end());
  net.c.transport.local_links.insert(link_id);
  net.send(net.c, net.c_b, link_proof(net.c_identity, link_id, signalling, true));
  EXPECT_EQ(net.b.transport.stats.drops[DropReason::LrproofInvalid], 1u);
  // This line belongs to the case where the link entry has no signing key. Its absence, together
  // with the warning expected next, shows that B did check the signature.
  EXPECT_EQ(logs.lines().end(), std::find_if(logs.lines().begin(), logs.lines().end(), [](const auto& l) {
              return l.text == "forwarding LRPROOF without signature validation — announce not cached for link";
            }));
  EXPECT_NE(logs.lines().end(), std::find_if(logs.lines().begin(), logs.lines().end(), [](const auto& l) {
              return l.level == log::Level::Warn && l.text == "Dropped LRPROOF, signature verification failed";
            }));
  EXPECT_TRUE(RelayNet::events_of<PacketDelivered>(net.a).empty());
  EXPECT_FALSE(net.b.transport.storage.get_link_entry(link_id)->validated);

  net.send(net.c, net.c_b, link_proof(net.c_identity, link_id, signalling));
  auto proofs = RelayNet::events_of<PacketDelivered>(net.a);
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0].destination_hash, link_id);
  EXPECT_EQ(proofs[0].packet.context, PacketContext::Lrproof);
  // B and A each count one hop on receipt, so a proof that C sent with none arrives with 2.
  EXPECT_EQ(proofs[0].packet.hops, 2);
  EXPECT_TRUE(net.b.transport.storage.get_link_entry(link_id)->validated);

  // Link traffic both ways.
  net.send(net.a, net.a_b, link_data(link_id, 0xA1));
  net.send(net.c, net.c_b, link_data(link_id, 0xC1));
  // Delivered events pile up over the whole test: index 0 at C is the link request and at A the
  // proof, so the data packet is index 1 on both sides.
  auto at_c_data = RelayNet::events_of<PacketDelivered>(net.c);
  ASSERT_EQ(at_c_data.size(), 2u);
  EXPECT_EQ(at_c_data[1].packet.payload.view()[0], 0xA1);
  auto at_a_data = RelayNet::events_of<PacketDelivered>(net.a);
  ASSERT_EQ(at_a_data.size(), 2u);
  EXPECT_EQ(at_a_data[1].packet.payload.view()[0], 0xC1);
  // The forged proof and the link request itself are not in this count.
  EXPECT_EQ(net.b.transport.stats.link_packets_forwarded, 3u) << "proof and two data packets";
  EXPECT_TRUE(net.errors.empty());
}

// A line A - R1 - R2 - C of bare transports whose relays run their jobs, so
// announces travel the whole line: at R1 the destination is exactly two hops
// away, the case where the request must name R2, or R2 takes it for
// overheard and the link never comes up.
TEST(LinkTransit, ALinkComesUpAcrossTwoRelays) {
  quonet_sim::Simulation sim(9, 100'000);
  // Each node's jobs run on this tick. The relays need them to pass the announce on, so without
  // ticks A would not learn a path.
  sim.tick_ms = 250;
  TransportConfig routing;
  routing.enable_transport = true;
  quonet_sim::SimNode& a = sim.add_node("A");
  quonet_sim::SimNode& r1 = sim.add_node("R1", routing);
  quonet_sim::SimNode& r2 = sim.add_node("R2", routing);
  quonet_sim::SimNode& c = sim.add_node("C");
  const auto [a_r1, r1_a] = sim.link(a, r1);
  const auto [r1_r2, r2_r1] = sim.link(r1, r2);
  const auto [r2_c, c_r2] = sim.link(r2, c);
  std::vector<std::string> errors;
  for (quonet_sim::SimNode* node : {&a, &r1, &r2, &c}) {
    // Every frame goes straight into `inbound`. A failure is noted with the node's name instead of
    // asserted, since it happens inside a callback, and the list is checked at the end.
    node->on_frame = [&errors](quonet_sim::SimNode& n, InterfaceId interface, const Bytes& frame) {
      if (auto result = inbound(n.transport, interface, frame); !result) {
        errors.push_back(n.name + ": " + display_text(result.error()));
      }
    };
    node->on_tick = [](quonet_sim::SimNode& n) {
      run_jobs(n.transport);
      // What the jobs have queued is sent in the same tick.
      n.flush();
    };
  }
  SeededRandom random(19);
  const Identity c_identity = generate_identity(random);
  Destination destination =
      create_destination(c_identity, Direction::In, DestinationType::Single, "quonet", {"two", "relays"}).value();
  const Hash16 d = destination.destination_hash;
  c.transport.local_destinations.insert(d);
  auto announce = build_announce(destination, std::nullopt, c.random, sim.clock.now_ms(), 1'800'000'000).value();
  ASSERT_TRUE(c.transport.send_on_interface(c_r2, pack_packet(announce).value(), std::nullopt, std::nullopt));
  c.flush();
  sim.run_for(30'000);
  ASSERT_NE(r1.transport.storage.get_path(d), nullptr) << sim.dump_frames();
  // The count goes up at each receiver: 1 at R2, 2 at R1 and 3 at A. R1 at exactly two hops is the
  // case under test, so the set-up is asserted before the request is sent.
  ASSERT_EQ(r1.transport.storage.get_path(d)->hops, 2);
  ASSERT_NE(a.transport.storage.get_path(d), nullptr);
  ASSERT_EQ(a.transport.storage.get_path(d)->hops, 3);

  const Bytes request = pack_packet(link_request(d, std::nullopt)).value();
  const Hash16 link_id = link_id_from_request(request);
  a.transport.local_links.insert(link_id);
  c.transport.local_links.insert(link_id);
  // This goes by A's path table, unlike the packets below that name their interface, so the
  // request follows the route the announce taught.
  ASSERT_TRUE(a.transport.send_to_destination(d, request));
  a.flush();
  sim.run_for(100);
  auto requests = RelayNet::events_of<PacketDelivered>(c);
  ASSERT_EQ(requests.size(), 1u) << "the request reached the destination";
  EXPECT_EQ(requests[0].packet.packet_type, PacketType::LinkRequest);
  EXPECT_EQ(r2.transport.stats.drops[DropReason::OverheardTransportId], 0u);

  // The proof comes back along both relays' link tables, then data flows.
  ASSERT_TRUE(c.transport.send_on_interface(c_r2, pack_packet(link_proof(c_identity, link_id, {})).value(),
                                            std::nullopt, std::nullopt));
  c.flush();
  sim.run_for(100);
  auto proofs = RelayNet::events_of<PacketDelivered>(a);
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0].packet.context, PacketContext::Lrproof);
  // R2, R1 and A have each added one hop.
  EXPECT_EQ(proofs[0].packet.hops, 3);
  ASSERT_TRUE(a.transport.send_on_interface(a_r1, pack_packet(link_data(link_id, 0xA7)).value(), std::nullopt,
                                            std::nullopt));
  a.flush();
  sim.run_for(100);
  auto at_c = RelayNet::events_of<PacketDelivered>(c);
  ASSERT_EQ(at_c.size(), 2u);
  EXPECT_EQ(at_c[1].packet.payload.view()[0], 0xA7);
  // `errors.front()` is undefined on an empty vector. It is harmless here because gtest evaluates
  // the streamed message only when the expectation fails, which means the vector has an element.
  EXPECT_TRUE(errors.empty()) << errors.front();
  (void)r1_a;
  (void)r1_r2;
  (void)r2_r1;
  (void)r2_c;
}

// A routing node whose link table a peer fills with link requests that are
// never proven: the link that carries data stays.
TEST(LinkTransit, UnprovenRequestsDoNotEvictALinkCarryingData) {
  // The relay gets the same caps that the flood below reads its length from. If the two differed,
  // the table might not fill and the test would prove nothing.
  RelayNet net(RelayNet::routing(), 5, StorageCaps::default_caps());
  net.announce_c();
  net.give_a_path();
  const Bytes request = pack_packet(link_request(net.d(), std::nullopt)).value();
  const Hash16 link_id = link_id_from_request(request);
  net.a.transport.local_links.insert(link_id);
  net.c.transport.local_links.insert(link_id);
  net.send_to_d(request);
  // The link is proven and has carried a packet before the flood starts; that is the state whose
  // survival is tested. Its entry is also the oldest in the table, so eviction by age alone would
  // take it first.
  net.send(net.c, net.c_b, link_proof(net.c_identity, link_id, {}));
  ASSERT_TRUE(net.b.transport.storage.get_link_entry(link_id)->validated);
  net.send(net.a, net.a_b, link_data(link_id, 0x01));

  // As many requests as the table holds, each with link keys of its own,
  // addressed to B as the next hop towards C, straight into B's inbound.
  const std::uint64_t cap = StorageCaps::default_caps().link_table;
  // With the proven link already in the table, `cap` further requests make one more than it can
  // hold, so at least one entry has to go. The size afterwards must be exactly `cap`, with the
  // proven link still among the entries.
  for (std::uint64_t n = 0; n < cap; ++n) {
    Packet bogus = link_request(net.d(), std::nullopt);
    Bytes keys(64);
    // The counter goes into the first eight key bytes, low byte first: n = 258 gives 02 01 00 and
    // so on. Each request thus has a link id of its own, where the helper's fixed keys would make
    // them all one link. None matches the proven link, whose later key bytes are not zero.
    for (std::size_t i = 0; i < 8; ++i) keys[i] = static_cast<std::uint8_t>(n >> (8 * i));
    bogus.payload.assign(keys);
    // Without the routed header and B's own transport id, B would drop the request as overheard
    // and make no entry.
    bogus.header_type = HeaderType::Header2;
    bogus.transport_type = TransportType::Routed;
    bogus.transport_id = net.b.transport.transport_id;
    ASSERT_TRUE(inbound(net.b.transport, net.b_a, pack_packet(bogus).value()));
    // The forwards B queued are thrown away, so the flood never reaches C. Clearing the events too
    // keeps both lists from growing with the table size.
    net.b.transport.pending_actions.clear();
    net.b.transport.events.clear();
  }
  EXPECT_EQ(net.b.transport.storage.link_table_keys().size(), cap);
  ASSERT_NE(net.b.transport.storage.get_link_entry(link_id), nullptr) << "the proven link was evicted";

  net.send(net.a, net.a_b, link_data(link_id, 0x02));
  auto at_c = RelayNet::events_of<PacketDelivered>(net.c);
  ASSERT_FALSE(at_c.empty());
  EXPECT_EQ(at_c.back().packet.payload.view()[0], 0x02);
  EXPECT_TRUE(net.errors.empty());
}

// A transport of its own with five interfaces, for the per-request rules.
struct LinkRequestFixture : ::testing::Test {
  // No test here moves this clock, so the time of arrival equals the time of the check and
  // timeouts can be compared exactly. The clock and the random source are declared before the
  // transport and are therefore destroyed after it.
  ManualClock clock{50'000, 1'800'000'000};
  SeededRandom random{31};
  // Optional so that `make` can build a new transport for each row of a table, with empty storage
  // and drop counters at zero.
  std::optional<Transport> transport;
  const Hash16 destination = filled(0xD1);
  const Hash16 next_hop = filled(0x77);

  void make(bool enable_transport) {
    TransportConfig config;
    config.enable_transport = enable_transport;
    quonet_test::emplace_test_transport(transport, config, clock, random, 5);
  }
  // `make` must have run first: dereferencing the empty optional is undefined.
  Transport& t() { return *transport; }

  void add_path(std::uint8_t hops, InterfaceId interface = 2, std::optional<Hash16> hop = std::nullopt) {
    PathEntry path;
    // Much shorter than the lifetime a relayed request gives a path, so that a refresh shows up in
    // the expiry.
    path.expires = clock.now_ms() + 1'000'000;
    path.interface = interface;
    // Leaving out `hop` falls back to `next_hop`, so each path added here has a next hop, even one
    // of 0 or 1 hops where the relay must not use it in the header.
    path.next_hop = hop ? hop : std::optional<Hash16>(next_hop);
    path.hops = hops;
    t().storage.insert_path(destination, path);
  }

  // The request as it arrives: hops before this node's increment, addressed
  // to this node's transport id when `to_us`.
  Bytes arriving(std::uint8_t hops, bool to_us, std::optional<std::uint32_t> mtu = std::nullopt) {
    Packet p = link_request(destination, mtu);
    p.hops = hops;
    if (to_us) {
      p.header_type = HeaderType::Header2;
      p.transport_type = TransportType::Routed;
      p.transport_id = t().transport_id;
    }
    return pack_packet(p).value();
  }

  std::vector<SendPacketAction> sends() const { return quonet_test::actions_of<SendPacketAction>(*transport); }
  template <typename E>
  std::vector<E> events_of() const {
    return quonet_test::events_of<E>(*transport);
  }
};

TEST_F(LinkRequestFixture, SignalledMtuIsClampedToTheHardwareAroundTheRelay) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> signalled;
    std::optional<std::uint32_t> prev_mtu;
    std::optional<std::uint32_t> next_mtu;
    std::size_t forwarded_size;
    std::uint32_t forwarded_mtu;  // when 67 bytes go on
    const char* logged;           // the clamp sentence's start, or nullptr for none
  };
  // The forwarded MTU is the smallest of the signalled value and the known limits on both sides.
  // An unknown limit on the arriving side is skipped: 8000 with 1064 ahead gives 1064. An unknown
  // limit ahead removes the three signalling bytes altogether, so 64 bytes go on even though the
  // previous hop's 500 is known. A request without signalling gets none added.
  const Case cases[] = {
      {"clamped to the previous hop", 8000, 500, 1064, 67, 500, "Clamped link request MTU from 8000 to 500"},
      {"clamped to the next hop", 8000, std::nullopt, 1064, 67, 1064, "Clamped link request MTU from 8000 to 1064"},
      {"already small enough", 400, 500, 500, 67, 400, nullptr},
      {"no next-hop MTU removes the signalling", 8000, 500, std::nullopt, 64, 0,
       "No next-hop HW_MTU, disabling link MTU upgrade (signalled 8000)"},
      {"no signalling", std::nullopt, 100, 100, 64, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so that a sentence logged by an earlier row cannot count for
    // this one.
    quonet_test::LogCapture logs;
    make(true);
    add_path(1);
    // Interface 1 is where the request arrives and interface 2 is where the path leads. A row
    // without a value leaves that interface's MTU as `make` set it up.
    if (c.prev_mtu) t().set_interface_mtu(1, *c.prev_mtu);
    if (c.next_mtu) t().set_interface_mtu(2, *c.next_mtu);
    const Bytes frame = arriving(0, true, c.signalled);
    ASSERT_TRUE(inbound(t(), 1, frame));
    auto out = sends();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].interface, 2u);
    auto forwarded = unpack_packet(out[0].data).value();
    ASSERT_EQ(forwarded.payload.size(), c.forwarded_size);
    if (c.forwarded_size == 67) {
      EXPECT_EQ(signalled_field(forwarded.payload.view()), (1u << 21) | c.forwarded_mtu) << "mode bits kept";
    }
    // The arriving frame has a transport id, so its payload starts at 2 + 16 + 16 + 1 = 35. The 64
    // key bytes must pass through untouched.
    EXPECT_TRUE(std::equal(frame.begin() + 35, frame.begin() + 35 + 64, forwarded.payload.view().begin()));
    // The entry is looked up by the id of the forwarded frame, not of the one that arrived, so
    // this fails if the rewrite has altered anything the id covers.
    EXPECT_NE(t().storage.get_link_entry(link_id_from_request(out[0].data)), nullptr) << "the link id is unchanged";
    // Looks for either sentence first, so that rows expecting silence also fail on an unexpected
    // one. The exact wording is checked after that.
    const bool logged = std::any_of(logs.lines().begin(), logs.lines().end(), [&](const auto& l) {
      return l.text.starts_with("Clamped link request MTU") || l.text.starts_with("No next-hop HW_MTU");
    });
    EXPECT_EQ(logged, c.logged != nullptr);
    if (c.logged) {
      EXPECT_TRUE(std::any_of(logs.lines().begin(), logs.lines().end(),
                              [&](const auto& l) { return l.text.starts_with(c.logged); }));
    }
  }
}

TEST_F(LinkRequestFixture, WhereARequestGoes) {
  struct Case {
    const char* name;
    bool enable_transport;
    std::optional<std::uint8_t> path_hops;
    std::uint8_t arriving_hops;
    bool to_us;
    // Expected:
    std::optional<HeaderType> forwarded_header;
    // The wait is 6000 ms times the hops in all, capped at eight, plus 12000. Hops in all are the
    // arriving count plus one for this node plus the path's hops: arriving with 1 on a path of 2
    // gives 4, so 36000 ms. Arriving with 120 on a path of 3 gives 124, which counts as 8, so
    // 60000 ms.
    std::uint64_t proof_timeout_after;  // ms after now, when an entry is made
    std::optional<DropReason> dropped;
  };
  // Forwarding and dropping are separate expectations. With transport off, a request addressed
  // here does neither: it goes no further, and no drop is counted or reported.
  const Case cases[] = {
      {"one hop away: Header1 although the path has a next hop", true, 1, 0, true, HeaderType::Header1,
       6000 * 2 + 12000, std::nullopt},
      {"two hops away: Header2 to the path's next hop", true, 2, 1, true, HeaderType::Header2, 6000 * 4 + 12000,
       std::nullopt},
      {"three hops away: Header2 to the path's next hop", true, 3, 1, true, HeaderType::Header2, 6000 * 5 + 12000,
       std::nullopt},
      {"eight hops in all: the longest wait", true, 3, 4, true, HeaderType::Header2, 6000 * 8 + 12000, std::nullopt},
      {"nine hops in all: no longer than eight", true, 3, 5, true, HeaderType::Header2, 6000 * 8 + 12000,
       std::nullopt},
      {"a request claiming 120 hops waits no longer either", true, 3, 120, true, HeaderType::Header2,
       6000 * 8 + 12000, std::nullopt},
      {"not addressed to this node", true, 3, 1, false, std::nullopt, 0, DropReason::OverheardTransportId},
      {"addressed here but no path", true, std::nullopt, 1, true, std::nullopt, 0, DropReason::NoPath},
      {"addressed here, transport off", false, 3, 1, true, std::nullopt, 0, std::nullopt},
      {"destination on a local client, transport off", false, 0, 0, false, HeaderType::Header1, 6000 * 1 + 12000,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.enable_transport);
    if (c.path_hops) add_path(*c.path_hops);
    const Bytes frame = arriving(c.arriving_hops, c.to_us);
    // `inbound` succeeds for the dropped requests too: a drop shows in the counters and in an
    // event, not as an error.
    ASSERT_TRUE(inbound(t(), 1, frame));
    const LinkEntry* entry = t().storage.get_link_entry(link_id_from_request(frame));
    auto out = sends();
    if (c.forwarded_header) {
      ASSERT_EQ(out.size(), 1u);
      auto forwarded = unpack_packet(out[0].data).value();
      EXPECT_EQ(forwarded.header_type, *c.forwarded_header);
      if (forwarded.header_type == HeaderType::Header2) {
        EXPECT_EQ(forwarded.transport_id, next_hop);
      }
      // The cap applies to the wait alone. The hop count itself goes on uncapped, so 120 leaves as
      // 121.
      EXPECT_EQ(forwarded.hops, c.arriving_hops + 1);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->proof_timeout, clock.now_ms() + c.proof_timeout_after);
      EXPECT_EQ(entry->destination_signing_key, std::nullopt) << "no announce cached";
      // A path in use must not expire on its first schedule.
      EXPECT_EQ(t().storage.get_path(destination)->expires, clock.now_ms() + 604'800'000)
          << "the relayed request refreshes its path";
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(entry, nullptr);
    }
    auto drops = events_of<PacketDropped>();
    // Asserted rather than expected, because the first element is read below.
    ASSERT_EQ(drops.size(), c.dropped ? 1u : 0u);
    EXPECT_EQ(t().stats.drops.total, c.dropped ? 1u : 0u);
    if (c.dropped) {
      EXPECT_EQ(drops[0].reason, *c.dropped);
      EXPECT_EQ(drops[0].packet_hash_prefix, packet_hash_prefix(packet_hash(frame)));
      EXPECT_EQ(t().stats.drops[*c.dropped], 1u);
    }
    // A routing node without a path asks for one.
    const bool solicited = std::any_of(t().pending_actions.begin(), t().pending_actions.end(),
                                       [](const Action& a) { return std::holds_alternative<BroadcastAction>(a); });
    // Comparing an empty optional with a reason gives false, so rows without a drop must not
    // broadcast either.
    EXPECT_EQ(solicited, c.dropped == DropReason::NoPath);
  }
}

// The request does not name this node, and no path is added. Knowing that the destination belongs
// to a local client is enough for the request to be passed on instead of dropped as overheard.
TEST_F(LinkRequestFixture, OverheardRequestForALocalClientsDestinationIsRedirected) {
  make(true);
  for (InterfaceId client : {3, 4, 5}) t().set_local_client(client, true);
  t().storage.insert_local_client_known_dest(destination, clock.now_ms());
  const Bytes frame = arriving(0, false);
  ASSERT_TRUE(inbound(t(), 1, frame));

  auto out = sends();
  // The request goes to all three client interfaces, in ascending order, and not back to interface
  // 1.
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].interface, 3u + i);
    EXPECT_EQ(out[i].via_peer, std::nullopt);
  }
  const LinkEntry* entry = t().storage.get_link_entry(link_id_from_request(frame));
  ASSERT_NE(entry, nullptr);
  // An entry holds a single next-hop interface, so of the three the request went to it records the
  // first.
  EXPECT_EQ(entry->next_hop_interface, 3u);
  EXPECT_EQ(entry->remaining_hops, 0);
  // One hop taken and none remaining: 6000 * 1 + 12000.
  EXPECT_EQ(entry->proof_timeout, clock.now_ms() + 18000);
  // Redirects have a counter of their own, which is not part of the total.
  EXPECT_EQ(t().stats.drops.lr_local_client_redirect, 1u);
  EXPECT_EQ(t().stats.drops.total, 0u) << "a redirect is not a drop";
}

}  // namespace
}  // namespace quonet_core::transport
