// The self-test's link profile and the waits priced from it: the worked
// figures, a Python oracle over random profiles, and profiles derived from
// "interface_stats" replies of every shape.

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "quonet_cli/selftest/link_profile.h"
#include "support/run_program.h"

namespace {

using namespace quonet_cli::selftest;
using namespace std::chrono_literals;
using nlohmann::json;
using quonet_std::driver::FixedAcquisition;
using quonet_std::driver::PerFrameAcquisition;

// Puts the description inside the profile and leaves the second member empty. That member carries
// the reason only when there is no profile, as in the `none` sizing further down.
LinkSizing sized(InterfacePacing pacing, std::string description = "the test radio") {
  return LinkSizing{LinkProfile{pacing, std::move(description)}, {}};
}

// Of the 1500 ms jitter ceiling, 300 ms is the per-frame spread, which leaves 1200 ms of
// contention. The worked figures below depend on these numbers, so changing one means working them
// out again.
InterfacePacing radio_1200() {
  InterfacePacing p;
  p.bitrate = 1200;
  p.tx_jitter_max_ms = 1500;
  p.tx_hold_spread_max_ms = 300;
  p.acquisition = FixedAcquisition{50};
  return p;
}

TEST(SelftestPricing, WorkedFigures) {
  const DrainPrice priced = price_drain_window(10, 100, sized(radio_1200()), 5s);
  // 100 bytes at 1200 bps take 666 ms, and 20% more makes 799 ms of air. The hold is 799 + 2 x
  // 1200 + 300 = 3499 ms, and half of it, rounded down, is 1749 ms per frame. The tail is hold
  // plus air, 4298 ms, so the window is 10 x 1749 + 4298 + 100 = 21888 ms.
  EXPECT_EQ(priced.window, 21888ms);
  EXPECT_EQ(priced.tail, 4298ms);
  EXPECT_NE(priced.explanation.find("air 0.80s/frame (payload 0.67s +20% preamble/header), hold 3.50s/frame"),
            std::string::npos)
      << priced.explanation;
  EXPECT_TRUE(priced.explanation.ends_with("= 10 x 1.75s + 4.30s + 0.10s = 21.9s")) << priced.explanation;

  // With no spread reported, the whole 1500 ms counts as contention and is doubled: 799 + 2 x 1500
  // = 3799 ms of hold, 300 ms more than before.
  InterfacePacing no_spread = radio_1200();
  no_spread.tx_hold_spread_max_ms.reset();
  const DrainPrice without = price_drain_window(10, 100, sized(no_spread), 5s);
  // hold 3799, per_frame 1899, tail 4598.
  EXPECT_EQ(without.tail, 4598ms);
  EXPECT_EQ(without.window, 10 * 1899ms + 4598ms + 100ms);
  EXPECT_NE(without.explanation.find("hold 3.80s/frame (air + 2x the 1.50s contention window"), std::string::npos);

  InterfacePacing per_frame = radio_1200();
  // Slots are multiplied by one frame's airtime, 3 x 799 = 2397 ms, and the second figure is a
  // floor. With zero slots the product is 0, so the 100 ms floor is returned.
  per_frame.acquisition = PerFrameAcquisition{3, 100};
  EXPECT_EQ(acquisition_ms(per_frame, 799), 2397u);
  per_frame.acquisition = PerFrameAcquisition{0, 100};
  EXPECT_EQ(acquisition_ms(per_frame, 799), 100u);
  // An unreported acquisition gives no value rather than zero, so a caller can tell unknown from
  // free.
  per_frame.acquisition = std::monostate{};
  EXPECT_EQ(acquisition_ms(per_frame, 799), std::nullopt);
}

TEST(SelftestPricing, ReannounceSlots) {
  struct Case {
    std::uint32_t bitrate;
    std::chrono::milliseconds slot;
    std::string text;
  };
  // Airtime is cut to whole milliseconds before it is divided by the 2% share: 209 bytes at 1200
  // bps take 1393 ms, and 1393 x 50 = 69650 ms. At 100000 bps, 16 ms gives 800 ms, which is raised
  // to 1000. At 83600 bps, exactly 20 ms gives 1000 ms by itself, so the text must not mention the
  // floor.
  const Case cases[] = {
      {1200, 69650ms,
       "69.7s — a 209B announce is 1.39s of air at 1200 bps, and announces may take 2% of an "
       "interface; sized from the test radio"},
      {100000, 1000ms,
       "1.0s — a 209B announce is 0.02s of air at 100000 bps, and announces may take 2% of an "
       "interface, floored at 1.0s so a fast link is not re-announced at its own millisecond slot; sized from the "
       "test radio"},
      {83600, 1000ms,
       "1.0s — a 209B announce is 0.02s of air at 83600 bps, and announces may take 2% of an "
       "interface; sized from the test radio"},
  };
  for (const Case& c : cases) {
    InterfacePacing p;
    p.bitrate = c.bitrate;
    const ReannounceSlot slot = price_reannounce_slot(sized(p));
    EXPECT_EQ(slot.slot, c.slot) << c.bitrate;
    EXPECT_EQ(slot.explanation, c.text);
  }
  // Without a profile the reason is quoted in the slot's explanation and the slot is a fixed 30 s.
  // The drain window becomes the caller's own fallback, here 12.5 s, with a zero tail.
  const LinkSizing none{std::nullopt, "no -c/--config given, so the daemon that owns the radio was not asked"};
  const ReannounceSlot fixed = price_reannounce_slot(none);
  EXPECT_EQ(fixed.slot, 30s);
  EXPECT_EQ(fixed.explanation,
            "30.0s fixed — no on-air bitrate to derive the 2% announce cap from (no -c/--config given, so "
            "the daemon that owns the radio was not asked)");
  const DrainPrice window = price_drain_window(10, 100, none, 12500ms);
  EXPECT_EQ(window.window, 12500ms);
  EXPECT_EQ(window.tail, 0ms);
  EXPECT_EQ(window.explanation,
            "no on-air bitrate to price airtime against; fixed 12.5s, and nothing priced to wait out past it");
}

TEST(SelftestPricing, OwnNextHopWinsWhenItKnowsItsBitrate) {
  const LinkSizing daemon = sized(radio_1200(), "the daemon's `lora`");
  // A default InterfacePacing has bitrate 0, which counts as not knowing the bitrate. It falls
  // back to the daemon's sizing just as a missing interface does, and only a nonzero bitrate lets
  // the node's own interface win.
  InterfacePacing own;
  EXPECT_EQ(choose_pricing_input(own, daemon).description(), "the daemon's `lora`") << "bitrate 0";
  EXPECT_EQ(choose_pricing_input(std::nullopt, daemon).description(), "the daemon's `lora`");
  own.bitrate = 9600;
  const LinkSizing chosen = choose_pricing_input(own, daemon);
  ASSERT_TRUE(chosen.profile);
  EXPECT_EQ(chosen.description(), "this node's own next-hop interface");
  EXPECT_EQ(chosen.profile->pacing.bitrate, 9600u);
}

// Keeps null apart from zero: a ceiling that was not reported stays empty, while a reported 0 is a
// real figure and is priced as one.
std::optional<std::uint64_t> opt_u64(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::uint64_t>();
}

TEST(SelftestPricing, AgreesWithThePythonOracleOnRandomProfiles) {
  const auto generated = quonet_std_test::run_program(
      {QUONET_PYTHON, std::string(QUONET_CLI_TEST_DIR) + "/py/selftest_pricing_oracle.py", "500", "20261218"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  std::istringstream lines(generated.out);
  std::string line;
  int seen = 0;
  // The chrono count is signed while the oracle's figures may be larger, so the expected window
  // and tail are capped at this value. The slot needs no cap: even at 1 bps it is 1672 s x 50, or
  // 83,600,000 ms.
  constexpr std::uint64_t MAX_MS = std::numeric_limits<std::chrono::milliseconds::rep>::max();
  while (std::getline(lines, line)) {
    const json c = json::parse(line);
    // Starts as a sizing without a profile, where the description serves as the reason. It is
    // replaced below when the case has a profile, and the same text then describes that profile.
    LinkSizing input{std::nullopt, c["description"].get<std::string>()};
    if (!c["profile"].is_null()) {
      const json& p = c["profile"];
      InterfacePacing pacing;
      pacing.bitrate = p["bitrate"].get<std::uint32_t>();
      pacing.tx_jitter_max_ms = opt_u64(p["jitter"]);
      pacing.tx_hold_spread_max_ms = opt_u64(p["spread"]);
      const std::string kind = p["acquisition"].get<std::string>();
      // A kind other than "fixed" or "per_frame" leaves the acquisition at its default, which
      // covers profiles that report none.
      if (kind == "fixed") pacing.acquisition = FixedAcquisition{p["acq_ms"].get<std::uint64_t>()};
      if (kind == "per_frame") {
        pacing.acquisition = PerFrameAcquisition{p["slots"].get<std::uint64_t>(), p["acq_floor_ms"].get<std::uint64_t>()};
      }
      input = sized(pacing, c["description"].get<std::string>());
    }
    const DrainPrice priced = price_drain_window(c["frames"].get<std::uint64_t>(), c["size"].get<std::uint64_t>(),
                                                 input, std::chrono::milliseconds(c["fixed_ms"].get<std::int64_t>()));
    // Explanations are compared before the numbers, and the first mismatch ends the test. The JSON
    // line printed with it holds the whole case, enough to repeat it alone.
    ASSERT_EQ(priced.explanation, c["drain"][0].get<std::string>()) << line;
    ASSERT_EQ(static_cast<std::uint64_t>(priced.window.count()), std::min(c["drain"][1].get<std::uint64_t>(), MAX_MS))
        << line;
    ASSERT_EQ(static_cast<std::uint64_t>(priced.tail.count()), std::min(c["drain"][2].get<std::uint64_t>(), MAX_MS))
        << line;
    const ReannounceSlot slot = price_reannounce_slot(input);
    ASSERT_EQ(slot.explanation, c["slot"][0].get<std::string>()) << line;
    ASSERT_EQ(static_cast<std::uint64_t>(slot.slot.count()), c["slot"][1].get<std::uint64_t>()) << line;
    ++seen;
  }
  // Without this count, a generator that exits with 0 but prints too few lines would let the test
  // pass having compared little or nothing.
  EXPECT_EQ(seen, 500);
}

// The `type` and `airtime_short` keys belong to what makes an entry look like a radio here; the
// "tcp" entry in a later test has neither and is passed over.
json radio(json bitrate, std::string name = "lora") {
  return json{{"name", name}, {"type", "VNodeInterface"}, {"airtime_short", 0.0}, {"bitrate", std::move(bitrate)}};
}

TEST(SelftestLinkProfile, BitrateForms) {
  struct Case {
    json bitrate;
    std::optional<std::uint32_t> priced;
    std::string note;
  };
  // The numbers are parsed from text so that JSON keeps integer 2400 and float 2400.0 apart, which
  // the note must report. The range is checked before rounding down at the top, since 4294967295.5
  // is refused although its floor would fit in 32 bits. At the bottom, 0.5 is refused because it
  // would become 0. NaN and infinity are built directly, having no JSON spelling.
  const Case cases[] = {
      {json::parse("2400"), 2400, "reported as an integer"},
      {json::parse("2400.0"), 2400, "reported as the float 2400"},
      {json::parse("2400.7"), 2400, "floored from the float 2400.7"},
      {json::parse("4294967295"), 4294967295u, "reported as an integer"},
      {json::parse("1.0"), 1, "reported as the float 1"},
      {json::parse("0.5"), std::nullopt, ""},
      {json::parse("5000000000"), std::nullopt, ""},
      {json::parse("4294967295.5"), std::nullopt, ""},
      {json::parse("0"), std::nullopt, ""},
      {json::parse("-1200"), std::nullopt, ""},
      {json("1200"), std::nullopt, ""},
      {json(nullptr), std::nullopt, ""},
      {json(std::numeric_limits<double>::quiet_NaN()), std::nullopt, ""},
      {json(std::numeric_limits<double>::infinity()), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto derived = derive_link_profile(json{{"interfaces", json::array({radio(c.bitrate)})}});
    // An unusable bitrate is not a separate error. The entry is skipped, and as it is the only
    // one, the reply counts as having no usable radio.
    if (!c.priced) {
      ASSERT_FALSE(derived) << c.bitrate.dump();
      EXPECT_EQ(derived.error(), "the daemon reports no radio interface with a usable bitrate");
      continue;
    }
    ASSERT_TRUE(derived) << c.bitrate.dump();
    EXPECT_EQ(derived->pacing.bitrate, *c.priced);
    EXPECT_EQ(derived->description,
              "the daemon's `lora` (" + std::to_string(*c.priced) + " bps " + c.note +
                  "; it reports no pre-TX jitter ceiling, so the handover goes unaccounted)");
  }
}

TEST(SelftestLinkProfile, SlowestRadioFirstOfEqualsAndReasons) {
  json slow = radio(1200, "first-1200");
  json twin = radio(1200, "second-1200");
  json fast = radio(9600, "fast");
  json no_airtime = {{"name", "tcp"}, {"bitrate", 100}};
  // The 100 bps entry would be the slowest, but it is not a radio and must not win. The two 1200
  // bps radios tie, and the earlier in the reply is kept. The inner braces form a JSON array
  // because their elements are objects, not pairs that start with a string.
  auto derived = derive_link_profile(json{{"interfaces", {fast, no_airtime, slow, twin}}});
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->pacing.bitrate, 1200u);
  EXPECT_TRUE(derived->description.starts_with("the daemon's `first-1200` (")) << derived->description;

  EXPECT_EQ(derive_link_profile(json{{"interfaces", {no_airtime}}}).error(),
            "the daemon reports no radio interface with a usable bitrate");
  EXPECT_EQ(derive_link_profile(json{{"interfaces", json::array()}}).error(),
            "the daemon reports no radio interface with a usable bitrate");
  // An `interfaces` value of the wrong type is reported differently from an empty array: the first
  // means the reply is malformed, the second that there is nothing to price.
  EXPECT_EQ(derive_link_profile(json{{"interfaces", json::object()}}).error(),
            "payload carries no `interfaces` array");
  EXPECT_EQ(derive_link_profile(json::array()).error(), "payload carries no `interfaces` array");
  // A missing name does not disqualify a radio; it only changes how the description refers to it.
  json unnamed = radio(300);
  unnamed.erase("name");
  EXPECT_TRUE(derive_link_profile(json{{"interfaces", {unnamed}}})->description.starts_with("the daemon's `<unnamed>`"));
}

TEST(SelftestLinkProfile, TimingCeilings) {
  struct Case {
    json extra;
    std::string tail;
    InterfacePacing pacing;
  };
  // Builds the complete expected pacing so that the test can compare whole values. A figure that
  // lands in the wrong field then fails even if the description reads correctly.
  auto pacing = [](std::optional<std::uint64_t> jitter, std::optional<std::uint64_t> spread,
                   quonet_std::driver::Acquisition acquisition) {
    InterfacePacing p;
    p.bitrate = 1200;
    p.tx_jitter_max_ms = jitter;
    p.tx_hold_spread_max_ms = spread;
    p.acquisition = acquisition;
    return p;
  };
  const std::string head = "the daemon's `lora` (1200 bps reported as an integer";
  // The reply gives durations in seconds and the profile keeps milliseconds, so 1.5 becomes 1500.
  // Slots count only as a positive whole number: 2.5 is dropped, not rounded, and the 100 ms floor
  // then stands as a fixed cost.
  const Case cases[] = {
      {{{"tx_jitter_max", 1.5}, {"tx_hold_spread_max", 0.3}, {"tx_acquisition_max", 0.05}},
       ", jitter ceiling 1500 ms of which 300 ms is the per-frame spread, acquisition 50 ms)",
       pacing(1500, 300, FixedAcquisition{50})},
      {{{"tx_jitter_max", 2}, {"tx_acquisition_max", 0.1}, {"tx_acquisition_frame_slots", 3}},
       ", jitter ceiling 2000 ms, all of it contention, acquisition 3 slots of one frame's airtime, at least 100 ms)",
       pacing(2000, std::nullopt, PerFrameAcquisition{3, 100})},
      // Zero, negative or fractional slots keep the floor as a fixed cost.
      {{{"tx_jitter_max", 1}, {"tx_acquisition_max", 0.1}, {"tx_acquisition_frame_slots", 0}},
       ", jitter ceiling 1000 ms, all of it contention, acquisition 100 ms)", pacing(1000, std::nullopt, FixedAcquisition{100})},
      {{{"tx_jitter_max", 1}, {"tx_acquisition_max", 0.1}, {"tx_acquisition_frame_slots", -2}},
       ", jitter ceiling 1000 ms, all of it contention, acquisition 100 ms)", pacing(1000, std::nullopt, FixedAcquisition{100})},
      {{{"tx_jitter_max", 1}, {"tx_acquisition_max", 0.1}, {"tx_acquisition_frame_slots", 2.5}},
       ", jitter ceiling 1000 ms, all of it contention, acquisition 100 ms)", pacing(1000, std::nullopt, FixedAcquisition{100})},
      // Not duration figures: negative, not a number, text.
      {{{"tx_jitter_max", -1}, {"tx_hold_spread_max", "0.3"}, {"tx_acquisition_max", nullptr}},
       "; it reports no pre-TX jitter ceiling, so the handover goes unaccounted)", pacing(std::nullopt, std::nullopt, {})},
      // Beyond what milliseconds hold: held at the largest.
      {{{"tx_jitter_max", 1e300}},
       ", jitter ceiling 18446744073709551615 ms, all of it contention)",
       pacing(std::numeric_limits<std::uint64_t>::max(), std::nullopt, {})},
  };
  for (const Case& c : cases) {
    json entry = radio(1200);
    // Adds the case's keys to a plain 1200 bps radio. A null value stays in the entry as a present
    // key, so that case tests a null figure and not a missing one.
    entry.update(c.extra);
    auto derived = derive_link_profile(json{{"interfaces", {entry}}});
    ASSERT_TRUE(derived) << c.extra.dump();
    EXPECT_EQ(derived->description, head + c.tail) << c.extra.dump();
    EXPECT_EQ(derived->pacing, c.pacing) << c.extra.dump();
  }
  // These are set in code because JSON text cannot express them. Both must count as not reported:
  // the infinite spread is left empty, unlike the finite 1e300 jitter above, which is held at the
  // largest value.
  json nan_entry = radio(1200);
  nan_entry["tx_jitter_max"] = std::numeric_limits<double>::quiet_NaN();
  nan_entry["tx_hold_spread_max"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(derive_link_profile(json{{"interfaces", {nan_entry}}})->pacing, pacing(std::nullopt, std::nullopt, {}));
}

}  // namespace
