#include "quonet_std/interfaces/radio/lora_airtime.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "support/run_program.h"

namespace {

using quonet_std::interfaces::radio::lora_airtime_ms;

TEST(LoraAirtime, WorkedExampleAndInvalidSettings) {
  // Tsym 1024 us, preamble 12544 us, 28 payload symbols: 41216 us.
  EXPECT_EQ(lora_airtime_ms(10, 125000, 7, 5, 8), 42u);
  EXPECT_EQ(lora_airtime_ms(10, 0, 7, 5, 8), 0u);
  EXPECT_EQ(lora_airtime_ms(10, 125000, 0, 5, 8), 0u);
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
  EXPECT_EQ(cases, 918000u);
}

}  // namespace
