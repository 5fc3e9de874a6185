#include "quonet_core/resource/window.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quonet_core::resource {
namespace {

using P = ResourceWindowPolicy;

TEST(ResourceWindowPolicyText, KeywordsInAnyCaseWithBlanks) {
  const std::pair<std::string, std::optional<P>> cases[] = {
      {"current", P::Current},
      {"zorvathlike", P::Zorvathlike},
      {"adaptive", P::Adaptive},
      {"  ADAPTIVE  ", P::Adaptive},
      {"\tZorvathLike\n", P::Zorvathlike},
      {"Current\r\n", P::Current},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"adaptive2", std::nullopt},
      {"curr ent", std::nullopt},
      {"adaptiv", std::nullopt},
      {std::string("current\0", 8), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_window_policy(text), expected);
  }
  EXPECT_EQ(static_cast<int>(P::Current), 0);
  EXPECT_EQ(static_cast<int>(P::Zorvathlike), 1);
  EXPECT_EQ(static_cast<int>(P::Adaptive), 2);
}

TEST(ResourceWindowCurrent, SteadyRateGrowsOneStepPerWindowPlusFourRounds) {
  // At 20000 B/s the maximum stays 10. Growth from window w needs w + 4
  // rounds: 4 -> 5 after 8 rounds, 5 -> 6 after 9 more (17), then 27, 38,
  // 50 and 63 rounds for 7, 8, 9 and 10; after that the window stays.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> steps = {{7, 4},  {8, 5},  {16, 5}, {17, 6},  {27, 7},
                                                                      {38, 8}, {50, 9}, {62, 9}, {63, 10}, {200, 10}};
  ResourceWindow state;
  std::uint64_t rounds = 0;
  for (auto [after, window] : steps) {
    while (rounds < after) {
      update_resource_window(state, P::Current, 20000, 1);
      ++rounds;
    }
    EXPECT_EQ(state.window, window) << "after " << after << " rounds";
    EXPECT_EQ(state.window_max, 10u);
    EXPECT_EQ(state.rounds, after);
  }
  EXPECT_EQ(state.window_min, 2u);
}

TEST(ResourceWindowCurrent, FirstPartRateBands) {
  struct Case {
    std::uint64_t rate;
    std::uint64_t window_before, max_before;
    std::uint64_t window_after, max_after;
  };
  // One round from rounds_since_growth 0 never reaches window + 4, so only
  // the band acts on the window.
  const Case cases[] = {
      {999, 7, 10, 4, 4},      {0, 3, 75, 3, 4},    {1000, 7, 4, 7, 10},  {14999, 12, 75, 10, 10},
      {15000, 12, 75, 12, 75}, {50000, 6, 4, 6, 4}, {50001, 6, 4, 6, 75}, {90000, 60, 10, 60, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    ResourceWindow state;
    state.window = c.window_before;
    state.window_max = c.max_before;
    update_resource_window(state, P::Current, c.rate, 123456);
    EXPECT_EQ(state.window, c.window_after);
    EXPECT_EQ(state.window_max, c.max_after);
    EXPECT_EQ(state.rounds, 1u);
    EXPECT_EQ(state.fast_rounds, 0u);
  }
}

TEST(ResourceWindowCurrent, WindowCutBelowTheRoundCountStillGrows) {
  // Seven rounds at a fast rate lift the maximum to 75 with the window still
  // 4 and seven rounds counted; a slow eighth round grows the window to 5
  // before its band cuts it back to 4, and the count restarts.
  ResourceWindow state;
  for (int i = 0; i < 7; ++i) update_resource_window(state, P::Current, 60000, 0);
  EXPECT_EQ(state.rounds_since_growth, 7u);
  update_resource_window(state, P::Current, 500, 0);
  EXPECT_EQ(state.window, 4u);
  EXPECT_EQ(state.window_max, 4u);
  EXPECT_EQ(state.rounds_since_growth, 0u);
  // A count already past window + 4 (the window was cut since) grows the
  // window at the next round instead of never matching again.
  state.window = 2;
  state.window_max = 75;
  state.rounds_since_growth = 9;
  update_resource_window(state, P::Current, 20000, 0);
  EXPECT_EQ(state.window, 3u);
  EXPECT_EQ(state.rounds_since_growth, 0u);
}

TEST(ResourceWindowRated, GrowthDragsTheMinimumAlong) {
  // Each round: window + 1 below the maximum; the minimum follows once the
  // window is more than 3 above it. 4 -> 5 (min 2), 6 (3), 7 (4), 8 (5),
  // 9 (6), 10 (7), then held at the maximum 10.
  for (P policy : {P::Zorvathlike, P::Adaptive}) {
    ResourceWindow state;
    const std::pair<std::uint64_t, std::uint64_t> expected[] = {{5, 2}, {6, 3},  {7, 4},  {8, 5},
                                                                {9, 6}, {10, 7}, {10, 7}, {10, 7}};
    for (auto [window, minimum] : expected) {
      update_resource_window(state, policy, 999999, 1000);
      EXPECT_EQ(state.window, window);
      EXPECT_EQ(state.window_min, minimum);
    }
    EXPECT_EQ(state.window_max, 10u);
    EXPECT_EQ(state.rounds, 8u);
    EXPECT_EQ(state.rounds_since_growth, 0u);
  }
}

TEST(ResourceWindowRated, RoundRateSequences) {
  struct Case {
    const char* name;
    P policy;
    std::vector<std::uint64_t> round_rates;
    std::uint64_t max_after;
    std::uint64_t fast, very_slow;
  };
  const Case cases[] = {
      {"four fast rounds", P::Adaptive, {6251, 6251, 6251, 6251}, 75, 4, 0},
      {"three fast rounds", P::Adaptive, {6251, 6251, 6251}, 10, 3, 0},
      {"6250 is not fast", P::Adaptive, {6251, 6251, 6251, 6250}, 10, 3, 0},
      {"fast rounds need not be consecutive", P::Zorvathlike, {7000, 100, 7000, 3000, 7000, 7000}, 75, 4, 0},
      {"two very slow rounds", P::Zorvathlike, {249, 100}, 4, 0, 2},
      {"250 is not very slow", P::Zorvathlike, {250, 250, 250}, 10, 0, 0},
      {"slow after a fast round", P::Zorvathlike, {6251, 249, 0, 0}, 10, 1, 0},
      {"fast after slow lifts again", P::Adaptive, {0, 0, 9000, 9000, 9000, 9000}, 75, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceWindow state;
    for (std::uint64_t rate : c.round_rates) update_resource_window(state, c.policy, 0, rate);
    EXPECT_EQ(state.window_max, c.max_after);
    EXPECT_EQ(state.fast_rounds, c.fast);
    EXPECT_EQ(state.very_slow_rounds, c.very_slow);
  }
}

TEST(ResourceWindowRated, VerySlowRoundsDoNotCutTheWindow) {
  ResourceWindow state;
  update_resource_window(state, P::Zorvathlike, 0, 249);  // window 5
  update_resource_window(state, P::Zorvathlike, 0, 100);  // window 6, maximum 4
  EXPECT_EQ(state.window, 6u);
  EXPECT_EQ(state.window_max, 4u);
  update_resource_window(state, P::Zorvathlike, 0, 100);  // above the maximum: no growth
  EXPECT_EQ(state.window, 6u);
}

TEST(ResourceWindowShrink, TimeoutByPolicy) {
  struct Case {
    const char* name;
    P policy;
    std::uint64_t window, minimum, maximum;
    std::uint64_t window_after, max_after;
  };
  const Case cases[] = {
      {"current never shrinks", P::Current, 8, 2, 14, 8, 14},
      // 14 - 1 = 13, 13 - 7 = 6 >= 4, so 12.
      {"zorvathlike, wide maximum", P::Zorvathlike, 8, 2, 14, 7, 12},
      // 11 - 1 = 10, 10 - 7 = 3: one step only.
      {"zorvathlike, close maximum", P::Zorvathlike, 8, 2, 11, 7, 10},
      {"zorvathlike at the minimum", P::Zorvathlike, 2, 2, 14, 2, 14},
      // The maximum reaches the minimum and stops there.
      {"zorvathlike, maximum at the minimum", P::Zorvathlike, 4, 3, 3, 3, 3},
      // A maximum already cut below the window by slow rounds (4 under 6):
      // 4 - 1 = 3, and 3 is not 4 or more above the window 5.
      {"zorvathlike, maximum below the window", P::Zorvathlike, 6, 2, 4, 5, 3},
      {"adaptive keeps the maximum", P::Adaptive, 8, 2, 14, 7, 14},
      {"adaptive at the minimum", P::Adaptive, 2, 2, 14, 2, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceWindow state;
    state.window = c.window;
    state.window_min = c.minimum;
    state.window_max = c.maximum;
    shrink_resource_window(state, c.policy);
    EXPECT_EQ(state.window, c.window_after);
    EXPECT_EQ(state.window_max, c.max_after);
    EXPECT_EQ(state.window_min, c.minimum);
    EXPECT_EQ(state.rounds, 0u);
  }
}

}  // namespace
}  // namespace quonet_core::resource
