/*
 * Checks which time a node puts into its own announces and how it estimates that time when it has
 * no wall clock. check_wall_clock takes the wall clock if there is one, otherwise the estimate
 * carried forward, otherwise the lower bound plus the clock's running time. update_wall_estimate
 * moves the estimate from emission times received in announces. Both work on transport.wall_clock,
 * whose warned flag lets the warning about an implausible clock appear only once.
 */
#include "quonet_core/transport/internal/wall_clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/random.h"
#include "support/log_capture.h"

namespace quonet_core::transport {
namespace {

// LOWER and UPPER are the ends of the plausible range in seconds, and both belong to it.
constexpr std::uint64_t LOWER = 1791397216;
constexpr std::uint64_t UPPER = 7258118400;
constexpr std::uint64_t DAY = 86400;
constexpr std::uint64_t T0 = 1'800'000'000;

// The manual clock has no Unix time until set_unix_secs gives it one, so tests that skip that call
// run as a node without a wall clock.
struct WallClockTest : ::testing::Test {
  ManualClock clock{0};
  SeededRandom random{3};
  Transport transport{TransportConfig{}, clock, new_embedded_storage(StorageCaps::compact_caps()),
                      generate_identity(random)};

  std::size_t warnings(const quonet_test::LogCapture& logs) const {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
      // Matches the level and the start of the sentence, so other log lines do not count.
      if (line.level == log::Level::Warn && line.text.starts_with("This node's wall clock is implausible")) ++n;
    }
    return n;
  }
};

TEST_F(WallClockTest, EmissionTimeOfOwnAnnounces) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> wall;
    std::optional<WallEstimate> estimate;
    std::uint64_t now;
    std::uint64_t expected;
    bool warns;
  };
  // Elapsed time is cut to whole seconds: an estimate taken at 2000 and read at 9500 gains 7. One
  // taken after now gains nothing, where an unsigned subtraction would wrap. A wall clock outside
  // the range is still used and only warned about, while results from either source stop at
  // MAX_EMISSION_TIME.
  const std::vector<Case> cases = {
      {"no wall clock, no estimate", std::nullopt, std::nullopt, 5000, LOWER + 5, false},
      {"no wall clock, whole seconds only", std::nullopt, std::nullopt, 5999, LOWER + 5, false},
      {"estimate carried forward", std::nullopt, WallEstimate{T0, 2000}, 9500, T0 + 7, false},
      {"estimate taken after now", std::nullopt, WallEstimate{T0, 9000}, 5000, T0, false},
      {"estimate past the largest emission", std::nullopt, WallEstimate{UPPER, 0}, std::uint64_t{1} << 60,
       MAX_EMISSION_TIME, false},
      {"plausible wall clock", T0, WallEstimate{T0 + 500, 0}, 5000, T0, false},
      {"wall clock at the lower bound", LOWER, std::nullopt, 0, LOWER, false},
      {"wall clock at the upper bound", UPPER, std::nullopt, 0, UPPER, false},
      {"wall clock below the range is used", 1000, std::nullopt, 5000, 1000, true},
      {"wall clock above the range is used", UPPER + 1, std::nullopt, 0, UPPER + 1, true},
      {"wall clock far in the future saturates", std::uint64_t{1} << 41, std::nullopt, 0, MAX_EMISSION_TIME, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quonet_test::LogCapture logs;
    // Reset for each case, as a flag left set by an earlier one would suppress the expected
    // warning.
    transport.wall_clock.warned = false;
    transport.wall_clock.estimate = c.estimate;
    clock.set_unix_secs(c.wall);
    EXPECT_EQ(check_wall_clock(transport, c.now), c.expected);
    EXPECT_EQ(warnings(logs), c.warns ? 1u : 0u);
    EXPECT_EQ(transport.wall_clock.warned, c.warns);
  }
  // 2^40 - 1, the largest value that five bytes can hold.
  EXPECT_EQ(MAX_EMISSION_TIME, 1099511627775u);
}

TEST_F(WallClockTest, ImplausibleClockWarnsOnce) {
  quonet_test::LogCapture logs;
  clock.set_unix_secs(1000);
  EXPECT_EQ(check_wall_clock(transport, 0), 1000u);
  // A second implausible value is used as well but brings no second warning.
  clock.set_unix_secs(2000);
  EXPECT_EQ(check_wall_clock(transport, 0), 2000u);
  EXPECT_EQ(warnings(logs), 1u);
  const auto& lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().target, log::TRANSPORT);
  EXPECT_EQ(lines.front().text,
            "This node's wall clock is implausible (dead RTC, restored snapshot, or missing NTP?). Announces carry "
            "it verbatim and will degrade this node's entries in peers' path tables until the system clock is fixed");
}

TEST_F(WallClockTest, WarningFlagIsSetWithoutALogSink) {
  clock.set_unix_secs(1000);
  // The flag is set although no capture is listening, so the one attached afterwards sees no
  // warning.
  check_wall_clock(transport, 0);
  EXPECT_TRUE(transport.wall_clock.warned);
  quonet_test::LogCapture logs;
  check_wall_clock(transport, 0);
  EXPECT_EQ(warnings(logs), 0u);
}

TEST_F(WallClockTest, EstimateFollowsReceivedEmissions) {
  clock.set_ms(2000);
  // Not newer than the default estimate (the lower bound + 2 s): nothing.
  update_wall_estimate(transport, LOWER + 2, 2000);
  EXPECT_FALSE(transport.wall_clock.estimate);
  EXPECT_EQ(transport.wall_clock.state, WallEstimateState::Unset);

  // The first plausible emission is taken as it is, however far it jumps.
  update_wall_estimate(transport, T0, 2000);
  ASSERT_TRUE(transport.wall_clock.estimate);
  EXPECT_EQ(transport.wall_clock.estimate->seconds, T0);
  EXPECT_EQ(transport.wall_clock.estimate->taken_at_ms, 2000u);
  EXPECT_EQ(transport.wall_clock.state, WallEstimateState::Estimated);
  EXPECT_EQ(check_wall_clock(transport, 5000), T0 + 3);

  // Later ones move it by at most a day per announce.
  update_wall_estimate(transport, T0 + 10 * DAY, 4000);
  // At 4000 the estimate has run on to T0 + 2, and the announce, ten days ahead, may add just one
  // day to that.
  EXPECT_EQ(transport.wall_clock.estimate->seconds, T0 + 2 + DAY);
  EXPECT_EQ(transport.wall_clock.estimate->taken_at_ms, 4000u);
  update_wall_estimate(transport, T0 + DAY + 100, 4000);
  // Only 98 seconds ahead of T0 + 2 + DAY, so it is taken whole.
  EXPECT_EQ(transport.wall_clock.estimate->seconds, T0 + DAY + 100);

  // Older than the estimate, or outside the plausible range: never.
  const WallEstimate before = *transport.wall_clock.estimate;
  for (std::uint64_t emission : {T0, LOWER - 1, UPPER + 1, MAX_EMISSION_TIME}) {
    SCOPED_TRACE(emission);
    update_wall_estimate(transport, emission, 6000);
    EXPECT_EQ(transport.wall_clock.estimate->seconds, before.seconds);
    // A refused emission leaves the time of taking alone too; moving it without adding the elapsed
    // seconds would set the estimate back.
    EXPECT_EQ(transport.wall_clock.estimate->taken_at_ms, before.taken_at_ms);
  }
  // The upper bound itself is plausible.
  update_wall_estimate(transport, UPPER, 6000);
  // The estimate ran on by 2 seconds from 4000 to 6000, then moved by the daily limit instead of
  // jumping to UPPER.
  EXPECT_EQ(transport.wall_clock.estimate->seconds, T0 + DAY + 100 + 2 + DAY);
}

// The first emission has no step limit, so the range check alone keeps a wild value from becoming
// the estimate.
TEST_F(WallClockTest, ImplausibleEmissionNeverStartsAnEstimate) {
  update_wall_estimate(transport, UPPER + 1, 1000);
  update_wall_estimate(transport, LOWER - 1, 1000);
  EXPECT_FALSE(transport.wall_clock.estimate);
  EXPECT_EQ(transport.wall_clock.state, WallEstimateState::Unset);
}

TEST_F(WallClockTest, WorkingWallClockNeverTouchesTheEstimate) {
  for (std::uint64_t wall : {T0, std::uint64_t{1000}}) {  // plausible or not, it is a clock
    clock.set_unix_secs(wall);
    update_wall_estimate(transport, T0 + DAY, 1000);
    EXPECT_FALSE(transport.wall_clock.estimate);
    EXPECT_EQ(transport.wall_clock.state, WallEstimateState::Unset);
  }
}

TEST_F(WallClockTest, EmissionOfAnAnnounce) {
  Destination d =
      create_destination(generate_identity(random), Direction::In, DestinationType::Single, "quonet", {"clock"})
          .value();
  // The time must come back unchanged from a built announce over the whole five-byte range, with 0
  // and the maximum included; building one applies no plausibility check.
  for (std::uint64_t emission : {T0, LOWER, std::uint64_t{0}, MAX_EMISSION_TIME}) {
    Packet packet = build_announce(d, std::nullopt, random, 0, emission).value();
    EXPECT_EQ(emission_secs(parse_announce(packet).value().random_hash), emission);
  }
}

}  // namespace
}  // namespace quonet_core::transport
