/*
 * Checks the LoRa airtime arithmetic and the radio rules built around it: parameter validation,
 * narrow sub-bands, transmit power and duty-cycle limits. The airtime sweeps read their expected
 * values as a stream from a Python script, so the loops here must visit the cases in the order the
 * script prints them. The remaining tests are tables of hand-picked rows, mostly one step to
 * either side of a limit. Frequencies and bandwidths are in Hz and airtimes in whole milliseconds.
 */
#include "quonet_std/radio/lora_airtime.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "quonet_std/interfaces/vnode/build.h"
#include "quonet_std/radio/duty_cycle.h"
#include "quonet_std/radio/radio_params.h"
#include "support/record_capture.h"
#include "support/run_program.h"

namespace {

using namespace quonet_std::radio;
using quonet_std_test::RecordCapture;

// Airtime is rounded up to the next millisecond: 12544 + 28 * 1024 = 41216 us gives 42. In the
// last check a symbol lasts 32768 us, the preamble of 8 + 4.25 symbols takes 401408 us and the
// payload 262144 us, so 663552 us becomes 664. Settings that allow no calculation give 0.
TEST(LoraAirtime, WorkedExampleAndInvalidSettings) {
  // Tsym 1024 us, preamble 12544 us, 28 payload symbols: 41216 us.
  EXPECT_EQ(lora_airtime_ms(10, 125000, 7, 5, 8), 42u);
  EXPECT_EQ(lora_airtime_ms(10, 0, 7, 5, 8), 0u);
  EXPECT_EQ(lora_airtime_ms(10, 125000, 0, 5, 8), 0u);
  // Spreading factor 64 is the first one refused, as 2^64 no longer fits 64 bits; 63 is still
  // calculated below.
  EXPECT_EQ(lora_airtime_ms(10, 125000, 64, 5, 8), 0u);
  // The largest spreading factor neither overflows nor wraps.
  EXPECT_GT(lora_airtime_ms(255, 1, 63, 8, 65535), 0u);
  // A payload short enough that the payload term vanishes has 8 symbols.
  EXPECT_EQ(lora_airtime_ms(0, 125000, 12, 5, 8), (32768 * 49 / 4 + 8 * 32768 + 999) / 1000);
}

TEST(LoraAirtime, AgreesWithTheStandardFormulaAcrossTheSweep) {
  const auto oracle = quonet_std_test::run_python_script("lora_airtime_oracle.py", {});
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  std::istringstream lines(oracle.out);
  constexpr std::array<std::uint32_t, 10> bandwidths = {7800,  10400, 15600,  20800,  31250,
                                                        41700, 62500, 125000, 250000, 500000};
  std::size_t cases = 0;
  // The nesting from spreading factor down to payload length is the order of the script's lines.
  // Swapping two loops would compare results with the wrong expected values.
  for (unsigned sf = 7; sf <= 12; ++sf) {
    for (unsigned cr = 5; cr <= 8; ++cr) {
      for (std::uint32_t bw : bandwidths) {
        for (unsigned preamble = 6; preamble <= 20; ++preamble) {
          for (std::size_t pl = 1; pl <= 255; ++pl) {
            std::uint64_t expected = 0;
            int exact = 0;
            ASSERT_TRUE(lines >> expected >> exact) << "oracle ended early at case " << cases;
            const std::uint64_t got = lora_airtime_ms(pl, bw, static_cast<std::uint8_t>(sf),
                                                      static_cast<std::uint8_t>(cr), static_cast<std::uint16_t>(preamble));
            ++cases;
            // The flag marks cases that must match to the millisecond. SF7 at 125000 Hz has a
            // symbol of exactly 1024 us; at 41700 Hz it is about 3069.5 us, and losing the
            // fraction can move the rounded result by one.
            if (exact != 0) {
              ASSERT_EQ(got, expected) << "sf " << sf << " cr " << cr << " bw " << bw << " pre " << preamble << " pl "
                                       << pl;
            } else {
              // The symbol time is cut to whole microseconds here.
              ASSERT_LE(got > expected ? got - expected : expected - got, 1u)
                  << "sf " << sf << " cr " << cr << " bw " << bw << " pre " << preamble << " pl " << pl;
            }
          }
        }
      }
    }
  }
  // 6 spreading factors * 4 coding rates * 10 bandwidths * 15 preambles * 255 lengths, so a loop
  // bound changed by mistake shows up here.
  EXPECT_EQ(cases, 918000u);
}

TEST(LoraAirtime, SplitPreambleBitrateAndSlotAgreeWithTheFloatModel) {
  const auto oracle = quonet_std_test::run_python_script("lora_airtime_oracle.py", {"split"});
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  std::istringstream lines(oracle.out);
  std::size_t combos = 0;
  unsigned sf = 0, cr = 0, preamble = 0, exact = 0;
  std::uint32_t bw = 0;
  std::uint64_t slot = 0, t184 = 0;
  // Each combination is one group of seven header values followed by 601 airtimes. The inner loop
  // must consume all of those, or the next header would be read from the middle of a group.
  while (lines >> sf >> cr >> bw >> preamble >> slot >> t184 >> exact) {
    ++combos;
    const auto s = static_cast<std::uint8_t>(sf);
    const auto c = static_cast<std::uint8_t>(cr);
    const std::string where = "sf " + std::to_string(sf) + " cr " + std::to_string(cr) + " bw " + std::to_string(bw);
    // The computed preamble is checked first because the bitrate and the split airtimes below are
    // calculated from it.
    const std::uint16_t pre = vnode_preamble_symbols(s, c, bw);
    ASSERT_EQ(pre, preamble) << where;
    ASSERT_EQ(csma_slot_time_ms(bw, s, c), slot) << where;
    const std::uint64_t bitrate = lora_nominal_bitrate(bw, s, c, pre);
    if (exact != 0) {
      ASSERT_EQ(bitrate, 1'464'000 / t184) << where;
    } else {
      // The airtime is the divisor, so an error of one millisecond either way turns into this
      // range: the longer time gives the lower bound and the shorter time the upper one.
      ASSERT_GE(bitrate, 1'464'000 / (t184 + 1)) << where;
      ASSERT_LE(bitrate, 1'464'000 / (t184 - 1)) << where;
    }
    for (std::size_t pl = 0; pl <= 600; ++pl) {
      std::uint64_t expected = 0;
      ASSERT_TRUE(lines >> expected) << where << " ended at payload " << pl;
      const std::uint64_t got = lora_airtime_split_ms(pl, bw, s, c, pre);
      // Each frame of a split payload may be off by its own millisecond.
      const std::uint64_t frames = pl <= 254 ? 1 : (pl + 253) / 254;
      // The rounded-up division counts frames of 254 payload bytes: 255 gives 508 / 254 = 2 and
      // 600 gives 853 / 254 = 3. An empty payload would come out as 0 frames, hence the separate
      // case for short ones.
      const std::uint64_t margin = exact != 0 ? 0 : frames;
      ASSERT_LE(got > expected ? got - expected : expected - got, margin) << where << " payload " << pl;
    }
  }
  EXPECT_EQ(combos, 6u * 4 * 10);
}

TEST(LoraAirtime, SplitBoundariesAndFallbacks) {
  const auto one = [](std::size_t n) { return lora_airtime_ms(n, 125000, 9, 5, 18); };
  // Each frame carries one byte besides its share of the payload, so 254 bytes fill a 255-byte
  // frame and 255 bytes need a second frame of 2. An empty payload still costs one frame of a
  // single byte.
  EXPECT_EQ(lora_airtime_split_ms(254, 125000, 9, 5, 18), one(255));
  EXPECT_EQ(lora_airtime_split_ms(255, 125000, 9, 5, 18), one(255) + one(2));
  EXPECT_EQ(lora_airtime_split_ms(508, 125000, 9, 5, 18), 2 * one(255));
  EXPECT_EQ(lora_airtime_split_ms(0, 125000, 9, 5, 18), one(1));
  EXPECT_EQ(lora_airtime_split_ms(508, 0, 9, 5, 18), 0u);
  EXPECT_EQ(lora_airtime_split_ms(508, 125000, 64, 5, 18), 0u);
  EXPECT_EQ(lora_nominal_bitrate(0, 9, 5, 18), 0u);
  EXPECT_EQ(vnode_preamble_symbols(13, 5, 125000), 18u);
  EXPECT_EQ(vnode_preamble_symbols(9, 0, 125000), 18u);
  // A very wide channel at SF 1: short symbols, many of them per slot.
  EXPECT_EQ(vnode_preamble_symbols(1, 5, 4'000'000'000u), 65535u);
  // Settings the slot time cannot be worked out from give 100 ms rather than 0, unlike the airtime
  // and bitrate functions.
  EXPECT_EQ(csma_slot_time_ms(125000, 32, 5), 100u);
  EXPECT_EQ(csma_slot_time_ms(0, 7, 5), 100u);
  EXPECT_EQ(csma_slot_time_ms(125000, 7, 0), 100u);
  // 7 * 125000 / 128 * 4 / 5 is 5468.75, and the fraction is dropped.
  EXPECT_EQ(lora_raw_bitrate(125000, 7, 5), 5468u);
}

// Many rows are wrong in several fields at once, which pins the order: frequency, bandwidth,
// power, spreading factor, coding rate. A row with all five wrong must report the frequency. Both
// frequency limits and the 37 dBm limit are themselves allowed, and SF5 and SF6 have an error of
// their own, apart from other spreading factors out of range.
TEST(RadioParams, ValidationTakesTheFirstErrorInOrder) {
  struct Case {
    std::uint32_t f, bw;
    std::uint8_t txp, sf, cr;
    std::optional<RadioParamError> error;
  };
  using E = RadioParamError;
  const Case cases[] = {
      {137'000'000, 125000, 14, 7, 5, std::nullopt},
      {3'000'000'000u, 7800, 0, 12, 8, std::nullopt},
      {868'100'000, 500000, 37, 9, 6, std::nullopt},
      {136'999'999, 1, 255, 4, 9, E::Frequency},
      {3'000'000'001u, 125000, 14, 7, 5, E::Frequency},
      {868'100'000, 125001, 255, 4, 9, E::Bandwidth},
      {868'100'000, 0, 14, 7, 5, E::Bandwidth},
      {868'100'000, 125000, 38, 4, 9, E::TxPower},
      {868'100'000, 125000, 37, 6, 9, E::NoCarrierSense},
      {868'100'000, 125000, 37, 5, 5, E::NoCarrierSense},
      {868'100'000, 125000, 37, 13, 5, E::SpreadingFactor},
      {868'100'000, 125000, 37, 4, 5, E::SpreadingFactor},
      {868'100'000, 125000, 37, 12, 4, E::CodingRate},
      {868'100'000, 125000, 37, 7, 9, E::CodingRate},
  };
  for (const Case& c : cases) {
    const auto verdict = validate_radio_params(c.f, c.bw, c.txp, c.sf, c.cr);
    if (!c.error) {
      EXPECT_TRUE(verdict.has_value()) << c.f << " " << c.bw;
    } else {
      ASSERT_FALSE(verdict.has_value()) << c.f << " " << c.bw;
      EXPECT_EQ(verdict.error(), *c.error) << c.f << " " << c.bw;
    }
  }
  EXPECT_EQ(display_text(E::TxPower), "TX power out of range (0-37 dBm)");
  EXPECT_EQ(display_text(E::Frequency), "frequency out of range (137 MHz - 3 GHz)");
  EXPECT_EQ(display_text(E::NoCarrierSense),
            "SF5 and SF6 have no published channel-activity-detection threshold, so the driver cannot carrier-sense "
            "at them (7-12)");
}

// The channel reaches half its bandwidth to each side of the centre, and overlapping a band is
// enough to match it. At 869225000 Hz with 125000 Hz it spans 869162500 to 869287500, which
// touches two neighbouring bands, and the lower one is reported.
TEST(RadioParams, NarrowSubBands) {
  struct Case {
    std::uint32_t f, bw;
    std::optional<std::string_view> band;
  };
  const Case cases[] = {
      {868'650'000, 125000, "868.6-868.7 MHz"},
      {869'525'000, 125000, std::nullopt},
      {869'700'000, 125000, "869.65-869.7 MHz"},
      // Low edge 868699999: still inside the first band's top.
      {868'762'499, 125000, "868.6-868.7 MHz"},
      // Low edge exactly 868700000: past the first band, short of the next.
      {868'762'500, 125000, std::nullopt},
      // High edge exactly on a band's lower edge is outside; 1 Hz more is in.
      {868'537'500, 125000, std::nullopt},
      {868'537'501, 125000, "868.6-868.7 MHz"},
      {869'275'000, 20000, "869.25-869.3 MHz"},
      {869'225'000, 125000, "869.2-869.25 MHz"},
      {433'000'000, 125000, std::nullopt},
      // Saturating edges at both ends of the number range.
      {10, 125000, std::nullopt},
      {4'294'967'295u, 125000, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(eu868_sub_band(c.f, c.bw), c.band) << c.f << " " << c.bw;
}

// Without a configured power the board maximum of 22 dBm applies, lowered where the band has a
// smaller limit. A configured power is returned as it is; it only draws a warning when it exceeds
// a known limit, so 14 dBm at a limit of 14 stays silent. The result is a raw byte, hence -3 comes
// back as 253.
TEST(RadioParams, TxPowerResolution) {
  struct Case {
    bool configured;
    std::int8_t power;
    std::uint32_t f;
    std::uint8_t expect;
    quonet_core::log::Level level;
    std::string message;
  };
  using L = quonet_core::log::Level;
  const Case cases[] = {
      {false, 0, 868'100'000, 14, L::Info,
       "no txpower configured, using 14 dBm (board max 22 dBm, capped by ERC 70-03 for 868.1 MHz)"},
      {false, 0, 869'500'000, 22, L::Info, "no txpower configured, using board maximum 22 dBm"},
      {false, 0, 868'650'000, 22, L::Warn, "no ERP limit known for 868650000 Hz; using board maximum 22 dBm"},
      {false, 0, 915'000'000, 22, L::Warn, "no ERP limit known for 915000000 Hz; using board maximum 22 dBm"},
      {false, 0, 433'050'000, 10, L::Info,
       "no txpower configured, using 10 dBm (board max 22 dBm, capped by ERC 70-03 for 433.05 MHz)"},
      {false, 0, 870'000'000, 22, L::Warn, "no ERP limit known for 870000000 Hz; using board maximum 22 dBm"},
      {true, 20, 868'100'000, 20, L::Warn,
       "txpower 20 dBm exceeds the derived ERP limit 14 dBm for 868100000 Hz; honouring the explicit value"},
      {true, 14, 868'100'000, 14, L::Info, ""},
      {true, 30, 915'000'000, 30, L::Info, ""},
      {true, -3, 868'100'000, 253, L::Info, ""},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row, so the count of exactly one record cannot include a message
    // from the row before.
    RecordCapture log;
    EXPECT_EQ(resolve_vnode_radio_config(c.configured, c.power, c.f), c.expect) << c.f;
    const auto records = log.entries();
    if (c.message.empty()) {
      EXPECT_TRUE(records.empty()) << c.f;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.f;
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].level, c.level) << c.message;
  }
}

// The board's default limit and the driver's lawful default read one table;
// every band edge, on both sides.
TEST(RadioParams, DutyCycleBandEdges) {
  struct Case {
    // 64 bits wide because the last row, 5 GHz, does not fit 32.
    std::uint64_t f;
    std::uint16_t limit;  // 0: outside every band
  };
  // A band includes its lower edge and excludes its upper one: 868599999 still has the limit 100,
  // 868600000 has none.
  const Case cases[] = {
      {433'049'999, 0},   {433'050'000, 1000}, {434'789'999, 1000}, {434'790'000, 0},
      {862'999'999, 0},   {863'000'000, 10},   {864'999'999, 10},   {865'000'000, 100},
      {868'100'000, 100}, {868'599'999, 100},  {868'600'000, 0},    {868'699'999, 0},
      {868'700'000, 10},  {869'199'999, 10},   {869'200'000, 0},    {869'399'999, 0},
      {869'400'000, 1000}, {869'525'000, 1000}, {869'649'999, 1000}, {869'650'000, 0},
      {869'699'999, 0},   {869'700'000, 100},  {869'999'999, 100},  {870'000'000, 0},
      {915'000'000, 0},   {5'000'000'000ULL, 0},
  };
  RecordCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(duty_cycle_limit(c.f, std::nullopt), c.limit) << c.f;
    // An explicit limit wins at every frequency, also outside the bands.
    EXPECT_EQ(duty_cycle_limit(c.f, 250), 250u) << c.f;
    // The second function takes a 32-bit frequency, and narrowing 5 GHz would wrap it to an
    // unrelated one.
    if (c.f > 0xFFFF'FFFFULL) continue;
    const auto lawful = quonet_std::interfaces::vnode::eu868_default_airtime_limit(std::nullopt, static_cast<std::uint32_t>(c.f));
    // The two functions express "no band" differently, 0 in one and an empty optional in the
    // other, so the expected value is translated.
    EXPECT_EQ(lawful, c.limit == 0 ? std::nullopt : std::optional<std::uint16_t>(c.limit)) << c.f;
  }
  // An explicit 0 is a value of its own and is not replaced by the 1000 this band would otherwise
  // give.
  EXPECT_EQ(duty_cycle_limit(869'525'000, 0), 0u);
}

}  // namespace
