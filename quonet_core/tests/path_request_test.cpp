/*
 * Checks how a node handles path requests it receives and how it sends its own. The fixture's make
 * builds a fresh routing or plain node; a test then sets up paths, cached announces, interface
 * modes or local clients and passes a request to handle_path_request or originate_path_request.
 * The outcome is read from the queued sends and broadcasts, the events, the announce table, the
 * counters and the log. Frames are compared with bytes built by a Python script, so an error
 * shared by the C++ packing and parsing would still show. Interfaces 1 to 5 exist on each node,
 * and tests call drain to empty the queue between steps.
 */
#include "quonet_core/transport/query.h"
#include "quonet_core/transport/internal/path_request.h"

#include <gtest/gtest.h>

#include "quonet_core/transport/internal/announce_queue.h"
#include "quonet_core/transport/internal/discovery.h"
#include "support/log_capture.h"
#include "support/path_request_fixture.h"
#include "support/python.h"

namespace quonet_core::transport {
namespace {

using quonet_test::announce_frame;
using quonet_test::filled_hash;
using quonet_test::MODE_AP;
using quonet_test::MODE_FULL;
using quonet_test::MODE_GATEWAY;
using quonet_test::MODE_ROAMING;

using PathRequest = quonet_test::PathRequestFixture;

// The tag is passed as hex, or as "t:" and a time when the script is to derive it. Leaving out the
// transport id asks for the plain node's shorter payload. The status check is an EXPECT because a
// gtest ASSERT cannot be used in a function that returns a value.
std::string oracle_request(const Hash16& destination, const std::string& tag,
                           std::optional<Hash16> transport_id = std::nullopt) {
  std::vector<std::string> args{"request", to_hex(destination), tag};
  if (transport_id) args.push_back(to_hex(*transport_id));
  auto result = quonet_test::run_python("path_request_oracle.py", args);
  EXPECT_EQ(result.status, 0) << result.out;
  return quonet_test::trimmed(result.out);
}

// block_rebroadcasts is what tells a path response from a regular entry in these tests. The packet
// bytes may be arbitrary where the entry is merely stored and compared.
AnnounceEntry entry_of(Bytes packet, bool block_rebroadcasts) {
  AnnounceEntry entry;
  entry.packet = std::move(packet);
  entry.block_rebroadcasts = block_rebroadcasts;
  entry.hops = 2;
  return entry;
}

bool logged(const quonet_test::LogCapture& logs, std::string_view text) {
  for (const auto& line : logs.lines()) {
    if (line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// A plain node's payload is the destination and the tag, 32 bytes; a routing node puts its own
// transport id between them, which makes 48. With the 19-byte header the frames are 51 and 67
// bytes long.
TEST_F(PathRequest, WireFormatMatchesAnIndependentConstruction) {
  const Hash16 destination = to_array<16>(from_hex("0123456789abcdeffedcba9876543210").value());
  const Hash16 tag = to_array<16>(from_hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf").value());
  for (bool routing : {false, true}) {
    SCOPED_TRACE(routing ? "routing node" : "plain node");
    make(routing);
    const Bytes frame = build_path_request_packet(t(), destination, tag).value();
    EXPECT_EQ(frame.size(), routing ? 19u + 48u : 19u + 32u);
    EXPECT_EQ(to_hex(frame),
              oracle_request(destination, to_hex(tag), routing ? std::optional(t().transport_id) : std::nullopt));

    // What originate puts on the air is that same frame.
    ASSERT_TRUE(originate_path_request(t(), destination, std::nullopt, tag));
    ASSERT_EQ(broadcasts().size(), 1u);
    EXPECT_EQ(broadcasts()[0].data, frame);
  }

  // The tag of requests a node makes on its own account.
  const std::uint64_t now = 0x0102030405060708ULL;
  make(true);
  const Hash16 timed = timed_path_request_tag(now, destination);
  EXPECT_EQ(to_hex(build_path_request_packet(t(), destination, timed).value()),
            oracle_request(destination, "t:" + std::to_string(now), t().transport_id));
}

// The payload is at least 32 bytes; the transport id is bytes 16-31 whenever
// the payload is not exactly 32 bytes, even when it overlaps the tag.
TEST_F(PathRequest, PayloadLayoutAndTheRequestorCheck) {
  const Hash16 destination = filled_hash(0xD1);
  const Hash16 next_hop = filled_hash(0x77);
  // Joins 16-byte hashes and cuts bytes off the end: two hashes less 1 give 31 bytes, three less 8
  // give 40.
  auto bytes_of = [](std::initializer_list<Hash16> parts, std::size_t cut = 0) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    out.resize(out.size() - cut);
    return out;
  };
  struct Case {
    const char* name;
    Bytes payload;
    bool truncated;
    bool requestor_drop;
  };
  // The path's next hop is placed in bytes 16-31 in three of these rows. At 32 bytes it is read as
  // the tag and nothing is dropped; at 40 and 48 it is read as the requester's transport id, and
  // the request is dropped because the path would lead back to the node that asks.
  const Case cases[] = {
      {"31 bytes", bytes_of({destination, filled_hash(1)}, 1), true, false},
      {"32 bytes: no transport id", bytes_of({destination, next_hop}), false, false},
      {"48 bytes: transport id is the next hop", bytes_of({destination, next_hop, filled_hash(2)}), false, true},
      {"48 bytes: another transport id", bytes_of({destination, filled_hash(0x78), filled_hash(2)}), false, false},
      // 40 bytes: the id is read from bytes 16-31, overlapping the tag.
      {"40 bytes: overlapping id", bytes_of({destination, next_hop, filled_hash(3)}, 8), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    add_path(destination, 2, 3, next_hop);
    quonet_test::LogCapture logs;
    // A truncated or dropped request is still a successful call; the difference shows in the log,
    // the counters and the events.
    ASSERT_TRUE(handle_path_request(t(), raw_request(c.payload, 4), 1));

    // A truncated request leaves no arrival behind, while one dropped for its requester has
    // already been counted.
    EXPECT_EQ(!t().interface_record(1).path_request_arrivals.empty(), !c.truncated);
    EXPECT_EQ(logged(logs, "Dropped truncated path request"), c.truncated);
    EXPECT_EQ(t().stats.drops[DropReason::NextHopIsRequestor], c.requestor_drop ? 1u : 0u);
    // Truncated requests are logged but do not enter the drop counters.
    EXPECT_EQ(t().stats.drops.total, c.requestor_drop ? 1u : 0u);
    if (c.requestor_drop) {
      ASSERT_EQ(t().events.size(), 1u);
      const auto* dropped = std::get_if<PacketDropped>(&t().events[0]);
      ASSERT_NE(dropped, nullptr);
      // The event names the address that path requests are sent to, not the destination being
      // asked for.
      EXPECT_EQ(dropped->destination_hash, t().path_request_destination);
      EXPECT_EQ(dropped->interface, 1u);
      EXPECT_EQ(dropped->hops, 4);
      EXPECT_EQ(dropped->reason, DropReason::NextHopIsRequestor);
      // This drop carries no packet hash and writes no PKT_DROP line; the message about the
      // requester stands in the log instead.
      EXPECT_FALSE(dropped->packet_hash_prefix);
      EXPECT_TRUE(logs.events("PKT_DROP").empty());
      EXPECT_TRUE(logged(logs, "next hop is the requestor"));
    } else {
      EXPECT_TRUE(t().events.empty());
    }
    EXPECT_TRUE(t().pending_actions.empty());
  }
}

TEST_F(PathRequest, DuplicatesAreIgnoredButTheirArrivalCounts) {
  make(false);
  const Hash16 local = filled_hash(0x10);
  const Hash16 other = filled_hash(0x11);
  t().local_destinations = {local, other};
  quonet_test::LogCapture logs;

  ASSERT_TRUE(handle_path_request(t(), request(local, filled_hash(5)), 3));
  ASSERT_TRUE(handle_path_request(t(), request(local, filled_hash(5)), 3));
  EXPECT_EQ(t().events.size(), 1u);
  // The repeat raised no event, yet it is recorded as an arrival, so repeated requests still add
  // to the interface's measured request traffic.
  EXPECT_EQ(t().interfaces.at(3).path_request_arrivals.size(), 2u);
  EXPECT_TRUE(logged(logs, "Ignoring duplicate path request for <" + to_hex(local) + ">"));

  // The pair identifies a request: the same tag for another destination is new.
  ASSERT_TRUE(handle_path_request(t(), request(other, filled_hash(5)), 3));
  ASSERT_EQ(t().events.size(), 2u);
  const auto* received = std::get_if<PathRequestReceived>(&t().events[1]);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->destination_hash, other);
  EXPECT_EQ(received->requesting_interface, 3u);
  EXPECT_TRUE(t().pending_actions.empty()) << "the node answers for its own destinations";
}

// A routing node that has both a path and a cached announce answers by putting a path response
// into the announce table, due after a delay. A roaming interface waits 1900 ms instead of 400,
// and gets no answer when the path leads back out of that same interface.
TEST_F(PathRequest, AnsweredFromTheCacheOnTheRequestingInterfaceOnly) {
  const Hash16 destination = filled_hash(0xA1);
  struct Case {
    const char* name;
    std::optional<std::uint8_t> mode;
    InterfaceId path_interface;
    std::optional<std::uint64_t> delay;  // none: not answered
  };
  const Case cases[] = {
      {"no mode", std::nullopt, 2, 400},
      {"Full", MODE_FULL, 2, 400},
      {"AccessPoint", MODE_AP, 2, 400},
      {"Roaming, path elsewhere", MODE_ROAMING, 2, 1900},
      {"Roaming, path on the same interface", MODE_ROAMING, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    if (c.mode) t().set_interface_mode(1, *c.mode);
    add_path(destination, c.path_interface, 3);
    const Bytes cached = announce_frame(destination, 2);
    t().storage.insert_cached_announce(destination, cached);
    // A regular entry already occupies the destination's slot. Its timeout of 5 and its three-byte
    // packet make it easy to tell from the response.
    AnnounceEntry regular = entry_of(Bytes{1, 2, 3}, false);
    regular.retransmit_timeout = 5;
    t().storage.insert_announce_entry(destination, regular);
    quonet_test::LogCapture logs;

    const std::uint64_t now = clock.now_ms();
    ASSERT_TRUE(handle_path_request(t(), request(destination, filled_hash(9), filled_hash(0x55)), 1));
    EXPECT_TRUE(t().pending_actions.empty()) << "the response leaves through the announce table";
    const AnnounceEntry* entry = t().storage.get_announce_entry(destination);
    ASSERT_NE(entry, nullptr);
    if (!c.delay) {
      // With no answer to give, the regular entry stays in the table and nothing is set aside.
      EXPECT_EQ(*entry, regular);
      EXPECT_TRUE(t().held_announces.empty());
      EXPECT_TRUE(logged(logs, "on roaming interface if1, next hop is on the same roaming interface"));
      continue;
    }
    // The whole entry is compared. attached_interface ties the response to the interface that
    // asked, and block_rebroadcasts marks it as a path response.
    EXPECT_EQ(*entry, (AnnounceEntry{.retransmit_timeout = now + *c.delay,
                                     .attached_interface = 1,
                                     .packet = cached,
                                     .timestamp = now,
                                     .receiving_interface = 1,
                                     .block_rebroadcasts = true,
                                     .hops = 3,
                                     .retries = 1,
                                     .local_rebroadcasts = 0}));
    // The displaced regular entry is kept aside unchanged, and answering also stamps the
    // destination as used now.
    EXPECT_EQ(t().held_announces.at(destination), regular);
    EXPECT_EQ(t().storage.destination_use(destination), now);
  }
}

// A plain node does not answer from its cache, even with a path and an announce at hand. Once a
// local client is attached, the request is passed to that client, without a transport id as the
// node does not route.
TEST_F(PathRequest, WithoutTransportOnlyLocalClientsAreAsked) {
  const Hash16 destination = filled_hash(0xA2);
  make(false);
  add_path(destination, 2, 3);
  t().storage.insert_cached_announce(destination, announce_frame(destination, 2));
  const Hash16 tag = filled_hash(0x31);

  ASSERT_TRUE(handle_path_request(t(), request(destination, tag), 1));
  EXPECT_EQ(t().storage.get_announce_entry(destination), nullptr);
  EXPECT_TRUE(t().pending_actions.empty());

  t().set_local_client(4, true);
  // A new tag is needed: the first pair of destination and tag has been seen, and repeating it
  // would be ignored as a duplicate.
  ASSERT_TRUE(handle_path_request(t(), request(destination, filled_hash(0x32)), 1));
  EXPECT_EQ(t().storage.get_announce_entry(destination), nullptr);
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].interface, 4u);
  EXPECT_EQ(to_hex(sends()[0].data), oracle_request(destination, to_hex(filled_hash(0x32))));
  EXPECT_TRUE(broadcasts().empty());
  EXPECT_EQ(t().stats.packets_sent, 1u);
  EXPECT_EQ(tx_samples(4), 1u);
}

// The entry now in the table replaces what is held, with one exception: a path response does not
// push out a held regular entry. Otherwise a second request for the same destination would lose
// the announce that is waiting to be resumed.
TEST_F(PathRequest, SetAsideNeverReplacesARegularEntryWithAPathResponse) {
  const Hash16 destination = filled_hash(0xA3);
  const AnnounceEntry regular_old = entry_of(Bytes{1}, false);
  const AnnounceEntry regular_new = entry_of(Bytes{2}, false);
  const AnnounceEntry response_old = entry_of(Bytes{3}, true);
  const AnnounceEntry response_new = entry_of(Bytes{4}, true);
  struct Case {
    std::optional<AnnounceEntry> held;
    std::optional<AnnounceEntry> current;
    std::optional<AnnounceEntry> expected;
  };
  // The rows run held, current, expected. With regular_old held and response_new in the table,
  // regular_old stays; in the other rows with a current entry, that entry is the one held
  // afterwards.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt}, {std::nullopt, regular_new, regular_new},
      {regular_old, regular_new, regular_new},    {regular_old, response_new, regular_old},
      {response_old, regular_new, regular_new},   {response_old, response_new, response_new},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    make(true);
    if (cases[i].held) t().held_announces[destination] = *cases[i].held;
    if (cases[i].current) t().storage.insert_announce_entry(destination, *cases[i].current);
    set_aside_announce_entry(t(), destination);
    if (cases[i].expected) {
      EXPECT_EQ(t().held_announces.at(destination), *cases[i].expected);
    } else {
      EXPECT_FALSE(t().held_announces.contains(destination));
    }
  }
}

// A set-aside entry is meant to return after its path response is done. If the response is evicted
// first, the held entry must go with it, or it would come back much later with outdated contents.
TEST_F(PathRequest, WhatWasSetAsideLeavesWithItsEvictedPathResponse) {
  const Hash16 destination = filled_hash(0xA5);
  StorageCaps caps = StorageCaps::compact_caps();
  caps.announce_table = 4;
  const AnnounceEntry regular = entry_of(announce_frame(destination, 2), false);
  // The transport's own writes see the eviction; the node files its own
  // path responses into the table directly, and the next announce run
  // finds what they left behind.
  for (bool through_transport : {true, false}) {
    SCOPED_TRACE(through_transport ? "evicted by the transport" : "evicted by a direct insert");
    make(true, caps);
    add_path(destination, 2, 3);
    t().storage.insert_cached_announce(destination, announce_frame(destination, 2));
    t().storage.insert_announce_entry(destination, regular);
    // This moves the regular entry into held_announces and puts the path response in its slot.
    ASSERT_TRUE(handle_path_request(t(), request(destination, filled_hash(9)), 1));
    ASSERT_TRUE(t().held_announces.contains(destination));

    // Other destinations fill the table; the path response, written first, goes.
    for (std::uint8_t n = 1; n <= 4; ++n) {
      const Hash16 other = filled_hash(n);
      if (through_transport) {
        schedule_own_announce_retries(t(), other, announce_frame(other, 0));
      } else {
        t().storage.insert_announce_entry(other, entry_of(announce_frame(other, 0), false));
      }
    }
    ASSERT_EQ(t().storage.get_announce_entry(destination), nullptr);
    // A direct insert into the storage bypasses the transport's own cleanup, so an announce run is
    // needed to find the orphaned held entry.
    if (!through_transport) run_announce_queue(t(), clock.now_ms());
    EXPECT_TRUE(t().held_announces.empty());

    // Much later a new request is answered; once its response is out, the
    // old entry must not come back in its place.
    clock.advance_ms(7'200'000);
    // Tag 10 differs from the earlier 9, so this is not taken for a duplicate. The drain that
    // follows leaves just what the next announce run sends, and 400 ms is the delay of an
    // interface without a mode.
    ASSERT_TRUE(handle_path_request(t(), request(destination, filled_hash(10)), 1));
    drain();
    clock.advance_ms(400);
    run_announce_queue(t(), clock.now_ms());
    const auto sent = sends();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].interface, 1u) << "the path response went out";
    const AnnounceEntry* after = t().storage.get_announce_entry(destination);
    ASSERT_NE(after, nullptr);
    // If the old regular entry had returned, block_rebroadcasts would be false here.
    EXPECT_TRUE(after->block_rebroadcasts) << "the two-hour-old entry came back";
    EXPECT_TRUE(t().held_announces.empty());
  }
}

// A local client does not wait for the announce table: the cached announce is sent to it directly,
// by routing and plain nodes alike.
TEST_F(PathRequest, LocalClientGetsTheCachedAnnounceAtOnce) {
  const Hash16 destination = filled_hash(0xA4);
  struct Case {
    bool routing;
    InterfaceId path_interface;
    std::uint8_t cached_hops;
    std::uint8_t answer_hops;
  };
  // The cached hop count plus one; an announce another local client sent
  // gained no hop on arrival and goes on as it came.
  for (const Case c : {Case{false, 2, 2, 3}, Case{true, 2, 2, 3}, Case{false, 5, 0, 0}, Case{true, 5, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "routing " << c.routing << " path on if" << c.path_interface);
    make(c.routing);
    t().set_local_client(4, true);
    t().set_local_client(5, true);
    // Interface 5 is a local client and interface 2 is not. A cached count of 2 by way of
    // interface 2 is answered as 3, while 0 by way of interface 5 stays 0.
    add_path(destination, c.path_interface, c.cached_hops);
    const Bytes cached = announce_frame(destination, c.cached_hops, true);
    t().storage.insert_cached_announce(destination, cached);

    ASSERT_TRUE(handle_path_request(t(), request(destination, filled_hash(7)), 4));
    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0].interface, 4u);
    const Packet sent = unpack_packet(sends()[0].data).value();
    // The expected answer starts from the cached frame and changes just the header type, the
    // transport type, the transport id and the hops. The id is this node's own, even when it does
    // not route.
    Packet expected = unpack_packet(cached).value();
    expected.header_type = HeaderType::Header2;
    expected.transport_type = TransportType::Routed;
    expected.transport_id = t().transport_id;
    expected.hops = c.answer_hops;  // context and flags as cached
    EXPECT_EQ(sent, expected);
    // The send is recorded among the interface's announce times although it bypassed the announce
    // table.
    EXPECT_EQ(t().interfaces.at(4).announce_tx_times.size(), 1u);
    EXPECT_EQ(t().storage.get_announce_entry(destination), nullptr);
  }
}

// Two things happen at once: the requester on interface 1 gets a cached answer through the
// announce table, and the client that holds the destination is asked again. The request is
// remembered for 15 seconds so that the client's reply can be tied to the interface that is
// waiting.
TEST_F(PathRequest, RequestForADestinationBehindALocalClient) {
  const Hash16 destination = filled_hash(0xA5);
  make(true);
  t().set_local_client(4, true);
  add_path(destination, 4, 1);
  t().storage.insert_cached_announce(destination, announce_frame(destination, 1));
  const Hash16 tag = filled_hash(0x41);
  const std::uint64_t now = clock.now_ms();

  ASSERT_TRUE(handle_path_request(t(), request(destination, tag), 1));
  const auto& waiting = t().discovery.local_client_requests.at(destination);
  EXPECT_EQ(waiting.requesting_interface, 1u);
  EXPECT_EQ(waiting.deadline, now + 15000);
  // Answered from the cache, and the client is asked as well, with the same tag.
  ASSERT_NE(t().storage.get_announce_entry(destination), nullptr);
  EXPECT_EQ(t().storage.get_announce_entry(destination)->attached_interface, 1u);
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].interface, 4u);
  EXPECT_EQ(to_hex(sends()[0].data), oracle_request(destination, to_hex(tag), t().transport_id));
  EXPECT_EQ(tx_samples(4), 1u);
  // The count is 1 because the cached answer is still waiting in the announce table; just the
  // request to the client has gone out.
  EXPECT_EQ(t().stats.packets_sent, 1u);
}

// A local client's request for an unknown destination is relayed as it came, so its own transport
// id 0x66 and its 0 hops stay in the frame. It leaves as a separate send for each other interface,
// and no discovery is recorded.
TEST_F(PathRequest, UnansweredLocalClientRequestGoesOutUnchangedEverywhereElse) {
  const Hash16 destination = filled_hash(0xA6);
  make(true);
  t().set_local_client(4, true);
  const Packet received = request(destination, filled_hash(8), filled_hash(0x66), 0);

  ASSERT_TRUE(handle_path_request(t(), received, 4));
  const Bytes expected = pack_packet(received).value();
  std::vector<InterfaceId> targets;
  for (const auto& s : sends()) {
    targets.push_back(s.interface);
    EXPECT_EQ(s.data, expected);
    EXPECT_FALSE(s.via_peer);
  }
  EXPECT_EQ(targets, (std::vector<InterfaceId>{1, 2, 3, 5}));
  EXPECT_EQ(t().stats.packets_sent, 4u);
  for (InterfaceId id : {1, 2, 3, 5}) EXPECT_EQ(tx_samples(id), 1u) << id;
  // The asking client gets no copy, so no transmission is recorded for it.
  EXPECT_EQ(tx_samples(4), 0u);
  EXPECT_EQ(t().storage.get_discovery_path_request(destination), nullptr);
}

// The mode of the requesting interface decides whether the node searches for an unknown
// destination on behalf of others: AccessPoint, Roaming and Gateway do, Full and no mode do not.
TEST_F(PathRequest, UnknownDestinationIsDiscoveredInRoutingModes) {
  const Hash16 destination = filled_hash(0xB1);
  const Hash16 via = filled_hash(0xEE);
  struct Case {
    const char* name;
    std::optional<std::uint8_t> mode;
    bool discovers;
  };
  const Case cases[] = {{"AccessPoint", MODE_AP, true},
                        {"Roaming", MODE_ROAMING, true},
                        {"Gateway", MODE_GATEWAY, true},
                        {"Full", MODE_FULL, false},
                        {"no mode", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    if (c.mode) {
      t().set_interface_mode(1, *c.mode);
      // Interface 2 gets the mode as well because a later request in this test arrives there.
      t().set_interface_mode(2, *c.mode);
    }
    t().current_via_peer = via;
    const std::uint64_t now = clock.now_ms();
    const Hash16 tag = filled_hash(0x21);

    // The requester's transport id 0x99 must not appear in the frame passed on; this node's own id
    // takes its place while the tag is kept.
    ASSERT_TRUE(handle_path_request(t(), request(destination, tag, filled_hash(0x99)), 1));
    if (!c.discovers) {
      EXPECT_TRUE(t().pending_actions.empty());
      EXPECT_EQ(t().storage.get_discovery_path_request(destination), nullptr);
      continue;
    }
    ASSERT_EQ(broadcasts().size(), 1u);
    const BroadcastAction sent = broadcasts()[0];
    EXPECT_EQ(sent.exclude, 1u);
    EXPECT_TRUE(sent.skip.empty());
    // The peer set in current_via_peer goes along with the broadcast and is also stored with the
    // discovery.
    EXPECT_EQ(sent.via_peer, via);
    // Passed on with the requester's tag and this node's transport id.
    EXPECT_EQ(to_hex(sent.data), oracle_request(destination, to_hex(tag), t().transport_id));
    EXPECT_TRUE(t().storage.has_packet_hash(packet_hash(sent.data)));
    EXPECT_EQ(*t().storage.get_discovery_path_request(destination),
              (DiscoveryPathRequest{.requesting_interface = 1, .timeout = now + 30000}));
    EXPECT_EQ(t().discovery.via_peers.at(destination), via);
    // The requesting interface is excluded from the broadcast and so gets no sample, while the
    // other four get one each.
    EXPECT_EQ(tx_samples(1), 0u);
    for (InterfaceId id : {2, 3, 4, 5}) EXPECT_EQ(tx_samples(id), 1u) << id;

    // Further requesters wait for the same discovery instead of starting another.
    drain();
    quonet_test::LogCapture logs;
    // Both requests carry new tags, so it is the running discovery that holds them back and not
    // the duplicate check.
    ASSERT_TRUE(handle_path_request(t(), request(destination, filled_hash(0x22)), 2));
    ASSERT_TRUE(handle_path_request(t(), request(destination, filled_hash(0x23)), 1));
    EXPECT_TRUE(t().pending_actions.empty());
    EXPECT_EQ(t().stats.drops.path_request_pending_suppressed, 2u);
    // Suppressed requests have a counter of their own and leave the drop total at zero.
    EXPECT_EQ(t().stats.drops.total, 0u);
    // Requesters are counted by interface: interface 2 is added, and interface 1 was there from
    // the start, so the third request leaves the count at 2.
    EXPECT_EQ(discovery_requester_count(t(), destination), 2u);
    auto suppressed = logs.events("PR_PENDING_SUPPRESSED");
    ASSERT_EQ(suppressed.size(), 2u);
    EXPECT_EQ(suppressed[0].text, "PR_PENDING_SUPPRESSED dst=" + to_hex(destination) + " iface_in=if2 requesters=2");
    EXPECT_EQ(suppressed[1].text, "PR_PENDING_SUPPRESSED dst=" + to_hex(destination) + " iface_in=if1 requesters=2");
  }
}

// A Full interface does not normally start a discovery, but a cached announce shows that the
// destination exists, so the node searches for the lost path in that mode too.
TEST_F(PathRequest, CachedAnnounceWithoutPathIsDiscoveredInAnyMode) {
  const Hash16 destination = filled_hash(0xB2);
  make(true);
  t().set_interface_mode(1, MODE_FULL);
  t().storage.insert_cached_announce(destination, announce_frame(destination, 2));
  ASSERT_TRUE(handle_path_request(t(), request(destination, filled_hash(1)), 1));
  EXPECT_EQ(broadcasts().size(), 1u);
  EXPECT_NE(t().storage.get_discovery_path_request(destination), nullptr);
  // No via peer was current when the request arrived, so none is stored.
  EXPECT_FALSE(t().discovery.via_peers.contains(destination));
}

// The first two requests are passed on before the burst is noticed. The third arrives 200 ms after
// the first and is stopped, unless ingress control is off for the interface.
TEST_F(PathRequest, IngressBurstStopsReorigination) {
  for (bool ingress_control : {true, false}) {
    SCOPED_TRACE(ingress_control);
    make(true);
    t().set_interface_mode(1, MODE_AP);
    if (!ingress_control) set_ingress_control(t(), 1, false);
    quonet_test::LogCapture logs;
    // Three requests within 200 ms on a young interface: 15 a second, a burst.
    for (std::uint8_t i = 0; i < 3; ++i) {
      // Each request has its own destination and tag, so neither the duplicate check nor a running
      // discovery can hold one back.
      ASSERT_TRUE(handle_path_request(t(), request(filled_hash(0xC0 + i), filled_hash(i)), 1));
      clock.advance_ms(100);
    }
    // The queue is not drained between requests, so this counts the broadcasts of all three.
    EXPECT_EQ(broadcasts().size(), ingress_control ? 2u : 3u);
    EXPECT_EQ(t().storage.get_discovery_path_request(filled_hash(0xC2)) != nullptr, !ingress_control);
    EXPECT_EQ(logged(logs, "Not re-originating recursive path request, PR ingress burst limit active"),
              ingress_control);
    EXPECT_EQ(t().interfaces.at(1).ingress.value().pr_burst_active, ingress_control);
  }
}

// The rate is the number of samples divided by the time they span, and it has to be above 5: six
// over 1.0 s is 6.0 and limited, six over 1.2 s is exactly 5.0 and not. At least six samples are
// needed, and a span of zero gives no limit.
TEST_F(PathRequest, EgressLimitingStartsAboveFiveRequestsPerSecond) {
  struct Case {
    const char* name;
    bool control;
    std::vector<std::int64_t> ages_ms;  // how long ago each request was sent, oldest first
    bool limited;
    std::size_t samples_after;
  };
  const Case cases[] = {
      {"control off", false, {500, 400, 300, 200, 100, 50, 0}, false, 7},
      {"one sample", true, {0}, false, 1},
      {"6 within a second", true, {1000, 800, 600, 400, 200, 0}, true, 6},
      {"6 over 1.2 s is 5.0 a second", true, {1200, 1000, 800, 600, 400, 0}, false, 6},
      {"7 over 1.2 s", true, {1200, 1000, 800, 600, 400, 200, 0}, true, 7},
      {"5 samples are never enough", true, {400, 300, 200, 100, 0}, false, 5},
      {"all in this millisecond", true, {0, 0, 0, 0, 0, 0, 0}, false, 7},
      {"a stale sample is dropped", true, {11000, 900, 700, 500, 300, 100, 0}, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    if (c.control) set_egress_control(t(), 2, true);
    // The samples go in oldest first, the order in which real sends would add them. The clock has
    // to stand past 11000 for the oldest age to be a valid time.
    for (std::int64_t age : c.ages_ms) t().interface_record(2).path_request_tx_times.push_back(clock.now_ms() - age);
    EXPECT_EQ(path_request_egress_limited(t(), 2), c.limited);
    // The call may remove samples but does not add one. In the stale row seven samples span 11 s,
    // so the answer is no; the old one is then gone, and the remaining six over 0.9 s come to
    // about 6.7 a second for the check after the loop.
    EXPECT_EQ(tx_samples(2), c.samples_after);
  }
  // Once the stale sample is gone the same ring is over the limit.
  EXPECT_TRUE(path_request_egress_limited(t(), 2));

  // A limited interface is left out of a passed-on request and not counted.
  make(true);
  t().set_interface_mode(1, MODE_AP);
  set_egress_control(t(), 1, true);
  set_egress_control(t(), 3, true);
  set_egress_control(t(), 4, false);
  // These interfaces get six samples over 500 ms, 12 a second. That limits 3; interface 4 has the
  // same samples with control off and still sends, and 1 is left out as the requester.
  for (InterfaceId id : {1, 3, 4}) {
    for (int i = 5; i >= 0; --i) t().interface_record(id).path_request_tx_times.push_back(clock.now_ms() - 100 * i);
  }
  quonet_test::LogCapture logs;
  ASSERT_TRUE(handle_path_request(t(), request(filled_hash(0xB3), filled_hash(1)), 1));
  ASSERT_EQ(broadcasts().size(), 1u);
  EXPECT_EQ(broadcasts()[0].skip, (std::vector<InterfaceId>{3})) << "the requesting interface is not a candidate";
  EXPECT_TRUE(logged(logs, "Not sending recursive path request, egress limiting active"));
  EXPECT_EQ(tx_samples(3), 6u);
  // Six earlier samples and the one added by this send; interface 2 began with none and has one.
  EXPECT_EQ(tx_samples(4), 7u);
  EXPECT_EQ(tx_samples(2), 1u);
}

// The 20-second wait belongs to the destination, not to the interface: after a broadcast, a
// request aimed at interface 3 alone has to wait as well. A call that comes too early still
// succeeds and simply queues nothing.
TEST_F(PathRequest, OriginatedOncePerDestinationIn20Seconds) {
  const Hash16 destination = filled_hash(0xE1);
  make(false);
  const Hash16 tag = filled_hash(3);

  ASSERT_TRUE(originate_path_request(t(), destination, std::nullopt, tag));
  ASSERT_EQ(broadcasts().size(), 1u);
  EXPECT_FALSE(broadcasts()[0].exclude);
  EXPECT_TRUE(t().storage.has_packet_hash(packet_hash(broadcasts()[0].data)));
  EXPECT_EQ(t().stats.packets_sent, 1u);
  for (InterfaceId id = 1; id <= 5; ++id) EXPECT_EQ(tx_samples(id), 1u);

  drain();
  clock.advance_ms(19999);
  ASSERT_TRUE(originate_path_request(t(), destination, std::nullopt, tag));
  ASSERT_TRUE(originate_path_request(t(), destination, 3, tag));
  EXPECT_TRUE(t().pending_actions.empty());

  // This brings the time since the first request to exactly 20000 ms, which is enough.
  clock.advance_ms(1);
  ASSERT_TRUE(originate_path_request(t(), destination, 3, tag));
  // Naming an interface turns the request into a single send. The tag is the same as before, so
  // the identical frame goes out again although its hash is already recorded.
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].interface, 3u);
  EXPECT_TRUE(broadcasts().empty());
  EXPECT_EQ(tx_samples(3), 2u);
  EXPECT_EQ(tx_samples(2), 1u);
  EXPECT_EQ(t().stats.packets_sent, 2u);

  // A path through an interface that is down is marked unresponsive, even when
  // no request can go out yet.
  add_path(destination, 2, 2);
  t().set_interface_down(2, true);
  // No time has passed since the last request, so this one is held back, but the state of the path
  // is updated all the same.
  ASSERT_TRUE(originate_path_request(t(), destination, std::nullopt, tag));
  EXPECT_EQ(t().storage.get_path_state(destination), PathState::Unresponsive);
}

}  // namespace
}  // namespace quonet_core::transport
