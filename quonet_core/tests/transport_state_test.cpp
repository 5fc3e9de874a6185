/*
 * Exercises one Transport object through its public methods and members, with time and randomness
 * under the test's control. A fixture test sets up modes, budgets, paths or interfaces, makes a
 * call, then reads what it left behind: queued sends in pending_actions, notices in events,
 * counters in stats, and records in storage and interfaces. Log output is read back through a
 * LogCapture, which has to exist before the call whose lines are wanted. Rate policy, path cost
 * and error text are free functions tested without the fixture. The last tests follow how repeated
 * peer lines are held back per interface or per accepting server and later reported as one count.
 */
#include "quonet_core/transport/query.h"
#include "quonet_core/transport/transport.h"

#include <gtest/gtest.h>

#include "quonet_core/hash.h"
#include "support/log_capture.h"

namespace quonet_core::transport {
namespace {

// One byte repeated through the hash, so filled(1) and filled(2) can never be equal and a wrong
// destination or next hop is easy to spot in a failure message.
Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// Modes are handed to the transport as raw bytes, which lets the tests also pass 0 and 9 beside
// these named values.
constexpr auto AP = static_cast<std::uint8_t>(InterfaceMode::AccessPoint);
constexpr auto ROAMING = static_cast<std::uint8_t>(InterfaceMode::Roaming);
constexpr auto BOUNDARY = static_cast<std::uint8_t>(InterfaceMode::Boundary);
constexpr auto FULL = static_cast<std::uint8_t>(InterfaceMode::Full);
constexpr auto GATEWAY = static_cast<std::uint8_t>(InterfaceMode::Gateway);

// Members are initialized in the order they are declared, so clock and random must stay above
// transport, whose initializer uses both. Googletest builds a new fixture for each test, so no
// path, counter or interface carries over.
struct TransportFixture : ::testing::Test {
  ManualClock clock{1000};
  SeededRandom random{7};
  Transport transport{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      generate_identity(random)};

  // Puts the entry straight into storage, so no announce has to be received first. The expiry lies
  // 1000000 ms ahead of the clock, far beyond what the tests advance it. Calling it again for the
  // same destination is expected to replace the entry; the header rewrite test depends on that.
  void add_path(const Hash16& destination, InterfaceId interface, std::uint8_t hops,
                std::optional<Hash16> next_hop = std::nullopt) {
    PathEntry entry;
    entry.interface = interface;
    entry.hops = hops;
    entry.next_hop = next_hop;
    entry.expires = clock.now_ms() + 1000000;
    transport.storage.insert_path(destination, entry);
  }
};

// 39 bytes by default: the flags, a 4, then 37 bytes of 0x33. The frame never contains the
// destination the send tests pass, so a send that succeeds was routed by its argument and not by
// the frame's content.
Bytes data_frame(std::uint8_t flags = 0x00, std::size_t payload = 20) {
  Bytes frame(19 + payload, 0x33);
  frame[0] = flags;
  frame[1] = 4;
  return frame;
}

TEST_F(TransportFixture, ControlDestinationsAreNameHashesWithoutIdentity) {
  Hash32 name = full_hash(as_bytes("vnstransport.path.request"));
  // Just the first 10 of the 32 hash bytes go into the second, truncated hash. With no identity
  // mixed in, the destination depends on the name alone and comes out the same on every node.
  EXPECT_EQ(transport.path_request_destination, truncated_hash(ByteView(name.data(), 10)));
  EXPECT_NE(transport.tunnel_synthesize_destination, transport.path_request_destination);
  EXPECT_EQ(transport.transport_id, transport.identity.hash());
}

TEST_F(TransportFixture, RegisterInterfaceKeepsFirstRegistrationTime) {
  transport.register_interface(3, "first");
  clock.advance_ms(500);
  // A second registration replaces the name but must not restart the interface's age:
  // registered_at stays 1000 although the clock now reads 1500. An unregistered id gets a label
  // made from its number.
  transport.register_interface(3, "second");
  EXPECT_EQ(transport.interface_label(3), "second");
  EXPECT_EQ(transport.interfaces.at(3).ingress.value().registered_at, 1000u);
  EXPECT_EQ(transport.interface_label(4), "iface:4");
  EXPECT_EQ(transport.interface_label(std::optional<InterfaceId>{}), "None");
}

TEST_F(TransportFixture, AnnounceQueueConfiguration) {
  // Bitrate 0 means no queue. For an unknown interface it must not even create a record, while
  // further down it removes the queue of interface 1 and leaves the record in place.
  transport.configure_announce_queue(1, 0);
  EXPECT_TRUE(transport.interfaces.empty());

  transport.configure_announce_queue(1, 1200);
  // Leave marks in the queue, so the next call shows that a new bitrate starts it afresh: waiting
  // items are dropped and next_tx_at returns to 0.
  transport.interface_record(1).announce_queue.value().items.push_back({});
  transport.interface_record(1).announce_queue.value().next_tx_at = 99;
  transport.configure_announce_queue(1, 9600);
  const auto& queue = transport.interfaces.at(1).announce_queue.value();
  EXPECT_TRUE(queue.items.empty());
  EXPECT_EQ(queue.next_tx_at, 0u);
  EXPECT_EQ(queue.bitrate, 9600u);
  EXPECT_EQ(queue.cap_percent, 2u);

  transport.configure_announce_queue(1, 0);
  EXPECT_FALSE(transport.interfaces.at(1).announce_queue.has_value());
}

TEST_F(TransportFixture, ModeAllowsAnnounce) {
  const Hash16 known = filled(1), unknown = filled(2), via_boundary = filled(3), via_plain = filled(4);
  // Ids 8 and 9 are missing here because both stand for an interface without a mode: 8 is where
  // via_plain was learned, 9 is asked about directly.
  const std::pair<InterfaceId, std::uint8_t> modes[] = {{1, FULL},    {2, AP}, {3, ROAMING}, {4, BOUNDARY},
                                                        {5, GATEWAY}, {6, 0},  {7, 9}};
  for (const auto& [id, mode] : modes) transport.set_interface_mode(id, mode);
  add_path(known, 3, 2);         // learned on a roaming interface
  add_path(via_boundary, 4, 2);  // learned on a boundary interface
  add_path(via_plain, 8, 2);     // learned on an interface without a mode

  struct Case {
    InterfaceId iface;
    Hash16 destination;
    bool local;
    bool allowed;
  } cases[] = {
      {9, unknown, false, true},        // no mode entry
      {1, unknown, false, true},        // Full
      {5, unknown, false, true},        // Gateway
      {7, unknown, false, true},        // above 6
      {2, unknown, true, false},        // AccessPoint, even local
      {6, unknown, true, false},        // 0
      {3, unknown, true, true},         // Roaming, local
      {3, unknown, false, false},       // Roaming, no path
      {3, via_plain, false, true},      // Roaming, path interface without mode
      {3, known, false, false},         // Roaming, path on Roaming
      {3, via_boundary, false, false},  // Roaming, path on Boundary
      {4, unknown, false, false},       // Boundary, no path
      {4, via_boundary, false, true},   // Boundary, path on Boundary
      {4, known, false, false},         // Boundary, path on Roaming
      {4, unknown, true, true},         // Boundary, local
  };
  // The outgoing interface's mode decides first. Roaming and Boundary let local destinations
  // through and otherwise look at the mode of the interface the path was learned on; having no
  // path means refusal. The two differ on a path learned on Boundary: interface 3 (Roaming)
  // refuses via_boundary, interface 4 (Boundary) allows it.
  for (const auto& c : cases) {
    EXPECT_EQ(transport.mode_allows_announce(c.iface, c.destination, c.local), c.allowed)
        << "iface " << c.iface << " local " << c.local;
  }
}

TEST_F(TransportFixture, BroadcastSkipList) {
  const Hash16 destination = filled(5);
  EXPECT_TRUE(transport.broadcast_skip_list(destination, false).empty());

  // A duty hold puts the interface on the list only when the second argument is false; with true
  // the hold is ignored.
  transport.set_interface_duty_hold(4, true);
  EXPECT_EQ(transport.broadcast_skip_list(destination, false), (std::vector<InterfaceId>{4}));
  EXPECT_TRUE(transport.broadcast_skip_list(destination, true).empty());

  transport.set_interface_mode(2, AP);
  transport.set_interface_mode(4, AP);
  transport.set_interface_mode(1, FULL);
  // The destination is neither local nor reachable by a path, yet Full interface 1 stays off the
  // list while both AccessPoint ones are on it. Interface 4 qualifies twice in the next check, by
  // mode and by hold, and must still be listed once. Ids come in ascending order.
  EXPECT_EQ(transport.broadcast_skip_list(destination, true), (std::vector<InterfaceId>{2, 4}));
  EXPECT_EQ(transport.broadcast_skip_list(destination, false), (std::vector<InterfaceId>{2, 4}));

  transport.set_interface_duty_hold(4, false);
  for (const auto& [id, record] : transport.interfaces) EXPECT_FALSE(record.duty_hold) << id;
}

TEST(TransportPolicy, AnnounceRatePolicy) {
  EXPECT_EQ(announce_rate_policy(std::nullopt, false), AnnounceRatePolicy{});
  // With true as second argument, gaps are filled from 3600, 0, 5. A policy that is given keeps
  // its own 60 and 1 and has just its empty middle field set to 0; with false it comes back
  // untouched.
  EXPECT_EQ(announce_rate_policy(std::nullopt, true), (AnnounceRatePolicy{3600, 0, 5}));
  EXPECT_EQ(announce_rate_policy(AnnounceRatePolicy{60, std::nullopt, 1}, true), (AnnounceRatePolicy{60, 0, 1}));
  EXPECT_EQ(announce_rate_policy(AnnounceRatePolicy{60, std::nullopt, 1}, false),
            (AnnounceRatePolicy{60, std::nullopt, 1}));
}

TEST(TransportPolicy, PathCostComparison) {
  auto plain = [](std::uint8_t hops) { return PathCost{0, 0, 0, hops}; };
  // The cost of a measured path is (b / a) squared, so measured(2, 1) costs 1/4, while a plain
  // path costs its hop count. With a at 0 the cost is 4294967295, above even 65535 squared
  // (4294836225), which ranks such a path last.
  auto measured = [](std::uint16_t a, std::uint16_t b) { return PathCost{1, a, b, 0}; };
  struct Case {
    PathCost a, b;
    bool less;
  } cases[] = {
      {plain(2), plain(3), true},
      {plain(3), plain(3), false},
      {plain(4), plain(3), false},
      {measured(0, 5), plain(255), false},  // unmeasured counts as 4294967295
      {plain(255), measured(0, 5), true},
      {measured(2, 1), measured(1, 1), true},  // 1/4 < 1
      {measured(65535, 65535), measured(1, 1), false},
      {measured(65535, 65534), measured(1, 1), true},
      {measured(1, 65535), plain(255), false},  // 65535^2 > 255
  };
  // The comparison is strict: equal costs, as in 3 hops against 3 or 65535/65535 against 1/1, give
  // false in that order.
  for (const auto& c : cases) EXPECT_EQ(path_cost_less(c.a, c.b), c.less);
}

TEST_F(TransportFixture, BudgetTablesAndTunnelVoiding) {
  // The result tells whether that table already had a value for the interface: false for the first
  // ReadyAt, true when 60 replaces 50. FrameAirtime starts at false again because each table keeps
  // its own value.
  EXPECT_FALSE(transport.set_interface_budget(BudgetTable::ReadyAt, 2, 50));
  EXPECT_TRUE(transport.set_interface_budget(BudgetTable::ReadyAt, 2, 60));
  EXPECT_FALSE(transport.set_interface_budget(BudgetTable::FrameAirtime, 2, 7));
  EXPECT_EQ(transport.interfaces.at(2).ready_at.value(), 60u);
  EXPECT_EQ(transport.interfaces.at(2).frame_airtime.value(), 7u);

  quonet_test::LogCapture logs;
  Hash32 tunnel_id{};
  tunnel_id.fill(0x77);
  // The binding is stored on both sides, in the tunnel and in the interface record, and voiding
  // must clear both. The tunnel entry itself stays in the map, without an interface.
  transport.tunnels[tunnel_id].interface = 2;
  transport.interface_record(2).tunnel = tunnel_id;
  transport.void_interface_tunnel(2);
  EXPECT_FALSE(transport.tunnels.at(tunnel_id).interface.has_value());
  EXPECT_FALSE(transport.interfaces.at(2).tunnel.has_value());
  ASSERT_EQ(logs.events("TUNNEL_VOIDED").size(), 1u);
  EXPECT_EQ(logs.events("TUNNEL_VOIDED")[0].text, "TUNNEL_VOIDED tunnel=" + to_hex(tunnel_id) + " iface=iface:2");

  // A repeated call finds no tunnel in the record and must not log a second event.
  transport.void_interface_tunnel(2);  // nothing bound any more
  EXPECT_EQ(logs.events("TUNNEL_VOIDED").size(), 1u);
}

TEST_F(TransportFixture, ForgetInterfaceRemovesItsPerInterfaceState) {
  transport.register_interface(1, "one");
  transport.register_interface(2, "two");
  // Both interfaces get the same state, even a held announce under the same hash, so forgetting
  // interface 1 would show up in interface 2 if any of it were shared.
  for (InterfaceId id : {1, 2}) {
    transport.interface_record(id).announce_arrivals.push_back(1);
    transport.interface_record(id).path_request_tx_times.push_back(1);
    transport.interface_record(id).held[filled(1)] = HeldAnnounce{};
    set_ingress_control(transport, id, false);
  }
  transport.forget_interface(1);
  EXPECT_FALSE(transport.interfaces.contains(1)) << "one record, dropped whole";
  ASSERT_TRUE(transport.interfaces.contains(2));
  const InterfaceRecord& kept = transport.interfaces.at(2);
  EXPECT_EQ(kept.name, "two");
  EXPECT_EQ(kept.announce_arrivals.size(), 1u);
  EXPECT_EQ(kept.held.size(), 1u);
  EXPECT_TRUE(kept.ingress.has_value());
  EXPECT_EQ(kept.ingress_control, false);
}

// ---- send side ----

TEST_F(TransportFixture, SendToDestinationWithoutPath) {
  const Bytes frame = data_frame();
  auto result = transport.send_to_destination(filled(9), frame);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<NoPath>(result.error()));
  // The lookup fails before anything is recorded: no packet hash is stored and no action is
  // queued.
  EXPECT_FALSE(transport.storage.has_packet_hash(packet_hash(frame)));
  EXPECT_TRUE(transport.pending_actions.empty());
}

TEST_F(TransportFixture, SendToDestinationWithheldOnOfflineInterface) {
  quonet_test::LogCapture logs;
  add_path(filled(9), 2, 3, filled(0xAB));
  transport.set_interface_down(2, true);
  auto result = transport.send_to_destination(filled(9), data_frame());
  ASSERT_FALSE(result);
  // The caller gets the same NoPath as for an unknown destination, although the path exists. What
  // tells the two apart is the OUTBOUND_WITHHELD line, written in place of OUTBOUND_ROUTE.
  EXPECT_TRUE(std::holds_alternative<NoPath>(result.error()));
  ASSERT_EQ(logs.events("OUTBOUND_WITHHELD").size(), 1u);
  EXPECT_EQ(logs.events("OUTBOUND_WITHHELD")[0].text, "OUTBOUND_WITHHELD dst=" + to_hex(filled(9)) +
                                                          " iface=iface:2 next_hop=" + to_hex(filled(0xAB)) +
                                                          " reason=iface-offline");
  EXPECT_TRUE(logs.events("OUTBOUND_ROUTE").empty());
}

TEST_F(TransportFixture, SendToDestinationPacing) {
  add_path(filled(9), 2, 1);
  transport.set_interface_budget(BudgetTable::ReadyAt, 2, 5000);
  // One millisecond before ready_at the send is refused; at exactly 5000 it goes out, so the bound
  // itself counts as ready.
  clock.set_ms(4999);
  const Bytes frame = data_frame();
  auto result = transport.send_to_destination(filled(9), frame);
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<PacingDelay>(result.error()).ready_at_ms, 5000u);
  EXPECT_EQ(display_text(result.error()), "pacing delay, ready at 5000 ms");
  // A refused send must leave no hash and no count behind, because the caller is expected to offer
  // the very same frame again at ready_at_ms, as happens below.
  EXPECT_FALSE(transport.storage.has_packet_hash(packet_hash(frame)));
  EXPECT_EQ(transport.stats.packets_sent, 0u);

  clock.set_ms(5000);
  ASSERT_TRUE(transport.send_to_destination(filled(9), frame));
  EXPECT_TRUE(transport.storage.has_packet_hash(packet_hash(frame)));
  EXPECT_EQ(transport.stats.packets_sent, 1u);
}

TEST_F(TransportFixture, SendToDestinationHeaderRewrite) {
  const Hash16 next_hop = filled(0xAB);
  // A frame is rewritten when it has a next hop and at least two bytes, its 0x40 flag bit is
  // clear, and the path is either longer than one hop or used by a shared-instance client. Each
  // refusing case breaks one of these conditions.
  struct Case {
    const char* name;
    std::uint8_t hops;
    bool next;
    bool shared_instance;
    Bytes frame;
    bool rewritten;
  } cases[] = {
      {"three hops via next hop", 3, true, false, data_frame(0xA5), true},
      {"one hop", 1, true, false, data_frame(0x00), false},
      {"one hop on a shared-instance client", 1, true, true, data_frame(0x00), true},
      {"no next hop", 3, false, false, data_frame(0x00), false},
      {"already header 2", 3, true, false, data_frame(0x50), false},
      {"one byte", 3, true, false, Bytes{0x00}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transport is shared by all cases, so the previous case's action has to go before the
    // count of one can hold; the shared instance is likewise set or cleared anew each time.
    transport.pending_actions.clear();
    transport.shared_instance_interface = c.shared_instance ? std::optional<InterfaceId>(7) : std::nullopt;
    add_path(filled(9), 2, c.hops, c.next ? std::optional(next_hop) : std::nullopt);
    // Three cases in a row send the identical 0x00 frame. Each must queue its own action, so a
    // stored packet hash does not block sending that packet again.
    ASSERT_TRUE(transport.send_to_destination(filled(9), c.frame));
    ASSERT_EQ(transport.pending_actions.size(), 1u);
    const auto& sent = std::get<SendPacketAction>(transport.pending_actions[0]);
    EXPECT_EQ(sent.interface, 2u);
    if (!c.rewritten) {
      EXPECT_EQ(sent.data, c.frame);
      continue;
    }
    ASSERT_EQ(sent.data.size(), c.frame.size() + 16);
    // The low four flag bits survive and the high four become 5: 0xA5 turns into 0x55. The 16
    // next-hop bytes go in after byte 1, so a 39-byte frame grows to 55 and everything from the
    // old byte 2 moves to byte 18.
    EXPECT_EQ(sent.data[0], (c.frame[0] & 0x0F) | 0x50);
    EXPECT_EQ(sent.data[1], c.frame[1]);
    EXPECT_EQ(Bytes(sent.data.begin() + 2, sent.data.begin() + 18), Bytes(next_hop.begin(), next_hop.end()));
    EXPECT_EQ(Bytes(sent.data.begin() + 18, sent.data.end()), Bytes(c.frame.begin() + 2, c.frame.end()));
    // The hash must ignore the high flag bits and the inserted next hop, or one packet would count
    // as two different ones before and after the rewrite.
    EXPECT_EQ(packet_hash(sent.data), packet_hash(c.frame)) << "the rewrite keeps the packet hash";
  }
}

TEST_F(TransportFixture, SendToDestinationCarriesViaPeerAndLogsRoute) {
  quonet_test::LogCapture logs;
  // Built by hand because add_path has no parameter for via_peer, which must travel from the path
  // entry into the queued action and the route line.
  PathEntry entry;
  entry.interface = 2;
  entry.hops = 1;
  entry.via_peer = filled(0xCD);
  entry.expires = 1 << 30;
  transport.storage.insert_path(filled(9), entry);
  // The space in the name becomes an underscore in the log line (iface=radio_one), which keeps the
  // space-separated fields apart.
  transport.register_interface(2, "radio one");
  ASSERT_TRUE(transport.send_to_destination(filled(9), data_frame()));
  EXPECT_EQ(std::get<SendPacketAction>(transport.pending_actions[0]).via_peer, filled(0xCD));
  ASSERT_EQ(logs.events("OUTBOUND_ROUTE").size(), 1u);
  EXPECT_EQ(
      logs.events("OUTBOUND_ROUTE")[0].text,
      "OUTBOUND_ROUTE dst=" + to_hex(filled(9)) + " iface=radio_one via_peer=" + to_hex(filled(0xCD)) + " online=y");
  ASSERT_EQ(logs.events("PKT_TX").size(), 1u);
}

TEST_F(TransportFixture, BroadcastSkipsByModeOnlyForParsedAnnounces) {
  transport.set_interface_mode(2, AP);
  // Three bytes that do not parse as a packet are still broadcast, counted and hashed. Without a
  // parsed announce there is no destination to judge by mode, so the skip list stays empty.
  Bytes garbage{0x01, 0x02, 0x03};
  transport.broadcast(garbage);
  Packet announce;
  announce.packet_type = PacketType::Announce;
  announce.destination_hash = filled(3);
  transport.broadcast(pack_packet(announce).value());
  Packet data;
  data.destination_hash = filled(3);
  // An ordinary data packet for the same destination ignores the AccessPoint mode; of the three
  // broadcasts, the announce alone skips interface 2.
  transport.broadcast(pack_packet(data).value());

  ASSERT_EQ(transport.pending_actions.size(), 3u);
  EXPECT_TRUE(std::get<BroadcastAction>(transport.pending_actions[0]).skip.empty());
  EXPECT_EQ(std::get<BroadcastAction>(transport.pending_actions[1]).skip, (std::vector<InterfaceId>{2}));
  EXPECT_TRUE(std::get<BroadcastAction>(transport.pending_actions[2]).skip.empty());
  EXPECT_EQ(transport.stats.packets_sent, 3u);
  EXPECT_TRUE(transport.storage.has_packet_hash(packet_hash(garbage)));
}

TEST_F(TransportFixture, SendOnInterfaceAndPackFailure) {
  ASSERT_TRUE(transport.send_on_interface(4, data_frame(), std::nullopt, filled(1)));
  Packet bad;
  bad.header_type = HeaderType::Header2;  // without a transport id it cannot be packed
  auto result = transport.send_packet_on_interface(4, bad, std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<PacketError>(result.error()), PacketError::InvalidFlags);
  EXPECT_EQ(display_text(result.error()), "packet error: invalid flags byte");
  // Packing fails before anything is queued or counted, so both numbers still come from the first
  // send.
  EXPECT_EQ(transport.pending_actions.size(), 1u);
  EXPECT_EQ(transport.stats.packets_sent, 1u);
}

TEST_F(TransportFixture, InvalidatePath) {
  // The result says whether there was a path to remove, and PathLost is raised only in that case,
  // so unknown destinations cause no events.
  EXPECT_FALSE(transport.invalidate_path(filled(1)));
  EXPECT_TRUE(transport.events.empty());
  add_path(filled(1), 1, 1);
  EXPECT_TRUE(transport.invalidate_path(filled(1)));
  ASSERT_EQ(transport.events.size(), 1u);
  EXPECT_EQ(std::get<PathLost>(transport.events[0]).destination_hash, filled(1));
  EXPECT_EQ(transport.storage.get_path(filled(1)), nullptr);
}

TEST_F(TransportFixture, RecordPacketDrop) {
  quonet_test::LogCapture logs;
  Packet packet;
  packet.destination_hash = filled(0x12);
  packet.hops = 3;
  // Without a hash the log says ph=local and the event has no prefix, but the drop is counted like
  // any other.
  transport.record_packet_drop(std::nullopt, packet, 5, DropReason::UnknownContext);
  Hash32 hash{};
  // Two marked bytes show the byte order. The event reads the first eight bytes as a little-endian
  // number, 0x0800000000000001, while the log prints them in sequence, 0100000000000008.
  hash[0] = 0x01;
  hash[7] = 0x08;
  transport.record_packet_drop(hash, packet, 5, DropReason::SingleDecryptFail);

  EXPECT_EQ(transport.stats.drops.total, 2u);
  EXPECT_EQ(transport.stats.drops[DropReason::UnknownContext], 1u);
  EXPECT_EQ(transport.stats.drops[DropReason::SingleDecryptFail], 1u);
  ASSERT_EQ(transport.events.size(), 2u);
  EXPECT_FALSE(std::get<PacketDropped>(transport.events[0]).packet_hash_prefix.has_value());
  EXPECT_EQ(std::get<PacketDropped>(transport.events[1]).packet_hash_prefix, 0x0800000000000001u);
  auto drops = logs.events("PKT_DROP");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].text, "PKT_DROP ph=local dst=" + to_hex(packet.destination_hash) +
                               " type=Data hops=3 iface_in=iface:5 reason=unknown-context");
  EXPECT_EQ(drops[1].text.substr(0, 29), "PKT_DROP ph=0100000000000008 ");
}

TEST_F(TransportFixture, PerPacketHashOnlyWhenEnabled) {
  // No capture exists yet, so nothing would take a per-packet line and no hash is returned. Later
  // the node's level and the sink's target are closed in turn, and either one is enough to stop
  // it.
  EXPECT_FALSE(transport.packet_log_hash(data_frame()).has_value());
  quonet_test::LogCapture logs;
  EXPECT_TRUE(transport.packet_log_hash(data_frame()).has_value());
  // The node's own level holds whatever the sink would take.
  transport.logger.set_level(log::Level::Info);
  EXPECT_FALSE(transport.packet_log_hash(data_frame()).has_value());
  transport.logger.set_level(log::Level::Trace);
  logs.disable("quonet_core::pkt");
  EXPECT_FALSE(transport.packet_log_hash(data_frame()).has_value());
}

}  // namespace
}  // namespace quonet_core::transport

namespace quonet_core::transport {
namespace {

TEST(TransportErrorText, DisplayAndDebugForms) {
  struct Case {
    TransportError error;
    std::string display;
    std::string debug;
  } cases[] = {
      {NoPath{}, "no path to destination", "NoPath"},
      {PacingDelay{1500}, "pacing delay, ready at 1500 ms", "PacingDelay { ready_at_ms: 1500 }"},
      {PacketError::TooShort, "packet error: packet too short", "PacketError(TooShort)"},
      {AnnounceError(AnnounceError::Kind::HashMismatch), "announce error: Destination hash mismatch",
       "AnnounceError(HashMismatch)"},
  };
  // Display text puts a short prefix before a wrapped error's own message; debug text names the
  // type and shows its content, or the bare name when there is none, as for NoPath.
  for (const auto& c : cases) {
    EXPECT_EQ(display_text(c.error), c.display);
    EXPECT_EQ(debug_text(c.error), c.debug);
  }
}

// Passing nullopt yields the settings of an interface that the node opened itself.
InterfaceSettings accepted_by(std::optional<AcceptingServer> server) {
  InterfaceSettings settings;
  settings.server = std::move(server);
  return settings;
}

// A peer that closes and reconnects gets a new interface each time: the
// interfaces one server accepted share that server's thinned lines, so no
// connection opens a fresh window, and the held count is told with the
// server's name. The node's own interfaces keep a window each.
TEST_F(TransportFixture, AcceptedInterfacesAreThinnedInTheirServersLines) {
  const struct {
    const char* what;
    std::optional<AcceptingServer> server;
    std::size_t written;
    std::optional<std::string> held_iface;  // the held count's interface field, when one is told
  } cases[] = {
      {"accepted by a server", AcceptingServer{7, "Hub"}, 1, "Hub"},
      {"the node's own", std::nullopt, 100, std::nullopt},
  };
  // Runs on across both cases, 100 to 299, so no interface id is ever used twice and no window can
  // be inherited through an old id.
  InterfaceId next = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quonet_test::LogCapture logs;
    std::size_t written = 0;
    for (int i = 0; i < 100; ++i, ++next) {
      transport.register_interface(next, "tcp_server/127.0.0.2:" + std::to_string(40000 + i), accepted_by(c.server));
      // A returned value means the line may be written, with the suffix to append; nullopt means
      // it was held and counted.
      if (auto suffix = transport.pass_peer_line(PeerLine::DroppedLinkRequest, next, clock.now_ms())) {
        ++written;
        EXPECT_EQ(*suffix, "");
      }
      // The server is left without interfaces after every turn, yet its record must survive while
      // the window is open. Otherwise each reconnect would pass as a first line and 100 would be
      // written instead of 1.
      transport.forget_interface(next);
      transport.tell_held_lines(clock.now_ms());
      clock.advance_ms(5);
    }
    EXPECT_EQ(written, c.written);
    // The loop took 500 ms, so all 100 lines fell into one window. This step ends it, and the next
    // call reports the 99 that followed the first.
    clock.advance_ms(1000);
    transport.tell_held_lines(clock.now_ms());
    std::vector<quonet_test::LogCapture::Line> held;
    for (const auto& line : logs.lines()) {
      if (line.text.find("more since the last report") != std::string::npos) held.push_back(line);
    }
    if (c.held_iface) {
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].text, "Dropped link request: 99 more since the last report");
      EXPECT_EQ(held[0].level, log::Level::Warn);
      EXPECT_EQ(held[0].fields, (std::vector<std::pair<std::string, std::string>>{{"iface", *c.held_iface}}));
    } else {
      EXPECT_TRUE(held.empty());
    }
    // Nothing held, no window and no interface left: the server's record goes.
    transport.tell_held_lines(clock.now_ms());
    EXPECT_TRUE(transport.server_lines.empty());
  }
}

// A node that stops tells every count its lines hold, windows over or not:
// its tick will not come again.
TEST_F(TransportFixture, EveryHeldCountIsToldWhenTheNodeStops) {
  quonet_test::LogCapture logs;
  transport.register_interface(1, "tcp_server/127.0.0.2:1", accepted_by(AcceptingServer{7, "Hub"}));
  transport.register_interface(2, "tcp_client_0");
  for (int i = 0; i < 3; ++i) {
    // Id 99 was never registered; its lines are thinned all the same, and its count is reported
    // without an interface field.
    for (const InterfaceId id : {InterfaceId{1}, InterfaceId{2}, InterfaceId{99}}) {
      (void)transport.pass_peer_line(PeerLine::DroppedLinkRequest, id, clock.now_ms());
    }
  }
  transport.tell_held_lines(clock.now_ms());
  // The call before this one tells nothing because the windows are still open. This one does not
  // wait: of three lines each, one passed and two are reported, for the node's own interface
  // first, then the server, then the unknown id.
  transport.tell_every_held_line();
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> held;
  for (const auto& line : logs.lines()) {
    if (line.text.find("more since the last report") != std::string::npos) held.emplace_back(line.text, line.fields);
  }
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::string text = "Dropped link request: 2 more since the last report";
  EXPECT_EQ(held, (decltype(held){
                      {text, Fields{{"iface", "tcp_client_0"}}}, {text, Fields{{"iface", "Hub"}}}, {text, Fields{}}}));
  // Told once.
  transport.tell_every_held_line();
  clock.advance_ms(1000);
  transport.tell_held_lines(clock.now_ms());
  // Equal sizes mean that the later calls added nothing, and also that the three reports are all
  // that was logged.
  EXPECT_EQ(logs.lines().size(), held.size());
}

// Each server's lines are its own, and an interface after a quiet spell
// gets its line at once.
TEST_F(TransportFixture, EachServerThinsItsOwnAcceptedInterfaces) {
  quonet_test::LogCapture logs;
  transport.register_interface(1, "tcp_server/127.0.0.2:1", accepted_by(AcceptingServer{7, "Hub"}));
  transport.register_interface(2, "tcp_server/127.0.0.2:2", accepted_by(AcceptingServer{7, "Hub"}));
  transport.register_interface(3, "Local[vns/x]/0", accepted_by(AcceptingServer{9, "Shared Instance[vns/x]"}));
  transport.register_interface(4, "tcp_client_0");
  // Time stands still between these calls, so whether a line passes depends purely on whose window
  // it falls into.
  const auto pass = [&](InterfaceId id) {
    return transport.pass_peer_line(PeerLine::LinkProofBadSignature, id, clock.now_ms()).has_value();
  };
  EXPECT_TRUE(pass(1));
  EXPECT_FALSE(pass(2)) << "the same server's window";
  EXPECT_TRUE(pass(3)) << "another server";
  EXPECT_TRUE(pass(4)) << "an interface of the node's own";
  // Registered again (a setting refreshed): still one interface of the server.
  transport.register_interface(2, "tcp_server/127.0.0.2:2", accepted_by(AcceptingServer{7, "Hub"}));
  transport.forget_interface(1);
  transport.forget_interface(2);
  // Had the second registration of interface 2 been counted again, one would remain here (3 - 2).
  // The record itself is still present because it holds an untold line.
  EXPECT_EQ(transport.server_lines.at(7).interfaces, 0u);
  clock.advance_ms(1000);
  // With the window over and no interface left, this single call reports the held line and removes
  // the server's record.
  transport.tell_held_lines(clock.now_ms());
  EXPECT_EQ(transport.server_lines.count(7), 0u);
  transport.register_interface(5, "tcp_server/127.0.0.2:5", accepted_by(AcceptingServer{7, "Hub"}));
  EXPECT_TRUE(pass(5)) << "after a quiet spell, at once";
  const auto held = [&] {
    std::vector<quonet_test::LogCapture::Line> found;
    for (const auto& line : logs.lines()) {
      if (line.text.find("more since the last report") != std::string::npos) found.push_back(line);
    }
    return found;
  }();
  // Just the refused line of interface 2 is reported; the line of interface 5 opened a new window
  // and was not held.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].text, "Dropped LRPROOF, signature verification failed: 1 more since the last report");
  EXPECT_EQ(held[0].fields, (std::vector<std::pair<std::string, std::string>>{{"iface", "Hub"}}));
}

}  // namespace
}  // namespace quonet_core::transport
