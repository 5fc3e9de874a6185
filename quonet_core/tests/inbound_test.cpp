/*
 * Tests what the transport does with a received frame, from raw bytes to a delivery, a drop or a
 * relay decision. Most tests build a packet, pack it, pass the bytes to inbound with an interface
 * id, and read the outcome from the transport's events, drop counters, packet hash cache and
 * captured log lines. The fixture gives each test a fresh transport with four interfaces and one
 * local destination. Table-driven tests share one transport between rows, so they clear state or
 * compare counters with a snapshot. The forwarding tests call check_forward_hops directly and look
 * at the queued actions.
 */
#include "quonet_core/transport/inbound.h"
#include "quonet_core/transport/internal/forward.h"

#include <gtest/gtest.h>

#include "support/transport_outputs.h"

#include <functional>
#include <numeric>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/ifac.h"
#include "support/log_capture.h"

namespace quonet_core::transport {
namespace {

// The fixture registers these ids under the names "net", "client", "shared" and "guarded", and the
// log assertions look for those names. CLIENT and SHARED are ordinary interfaces until a test
// gives them their role through set_local_client or shared_instance_interface.
constexpr InterfaceId NET = 1;
constexpr InterfaceId CLIENT = 2;
constexpr InterfaceId SHARED = 3;
constexpr InterfaceId GUARDED = 4;  // has an access code

// One byte repeated over the whole hash, so different arguments give different hashes that are
// easy to recognise in failure output.
Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// Two packets with the same fields and the same tag pack to the same bytes, and the second would
// then meet the duplicate check. Tests that send otherwise equal packets raise the tag to keep
// them apart.
Packet plain_packet(const Hash16& destination, std::uint8_t hops, PacketType type = PacketType::Data,
                    DestinationType destination_type = DestinationType::Single,
                    PacketContext context = PacketContext::None, std::uint8_t tag = 0) {
  Packet p;
  p.packet_type = type;
  p.destination_type = destination_type;
  p.destination_hash = destination;
  p.context = context;
  p.hops = hops;
  p.payload.assign(Bytes(24, tag));
  return p;
}

// Works only for packets that can be packed. The test of a packet that cannot be packed passes the
// Packet itself to check_forward_hops instead.
Bytes packed(const Packet& p) { return pack_packet(p).value(); }

// Each call generates a new identity, so each announce belongs to a new destination. The default
// emission is the same number as the second value the fixture gives its ManualClock.
Packet announce_packet(RandomSource& random, std::uint64_t emission = 1'800'000'000) {
  Destination d = create_destination(generate_identity(random), Direction::In, DestinationType::Single, "quonet",
                                     {"inbound", "test"})
                      .value();
  return build_announce(d, std::nullopt, random, 0, emission).value();
}

// The network name is fixed and only the passphrase varies, so "secret" and "other" give two
// different codes under one name.
IfacIdentity test_ifac(std::string_view passphrase) {
  const std::string name = "inbound-net";
  return derive_ifac_identity(as_bytes(name), as_bytes(passphrase), 8).value();
}

struct InboundFixture : ::testing::Test {
  // Declaration order matters here: members are initialised in this order, and transport is built
  // from both clock and random, so those two must come first.
  ManualClock clock{1000, 1'800'000'000};
  // A fixed seed makes the generated identities, and so the destinations and transport id, the
  // same on each run.
  SeededRandom random{11};
  Transport transport{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      generate_identity(random)};
  const Hash16 local = filled(0xA1);
  const Hash16 remote = filled(0xB2);

  InboundFixture() {
    // Only local is entered as a local destination. The transport knows nothing about remote until
    // a test adds a path or a link entry for it.
    transport.local_destinations.insert(local);
    transport.register_interface(NET, "net");
    transport.register_interface(CLIENT, "client");
    transport.register_interface(SHARED, "shared");
    // No access code is set at this point. Tests that need one call set_interface_ifac themselves,
    // so elsewhere this is a plain interface.
    transport.register_interface(GUARDED, "guarded");
  }

  template <typename E>
  std::vector<E> events_of() const {
    // The namespace qualifier is needed: inside this class the bare name finds the member template
    // itself, which takes no argument.
    return quonet_test::events_of<E>(transport);
  }

  // The path leads out through NET and expires 1,000,000 ms from now. Callers choose the hops: 0
  // makes the destination count as one on a local client, while 2 makes it truly remote.
  void add_path(const Hash16& destination, std::uint8_t hops) {
    PathEntry entry;
    entry.interface = NET;
    entry.hops = hops;
    entry.expires = clock.now_ms() + 1'000'000;
    transport.storage.insert_path(destination, entry);
  }

  // Stores a relayed link that came in on CLIENT and goes on through NET towards remote, with its
  // proof timeout 10 seconds ahead.
  void add_link_entry(const Hash16& link_id) {
    LinkEntry entry;
    entry.destination_hash = remote;
    entry.timestamp = clock.now_ms();
    entry.next_hop_interface = NET;
    entry.receiving_interface = CLIENT;
    entry.proof_timeout = clock.now_ms() + 10'000;
    transport.storage.insert_link_entry(link_id, entry);
  }

  // Checks that the total equals the sum of the counters by reason, so a drop counted in one place
  // and not the other is noticed.
  void expect_drop_sum_consistent() const {
    const auto& drops = transport.stats.drops;
    // The start value sets the type in which accumulate adds; a plain 0 would make it sum 64-bit
    // counters in an int.
    EXPECT_EQ(std::accumulate(drops.by_reason.begin(), drops.by_reason.end(), std::uint64_t{0}), drops.total);
  }
};

TEST_F(InboundFixture, TaggedFrameOnPlainInterfaceIsDroppedBeforeParsing) {
  // Two bytes do not parse; the IFAC tag is what decides.
  const Bytes tagged{0x80, 0x00};
  // A drop still returns success and shows only in the counters. An error result is kept for
  // frames that cannot be processed, as the next call shows.
  EXPECT_TRUE(inbound(transport, NET, tagged).has_value());
  EXPECT_EQ(transport.stats.drops[DropReason::Ifac], 1u);
  EXPECT_TRUE(transport.events.empty());

  // Same length, but without the 0x80 bit in the first byte, so this frame gets as far as the
  // parser and fails there.
  auto untagged = inbound(transport, NET, Bytes{0x00, 0x00});
  ASSERT_FALSE(untagged.has_value());
  EXPECT_EQ(untagged.error(), TransportError{PacketError::TooShort});
  EXPECT_EQ(transport.stats.drops.total, 1u) << "an unparsable frame is not a counted drop";
  // Both frames count as received, although neither of them became a packet.
  EXPECT_EQ(transport.stats.packets_received, 2u);
}

TEST_F(InboundFixture, AccessCodeIsVerifiedAndTheUnmaskedPacketProcessed) {
  quonet_test::LogCapture logs;
  const IfacIdentity ifac = test_ifac("secret");
  transport.set_interface_ifac(GUARDED, ifac);

  const Bytes plain = packed(plain_packet(local, 2));
  const Bytes masked = ifac_apply(ifac, plain).value();
  // Makes sure the masked frame carries the tag bit; without it the rest of the test would not
  // exercise the access code path.
  ASSERT_NE(masked[0] & 0x80, 0);
  const Hash32 true_hash = packet_hash(plain);
  // What a caller computes over the frame as received, before the lock.
  const Hash32 masked_hash = packet_hash(masked);

  // The fourth argument is a packet hash computed by the caller, and the last says whether the
  // caller has already validated the announce. The hash given here belongs to the masked bytes, so
  // inbound has to replace it after unmasking.
  ASSERT_TRUE(inbound(transport, GUARDED, masked, masked_hash, false).has_value());
  auto delivered = events_of<PacketDelivered>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_FALSE(delivered[0].packet.ifac_flag);
  // Sent with 2 hops; reception adds one, which gives 3.
  EXPECT_EQ(delivered[0].packet.hops, 3);
  // The hash equals that of the frame as sent with 2 hops, even though the packet is handed up
  // with 3.
  EXPECT_EQ(delivered[0].packet_hash, true_hash);
  EXPECT_TRUE(transport.storage.has_packet_hash(true_hash));
  EXPECT_FALSE(transport.storage.has_packet_hash(masked_hash)) << "the precomputed hash covered the masked bytes";

  auto rx = logs.events("PKT_RX");
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_NE(rx[0].text.find("ph=" + packet_hash_prefix_hex(packet_hash_prefix(true_hash))), std::string::npos)
      << rx[0].text;
  // The logged length is that of the unmasked bytes, not of the frame as it arrived.
  EXPECT_NE(rx[0].text.find("len=" + std::to_string(plain.size())), std::string::npos) << rx[0].text;
  EXPECT_NE(rx[0].text.find("iface=guarded type=Data"), std::string::npos) << rx[0].text;

  // Refused: no code at all, another network's code, a coded frame elsewhere.
  const Bytes other = ifac_apply(test_ifac("other"), packed(plain_packet(local, 3))).value();
  EXPECT_TRUE(inbound(transport, GUARDED, packed(plain_packet(local, 4)), std::nullopt, false).has_value());
  EXPECT_TRUE(inbound(transport, GUARDED, other, std::nullopt, false).has_value());
  // This is the frame that GUARDED accepted above. NET has no code, so the tag bit alone is enough
  // to refuse it.
  EXPECT_TRUE(inbound(transport, NET, masked, std::nullopt, false).has_value());
  // Exactly the three refused frames; the accepted one added nothing.
  EXPECT_EQ(transport.stats.drops[DropReason::Ifac], 3u);
  EXPECT_EQ(events_of<PacketDelivered>().size(), 1u);
  EXPECT_TRUE(logs.events("PKT_DROP").empty()) << "access-code drops happen before the packet is known";
}

TEST_F(InboundFixture, PrevalidationDoesNotSurviveTheAccessCode) {
  transport.set_interface_ifac(GUARDED, test_ifac("secret"));
  Packet forged = announce_packet(random);
  // Flip a byte of the signature (after key 64, name hash 10, random hash 10).
  Bytes payload(forged.payload.view().begin(), forged.payload.view().end());
  // 64 + 10 + 10 = 84 is the index of the first signature byte. The key and both hashes before it
  // stay intact, so the signature is the only thing wrong with the announce.
  payload[84] ^= 0x01;
  forged.payload.assign(payload);

  // The final true claims that the announce was validated beforehand. On an interface with an
  // access code that claim does not count, so the signature is verified after unmasking and the
  // forgery is found.
  auto guarded = inbound(transport, GUARDED, ifac_apply(transport.interfaces.at(GUARDED).ifac.value(), packed(forged)).value(),
                         std::nullopt, true);
  ASSERT_FALSE(guarded.has_value());
  EXPECT_EQ(guarded.error(), TransportError{AnnounceError(AnnounceError::Kind::InvalidSignature)});

  // Without an access code the caller's word is taken: only the hash is re-checked.
  EXPECT_TRUE(inbound(transport, NET, packed(forged), std::nullopt, true).has_value());
  // The same forged bytes count as accepted here, so what differs between the two calls is the
  // access code and not the announce.
  EXPECT_EQ(transport.stats.announces_accepted, 1u);
}

TEST_F(InboundFixture, HopCountRules) {
  struct Case {
    const char* name;
    InterfaceId interface;
    bool has_local_clients;
    bool shared_instance;
    std::uint8_t sent;
    std::uint8_t seen;
  };
  // The results fit a count that first rises by one, stopping at 255, and then loses one for
  // frames from a local client or from the shared instance. From a client 5 becomes 6 and then 5,
  // 0 becomes 1 and then 0, but 255 stays 255 and ends as 254. On a node with local clients the
  // shared instance gets no such correction, so 5 ends as 6.
  const Case cases[] = {
      {"network interface counts the hop", NET, true, false, 5, 6},
      {"network interface saturates", NET, true, false, 255, 255},
      {"network interface up to the top", NET, true, false, 254, 255},
      {"local client keeps its count", CLIENT, true, false, 5, 5},
      {"local client at the top loses one", CLIENT, true, false, 255, 254},
      {"local client at zero", CLIENT, true, false, 0, 0},
      {"shared instance without local clients keeps its count", SHARED, false, true, 5, 5},
      {"shared instance on a node with local clients counts", SHARED, true, true, 5, 6},
  };
  // Four rows send the same packet with 5 hops. Without a changing payload the later ones would be
  // dropped as duplicates instead of delivered.
  std::uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport.events.clear();
    // The rows share one transport, so the roles set by the previous row are undone before this
    // row's roles are applied.
    for (InterfaceId id : transport.local_client_ids()) transport.set_local_client(id, false);
    if (c.has_local_clients) transport.set_local_client(CLIENT, true);
    transport.shared_instance_interface.reset();
    if (c.shared_instance) transport.shared_instance_interface = SHARED;

    ASSERT_TRUE(inbound(transport, c.interface,
                        packed(plain_packet(local, c.sent, PacketType::Data, DestinationType::Single,
                                            PacketContext::None, ++tag)))
                    .has_value());
    auto delivered = events_of<PacketDelivered>();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].packet.hops, c.seen);
  }
}

TEST_F(InboundFixture, HeaderTwoForAnotherTransportIsOverheard) {
  quonet_test::LogCapture logs;
  const Hash16 other_node = filled(0x77);
  auto routed = [&](const Hash16& destination, const Hash16& transport_id, std::uint8_t tag) {
    Packet p = plain_packet(destination, 1, PacketType::Data, DestinationType::Single, PacketContext::None, tag);
    // A Header2 packet needs a transport id to be packed, so the header type, transport type and
    // id are set together.
    p.header_type = HeaderType::Header2;
    p.transport_type = TransportType::Routed;
    p.transport_id = transport_id;
    return packed(p);
  };

  // The destination is local, but the transport id names another node. The transport id decides,
  // so the packet is dropped and the call still succeeds.
  ASSERT_TRUE(inbound(transport, NET, routed(local, other_node, 1)).has_value());
  EXPECT_EQ(transport.stats.drops[DropReason::OverheardTransportId], 1u);
  EXPECT_TRUE(events_of<PacketDelivered>().empty()) << "even a local destination is not delivered when overheard";
  auto dropped = events_of<PacketDropped>();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].destination_hash, local);
  EXPECT_EQ(dropped[0].interface, NET);
  // Sent with 1 hop and counted once on NET, so the drop reports the count after reception.
  EXPECT_EQ(dropped[0].hops, 2);
  EXPECT_EQ(dropped[0].reason, DropReason::OverheardTransportId);
  EXPECT_FALSE(dropped[0].packet_hash_prefix.has_value());
  auto local_drop = logs.events("PKT_LOCAL_DROP");
  ASSERT_EQ(local_drop.size(), 1u);
  // The whole line is compared, so a change in its wording or in the order of its fields fails
  // here.
  EXPECT_EQ(local_drop[0].text, "PKT_LOCAL_DROP dst=" + to_hex(local) +
                                    " iface=net type=Data hops=2 transport_id=" + to_hex(other_node) +
                                    " expected=" + to_hex(transport.transport_id) + " reason=overheard-transport-id");
  auto pkt_drop = logs.events("PKT_DROP");
  ASSERT_EQ(pkt_drop.size(), 1u);
  EXPECT_NE(pkt_drop[0].text.find("reason=overheard-transport-id"), std::string::npos);

  // A destination that lives on a local client is also logged; a remote one is not.
  add_path(remote, 0);
  ASSERT_TRUE(inbound(transport, NET, routed(remote, other_node, 2)).has_value());
  ASSERT_TRUE(inbound(transport, NET, routed(filled(0xC3), other_node, 3)).has_value());
  // One line for local and one for remote. The 0xC3 destination has no path and adds none,
  // although its drop is counted below.
  EXPECT_EQ(logs.events("PKT_LOCAL_DROP").size(), 2u);
  EXPECT_EQ(transport.stats.drops[DropReason::OverheardTransportId], 3u);

  // Addressed to this node: it goes on.
  ASSERT_TRUE(inbound(transport, NET, routed(local, transport.transport_id, 4)).has_value());
  // Events were not cleared during this test, so a count of one also shows that none of the
  // overheard packets was delivered.
  EXPECT_EQ(events_of<PacketDelivered>().size(), 1u);

  // An announce passes whatever transport id it carries.
  Packet announce = announce_packet(random);
  announce.header_type = HeaderType::Header2;
  announce.transport_type = TransportType::Routed;
  announce.transport_id = other_node;
  ASSERT_TRUE(inbound(transport, NET, packed(announce)).has_value());
  // PathFound shows that the announce was processed, and the unchanged drop count below shows that
  // it skipped the transport id check.
  EXPECT_EQ(events_of<PathFound>().size(), 1u);
  EXPECT_EQ(transport.stats.drops[DropReason::OverheardTransportId], 3u);
}

TEST_F(InboundFixture, PlainAndGroupRules) {
  quonet_test::LogCapture logs;
  struct Case {
    const char* name;
    PacketType type;
    DestinationType destination_type;
    std::uint8_t sent;
    std::optional<DropReason> drop;
  };
  // The limit applies to the count after reception: sent with 0 hops a packet is seen with 1 and
  // passes, sent with 1 it is seen with 2 and is dropped. Announces of these two types are refused
  // even when direct.
  const Case cases[] = {
      {"plain data, direct", PacketType::Data, DestinationType::Plain, 0, std::nullopt},
      {"plain data, two hops", PacketType::Data, DestinationType::Plain, 1, DropReason::PlainGroupMultihop},
      {"group data, direct", PacketType::Data, DestinationType::Group, 0, std::nullopt},
      {"group data, two hops", PacketType::Data, DestinationType::Group, 1, DropReason::PlainGroupMultihop},
      {"plain announce", PacketType::Announce, DestinationType::Plain, 0, DropReason::InvalidAnnounce},
      {"group announce", PacketType::Announce, DestinationType::Group, 0, DropReason::InvalidAnnounce},
  };
  std::uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport.events.clear();
    logs.clear();
    // This has to be a copy, not a reference, because the counters it is compared with change
    // during the call.
    const auto before = transport.stats.drops;
    ASSERT_TRUE(inbound(transport, NET,
                        packed(plain_packet(local, c.sent, c.type, c.destination_type, PacketContext::None, ++tag)))
                    .has_value());
    if (c.drop) {
      EXPECT_EQ(transport.stats.drops[*c.drop], before[*c.drop] + 1);
      // The total also rises by one only, so the frame was not counted under a second reason.
      EXPECT_EQ(transport.stats.drops.total, before.total + 1);
      EXPECT_TRUE(transport.events.empty()) << "no event for these drops";
      auto pkt_drop = logs.events("PKT_DROP");
      ASSERT_EQ(pkt_drop.size(), 1u);
      EXPECT_NE(pkt_drop[0].text.find("reason=" + std::string(drop_reason_word(*c.drop))), std::string::npos);
    } else {
      EXPECT_EQ(transport.stats.drops.total, before.total);
      EXPECT_EQ(events_of<PacketDelivered>().size(), 1u);
    }
  }
}

TEST_F(InboundFixture, DuplicateCheckAndItsExceptions) {
  quonet_test::LogCapture logs;
  const Hash16 own_link = filled(0xD4);
  // Makes own_link a link of this node, which lets its proof through the duplicate check. The last
  // row uses local, which is a destination and not a link, and gets no such exception.
  transport.local_links.insert(own_link);
  struct Case {
    const char* name;
    Packet packet;
    InterfaceId interface;
    // Runs just before the row's frame is sent. Only the local client roles are reset between
    // rows; link entries and paths added by a setup stay in storage for the rows after it, so take
    // care when reordering them.
    std::function<void()> setup;
    bool dropped;
  };
  auto data = [&](const Hash16& destination, PacketContext context = PacketContext::None) {
    return plain_packet(destination, 0, PacketType::Data, DestinationType::Single, context);
  };
  auto link_request = [&](const Hash16& destination) { return plain_packet(destination, 0, PacketType::LinkRequest); };
  auto link_proof = [&](const Hash16& link_id) {
    return plain_packet(link_id, 0, PacketType::Proof, DestinationType::Link, PacketContext::Lrproof);
  };
  auto clients = [&] { transport.set_local_client(CLIENT, true); };
  // The last column tells whether the duplicate check stops the frame. For link requests to remote
  // the path decides: with 0 hops the destination is on a local client and the replay passes, with
  // 2 hops it is dropped.
  const Case cases[] = {
      {"data for a local destination", data(local), NET, nullptr, true},
      {"single announce: replays are judged by random hash", announce_packet(random), NET, nullptr, false},
      {"from a local client on a known link", data(remote), CLIENT,
       [&] {
         clients();
         add_link_entry(remote);
       },
       false},
      {"from the network on a known link", data(remote), NET, [&] { add_link_entry(remote); }, true},
      {"link request from a local client", link_request(remote), CLIENT, clients, false},
      {"link request for a local destination", link_request(local), NET, nullptr, false},
      {"link request for a local client's destination", link_request(remote), NET, [&] { add_path(remote, 0); }, false},
      {"link request for a remote destination", link_request(remote), NET, [&] { add_path(remote, 2); }, true},
      {"resource part", data(remote, PacketContext::Resource), NET, nullptr, false},
      {"resource request", data(remote, PacketContext::ResourceReq), NET, nullptr, false},
      {"resource proof", data(remote, PacketContext::ResourcePrf), NET, nullptr, false},
      {"cache request", data(remote, PacketContext::CacheRequest), NET, nullptr, false},
      {"channel", data(remote, PacketContext::Channel), NET, nullptr, false},
      {"keepalive", data(remote, PacketContext::Keepalive), NET, nullptr, false},
      {"request context is checked", data(remote, PacketContext::Request), NET, nullptr, true},
      {"link proof for an own link", link_proof(own_link), NET, nullptr, false},
      {"link proof for a hash that is a destination, not a link", link_proof(local), NET, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (InterfaceId id : transport.local_client_ids()) transport.set_local_client(id, false);
    if (c.setup) c.setup();
    const Bytes frame = packed(c.packet);
    // Recording the hash beforehand makes the very first arrival look like a replay, so one call
    // per row is enough.
    transport.storage.add_packet_hash(packet_hash(frame));
    const auto before = transport.stats.drops[DropReason::Duplicate];
    logs.clear();
    ASSERT_TRUE(inbound(transport, c.interface, frame).has_value());
    // Only the Duplicate counter is checked. What happens to a frame after it has passed this
    // check is not part of the test.
    EXPECT_EQ(transport.stats.drops[DropReason::Duplicate], before + (c.dropped ? 1 : 0));
    EXPECT_EQ(logs.events("DEDUP_DROP").size(), c.dropped ? 1u : 0u);
  }
  expect_drop_sum_consistent();
}

TEST_F(InboundFixture, DuplicatesAreSuppressedAndReported) {
  quonet_test::LogCapture logs;
  const Bytes frame = packed(plain_packet(local, 0));
  ASSERT_TRUE(inbound(transport, NET, frame).has_value());
  ASSERT_TRUE(inbound(transport, NET, frame).has_value());
  EXPECT_EQ(events_of<PacketDelivered>().size(), 1u);
  EXPECT_EQ(transport.stats.drops[DropReason::Duplicate], 1u);
  // The frame has no transport id naming this node, so its replay is a plain duplicate and not a
  // relay decision.
  EXPECT_TRUE(events_of<RelayDecided>().empty());

  // A duplicate that names this node as its next hop is reported as a relay decision.
  Packet routed = plain_packet(remote, 3);
  routed.header_type = HeaderType::Header2;
  routed.transport_type = TransportType::Routed;
  routed.transport_id = transport.transport_id;
  const Bytes routed_frame = packed(routed);
  // The hash is entered by hand, so the routed frame is a duplicate on its first arrival and is
  // never relayed.
  transport.storage.add_packet_hash(packet_hash(routed_frame));
  transport.events.clear();
  ASSERT_TRUE(inbound(transport, NET, routed_frame).has_value());
  auto decided = events_of<RelayDecided>();
  ASSERT_EQ(decided.size(), 1u);
  // Nothing was sent on, so the decision names no outgoing interface.
  EXPECT_FALSE(decided[0].outbound_interface.has_value());
  EXPECT_EQ(decided[0].destination_hash, remote);
  EXPECT_EQ(decided[0].packet_hash_prefix, packet_hash_prefix(packet_hash(routed_frame)));
  EXPECT_EQ(decided[0].decision, RelayDecision::DuplicateForUs);
  // Sent with 3 hops, counted once on NET.
  EXPECT_EQ(decided[0].hops, 4);
  EXPECT_TRUE(events_of<PacketDropped>().empty());

  // A link proof seen before is named in the log.
  const Bytes proof = packed(plain_packet(remote, 0, PacketType::Proof, DestinationType::Link, PacketContext::Lrproof));
  transport.storage.add_packet_hash(packet_hash(proof));
  logs.clear();
  ASSERT_TRUE(inbound(transport, NET, proof).has_value());
  bool named = false;
  // Other lines may be captured as well, so the test searches for the exact text instead of
  // expecting a fixed number of lines.
  for (const auto& line : logs.lines()) {
    named |= line.text == "Dropped duplicate LRPROOF for <" + to_hex(remote) + "> on net";
  }
  EXPECT_TRUE(named);
  // The three are the second copy of the first frame, the routed frame and the link proof.
  EXPECT_EQ(transport.stats.drops[DropReason::Duplicate], 3u);
}

TEST_F(InboundFixture, WhatIsRecordedInThePacketHashCache) {
  const Hash16 linked = filled(0xE5);
  add_link_entry(linked);
  struct Case {
    const char* name;
    Packet packet;
    bool recorded;
  };
  // All four rows expect the hash in the cache once inbound returns, whether the front or a
  // handler put it there.
  const Case cases[] = {
      {"data without a link entry", plain_packet(remote, 0), true},
      // The front leaves these two to their handlers, which record them themselves.
      {"data on a known link", plain_packet(linked, 0, PacketType::Data, DestinationType::Link), true},
      {"plain proof", plain_packet(remote, 0, PacketType::Proof), true},
      {"link proof without a link entry",
       plain_packet(remote, 0, PacketType::Proof, DestinationType::Link, PacketContext::Lrproof), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = packed(c.packet);
    ASSERT_TRUE(inbound(transport, NET, frame).has_value());
    EXPECT_EQ(transport.storage.has_packet_hash(packet_hash(frame)), c.recorded);
  }
}

// Every way a link packet reaches the link layer records it once: a replay
// of the same frame is dropped as a duplicate there, whichever of the front
// or the delivery did the recording.
TEST_F(InboundFixture, ReplayedLinkPacketIsDroppedOnEveryWayToTheLinkLayer) {
  struct Case {
    const char* name;
    Hash16 link_id;
    bool routing;
    bool link_entry;
  };
  // Each row has its own link id, so its frame differs from the others and a link entry from one
  // row cannot affect another.
  const Case cases[] = {
      {"not routing, no link entry", filled(0x61), false, false},
      {"not routing, a link entry that serves no local client", filled(0x62), false, true},
      {"routing, no link entry", filled(0x63), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each row, because the transport and its config are shared by the loop.
    transport.config.enable_transport = c.routing;
    if (c.link_entry) add_link_entry(c.link_id);
    const Bytes frame = packed(plain_packet(c.link_id, 0, PacketType::Data, DestinationType::Link));
    transport.events.clear();
    const auto before = transport.stats.drops[DropReason::Duplicate];
    ASSERT_TRUE(inbound(transport, NET, frame).has_value());
    ASSERT_TRUE(inbound(transport, NET, frame).has_value());
    const auto delivered = events_of<PacketDelivered>();
    // Two receptions of one frame give one delivery, so the first copy was recorded on its way up
    // and the second was stopped.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].destination_hash, c.link_id);
    EXPECT_EQ(transport.stats.drops[DropReason::Duplicate], before + 1);
  }
  expect_drop_sum_consistent();
}

TEST_F(InboundFixture, LinkPacketsAreDeliveredOnlyForOwnLinks) {
  const Hash16 own_link = filled(0xD4);
  transport.local_links.insert(own_link);
  // The id is in local_links and the packet type is Link, so this is the ordinary case of traffic
  // on an own link.
  ASSERT_TRUE(inbound(transport, NET, packed(plain_packet(own_link, 0, PacketType::Data, DestinationType::Link))));
  // Link traffic for a link the transport does not know still goes up to the
  // node, which drops it; but a link id is never taken for a destination.
  ASSERT_TRUE(inbound(transport, NET, packed(plain_packet(local, 0, PacketType::Data, DestinationType::Link))));
  // The hash is that of an own link, but the packet is addressed as Single. It is looked up as a
  // destination, not found, and adds no delivery.
  ASSERT_TRUE(inbound(transport, NET, packed(plain_packet(own_link, 0))));
  auto delivered = events_of<PacketDelivered>();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].destination_hash, own_link);
  EXPECT_EQ(delivered[0].interface, NET);
  EXPECT_EQ(delivered[1].destination_hash, local);
  for (const auto& d : delivered) EXPECT_EQ(d.packet.destination_type, DestinationType::Link);
}

TEST_F(InboundFixture, ForwardHopLimit) {
  struct Case {
    std::uint8_t max_hops;
    std::uint8_t hops;
    bool forwarded;
  };
  // A packet may go on with exactly max_hops (5 of 5 passes, 6 does not), but 128 hops is refused
  // whatever the setting: with max_hops 255, 127 passes and 128 is stopped.
  const Case cases[] = {{128, 127, true},  {128, 128, false}, {255, 127, true},
                        {255, 128, false}, {5, 5, true},      {5, 6, false}};
  const Hash16 via = filled(0x99);
  for (const Case& c : cases) {
    // Without the int casts a std::uint8_t would be printed as a character and not as a number.
    SCOPED_TRACE(testing::Message() << "max_hops " << int(c.max_hops) << " hops " << int(c.hops));
    transport.config.max_hops = c.max_hops;
    // Events, queued actions and counters are all reset, so the checks below can use absolute
    // numbers for each row.
    transport.events.clear();
    transport.pending_actions.clear();
    transport.stats = {};
    const Packet packet = plain_packet(remote, c.hops, PacketType::Data, DestinationType::Link);
    // SHARED is the way out. The call succeeds even when the hop limit stops the packet, and the
    // hash prefix is passed through to the decision unchanged, so it needs no relation to the
    // packet.
    ASSERT_TRUE(check_forward_hops(transport, SHARED, NET, packet, 0x1122334455667788ULL, via).has_value());

    auto decided = events_of<RelayDecided>();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].destination_hash, remote);
    EXPECT_EQ(decided[0].packet_hash_prefix, 0x1122334455667788ULL);
    EXPECT_EQ(decided[0].hops, c.hops);
    if (c.forwarded) {
      EXPECT_EQ(decided[0].outbound_interface, std::optional<InterfaceId>(SHARED));
      EXPECT_EQ(decided[0].decision, RelayDecision::Forwarded);
      ASSERT_EQ(transport.pending_actions.size(), 1u);
      // Forwarding only queues an action. Its bytes equal the packet as given, so the hop count is
      // not raised again at this stage.
      EXPECT_EQ(std::get<SendPacketAction>(transport.pending_actions[0]),
                (SendPacketAction{SHARED, packed(packet), via}));
      EXPECT_EQ(transport.stats.packets_forwarded, 1u);
      EXPECT_EQ(transport.stats.link_packets_forwarded, 1u);
      EXPECT_EQ(transport.stats.packets_sent, 1u);
      EXPECT_EQ(transport.stats.drops.total, 0u);
    } else {
      EXPECT_FALSE(decided[0].outbound_interface.has_value());
      EXPECT_EQ(decided[0].decision, RelayDecision::OverHopLimit);
      EXPECT_TRUE(transport.pending_actions.empty());
      EXPECT_EQ(transport.stats.packets_forwarded, 0u);
      EXPECT_EQ(transport.stats.drops[DropReason::ForwardMaxHops], 1u);
      EXPECT_EQ(transport.stats.drops.total, 1u);
    }
  }
}

TEST_F(InboundFixture, ForwardingAPacketThatDoesNotPackReportsNothing) {
  Packet broken = plain_packet(remote, 3);
  broken.header_type = HeaderType::Header2;  // without the transport id it needs
  // The packet is within the hop limit but cannot be packed. Packing has to succeed before the
  // decision, the action and the counters are recorded, or they would describe a send that never
  // took place.
  auto result = check_forward_hops(transport, SHARED, NET, broken, 1, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TransportError{PacketError::InvalidFlags});
  EXPECT_TRUE(transport.events.empty()) << "no relay decision for a packet that was not sent";
  EXPECT_TRUE(transport.pending_actions.empty());
  EXPECT_EQ(transport.stats.packets_forwarded, 0u);
  EXPECT_EQ(transport.stats.packets_sent, 0u);
}

}  // namespace
}  // namespace quonet_core::transport
