/*
 * Tests how an interface copes with a burst of announces or path requests. Arrival times are kept
 * in rings on the interface's record; the rate taken from a ring is compared with a threshold that
 * depends on the interface's age, and this sets the burst flags. During an announce burst,
 * handle_announce puts announces for unknown destinations into the interface's held table, and the
 * periodic job later takes them out one at a time and sends them through reception again. The
 * tests move the clock by hand and often write rings, flags and release times straight into the
 * record.
 */
#include "quonet_core/transport/query.h"
#include "quonet_core/transport/internal/ingress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/internal/announce_rx.h"
#include "support/log_capture.h"

namespace quonet_core::transport {
namespace {

constexpr InterfaceId ETH = 1;
constexpr InterfaceId RADIO = 2;
// Shared by all announces built here. That causes no clash, as each announce has a destination of
// its own.
constexpr std::uint64_t EMISSION = 1'800'000'000;

Hash16 hash_of(std::uint8_t v) {
  Hash16 h;
  h.fill(v);
  return h;
}

// A signed announce of a fresh destination, packed as it arrives (hops 0).
struct SignedAnnounce {
  Hash16 destination{};
  Bytes frame;
};

struct IngressTest : ::testing::Test {
  // Must stay above transport, together with random: members are initialised in declaration order
  // and transport uses both.
  ManualClock clock{1000};
  SeededRandom random{11};
  Transport transport{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      generate_identity(random)};

  IngressTest() {
    // Registration also creates the ingress state, so tests can read ingress.value() without any
    // earlier traffic.
    transport.register_interface(ETH, "eth0");
    transport.register_interface(RADIO, "radio0");
  }

  // Generates a new identity on each call, so the destination has no path yet and counts as
  // unknown to reception.
  SignedAnnounce signed_announce() {
    Destination d = create_destination(generate_identity(random), Direction::In, DestinationType::Single, "quonet",
                                       {"ingress", "test"})
                        .value();
    Packet packet = build_announce(d, std::nullopt, random, clock.now_ms(), EMISSION).value();
    return {d.destination_hash, pack_packet(packet).value()};
  }

  // The periodic job as the transport's jobs run it: released announces go
  // back through reception.
  void run_ingress() {
    for (const ReleasedAnnounce& announce : run_ingress_jobs(transport)) handle_released_announce(transport, announce);
  }
  // Runs the release step alone, without the rest of the periodic job, for tests that are only
  // about which announces may leave.
  void release_held() {
    for (const ReleasedAnnounce& announce : release_held_announces(transport)) {
      handle_released_announce(transport, announce);
    }
  }

  // Arrival samples at the given offsets (ms) before now, oldest first.
  void arrivals_before_now(InterfaceId interface, std::vector<std::uint64_t> offsets) {
    TimeRing& ring = transport.interface_record(interface).announce_arrivals;
    ring.clear();
    // Writes to the ring directly and so skips record_arrival and its size limit. An offset must
    // not exceed the current time, since the unsigned subtraction would wrap around.
    for (std::uint64_t offset : offsets) ring.push_back(clock.now_ms() - offset);
  }

  void path_requests_before_now(InterfaceId interface, std::vector<std::uint64_t> offsets) {
    // Path requests have a ring of their own, so filling it leaves the announce rate unchanged.
    TimeRing& ring = transport.interface_record(interface).path_request_arrivals;
    ring.clear();
    for (std::uint64_t offset : offsets) ring.push_back(clock.now_ms() - offset);
  }
};

TEST(IngressRate, RateOfARing) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> samples;
    std::uint64_t now;
    double rate;
    // Samples left afterwards: asking for the rate can also remove an old sample, so it changes
    // the ring.
    std::size_t left;
  };
  // The rate is the number of samples divided by the seconds since the oldest. Three samples over
  // 500 ms give 3 / 0.5 = 6, and a sample exactly 10 s old still counts and stays: 3 / 10 = 0.3.
  // At 12 s the result is 3 / 12 = 0.25 and the oldest is removed; four samples over 20 s give 4 /
  // 20 = 0.2. Fewer than three samples, or no time between them, give 0.
  const std::vector<Case> cases = {
      {"two samples are too few", {1000, 1100}, 1200, 0.0, 2},
      {"three within 500 ms", {1000, 1250, 1500}, 1500, 6.0, 3},
      {"three in the same millisecond", {1000, 1000, 1000}, 1000, 0.0, 3},
      {"window edge keeps the oldest", {1000, 5000, 9000}, 11000, 0.3, 3},
      // The removed sample still counts in this evaluation's rate.
      {"oldest beyond the window is dropped", {1000, 11000, 11500}, 13000, 0.25, 2},
      {"only one sample dropped per evaluation", {0, 1, 2, 20000}, 20000, 0.2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeRing ring(c.samples.begin(), c.samples.end());
    EXPECT_DOUBLE_EQ(arrival_rate(ring, c.now), c.rate);
    EXPECT_EQ(ring.size(), c.left);
  }
}

TEST(IngressRate, RingKeepsTheNewest48) {
  TimeRing ring;
  // Records the times 0 to 49. With room for 48, the two oldest are pushed out and 2 becomes the
  // front.
  for (std::uint64_t t = 0; t < 50; ++t) record_arrival(ring, t);
  ASSERT_EQ(ring.size(), ARRIVAL_RING_SIZE);
  EXPECT_EQ(ring.front(), 2u);
  EXPECT_EQ(ring.back(), 49u);
}

TEST_F(IngressTest, ThreeAnnouncesWithin500msStartABurstAndTheNextUnknownIsHeld) {
  transport.interface_record(ETH).ingress.reset();  // a fresh interface: state created on first use
  clock.advance_ms(100);
  record_announce_arrival(transport, ETH, clock.now_ms());
  EXPECT_FALSE(ingress_burst_active(transport, ETH));
  clock.advance_ms(250);
  record_announce_arrival(transport, ETH, clock.now_ms());
  EXPECT_FALSE(ingress_burst_active(transport, ETH));
  clock.advance_ms(250);
  // The three arrivals are at 1100, 1350 and 1600 ms, so the rate is 3 / 0.5 = 6 per second, above
  // the limit of 3 for a young interface.
  record_announce_arrival(transport, ETH, clock.now_ms());
  EXPECT_TRUE(ingress_burst_active(transport, ETH));

  const IngressState& state = transport.interfaces.at(ETH).ingress.value();
  // The state was reset above, so its age counts from the first recorded arrival at 1100 and not
  // from registration.
  EXPECT_EQ(state.registered_at, 1100u);
  EXPECT_TRUE(state.burst_active);
  EXPECT_EQ(state.burst_activated, 1600u);
  // 1600 + 15000: held announces may not leave before 15 s have passed since the burst began.
  EXPECT_EQ(state.release_at, 16600u);

  // The next announce for a destination without a path is held by reception.
  SignedAnnounce announce = signed_announce();
  Packet packet = unpack_packet(announce.frame).value();
  // Set by hand because this test skips the front of reception, where the hop would have been
  // counted.
  packet.hops = 1;
  ASSERT_TRUE(handle_announce(transport, packet, ETH, announce.frame, false, false));
  ASSERT_TRUE(transport.interfaces.at(ETH).held.contains(announce.destination));
  EXPECT_EQ(transport.interfaces.at(ETH).held.at(announce.destination).hops, 1);
  EXPECT_EQ(transport.storage.get_path(announce.destination), nullptr);
  // Holding an announce is not a drop, so no counter moves.
  EXPECT_EQ(transport.stats.drops.total, 0u);
}

TEST_F(IngressTest, BurstThresholdsDependOnInterfaceAge) {
  struct Case {
    const char* name;
    bool path_requests;
    std::uint64_t age_ms;  // since registration
    std::vector<std::uint64_t> offsets;
    bool burst;
  };
  // n samples with the oldest 1000 ms ago give n arrivals per second.
  const std::vector<std::uint64_t> six = {1000, 800, 600, 400, 200, 0};
  const std::vector<std::uint64_t> three = {1000, 500, 0};
  const std::vector<std::uint64_t> nine = {1000, 900, 800, 700, 600, 500, 400, 300, 0};
  const std::vector<std::uint64_t> eleven = {1000, 900, 800, 700, 600, 500, 400, 300, 200, 100, 0};
  // Age 7200000 ms is two hours. Six per second is a burst at age 0 and no longer one at two
  // hours, where only the faster rows count. Exactly 3 per second does not start a burst, as the
  // rate has to exceed the threshold.
  const std::vector<Case> cases = {
      {"young announces 6/s", false, 0, six, true},
      {"young announces exactly 3/s", false, 7199999, three, false},
      {"old announces 6/s", false, 7200000, six, false},
      {"old announces 11/s", false, 7200000, eleven, true},
      {"young path requests 6/s", true, 0, six, true},
      {"old path requests 6/s", true, 7200000, six, false},
      {"old path requests 9/s", true, 7200000, nine, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Far enough from zero that taking an age of 7200000 ms away for registered_at cannot wrap
    // below it.
    clock.set_ms(10'000'000);
    // Replaces the whole state, so burst flags and release times from the previous row are gone as
    // well.
    transport.interface_record(ETH).ingress = IngressState{.registered_at = clock.now_ms() - c.age_ms};
    if (c.path_requests) {
      path_requests_before_now(ETH, c.offsets);
      EXPECT_EQ(path_request_burst_active(transport, ETH), c.burst);
      EXPECT_EQ(transport.interfaces.at(ETH).ingress.value().pr_burst_active, c.burst);
      EXPECT_FALSE(transport.interfaces.at(ETH).ingress.value().burst_active);
      // A path request burst has its own flag and does not set the release time for held
      // announces.
      EXPECT_EQ(transport.interfaces.at(ETH).ingress.value().release_at, 0u);
    } else {
      arrivals_before_now(ETH, c.offsets);
      EXPECT_EQ(ingress_burst_active(transport, ETH), c.burst);
      EXPECT_EQ(transport.interfaces.at(ETH).ingress.value().burst_active, c.burst);
      EXPECT_FALSE(transport.interfaces.at(ETH).ingress.value().pr_burst_active);
    }
  }
}

TEST_F(IngressTest, AnnounceBurstEndsAfter15sOnlyWithMoreThanFiveSamples) {
  // 3 / 0.5 s = 6 per second starts the burst.
  arrivals_before_now(ETH, {500, 250, 0});
  ASSERT_TRUE(ingress_burst_active(transport, ETH));
  const std::uint64_t start = clock.now_ms();

  // Quiet again, but not yet 15 s after the start: still in the burst.
  clock.set_ms(start + 15000);
  // Seven samples over 6 s are about 1.2 per second. The rate and the sample count would both
  // allow an end, so only the elapsed time keeps the burst going; exactly 15000 ms is not enough.
  arrivals_before_now(ETH, {6000, 5000, 4000, 3000, 2000, 1000, 0});
  EXPECT_TRUE(ingress_burst_active(transport, ETH));
  EXPECT_TRUE(transport.interfaces.at(ETH).ingress.value().burst_active);

  // Past 15 s with only five samples: the burst stays set.
  clock.set_ms(start + 15001);
  // Five samples over 4 s give 1.25 per second: slow enough and late enough, but one sample short.
  arrivals_before_now(ETH, {4000, 3000, 2000, 1000, 0});
  EXPECT_TRUE(ingress_burst_active(transport, ETH));
  EXPECT_TRUE(transport.interfaces.at(ETH).ingress.value().burst_active);

  // Six samples at a low rate end it; the ending call still reports it.
  arrivals_before_now(ETH, {5000, 4000, 3000, 2000, 1000, 0});
  EXPECT_TRUE(ingress_burst_active(transport, ETH));
  EXPECT_FALSE(transport.interfaces.at(ETH).ingress.value().burst_active);
  // The call before cleared the flag but still answered true, so only this one reports that the
  // burst is over.
  EXPECT_FALSE(ingress_burst_active(transport, ETH));
}

TEST_F(IngressTest, PathRequestBurstEndsWithFewSamples) {
  path_requests_before_now(ETH, {500, 250, 0});
  ASSERT_TRUE(path_request_burst_active(transport, ETH));
  const std::uint64_t start = clock.now_ms();

  // The ring is left as it was, with three samples at most. Unlike an announce burst, this one
  // needs no minimum number of samples to end.
  clock.set_ms(start + 15000);
  EXPECT_TRUE(path_request_burst_active(transport, ETH));
  EXPECT_TRUE(transport.interfaces.at(ETH).ingress.value().pr_burst_active);

  clock.set_ms(start + 15001);
  // As with announces, the call that ends the burst still answers true, and the next one answers
  // false.
  EXPECT_TRUE(path_request_burst_active(transport, ETH));
  EXPECT_FALSE(transport.interfaces.at(ETH).ingress.value().pr_burst_active);
  EXPECT_FALSE(path_request_burst_active(transport, ETH));
}

TEST_F(IngressTest, HoldKeepsTheCopyWithFewestHops) {
  const Hash16 d = hash_of(7);
  // Single bytes are enough as frames, because holding does not parse them; a bad frame is noticed
  // only on release.
  const Bytes first{1}, second{2}, third{3}, fourth{4};
  EXPECT_TRUE(hold_announce(transport, ETH, d, first, 3));
  EXPECT_TRUE(hold_announce(transport, ETH, d, second, 3));  // same hops: replaced
  EXPECT_EQ(transport.interfaces.at(ETH).held.at(d).frame, second);
  EXPECT_TRUE(hold_announce(transport, ETH, d, third, 4));  // more hops: ignored, still held
  EXPECT_EQ(transport.interfaces.at(ETH).held.at(d).frame, second);
  EXPECT_EQ(transport.interfaces.at(ETH).held.at(d).hops, 3);
  EXPECT_TRUE(hold_announce(transport, ETH, d, fourth, 2));
  EXPECT_EQ(transport.interfaces.at(ETH).held.at(d).frame, fourth);
  EXPECT_EQ(transport.interfaces.at(ETH).held.at(d).hops, 2);
}

TEST_F(IngressTest, The257thHeldDestinationIsRefusedAndCounted) {
  for (int i = 0; i < 256; ++i) {
    Hash16 d{};
    // The first byte alone tells the destinations apart, and the values 0 to 255 give exactly as
    // many keys as the table has places.
    d[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(hold_announce(transport, ETH, d, Bytes{1}, 1));
  }
  // A destination already held is still replaced when the table is full.
  EXPECT_TRUE(hold_announce(transport, ETH, Hash16{}, Bytes{9}, 1));
  EXPECT_EQ(transport.interfaces.at(ETH).held.at(Hash16{}).frame, Bytes{9});
  // Another interface has its own table.
  EXPECT_TRUE(hold_announce(transport, RADIO, hash_of(0xEE), Bytes{1}, 1));

  // Reception during a burst: the 257th destination is refused and counted.
  transport.interfaces.at(ETH).ingress.value().burst_active = true;
  transport.interfaces.at(ETH).ingress.value().burst_activated = clock.now_ms();
  SignedAnnounce announce = signed_announce();
  Packet packet = unpack_packet(announce.frame).value();
  // A refusal because of a full table still returns success; the drop counter is the only sign of
  // it.
  ASSERT_TRUE(handle_announce(transport, packet, ETH, announce.frame, false, false));
  EXPECT_EQ(transport.interfaces.at(ETH).held.size(), MAX_HELD_ANNOUNCES);
  EXPECT_FALSE(transport.interfaces.at(ETH).held.contains(announce.destination));
  EXPECT_EQ(transport.stats.drops[DropReason::IngressBurstAnnounce], 1u);
  EXPECT_EQ(transport.stats.drops.total, 1u);
  EXPECT_EQ(transport.storage.get_path(announce.destination), nullptr);
}

TEST_F(IngressTest, AnnouncesTooFarToBeReleasedAreDroppedNotHeld) {
  transport.interfaces.at(ETH).ingress.value().burst_active = true;
  transport.interfaces.at(ETH).ingress.value().burst_activated = clock.now_ms();
  // As many far announces as the hold table has places, at and beyond the
  // release bound: none takes a place.
  for (std::size_t i = 0; i < MAX_HELD_ANNOUNCES; ++i) {
    SignedAnnounce far = signed_announce();
    Packet packet = unpack_packet(far.frame).value();
    // Spreads the hop counts over 128 values from the bound upwards, so the bound itself is tested
    // as well as counts far beyond it.
    packet.hops = static_cast<std::uint8_t>(HELD_RELEASE_HOP_BOUND + i % 128);
    ASSERT_TRUE(handle_announce(transport, packet, ETH, far.frame, false, false));
  }
  EXPECT_TRUE(transport.interfaces.at(ETH).held.empty());
  EXPECT_EQ(transport.stats.drops[DropReason::AnnounceOverMaxHops], MAX_HELD_ANNOUNCES);
  // The announces were refused for their distance and not for lack of room, so the counter for a
  // full table stays at zero.
  EXPECT_EQ(transport.stats.drops[DropReason::IngressBurstAnnounce], 0u);
  EXPECT_EQ(transport.stats.drops.total, MAX_HELD_ANNOUNCES);

  // The table is still there for announces that can be released.
  SignedAnnounce near = signed_announce();
  Packet packet = unpack_packet(near.frame).value();
  // One below the bound is the largest hop count that is still held.
  packet.hops = HELD_RELEASE_HOP_BOUND - 1;
  ASSERT_TRUE(handle_announce(transport, packet, ETH, near.frame, false, false));
  EXPECT_TRUE(transport.interfaces.at(ETH).held.contains(near.destination));
}

TEST_F(IngressTest, HeldAnnouncesAreReleasedOnePer5sFewestHopsFirst) {
  SignedAnnounce two = signed_announce(), three = signed_announce(), far = signed_announce();
  ASSERT_TRUE(hold_announce(transport, ETH, three.destination, three.frame, 3));
  // hold_announce takes 200 hops without complaint, because the distance check is in
  // handle_announce. Calling it directly is what gets such an entry into the table.
  ASSERT_TRUE(hold_announce(transport, ETH, far.destination, far.frame, 200));
  ASSERT_TRUE(hold_announce(transport, ETH, two.destination, two.frame, 2));
  transport.interfaces.at(ETH).ingress.value().release_at = 20000;

  clock.set_ms(20000);  // not later than release_at
  run_ingress();
  EXPECT_EQ(transport.interfaces.at(ETH).held.size(), 3u);

  clock.set_ms(20001);
  // One run releases one announce. The one with 2 hops goes first although it was stored last.
  run_ingress();
  const PathEntry* path = transport.storage.get_path(two.destination);
  ASSERT_NE(path, nullptr);
  // The stored hop count is used as it is; coming back through reception does not add another hop.
  EXPECT_EQ(path->hops, 2);
  EXPECT_EQ(path->interface, ETH);
  EXPECT_FALSE(transport.interfaces.at(ETH).held.contains(two.destination));
  // 20001 + 5000: the next release has to wait for 5 s after this one, and the clock must then be
  // past that time, so 25001 is still too early and 25002 is not.
  EXPECT_EQ(transport.interfaces.at(ETH).ingress.value().release_at, 25001u);
  // The released announce went through reception again: one arrival sample.
  EXPECT_EQ(transport.interfaces.at(ETH).announce_arrivals.size(), 1u);

  clock.set_ms(25001);
  run_ingress();
  EXPECT_EQ(transport.storage.get_path(three.destination), nullptr);

  clock.set_ms(25002);
  run_ingress();
  ASSERT_NE(transport.storage.get_path(three.destination), nullptr);
  EXPECT_EQ(transport.storage.get_path(three.destination)->hops, 3);

  // 200 hops is beyond the release bound: never released.
  for (int i = 0; i < 5; ++i) {
    clock.advance_ms(60000);
    run_ingress();
  }
  EXPECT_TRUE(transport.interfaces.at(ETH).held.contains(far.destination));
  EXPECT_EQ(transport.storage.get_path(far.destination), nullptr);
  // Only the announces with 2 and 3 hops were accepted; the far one stayed in the table through
  // five more minutes.
  EXPECT_EQ(transport.stats.announces_accepted, 2u);
}

TEST_F(IngressTest, NoReleaseWhileTheRateIsAtTheThreshold) {
  SignedAnnounce held = signed_announce();
  ASSERT_TRUE(hold_announce(transport, ETH, held.destination, held.frame, 1));
  clock.set_ms(100000);
  arrivals_before_now(ETH, {1000, 500, 0});  // 3 per second: the young threshold
  // A burst needs a rate above the threshold and a release needs one below it. At exactly 3 per
  // second neither happens.
  release_held();
  EXPECT_TRUE(transport.interfaces.at(ETH).held.contains(held.destination));

  clock.advance_ms(1);  // 3 / 1.001 s: below
  release_held();
  EXPECT_FALSE(transport.interfaces.at(ETH).held.contains(held.destination));
  EXPECT_NE(transport.storage.get_path(held.destination), nullptr);
}

TEST_F(IngressTest, BrokenHeldAnnouncesAreLoggedAndDropped) {
  quonet_test::LogCapture logs;
  SignedAnnounce forged = signed_announce();
  forged.frame.back() ^= 0x01;  // in the signature: no application data
  // Held with 1 hop so that it is released before the forged one with 2 hops, which fixes the
  // order of the two log lines checked below.
  ASSERT_TRUE(hold_announce(transport, ETH, hash_of(1), Bytes{0x01}, 1));
  ASSERT_TRUE(hold_announce(transport, ETH, forged.destination, forged.frame, 2));

  clock.set_ms(100000);
  release_held();
  // An entry that fails to parse is removed all the same, so it cannot block the announces behind
  // it.
  EXPECT_FALSE(transport.interfaces.at(ETH).held.contains(hash_of(1)));
  // 10 s later, which is more than the 5 s that must pass between two releases.
  clock.set_ms(110000);
  release_held();
  EXPECT_TRUE(transport.interfaces.at(ETH).held.empty());
  EXPECT_EQ(transport.storage.get_path(forged.destination), nullptr);

  std::vector<std::string> texts;
  // Other messages may be logged too, so only the two kinds about failed releases are collected.
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("Dropped unparseable") || line.text.starts_with("Error releasing")) {
      texts.push_back(line.text);
    }
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Dropped unparseable held announce: " + std::string(display_text(PacketError::TooShort)));
  EXPECT_EQ(texts[1], "Error releasing held announce: announce error: " +
                          display_text(AnnounceError(AnnounceError::Kind::InvalidSignature)));
}

TEST_F(IngressTest, IngressControlOffLeavesTheInterfaceAlone) {
  set_ingress_control(transport, ETH, false);
  EXPECT_FALSE(ingress_control_enabled(transport, ETH));
  EXPECT_TRUE(ingress_control_enabled(transport, RADIO));

  // The periodic evaluation skips it even at a burst rate.
  arrivals_before_now(ETH, {500, 250, 0});
  // RADIO gets the same samples with its control still on. Its burst shows that the rate is high
  // enough and that the setting alone protects ETH.
  arrivals_before_now(RADIO, {500, 250, 0});
  run_ingress();
  EXPECT_FALSE(transport.interfaces.at(ETH).ingress.value().burst_active);
  EXPECT_TRUE(transport.interfaces.at(RADIO).ingress.value().burst_active);

  // Reception does not hold announces on it, even while its state says burst.
  transport.interfaces.at(ETH).ingress.value().burst_active = true;
  SignedAnnounce announce = signed_announce();
  Packet packet = unpack_packet(announce.frame).value();
  ASSERT_TRUE(handle_announce(transport, packet, ETH, announce.frame, false, false));
  EXPECT_TRUE(transport.interface_record(ETH).held.empty());
  // The path is stored at once, so the announce took the normal way through reception despite the
  // burst flag.
  EXPECT_NE(transport.storage.get_path(announce.destination), nullptr);
}

}  // namespace
}  // namespace quonet_core::transport
