/*
 * Drives the rebroadcast of announces by hand on a manual clock. Entries wait in the announce
 * table until due; run_announce_queue then turns them into sends, broadcasts or copies queued on a
 * capped interface, and drain_announce_queues releases queued copies as the airtime share frees
 * up. The tests read the outcome from the transport's pending actions, events, counters and
 * captured log lines, which pile up until cleared. A closing simulation repeats the two calls on a
 * node's tick and looks at the frames its neighbours get.
 */
#include "quonet_core/transport/internal/announce_queue.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quonet_core/announce.h"
#include "quonet_core/hash.h"
#include "sim/simulator.h"
#include "support/log_capture.h"
#include "support/python.h"

namespace quonet_core::transport {
namespace {

constexpr auto AP = static_cast<std::uint8_t>(InterfaceMode::AccessPoint);

Hash16 filled(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// A packed Header1 announce whose payload parses (it is not signed): public
// key, name hash, random hash ending in the 40-bit emission time, signature,
// application data. With 17 bytes of application data it is 184 bytes long,
// and 200 once relayed as Header2.
Bytes announce_bytes(const Hash16& destination, std::uint64_t emission, std::size_t app_data = 17,
                     std::uint8_t key_fill = 0x5A, PacketContext context = PacketContext::None) {
  Packet p;
  p.packet_type = PacketType::Announce;
  p.destination_hash = destination;
  p.context = context;
  Bytes payload(64, key_fill);
  payload.insert(payload.end(), 10, 0x11);
  payload.insert(payload.end(), 5, 0x22);
  // Writes the low 40 bits with the highest byte first, so 1800000000 becomes 00 6B 49 D2 00;
  // anything above 40 bits would be lost. The payload adds up to 64 + 10 + 5 + 5 + 64 = 148 bytes
  // before the application data, and 165 with the default 17.
  for (int shift = 32; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(emission >> shift));
  payload.insert(payload.end(), 64, 0x33);
  payload.insert(payload.end(), app_data, 0x44);
  p.payload.assign(payload);
  return pack_packet(p).value();
}

Packet unpacked(ByteView frame) { return unpack_packet(frame).value(); }

// One transport on a clock that moves only when a test moves it. The clock and the random source
// are declared before the transport because its initializer uses both. Starting at 100000 leaves
// room for tests to subtract a few seconds from the current time without wrapping below zero.
struct AnnounceQueueFixture : ::testing::Test {
  quonet_test::LogCapture logs;
  ManualClock clock{100000};
  SeededRandom random{11};
  Transport transport{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      generate_identity(random)};

  void add_interfaces(std::initializer_list<InterfaceId> ids) {
    for (InterfaceId id : ids) transport.register_interface(id, "if" + std::to_string(id));
  }

  // A received announce scheduled for rebroadcast at `at`.
  AnnounceEntry relayed(const Bytes& packet, std::uint8_t hops, std::uint64_t at, InterfaceId from = 99,
                        std::uint8_t retries = 0) {
    // The default source, 99, is an interface the tests do not register, so no registered one
    // counts as the place the announce came from. That matters for the transmission times, which
    // skip the source interface. Pass a real id to test that, and retries = 1 for an entry that
    // has a single emission left.
    AnnounceEntry e;
    e.retransmit_timeout = at;
    e.packet = packet;
    e.timestamp = clock.now_ms();
    e.receiving_interface = from;
    e.hops = hops;
    e.retries = retries;
    return e;
  }

  // The table goes first because it is what fills the queues that the drain then empties. Both
  // calls see the same time, since nothing moves the clock between them.
  void tick() {
    run_announce_queue(transport, clock.now_ms());
    drain_announce_queues(transport, clock.now_ms());
  }

  // Copies the sends out and leaves pending_actions as it is, despite the name. A second call
  // returns the same sends again, so a test that counts per step has to clear the actions between
  // steps.
  std::vector<SendPacketAction> take_sends() {
    std::vector<SendPacketAction> out;
    for (auto& a : transport.pending_actions) {
      if (auto* s = std::get_if<SendPacketAction>(&a)) out.push_back(*s);
    }
    return out;
  }
  std::vector<BroadcastAction> take_broadcasts() {
    std::vector<BroadcastAction> out;
    for (auto& a : transport.pending_actions) {
      if (auto* b = std::get_if<BroadcastAction>(&a)) out.push_back(*b);
    }
    return out;
  }
  // Keeps the order in which the events were recorded; like the other collectors, it removes
  // nothing.
  std::vector<AnnounceTransmitted> transmitted() const {
    std::vector<AnnounceTransmitted> out;
    for (const auto& e : transport.events) {
      if (auto* t = std::get_if<AnnounceTransmitted>(&e)) out.push_back(*t);
    }
    return out;
  }
  // Resets what the transport put out, not its state: counters, transmission times, queues and
  // table entries survive, and the tests that need those fresh reset them separately.
  void clear_outputs() {
    transport.pending_actions.clear();
    transport.events.clear();
    logs.clear();
  }
  std::vector<std::string> texts(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& line : logs.events(event)) out.push_back(line.text);
    return out;
  }
  // Compares the whole line, so a sentence with one extra word or a different number does not
  // count as logged.
  bool logged(std::string_view text) const {
    for (const auto& line : logs.lines()) {
      if (line.text == text) return true;
    }
    return false;
  }
  // A sentence with exactly these fields.
  bool logged(std::string_view text, const std::vector<std::pair<std::string, std::string>>& fields) const {
    for (const auto& line : logs.lines()) {
      if (line.text == text && line.fields == fields) return true;
    }
    return false;
  }
};

// The occasion is compared as a number, to pin the values as well as the names: 0 is transit
// through a queue, 1 a local announce, 2 an uncapped relay, 3 a path response and 4 a reoffer. An
// interface of nullopt stands for a broadcast on all of them.
void expect_event(const AnnounceTransmitted& e, std::optional<InterfaceId> iface, const Hash16& dest,
                  std::uint8_t occasion, std::uint8_t hops) {
  EXPECT_EQ(e.interface, iface);
  EXPECT_EQ(e.destination_hash, dest);
  EXPECT_EQ(static_cast<std::uint8_t>(e.occasion), occasion);  // the byte the event log carries
  EXPECT_EQ(e.hops, hops);
}

// ---- jitter and airtime ----

TEST(AnnounceJitter, MatchesAnIndependentComputation) {
  // The two transports draw their identities one after the other from the same random source, so
  // they get different ones while everything else about them is equal. Any difference in their
  // jitter must then come from the identity.
  SeededRandom random{3};
  ManualClock clock;
  Transport a{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()), generate_identity(random)};
  Transport b{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()), generate_identity(random)};

  const Hash16 dest = filled(0xC4);
  const Bytes header1 = announce_bytes(dest, 1800000000);
  // The same announce as relayed: another header and hop count, the same packet hash.
  Packet relayed = unpacked(header1);
  relayed.header_type = HeaderType::Header2;
  relayed.transport_type = TransportType::Routed;
  relayed.transport_id = filled(0x77);
  relayed.hops = 5;
  const Bytes header2 = pack_packet(relayed).value();
  const Bytes other = announce_bytes(filled(0x01), 1800000001, 0);

  struct Case {
    const Bytes* packet;
    Hash16 destination;
    std::uint8_t salt;
    std::uint64_t bound;
  };
  // The checks after the loop pick rows by position: 0 and 1 are the same announce under two
  // headers, 6 has bound 0, and 9 has the widest bound. Insert new rows at the end, or adjust
  // those indexes.
  const std::vector<Case> cases = {
      {&header1, dest, 0, 500},        {&header2, dest, 0, 500},
      {&header1, dest, 1, 500},        {&header1, dest, 2, 1000},
      {&header1, dest, 255, 8000},     {&other, filled(0x01), 0, 1},
      {&other, filled(0x01), 7, 0},    {&other, filled(0xFE), 3, 3 * 1337},
      {&header2, dest, 4, 1ULL << 63}, {&other, filled(0x01), 9, UINT64_MAX},
  };

  std::ostringstream input;
  // All rows go to the script in one run. The loop that reads the answers has to walk transports
  // and cases in this same order, since the output is matched by position alone.
  for (const Transport* t : {&a, &b}) {
    for (const auto& c : cases) {
      input << to_hex(t->transport_id) << ' ' << to_hex(c.destination) << ' ' << to_hex(*c.packet) << ' ' << int{c.salt}
            << ' ' << c.bound << '\n';
    }
  }
  auto result = quonet_test::run_python("announce_jitter.py", {}, input.str());
  ASSERT_EQ(result.status, 0) << result.out;
  std::istringstream expected(result.out);

  std::vector<std::uint64_t> jitters;
  for (const Transport* t : {&a, &b}) {
    for (const auto& c : cases) {
      std::uint64_t want = 0;
      ASSERT_TRUE(expected >> want);
      const std::uint64_t got = announce_jitter(*t, c.destination, *c.packet, c.salt, c.bound);
      EXPECT_EQ(got, want) << "salt " << int{c.salt} << " bound " << c.bound;
      // A bound of 0 yields 0, which is not below the bound, so that case is left out of the range
      // check.
      if (c.bound > 0) {
        EXPECT_LT(got, c.bound);
      }
      jitters.push_back(got);
    }
  }
  EXPECT_EQ(jitters[0], jitters[1]) << "the hop count and header do not change the jitter";
  EXPECT_EQ(jitters[6], 0u) << "bound 0";
  // The same row for the second transport lies one full set of cases later. The widest bound is
  // used because small ones collide easily; under bound 1 both would be 0.
  EXPECT_NE(jitters[9], jitters[cases.size() + 9]) << "other transport identities give other jitters";
}

// The share is 2 percent of the bitrate. At 1200 bit/s that is 24 bit/s, and 200 bytes take 200 x
// 8000 / 24 = 66666 ms, rounded down. At 50 bit/s it is exactly 1 bit/s; at 49 it falls below that
// and the cost becomes 0. At 4000000000 bit/s, 4000000 over 80000000 also rounds down to 0.
TEST(AnnounceAirtime, ShareOfTheBitrate) {
  struct Case {
    std::uint32_t bitrate;
    std::size_t length;
    std::uint64_t ms;
  } cases[] = {
      {1200, 200, 66666},                         // 200 x 8000 / 24
      {9600, 500, 20833},                         // share 192
      {50, 200, 1600000},                         // share exactly 100
      {49, 200, 0},                               // share below 100: never blocks
      {1, 500, 0},        {4000000000u, 500, 0},  // share 80000000, computed in 64 bits
  };
  for (const auto& c : cases) {
    AnnounceQueue queue;
    queue.bitrate = c.bitrate;
    EXPECT_EQ(announce_airtime_ms(queue, c.length), c.ms) << c.bitrate << " bit/s, " << c.length << " bytes";
  }
}

// ---- the announce table run ----

TEST_F(AnnounceQueueFixture, RelayedCopyOnQueuedAndUncappedInterfaces) {
  // Interface 1 gets an airtime cap and interface 2 stays without one, so a single due entry takes
  // both ways out: through the queue's share and directly. Interface 2 is also the source, which
  // shows that a relayed copy is still sent there.
  add_interfaces({1, 2});
  transport.configure_announce_queue(1, 1200);
  const std::uint64_t now = clock.now_ms();
  const Hash16 dest = filled(0xA1);
  const Bytes packet = announce_bytes(dest, 1800000000);
  ASSERT_EQ(packet.size(), 184u);
  transport.storage.insert_announce_entry(dest, relayed(packet, 2, now, /*from=*/2));

  run_announce_queue(transport, now);

  auto sends = take_sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].interface, 1u);
  EXPECT_EQ(sends[1].interface, 2u);
  const Bytes& frame = sends[0].data;
  EXPECT_EQ(sends[1].data, frame);
  EXPECT_FALSE(sends[0].via_peer);
  ASSERT_EQ(frame.size(), 200u);
  const Packet copy = unpacked(frame);
  EXPECT_EQ(copy.header_type, HeaderType::Header2);
  EXPECT_EQ(copy.transport_type, TransportType::Routed);
  EXPECT_EQ(copy.transport_id, transport.transport_id);
  EXPECT_EQ(copy.hops, 2);
  EXPECT_EQ(copy.context, PacketContext::None);
  // The relayed copy has a longer header with the transport id in it, 200 bytes against 184, yet
  // the same packet hash. This is what lets the node recognise its own copy when a neighbour
  // repeats it.
  EXPECT_EQ(packet_hash(frame), packet_hash(packet));
  EXPECT_TRUE(transport.storage.has_packet_hash(packet_hash(frame))) << "an echo of the copy is a duplicate";

  // The share was free, so the copy went out at once without waiting for a drain, and its cost was
  // booked: 200 bytes at 1200 bit/s block the queue for 66666 ms.
  EXPECT_EQ(transport.interfaces.at(1).announce_queue.value().next_tx_at, now + 66666);
  // Counts the announce once, although two interfaces sent it.
  EXPECT_EQ(transport.stats.packets_forwarded, 1u);
  auto events = transmitted();
  ASSERT_EQ(events.size(), 2u);
  expect_event(events[0], 1, dest, 0, 2);
  expect_event(events[1], 2, dest, 2, 2);
  EXPECT_EQ(texts("ANN_TX"),
            (std::vector<std::string>{"ANN_TX occasion=transit dst=" + to_hex(dest) + " hops=2 iface=if1",
                                      "ANN_TX occasion=uncapped dst=" + to_hex(dest) + " hops=2 iface=if2"}));
  EXPECT_EQ(logs.events("PKT_TX").size(), 2u);
  EXPECT_EQ(transport.interfaces.at(1).announce_tx_times, (TimeRing{now}));
  EXPECT_TRUE(transport.interface_record(2).announce_tx_times.empty()) << "not on the interface the announce came from";

  const AnnounceEntry* entry = transport.storage.get_announce_entry(dest);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->retries, 1);
  // The retry comes 5000 ms later plus a jitter below 500, salted with the new retry count of 1.
  // Salting with the old count would give another time.
  EXPECT_EQ(entry->retransmit_timeout, now + 5000 + announce_jitter(transport, dest, packet, 1, 500));

  // While the share is used up, a second announce waits in the queue and
  // still goes out at once where there is no queue.
  clear_outputs();
  const Hash16 second = filled(0xB2);
  const Bytes second_packet = announce_bytes(second, 1800000005);
  transport.storage.insert_announce_entry(second, relayed(second_packet, 1, now, 2));
  // Ten milliseconds on, the 66666 ms are far from over, and the first entry's retry is not due
  // for about five seconds. Only the second announce moves in this run.
  clock.advance_ms(10);
  run_announce_queue(transport, clock.now_ms());
  sends = take_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].interface, 2u);
  const auto& items = transport.interfaces.at(1).announce_queue.value().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].destination, second);
  EXPECT_EQ(items[0].packet, sends[0].data);
  EXPECT_EQ(items[0].queued_at, now + 10);
  EXPECT_EQ(items[0].emission, 1800000005u);
  EXPECT_EQ(items[0].hops, 1);
  EXPECT_FALSE(items[0].via_peer);
  EXPECT_EQ(texts("ANN_TX_SUPPRESSED"),
            (std::vector<std::string>{"ANN_TX_SUPPRESSED dst=" + to_hex(second) +
                                      " hops=1 iface=if1 suppressed=true reason=airtime_cap"}));
  expect_event(transmitted().at(0), 2, second, 2, 1);
}

TEST_F(AnnounceQueueFixture, NewerEmissionReplacesTheQueuedCopyInPlace) {
  add_interfaces({1});
  transport.configure_announce_queue(1, 1200);
  // Pushes the next permitted transmission 1000 seconds ahead, so copies can only be queued and
  // the test sees what happens to them there.
  transport.interfaces.at(1).announce_queue.value().next_tx_at = clock.now_ms() + 1000000;  // the share is used up
  const Hash16 b = filled(0xB0), c = filled(0xC0);
  // Puts a new entry for the destination in the table and runs it right away. Moving the clock by
  // 1 ms each time gives each attempt its own queued_at, which tells a replaced copy from one left
  // alone. Returns the suppression lines of this attempt.
  auto enter = [&](const Hash16& dest, std::uint64_t emission, std::uint8_t hops) {
    clear_outputs();
    clock.advance_ms(1);
    transport.storage.insert_announce_entry(dest, relayed(announce_bytes(dest, emission), hops, clock.now_ms()));
    run_announce_queue(transport, clock.now_ms());
    return texts("ANN_TX_SUPPRESSED");
  };
  const auto& items = transport.interfaces.at(1).announce_queue.value().items;
  enter(b, 100, 3);
  enter(c, 50, 3);
  const std::uint64_t b_queued = items[0].queued_at;

  struct Case {
    std::uint64_t emission;
    std::uint8_t hops;
    bool replaces;
  } cases[] = {{200, 4, true}, {150, 2, false}, {200, 2, false}, {201, 1, true}};
  for (const auto& k : cases) {
    const QueuedAnnounce before = items[0];
    auto suppressed = enter(b, k.emission, k.hops);
    ASSERT_EQ(suppressed.size(), 1u);
    // The log gives the same reason whether the queued copy was replaced or kept, so the line
    // alone does not tell which happened; the queue contents below do.
    EXPECT_NE(suppressed[0].find("reason=airtime_cap"), std::string::npos) << suppressed[0];
    ASSERT_EQ(items.size(), 2u) << "never two copies for one destination";
    EXPECT_EQ(items[0].destination, b) << "the replaced copy keeps its place";
    EXPECT_EQ(items[1].destination, c);
    if (k.replaces) {
      EXPECT_EQ(items[0].emission, k.emission);
      EXPECT_EQ(items[0].hops, k.hops);
      EXPECT_EQ(items[0].queued_at, clock.now_ms());
      EXPECT_EQ(unpacked(items[0].packet).hops, k.hops);
    } else {
      EXPECT_EQ(items[0].packet, before.packet);
      EXPECT_EQ(items[0].emission, before.emission);
      EXPECT_EQ(items[0].queued_at, before.queued_at);
    }
  }
  EXPECT_GT(items[0].queued_at, b_queued);
}

// Fills a queue of two and then offers it more by both routes. A rebroadcast checks for a full
// queue first, so even a newer announce of a queued destination is refused. A reoffer looks for
// the destination first and reports the airtime cap for one already waiting, and a full queue only
// for a new one.
TEST_F(AnnounceQueueFixture, QueueFullDiffersBetweenRebroadcastAndReoffer) {
  transport.config.enable_transport = true;
  transport.config.max_queued_announces = 2;
  add_interfaces({1});
  transport.configure_announce_queue(1, 1200);
  auto& queue = transport.interfaces.at(1).announce_queue.value();
  queue.next_tx_at = clock.now_ms() + 1000000;
  const Hash16 b = filled(0xB0), c = filled(0xC0), d = filled(0xD0);
  for (const Hash16& dest : {b, c}) {
    transport.storage.insert_announce_entry(dest, relayed(announce_bytes(dest, 100), 2, clock.now_ms()));
  }
  run_announce_queue(transport, clock.now_ms());
  ASSERT_EQ(queue.items.size(), 2u);

  // A newer announce of a destination the full queue already holds.
  clear_outputs();
  transport.storage.insert_announce_entry(b, relayed(announce_bytes(b, 500), 2, clock.now_ms()));
  run_announce_queue(transport, clock.now_ms());
  EXPECT_EQ(texts("ANN_TX_SUPPRESSED"),
            (std::vector<std::string>{"ANN_TX_SUPPRESSED dst=" + to_hex(b) +
                                      " hops=2 iface=if1 suppressed=true reason=queue_full"}));
  EXPECT_EQ(queue.items[0].emission, 100u) << "nothing changes in a full queue";

  // A reoffer looks for the destination first.
  for (const Hash16& dest : {b, d}) {
    PathEntry path;
    path.interface = 1;
    path.hops = 2;
    path.expires = clock.now_ms() + 100000;
    transport.storage.insert_path(dest, path);
    transport.storage.insert_cached_announce(dest, announce_bytes(dest, 100));
  }
  clear_outputs();
  // Neither destination counts: one was already in the queue, the other found no room.
  EXPECT_EQ(reoffer_announces(transport, 1, filled(0xEE)), 0u);
  EXPECT_EQ(texts("ANN_TX_SUPPRESSED"),
            (std::vector<std::string>{
                "ANN_TX_SUPPRESSED dst=" + to_hex(b) + " hops=2 iface=if1 suppressed=true reason=airtime_cap",
                "ANN_TX_SUPPRESSED dst=" + to_hex(d) + " hops=2 iface=if1 suppressed=true reason=queue_full"}));
  EXPECT_EQ(queue.items.size(), 2u);
}

TEST_F(AnnounceQueueFixture, DrainOrderIsHopsThenArrival) {
  add_interfaces({1});
  transport.configure_announce_queue(1, 1200);
  const Hash16 peer = filled(0xEE);
  // The tag fills both the packet and the destination, so the first byte of a sent frame
  // identifies the item. These packets do not parse as announces, which the drain does not need
  // here.
  auto item = [](std::uint8_t tag, std::uint8_t hops, std::uint64_t queued_at, std::optional<Hash16> via = {}) {
    return QueuedAnnounce{Bytes(100, tag), filled(tag), queued_at, 0, via, hops};
  };
  auto& queue = transport.interfaces.at(1).announce_queue.value();
  // The queue is filled directly, with the item that should leave last at the front, so plain
  // front-to-back draining would fail. 0x10 and 0x11 agree in hops and time and are told apart by
  // position alone.
  queue.items = {item(0x30, 2, 30), item(0x20, 1, 20, peer), item(0x10, 1, 10), item(0x11, 1, 10)};

  std::vector<std::uint8_t> order;
  std::vector<std::uint64_t> sent_at;
  // 400 steps of one second leave ample time: four items spaced by 33333 ms need about 102 seconds
  // at this step. Each step clears the outputs, so a send is counted once.
  for (int i = 0; i < 400; ++i) {
    clear_outputs();
    drain_announce_queues(transport, clock.now_ms());
    auto sends = take_sends();
    ASSERT_LE(sends.size(), 1u) << "one item per queue and call";
    if (!sends.empty()) {
      order.push_back(sends[0].data[0]);
      sent_at.push_back(clock.now_ms());
      auto events = transmitted();
      ASSERT_EQ(events.size(), 1u);
      // An item queued for a particular peer goes out as a reoffer and names that peer; the others
      // go out as transit copies for anyone on the interface.
      const bool reoffer = sends[0].data[0] == 0x20;
      EXPECT_EQ(sends[0].via_peer, reoffer ? std::optional<Hash16>(peer) : std::nullopt);
      expect_event(events[0], 1, filled(sends[0].data[0]), reoffer ? 4 : 0, reoffer ? 1 : (order.size() == 4 ? 2 : 1));
    }
    clock.advance_ms(1000);
  }
  EXPECT_EQ(order, (std::vector<std::uint8_t>{0x10, 0x11, 0x20, 0x30})) << "among equals the front goes first";
  ASSERT_EQ(sent_at.size(), 4u);
  for (std::size_t i = 1; i < sent_at.size(); ++i) {
    EXPECT_GE(sent_at[i] - sent_at[i - 1], 33333u) << "100 bytes at 1200 bit/s cost 33333 ms of share";
  }
  EXPECT_EQ(transport.interfaces.at(1).announce_tx_times.size(), 4u);
}

// A hold must stop the drain before it touches the queue: the item stays and next_tx_at keeps its
// 0, so no airtime is charged for something that was not sent. Once the hold is lifted the item
// leaves at once, and having no hops it is reported as local.
TEST_F(AnnounceQueueFixture, DutyHoldKeepsTheQueueAndOwnAnnouncesDrainAsLocal) {
  add_interfaces({1});
  transport.configure_announce_queue(1, 1200);
  auto& queue = transport.interfaces.at(1).announce_queue.value();
  queue.items.push_back(QueuedAnnounce{Bytes(50, 0x01), filled(0x01), 5, 0, std::nullopt, 0});
  transport.set_interface_duty_hold(1, true);
  drain_announce_queues(transport, clock.now_ms());
  EXPECT_EQ(queue.items.size(), 1u);
  EXPECT_EQ(queue.next_tx_at, 0u) << "a held queue is left untouched";
  EXPECT_TRUE(transport.pending_actions.empty());

  transport.set_interface_duty_hold(1, false);
  drain_announce_queues(transport, clock.now_ms());
  EXPECT_TRUE(queue.items.empty());
  ASSERT_EQ(transmitted().size(), 1u);
  expect_event(transmitted()[0], 1, filled(0x01), 1, 0);
  EXPECT_EQ(texts("ANN_TX"),
            (std::vector<std::string>{"ANN_TX occasion=local dst=" + to_hex(filled(0x01)) + " hops=0 iface=if1"}));
}

// The limit is two emissions in total. Entries that start at retries 1 have one left, and those at
// 2 have none. Two rebroadcasts heard from neighbours also end an entry, while one does not. No
// interface has a queue, so each emission shows up as exactly one broadcast.
TEST_F(AnnounceQueueFixture, EachEntryIsEmittedAtMostAsOftenAsAllowed) {
  add_interfaces({1, 2});
  struct Case {
    std::uint8_t retries;
    std::uint8_t local_rebroadcasts;
    std::uint64_t first_in_ms;
    std::size_t emissions;
  } cases[] = {
      {0, 0, 0, 2},      // the first emission and one retry
      {1, 0, 0, 1},      // a path response or a local client's announce
      {2, 0, 50000, 0},  // finished: removed before its time comes
      {0, 2, 0, 0},      // heard rebroadcast twice by neighbours
      {0, 1, 0, 2},
  };
  for (const auto& c : cases) {
    clear_outputs();
    // Gives each row a destination of its own, from 0x40 to 0x48, so that no row meets an entry or
    // a packet hash left by an earlier one.
    const Hash16 dest = filled(0x40 + c.retries * 4 + c.local_rebroadcasts);
    AnnounceEntry e = relayed(announce_bytes(dest, 1), 1, clock.now_ms() + c.first_in_ms, 1, c.retries);
    e.local_rebroadcasts = c.local_rebroadcasts;
    transport.storage.insert_announce_entry(dest, e);
    std::size_t emissions = 0;
    for (int i = 0; i < 600; ++i) {  // a minute of ticks
      // take_broadcasts does not remove anything, so without this clear each emission would be
      // counted again on later ticks.
      transport.pending_actions.clear();
      tick();
      emissions += take_broadcasts().size();
      clock.advance_ms(100);
    }
    EXPECT_EQ(emissions, c.emissions) << "retries " << int{c.retries} << " heard " << int{c.local_rebroadcasts};
    EXPECT_EQ(transport.storage.get_announce_entry(dest), nullptr);
  }
}

// The base window is 500 ms or three frame airtimes, whichever is longer: 100 ms of airtime stays
// at 500, 400 ms gives 1200. It doubles with a retry, so 1200 becomes 2400. Shifting the expected
// bound back by the retries recovers the base that retry_bound reports.
TEST_F(AnnounceQueueFixture, RescheduleWindowGrowsWithRetriesAndFrameAirtime) {
  add_interfaces({1});
  const Hash16 dest = filled(0x61);
  const Bytes packet = announce_bytes(dest, 7);
  struct Case {
    std::uint64_t frame_airtime;  // 0: no radio
    std::uint8_t retries;
    std::uint64_t bound;
  } cases[] = {{0, 0, 500}, {0, 1, 1000}, {100, 0, 500}, {400, 0, 1200}, {400, 1, 2400}};
  for (const auto& c : cases) {
    for (auto& [id, record] : transport.interfaces) record.frame_airtime.reset();
    if (c.frame_airtime) transport.set_interface_budget(BudgetTable::FrameAirtime, 1, c.frame_airtime);
    EXPECT_EQ(retry_bound(transport), c.bound >> c.retries);
    const std::uint64_t now = clock.now_ms();
    transport.storage.insert_announce_entry(dest, relayed(packet, 1, now, 1, c.retries));
    run_announce_queue(transport, now);
    const AnnounceEntry* entry = transport.storage.get_announce_entry(dest);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->retries, c.retries + 1);
    // The salt is the count after this emission, while the window was chosen from the count before
    // it.
    const std::uint64_t jitter = announce_jitter(transport, dest, packet, c.retries + 1, c.bound);
    EXPECT_EQ(entry->retransmit_timeout, now + 5000 + jitter) << "bound " << c.bound;
    EXPECT_LT(*entry->retransmit_timeout, now + 5000 + c.bound);
    EXPECT_TRUE(logged("announce retry scheduled dest=<" + to_hex(dest) + "> retries=" + std::to_string(c.retries + 1) +
                       " next_at_ms=" + std::to_string(*entry->retransmit_timeout)));
    clock.advance_ms(10);
  }
}

TEST_F(AnnounceQueueFixture, OwnAnnounceIsBroadcastEverywhereWithOneRetry) {
  add_interfaces({1, 2, 3});
  // Each interface is set up to refuse relayed copies in its own way: by mode, by duty hold and by
  // a used-up airtime share. The node's own announce must pass all three.
  transport.set_interface_mode(1, AP);
  transport.set_interface_duty_hold(2, true);
  transport.configure_announce_queue(3, 1200);
  transport.interfaces.at(3).announce_queue.value().next_tx_at = clock.now_ms() + 1000000;
  const Hash16 dest = filled(0x0A);
  transport.local_destinations.insert(dest);
  const Bytes packet = announce_bytes(dest, 1800000000);
  const std::uint64_t t = clock.now_ms();

  schedule_own_announce_retries(transport, dest, packet);
  const std::uint64_t jitter = announce_jitter(transport, dest, packet, 0, 500);
  const AnnounceEntry* entry = transport.storage.get_announce_entry(dest);
  ASSERT_NE(entry, nullptr);
  AnnounceEntry expected;
  // The entry starts with retries already at 1, which leaves a single emission, and that one waits
  // the jitter plus the regular 5000 ms.
  expected.retransmit_timeout = t + jitter + 5000;
  expected.packet = packet;
  expected.timestamp = t;
  expected.receiving_interface = OWN_ANNOUNCE_INTERFACE;
  expected.retries = 1;
  EXPECT_EQ(*entry, expected);
  EXPECT_TRUE(logged("own announce retry scheduled dest=<" + to_hex(dest) +
                     "> retries=1 next_at_ms=" + std::to_string(t + jitter + 5000)));

  std::vector<BroadcastAction> broadcasts;
  // Twenty seconds of ticks, well past the retry at no more than 5500 ms, so a second retry would
  // show up too.
  for (int i = 0; i < 200; ++i) {
    clock.advance_ms(100);
    transport.pending_actions.clear();
    tick();
    for (auto& b : take_broadcasts()) broadcasts.push_back(b);
    EXPECT_TRUE(take_sends().empty());
  }
  ASSERT_EQ(broadcasts.size(), 1u) << "exactly one retry";
  EXPECT_EQ(broadcasts[0].data, packet);
  EXPECT_TRUE(broadcasts[0].skip.empty()) << "modes, duty holds and queues do not limit own announces";
  EXPECT_FALSE(broadcasts[0].exclude);
  auto events = transmitted();
  ASSERT_EQ(events.size(), 1u);
  expect_event(events[0], std::nullopt, dest, 1, 0);
  EXPECT_EQ(texts("ANN_TX"),
            (std::vector<std::string>{"ANN_TX occasion=local dst=" + to_hex(dest) + " hops=0 iface=all"}));
  EXPECT_EQ(transport.storage.get_announce_entry(dest), nullptr);
  // The broadcast is recorded as a transmission on each interface, the one in duty hold included.
  for (InterfaceId id : {1, 2, 3}) EXPECT_EQ(transport.interfaces.at(id).announce_tx_times.size(), 1u);
}

// An entry with no retransmit time is never emitted; it stays for 2000 ms to count echoes. At
// exactly 2000 ms of age it goes, at 1999 it stays. A timestamp that lies ahead counts as young: a
// plain unsigned subtraction would make it look ancient and drop it.
TEST_F(AnnounceQueueFixture, EntriesWithoutRetransmitTimeCountEchoesThenGo) {
  add_interfaces({1});
  const std::uint64_t now = clock.now_ms();
  struct Case {
    std::uint8_t tag;
    std::uint64_t timestamp;
    bool stays;
  } cases[] = {{1, now - 2000, false}, {2, now - 1999, true}, {3, now + 5000, true}};
  for (const auto& c : cases) {
    AnnounceEntry e;
    e.packet = announce_bytes(filled(c.tag), 1);
    e.timestamp = c.timestamp;
    transport.storage.insert_announce_entry(filled(c.tag), e);
  }
  // The finished destination had an entry put aside for a path response.
  AnnounceEntry held = relayed(announce_bytes(filled(1), 9), 3, now + 700);
  // The map is keyed by destination. When the entry in the table is removed, the one put aside
  // moves back in the same run and leaves the map.
  transport.held_announces[filled(1)] = held;

  run_announce_queue(transport, now);
  EXPECT_TRUE(transport.pending_actions.empty());
  EXPECT_NE(transport.storage.get_announce_entry(filled(2)), nullptr);
  EXPECT_NE(transport.storage.get_announce_entry(filled(3)), nullptr);
  ASSERT_NE(transport.storage.get_announce_entry(filled(1)), nullptr);
  EXPECT_EQ(*transport.storage.get_announce_entry(filled(1)), held) << "the held entry takes its place";
  EXPECT_TRUE(transport.held_announces.empty());
}

TEST_F(AnnounceQueueFixture, DueEntriesWaitForTheEarliestAirtimeClearance) {
  add_interfaces({1, 2});
  const std::uint64_t now = clock.now_ms();
  const Hash16 dest = filled(0x71), aimed = filled(0x72);
  transport.storage.insert_announce_entry(dest, relayed(announce_bytes(dest, 1), 1, now));
  // Starts with one emission left and is tied to interface 2, so its timing must follow that
  // interface and no other.
  AnnounceEntry response = relayed(announce_bytes(aimed, 1), 1, now, 2, 1);
  response.attached_interface = 2;
  response.block_rebroadcasts = true;
  transport.storage.insert_announce_entry(aimed, response);

  // An MTU marks an interface as one that reports airtime; taking it away again in the last step
  // switches the waiting off.
  for (InterfaceId id : {1, 2}) transport.set_interface_mtu(id, 500);
  transport.set_interface_budget(BudgetTable::ReadyAt, 1, now + 300);
  transport.set_interface_budget(BudgetTable::ReadyAt, 2, now + 100);
  run_announce_queue(transport, now);
  EXPECT_TRUE(transport.pending_actions.empty());
  // Interface 1 is clear at +300 and interface 2 at +100. The untargeted entry takes the earlier
  // time, and the targeted one takes +100 because that is its own interface's time.
  EXPECT_EQ(transport.storage.get_announce_entry(dest)->retransmit_timeout, now + 100);
  EXPECT_EQ(transport.storage.get_announce_entry(dest)->retries, 0) << "a deferral is no emission";
  EXPECT_EQ(transport.storage.get_announce_entry(aimed)->retransmit_timeout, now + 100) << "its own interface";
  EXPECT_EQ(transport.storage.get_announce_entry(aimed)->retries, 1);

  // One interface with airtime (3 reports none) is enough for an untargeted
  // entry; the targeted one waits for its own interface.
  transport.set_interface_budget(BudgetTable::ReadyAt, 2, now + 250);
  transport.set_interface_mtu(3, 500);
  // Interface 2 is now busy until +250, so the targeted entry is put off again. The other one
  // finds interface 3 with no waiting time and goes out as a broadcast.
  run_announce_queue(transport, now + 100);
  EXPECT_EQ(take_broadcasts().size(), 1u);
  EXPECT_TRUE(take_sends().empty());
  EXPECT_EQ(transport.storage.get_announce_entry(dest)->retries, 1);
  EXPECT_EQ(transport.storage.get_announce_entry(aimed)->retransmit_timeout, now + 250);
  run_announce_queue(transport, now + 250);
  auto sends = take_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].interface, 2u);

  // Without airtime reports nothing is ever deferred.
  clear_outputs();
  for (InterfaceId id : {1, 2, 3}) transport.set_interface_mtu(id, std::nullopt);
  transport.storage.insert_announce_entry(dest, relayed(announce_bytes(dest, 1), 1, now + 200));
  run_announce_queue(transport, now + 200);
  EXPECT_EQ(take_broadcasts().size(), 1u);
}

// Sends responses tied to interface 2 and checks that they go nowhere else. The hop limit and the
// duty hold can each stop one, but the hold does not stop a response for a destination of this
// node. In each case the entry moves on to retries 2, so a response that could not be sent is not
// tried forever.
TEST_F(AnnounceQueueFixture, TargetedPathResponses) {
  add_interfaces({1, 2});
  const Hash16 foreign = filled(0x81), local = filled(0x82);
  transport.local_destinations.insert(local);
  struct Case {
    const char* name;
    Hash16 dest;
    std::uint8_t hops;
    bool duty_hold;
    bool sent;
  } cases[] = {
      {"relayed", foreign, 3, false, true},
      {"over the hop limit", foreign, 128, false, false},
      {"duty hold", foreign, 3, true, false},
      {"duty hold, local destination", local, 3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_outputs();
    // clear_outputs leaves counters and transmission times alone, and the checks below expect
    // values for one case only.
    transport.stats = {};
    for (auto& [id, record] : transport.interfaces) record.announce_tx_times.clear();
    transport.set_interface_duty_hold(2, c.duty_hold);
    const Bytes packet = announce_bytes(c.dest, 1);
    AnnounceEntry e = relayed(packet, c.hops, clock.now_ms(), 2, 1);
    e.attached_interface = 2;
    e.block_rebroadcasts = true;
    transport.storage.insert_announce_entry(c.dest, e);
    run_announce_queue(transport, clock.now_ms());

    auto sends = take_sends();
    EXPECT_TRUE(take_broadcasts().empty());
    EXPECT_EQ(sends.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(sends[0].interface, 2u);
      EXPECT_FALSE(sends[0].via_peer);
      const Packet copy = unpacked(sends[0].data);
      EXPECT_EQ(copy.header_type, HeaderType::Header2);
      EXPECT_EQ(copy.transport_id, transport.transport_id);
      EXPECT_EQ(copy.hops, c.hops);
      // The stored packet carried no context; the copy is marked as a path response when it is
      // built.
      EXPECT_EQ(copy.context, PacketContext::PathResponse);
      ASSERT_EQ(transmitted().size(), 1u);
      expect_event(transmitted()[0], 2, c.dest, 3, c.hops);
      EXPECT_EQ(transport.interfaces.at(2).announce_tx_times, (TimeRing{clock.now_ms()}));
      EXPECT_TRUE(transport.interface_record(1).announce_tx_times.empty());
      EXPECT_TRUE(logged("Sending targeted path response for <" + to_hex(c.dest) + "> to iface:2 (" +
                         std::to_string(sends[0].data.size()) + " bytes)"));
    } else {
      EXPECT_TRUE(transmitted().empty());
    }
    // 127 hops is the last allowed count, so 128 is dropped and counted under its own reason. A
    // duty hold, by contrast, is not counted as a drop.
    const bool over = c.hops > 127;
    EXPECT_EQ(transport.stats.drops.total, over ? 1u : 0u);
    EXPECT_EQ(transport.stats.drops[DropReason::ForwardMaxHops], over ? 1u : 0u);
    if (over) {
      EXPECT_TRUE(logged("Dropped targeted path response, max hops exceeded",
                         {{"dest", to_hex(c.dest)}, {"hops", "128"}, {"max_hops", "127"}}));
    }
    if (c.duty_hold && !c.sent) {
      EXPECT_EQ(texts("ANN_TX_SUPPRESSED"),
                (std::vector<std::string>{"ANN_TX_SUPPRESSED dst=" + to_hex(c.dest) +
                                          " hops=3 iface=if2 suppressed=true reason=duty_hold closed=duty_hold"}));
    }
    EXPECT_TRUE(logged("announce retry firing dest=<" + to_hex(c.dest) + "> retries=1 target=Some(2)"));
    EXPECT_EQ(transport.storage.get_announce_entry(c.dest)->retries, 2) << "followed up whatever happened";
  }
}

TEST_F(AnnounceQueueFixture, OwnPathResponseGoesOutOnceThenTheHeldEntryReturns) {
  add_interfaces({1, 2});
  const Hash16 dest = filled(0x91);
  transport.local_destinations.insert(dest);
  const std::uint64_t now = clock.now_ms();
  const Bytes packet = announce_bytes(dest, 1800000000);
  // The regular retry, due at +3000 with an older announce, is put aside while the response uses
  // the destination's single place in the table.
  const AnnounceEntry regular = relayed(announce_bytes(dest, 1799999000), 0, now + 3000, OWN_ANNOUNCE_INTERFACE, 1);
  transport.held_announces[dest] = regular;

  const AnnounceEntry response = own_path_response_entry(packet, 2, now);
  EXPECT_EQ(response.retransmit_timeout, now + 400);
  EXPECT_EQ(response.attached_interface, 2u);
  EXPECT_EQ(response.packet, packet);
  EXPECT_EQ(response.timestamp, now);
  EXPECT_EQ(response.receiving_interface, OWN_ANNOUNCE_INTERFACE);
  EXPECT_TRUE(response.block_rebroadcasts);
  EXPECT_EQ(response.hops, 0);
  EXPECT_EQ(response.retries, 1);
  transport.storage.insert_announce_entry(dest, response);

  // One millisecond before the 400 ms grace is over nothing may leave. The time is passed in
  // directly, so the clock itself stays where it was.
  run_announce_queue(transport, now + 399);
  EXPECT_TRUE(transport.pending_actions.empty());
  run_announce_queue(transport, now + 400);
  auto sends = take_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].interface, 2u);
  const Packet copy = unpacked(sends[0].data);
  EXPECT_EQ(copy.header_type, HeaderType::Header1) << "hops 0: sent as the node's own";
  EXPECT_EQ(copy.hops, 0);
  EXPECT_EQ(copy.context, PacketContext::PathResponse);
  expect_event(transmitted().at(0), 2, dest, 3, 0);
  ASSERT_NE(transport.storage.get_announce_entry(dest), nullptr);
  // The response has had its one emission, so the held entry takes over within the same run,
  // unchanged down to its due time.
  EXPECT_EQ(*transport.storage.get_announce_entry(dest), regular);
  EXPECT_TRUE(transport.held_announces.empty());

  // Without an entry put aside, the response is rescheduled once and removed.
  const Hash16 other = filled(0x92);
  transport.storage.insert_announce_entry(other, own_path_response_entry(announce_bytes(other, 1), 1, now));
  run_announce_queue(transport, now + 400);
  EXPECT_EQ(transport.storage.get_announce_entry(other)->retries, 2);
  run_announce_queue(transport, now + 401);
  EXPECT_EQ(transport.storage.get_announce_entry(other), nullptr);
}

TEST_F(AnnounceQueueFixture, InterfaceModeAndDutyHoldSuppressRelayedCopies) {
  // Queued: 1 (AccessPoint), 2 (duty hold), 5 (free). Unqueued: 3
  // (AccessPoint), 4 (duty hold), 6.
  add_interfaces({1, 2, 3, 4, 5, 6});
  // Both halves of the interfaces get the same three conditions, one half with queues and the
  // other without, so the two ways out are compared under equal refusals. Only 5 and 6 may send.
  for (InterfaceId id : {1, 2, 5}) transport.configure_announce_queue(id, 1200);
  transport.set_interface_mode(1, AP);
  transport.set_interface_mode(3, AP);
  transport.set_interface_duty_hold(2, true);
  transport.set_interface_duty_hold(4, true);
  const Hash16 dest = filled(0xA5);
  transport.storage.insert_announce_entry(dest, relayed(announce_bytes(dest, 1), 2, clock.now_ms()));
  run_announce_queue(transport, clock.now_ms());

  auto sends = take_sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].interface, 5u);
  EXPECT_EQ(sends[1].interface, 6u);
  auto events = transmitted();
  ASSERT_EQ(events.size(), 2u);
  expect_event(events[0], 5, dest, 0, 2);
  expect_event(events[1], 6, dest, 2, 2);
  const std::string prefix = "ANN_TX_SUPPRESSED dst=" + to_hex(dest) + " hops=2 iface=";
  EXPECT_EQ(texts("ANN_TX_SUPPRESSED"),
            (std::vector<std::string>{prefix + "if1 suppressed=true reason=interface_mode",
                                      prefix + "if2 suppressed=true reason=duty_hold closed=duty_hold",
                                      prefix + "if3 suppressed=true reason=interface_mode",
                                      prefix + "if4 suppressed=true reason=duty_hold closed=duty_hold"}));
  EXPECT_TRUE(transport.interfaces.at(1).announce_queue.value().items.empty());
  EXPECT_TRUE(transport.interfaces.at(2).announce_queue.value().items.empty());

  // Without any queue the relayed copy is one broadcast that skips them.
  clear_outputs();
  for (InterfaceId id : {1, 2, 5}) transport.drop_announce_queue(id);
  transport.storage.insert_announce_entry(dest, relayed(announce_bytes(dest, 2), 2, clock.now_ms()));
  run_announce_queue(transport, clock.now_ms());
  auto broadcasts = take_broadcasts();
  ASSERT_EQ(broadcasts.size(), 1u);
  // Here the refusals travel as the broadcast's skip list, so there is one event for the whole
  // broadcast and no suppression line per interface.
  EXPECT_EQ(broadcasts[0].skip, (std::vector<InterfaceId>{1, 2, 3, 4}));
  expect_event(transmitted().at(0), std::nullopt, dest, 2, 2);
  EXPECT_TRUE(logs.events("ANN_TX_SUPPRESSED").empty());
}

// 127 hops pass and 128 are dropped, by either route. The drop is counted in both, but the queued
// route logs nothing. A dropped emission still uses up a retry, so the entry at 128 stays with
// retries 1, while the one at 129 is removed.
TEST_F(AnnounceQueueFixture, HopLimitAtEmission) {
  add_interfaces({1});
  struct Case {
    const char* name;
    bool queue;
    std::uint8_t hops;
    bool entry_stays;
    bool logs_drop;  // false: dropped silently
  } cases[] = {
      {"queued, 128", true, 128, true, false},
      {"broadcast, 128", false, 128, true, true},
      {"broadcast, 129", false, 129, false, true},
      {"queued, 127", true, 127, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_outputs();
    // The counters are compared as exact values for one case, so they start from zero each time.
    transport.stats = {};
    for (InterfaceId id : {1, 2, 5}) transport.drop_announce_queue(id);
    if (c.queue) transport.configure_announce_queue(1, 1200);
    const Hash16 dest = filled(c.hops);
    transport.storage.insert_announce_entry(dest, relayed(announce_bytes(dest, 1), c.hops, clock.now_ms()));
    run_announce_queue(transport, clock.now_ms());
    const bool dropped = c.hops > 127;
    EXPECT_EQ(transport.pending_actions.empty(), dropped);
    EXPECT_EQ(transport.stats.drops.total, dropped ? 1u : 0u);
    EXPECT_EQ(transport.stats.drops[DropReason::ForwardMaxHops], dropped ? 1u : 0u);
    EXPECT_EQ(transport.stats.packets_forwarded, dropped ? 0u : 1u);
    if (c.logs_drop) {
      EXPECT_TRUE(logged("Dropped broadcast packet, max hops exceeded",
                         {{"hops", std::to_string(c.hops)}, {"max_hops", "127"}}));
    }
    const AnnounceEntry* entry = transport.storage.get_announce_entry(dest);
    EXPECT_EQ(entry != nullptr, c.entry_stays);
    if (entry) {
      EXPECT_EQ(entry->retries, 1);
    }
  }
}

// Each of the nine paths but one breaks a single condition for being offered, so a lost check
// shows up as an extra send. Only 0x08 qualifies. The second half repeats the offer on a capped
// interface, where the share is first free and then used up.
TEST_F(AnnounceQueueFixture, ReofferOffersKnownPathsToANewPeer) {
  add_interfaces({1, 2});
  const Hash16 peer = filled(0xEE);
  const std::uint64_t now = clock.now_ms();
  // Paths lie on interface 2, away from the peer on interface 1. The cached announce has the tag
  // added to its emission time, so 0x08 gives 1800000008, which the queue check below looks for.
  // It is stored with the path response context to show that the offered copy does not keep it.
  auto add = [&](std::uint8_t tag, std::uint8_t hops, std::uint64_t expires, std::optional<Hash16> next_hop,
                 std::optional<Hash16> via_peer, bool cached) {
    PathEntry path;
    path.interface = 2;
    path.hops = hops;
    path.expires = expires;
    path.next_hop = next_hop;
    path.via_peer = via_peer;
    transport.storage.insert_path(filled(tag), path);
    if (cached) {
      transport.storage.insert_cached_announce(
          filled(tag), announce_bytes(filled(tag), 1800000000 + tag, 17, 0x5A, PacketContext::PathResponse));
    }
  };
  add(0x01, 2, now + 1000, peer, std::nullopt, true);            // through the peer
  add(0x02, 2, now + 1000, filled(0x33), peer, true);            // handed to us by the peer
  add(0x03, 0, now + 1000, std::nullopt, std::nullopt, true);    // no hops
  // Expiring exactly now already counts as expired.
  add(0x04, 2, now, std::nullopt, std::nullopt, true);           // expired
  add(0x05, 2, now + 1000, std::nullopt, std::nullopt, true);    // local
  add(0x06, 2, now + 1000, std::nullopt, std::nullopt, false);   // nothing cached
  add(0x07, 128, now + 1000, std::nullopt, std::nullopt, true);  // over the hop limit
  add(0x08, 3, now + 1000, filled(0x33), std::nullopt, true);    // offered
  add(0x09, 2, now + 1000, std::nullopt, std::nullopt, false);
  transport.storage.insert_cached_announce(filled(0x09), Bytes{0x01});  // does not unpack
  transport.local_destinations.insert(filled(0x05));

  EXPECT_EQ(reoffer_announces(transport, 1, peer), 0u) << "only a routing node reoffers";
  EXPECT_TRUE(transport.pending_actions.empty());

  transport.config.enable_transport = true;
  EXPECT_EQ(reoffer_announces(transport, 1, peer), 1u);
  auto sends = take_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].interface, 1u);
  EXPECT_EQ(sends[0].via_peer, peer);
  const Packet copy = unpacked(sends[0].data);
  EXPECT_EQ(copy.destination_hash, filled(0x08));
  EXPECT_EQ(copy.header_type, HeaderType::Header2);
  EXPECT_EQ(copy.transport_type, TransportType::Routed);
  EXPECT_EQ(copy.transport_id, transport.transport_id);
  EXPECT_EQ(copy.hops, 3);
  EXPECT_EQ(copy.context, PacketContext::None);
  expect_event(transmitted().at(0), 1, filled(0x08), 4, 3);
  EXPECT_EQ(texts("ANN_TX"),
            (std::vector<std::string>{"ANN_TX occasion=reoffer dst=" + to_hex(filled(0x08)) + " hops=3 iface=if1"}));
  EXPECT_EQ(transport.interfaces.at(1).announce_tx_times.size(), 1u);

  // On a queued interface: sent while the share allows, queued for the peer
  // while it is used up, and not queued twice.
  transport.configure_announce_queue(1, 1200);
  auto& queue = transport.interfaces.at(1).announce_queue.value();
  clear_outputs();
  EXPECT_EQ(reoffer_announces(transport, 1, peer), 1u);
  EXPECT_EQ(take_sends().size(), 1u);
  EXPECT_EQ(queue.next_tx_at, now + announce_airtime_ms(queue, sends[0].data.size()));
  clear_outputs();
  // Returns 1 although nothing was sent: a copy placed in the queue counts as offered. The repeat
  // further down returns 0 because the destination is already waiting.
  EXPECT_EQ(reoffer_announces(transport, 1, peer), 1u);
  EXPECT_TRUE(transport.pending_actions.empty());
  ASSERT_EQ(queue.items.size(), 1u);
  EXPECT_EQ(queue.items[0].via_peer, peer);
  EXPECT_EQ(queue.items[0].emission, 1800000008u);
  EXPECT_EQ(queue.items[0].packet, sends[0].data);
  EXPECT_EQ(reoffer_announces(transport, 1, peer), 0u);
  EXPECT_EQ(queue.items.size(), 1u);
  // One line for the copy that was queued and one for the repeat that was not.
  EXPECT_EQ(logs.events("ANN_TX_SUPPRESSED").size(), 2u);

  // Interfaces in duty hold or whose mode refuses get nothing.
  queue.items.clear();
  queue.next_tx_at = 0;
  transport.set_interface_duty_hold(1, true);
  EXPECT_EQ(reoffer_announces(transport, 1, peer), 0u);
  transport.set_interface_duty_hold(1, false);
  transport.set_interface_mode(1, AP);
  EXPECT_EQ(reoffer_announces(transport, 1, peer), 0u);
}

TEST_F(AnnounceQueueFixture, TransmissionTimesKeepTheNewest48) {
  add_interfaces({1});
  transport.configure_announce_queue(1, 40);  // share below 100: no airtime cost
  for (std::uint8_t i = 0; i < 60; ++i) {
    transport.interfaces.at(1).announce_queue.value().items.push_back(QueuedAnnounce{Bytes(30, i), filled(i), i, 0, std::nullopt, 1});
  }
  // One item leaves per call, one millisecond apart, so 60 transmissions fall on consecutive
  // milliseconds. The first 12 must be gone: the oldest kept is 48 ms old and the newest 1 ms.
  for (int i = 0; i < 60; ++i) {
    drain_announce_queues(transport, clock.now_ms());
    clock.advance_ms(1);
  }
  const TimeRing& ring = transport.interfaces.at(1).announce_tx_times;
  ASSERT_EQ(ring.size(), 48u);
  EXPECT_EQ(ring.front(), clock.now_ms() - 48);
  EXPECT_EQ(ring.back(), clock.now_ms() - 1);
}

// The runtime asks for the next tick after every call. A queue whose radio is
// in duty hold is not drained and an entry without a packet is never
// emitted: if either asked for a time already past, the runtime would tick
// again at once, every millisecond, for as long as the hold lasts.
TEST_F(AnnounceQueueFixture, DeadlineNeverAsksForATickThatCannotProgress) {
  add_interfaces({1, 2});
  transport.configure_announce_queue(1, 1200);
  transport.interfaces.at(1).announce_queue.value().items.push_back(QueuedAnnounce{Bytes(100, 1), filled(1), 5, 0, std::nullopt, 1});
  transport.set_interface_duty_hold(1, true);
  // Due for 10 ms already but without a packet, so no run can emit it.
  AnnounceEntry empty;
  empty.retransmit_timeout = clock.now_ms() - 10;
  empty.timestamp = clock.now_ms() - 10;
  transport.storage.insert_announce_entry(filled(2), empty);

  for (int i = 0; i < 50; ++i) {
    tick();
    const std::uint64_t now = clock.now_ms();
    auto deadline = announce_queue_deadline(transport, now);
    ASSERT_TRUE(deadline);
    EXPECT_GT(*deadline, now);
    // With nothing able to move, the next look is one retry bound away instead of at the past due
    // times. Jumping the clock to each deadline copies what the runtime would do, and the loop
    // shows that the answer stays ahead of the clock round after round.
    EXPECT_EQ(*deadline, now + retry_bound(transport));
    clock.set_ms(*deadline);
  }
  EXPECT_TRUE(transport.pending_actions.empty());
  EXPECT_EQ(transport.interfaces.at(1).announce_queue.value().items.size(), 1u);
  EXPECT_NE(transport.storage.get_announce_entry(filled(2)), nullptr) << "the empty entry stays";

  // Without the hold the queue can move: a past time asks for a tick at once.
  transport.set_interface_duty_hold(1, false);
  // next_tx_at was never touched during the hold and is still 0, so the deadline is 0: at once.
  EXPECT_EQ(announce_queue_deadline(transport, clock.now_ms()), 0u);
  tick();
  EXPECT_TRUE(transport.interfaces.at(1).announce_queue.value().items.empty());
  EXPECT_EQ(announce_queue_deadline(transport, clock.now_ms()), std::nullopt);

  // Waiting and due entries with packets count as they are.
  const Hash16 dest = filled(3);
  transport.storage.insert_announce_entry(dest, relayed(announce_bytes(dest, 1), 1, clock.now_ms() - 5));
  // An entry that can be emitted keeps its own time even when that is past, since a tick will get
  // it moving. After the tick the deadline is the time of its retry.
  EXPECT_EQ(announce_queue_deadline(transport, clock.now_ms()), clock.now_ms() - 5);
  tick();
  EXPECT_EQ(announce_queue_deadline(transport, clock.now_ms()),
            transport.storage.get_announce_entry(dest)->retransmit_timeout);
}

}  // namespace
}  // namespace quonet_core::transport

// ---- frames moving between simulated nodes ----

namespace quonet_sim {
namespace {

using namespace quonet_core;
using namespace quonet_core::transport;

Bytes sim_announce(const Hash16& destination) {
  Packet p;
  p.packet_type = PacketType::Announce;
  p.destination_hash = destination;
  // 148 bytes is the announce payload before application data; with 17 more the frame comes to 184
  // bytes, and to 200 when relayed. The content is one repeated byte, so all of these announces
  // share the same emission time.
  Bytes payload(148 + 17, 0x21);
  p.payload.assign(payload);
  return pack_packet(p).value();
}

// Picks frames by the start of the receiver's name. The tests pass the node name with its slash,
// so that "C/" cannot match a node whose name merely begins with C.
std::vector<Simulation::FrameRecord> frames_to(const Simulation& sim, std::string_view prefix) {
  std::vector<Simulation::FrameRecord> out;
  for (const auto& f : sim.frames()) {
    if (f.to.starts_with(prefix)) out.push_back(f);
  }
  return out;
}

// B relays between A and C, with an airtime cap towards C only. Both announces are due together:
// the first takes the free share and the second has to wait for 66666 ms, while on the uncapped
// side both go out at once and are repeated.
TEST(AnnounceQueueSim, RelayThroughAnAirtimeLimitedLink) {
  Simulation sim(21, 1000);
  TransportConfig config;
  config.enable_transport = true;
  auto& a = sim.add_node("A");
  auto& b = sim.add_node("B", config);
  auto& c = sim.add_node("C");
  // Each link gives one interface id per end: b_a is B's side towards A, b_c B's side towards C.
  auto [a_b, b_a] = sim.link(a, b);
  auto [b_c, c_b] = sim.link(b, c);
  (void)a_b;
  (void)c_b;
  b.transport.configure_announce_queue(b_c, 1200);
  b.on_tick = [&](SimNode& node) {
    run_announce_queue(node.transport, sim.clock.now_ms());
    drain_announce_queues(node.transport, sim.clock.now_ms());
  };

  // Two announces heard from A, both due now; a third is a path response for C only.
  const Hash16 x = [] {
    Hash16 h;
    h.fill(0x0D);
    return h;
  }();
  const Hash16 y = [] {
    Hash16 h;
    h.fill(0x0F);
    return h;
  }();
  const Hash16 z = [] {
    Hash16 h;
    h.fill(0x0E);
    return h;
  }();
  for (const Hash16& dest : {x, y}) {
    AnnounceEntry e;
    e.retransmit_timeout = sim.clock.now_ms();
    e.packet = sim_announce(dest);
    e.timestamp = sim.clock.now_ms();
    e.receiving_interface = b_a;
    e.hops = 1;
    b.transport.storage.insert_announce_entry(dest, e);
  }
  // Long enough for the second copy at 66666 ms but not for a third, which could not leave before
  // about 133 seconds. Retries that fall due in between wait in the queue and do not disturb the
  // count.
  sim.run_for(70000);

  auto to_c = frames_to(sim, "C/");
  ASSERT_EQ(to_c.size(), 2u) << sim.dump_frames();
  EXPECT_EQ(unpack_packet(to_c[0].frame)->destination_hash, x);
  EXPECT_EQ(unpack_packet(to_c[1].frame)->destination_hash, y);
  EXPECT_GE(to_c[1].sent_at - to_c[0].sent_at, 66666u) << "a 200-byte copy holds 1200 bit/s for 66666 ms";
  for (const auto& f : to_c) {
    ASSERT_EQ(f.frame.size(), 200u);
    const Packet p = unpack_packet(f.frame).value();
    EXPECT_EQ(p.header_type, HeaderType::Header2);
    EXPECT_EQ(p.transport_id, b.transport.transport_id);
    EXPECT_EQ(p.hops, 1);
  }
  // Towards A there is no queue: the first emissions and the retries of both.
  EXPECT_EQ(frames_to(sim, "A/").size(), 4u) << sim.dump_frames();

  // A path response goes to its interface alone.
  const std::size_t before_a = frames_to(sim, "A/").size();
  const std::size_t before_c = frames_to(sim, "C/").size();
  // Sets the bitrate to 0 before the response, so that no capped copy still waiting adds a frame
  // to the exact count below.
  b.transport.configure_announce_queue(b_c, 0);
  AnnounceEntry response;
  response.retransmit_timeout = sim.clock.now_ms();
  response.attached_interface = b_c;
  response.packet = sim_announce(z);
  response.timestamp = sim.clock.now_ms();
  response.receiving_interface = b_c;
  response.block_rebroadcasts = true;
  response.hops = 2;
  // One emission is left, which is why exactly one more frame may reach C in the 20 seconds that
  // follow.
  response.retries = 1;
  b.transport.storage.insert_announce_entry(z, response);
  sim.run_for(20000);
  EXPECT_EQ(frames_to(sim, "A/").size(), before_a);
  auto after = frames_to(sim, "C/");
  ASSERT_EQ(after.size(), before_c + 1);
  const Packet p = unpack_packet(after.back().frame).value();
  EXPECT_EQ(p.destination_hash, z);
  EXPECT_EQ(p.context, PacketContext::PathResponse);
  EXPECT_EQ(p.hops, 2);
  bool reported = false;
  for (const auto& e : b.event_log) {
    if (auto* t = std::get_if<AnnounceTransmitted>(&e); t && t->destination_hash == z) {
      // Each matching event overwrites the result, so the last one reported for this destination
      // decides.
      reported = t->occasion == AnnounceOccasion::PathResponse && t->interface == b_c;
    }
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace quonet_sim
