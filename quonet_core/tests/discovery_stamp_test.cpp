/*
 * Compares the stamp code with a Python oracle: the workblock expanded from some material, the
 * value of a stamp against that workblock, and whether it meets a cost. Stamps are made from
 * seeded random sources, so runs repeat exactly. Most tests keep rounds and costs low for speed,
 * and the last one runs the full setting once.
 */
#include "quonet_core/discovery/stamp.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quonet_core/bytes.h"
#include "quonet_core/hash.h"
#include "support/python.h"

namespace quonet_core::discovery {
namespace {

// Fields are separated by blanks, so empty material would vanish from the request; the dash keeps
// its place. The same form covers the empty workblock of zero rounds.
std::string hex_or_dash(ByteView bytes) { return bytes.empty() ? "-" : to_hex(bytes); }

TEST(DiscoveryStamp, WorkblockMatchesOracle) {
  struct Case {
    Bytes material;
    std::uint32_t rounds;
  };
  const Case cases[] = {
      {Bytes(32, 0xab), 0},
      {Bytes(32, 0xab), 20},
      {{}, 1},
      {Bytes{0x6d, 0x61, 0x74}, 3},
      // Round numbers from 128 on are written as uint8, not as a fixint.
      {Bytes(32, 0x01), 130},
  };
  std::ostringstream input;
  for (const auto& c : cases) input << "workblock " << hex_or_dash(c.material) << " " << c.rounds << "\n";
  const auto py = quonet_test::run_python("discovery_stamp_oracle.py", {}, input.str());
  ASSERT_EQ(py.status, 0) << py.out;
  std::istringstream lines(py.out);
  for (const auto& c : cases) {
    std::string expected;
    std::getline(lines, expected);
    const Bytes wb = stamp_workblock(c.material, c.rounds);
    // Each round adds 256 bytes, so 20 rounds give 5120 and 0 rounds give none.
    EXPECT_EQ(wb.size(), std::size_t{c.rounds} * 256);
    EXPECT_EQ(hex_or_dash(wb), expected) << "rounds " << c.rounds;
  }
}

TEST(DiscoveryStamp, FirstBlockDependsOnlyOnMaterialAndRoundZero) {
  const Bytes material(32, 0x42);
  const Bytes one = stamp_workblock(material, 1);
  const Bytes twenty = stamp_workblock(material, 20);
  // Fatal because the comparison below reads as many bytes from twenty as one has.
  ASSERT_EQ(twenty.size(), 5120u);
  EXPECT_TRUE(std::equal(one.begin(), one.end(), twenty.begin()));
}

// Values and validity of many stamps, including generated ones at low costs,
// against the oracle's big-integer comparison.
TEST(DiscoveryStamp, ValueAndValidityMatchOracle) {
  const Bytes material(32, 0x5a);
  const std::uint32_t rounds = 2;
  const Bytes wb = stamp_workblock(material, rounds);
  SeededRandom random(7);
  std::vector<Stamp> stamps;
  for (int i = 0; i < 8; ++i) stamps.push_back(random.bytes<32>());
  for (std::uint32_t cost : {1u, 4u, 8u, 10u}) {
    auto generated = stamp_generate(material, cost, rounds, random);
    ASSERT_TRUE(generated.has_value());
    // A stamp that meets a cost may have a value one lower, so value >= cost would be too strict
    // here.
    EXPECT_GE(generated->value, cost - 1);
    EXPECT_EQ(generated->value, stamp_value(wb, generated->stamp));
    stamps.push_back(generated->stamp);
  }
  std::ostringstream input;
  for (const auto& s : stamps) input << "check " << to_hex(material) << " " << rounds << " " << to_hex(s) << "\n";
  const auto py = quonet_test::run_python("discovery_stamp_oracle.py", {}, input.str());
  ASSERT_EQ(py.status, 0) << py.out;
  std::istringstream lines(py.out);
  for (const auto& s : stamps) {
    std::uint32_t value = 0, largest = 0;
    lines >> value >> largest;
    EXPECT_EQ(stamp_value(wb, s), value) << to_hex(s);
    // The oracle also reports the largest cost the stamp meets. Trying that cost and the next one
    // checks both sides of the limit for each stamp.
    for (std::uint32_t cost : {largest, largest + 1}) {
      EXPECT_EQ(stamp_valid(s, cost, wb), cost <= largest) << to_hex(s) << " cost " << cost;
    }
  }
}

TEST(DiscoveryStamp, CostLimits) {
  const Bytes wb = stamp_workblock(Bytes(32, 1), 1);
  SeededRandom random(3);
  for (int i = 0; i < 4; ++i) {
    const Stamp s = random.bytes<32>();
    // Cost 0 accepts any stamp, even with an empty workblock, while costs from 256 on accept none.
    EXPECT_TRUE(stamp_valid(s, 0, wb));
    EXPECT_TRUE(stamp_valid(s, 0, {}));
    EXPECT_FALSE(stamp_valid(s, 256, wb));
    EXPECT_FALSE(stamp_valid(s, 257, wb));
  }
}

TEST(DiscoveryStamp, GenerateRefusesImpossibleCostWithoutDrawing) {
  // The source holds no bytes, so the refusal has to come before the first draw.
  FixedRandom no_bytes({});
  auto r = stamp_generate(Bytes(32, 0), 300, 20, no_bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().cost, 300u);
  EXPECT_EQ(debug_text(r.error()), "CostTooHigh { cost: 300 }");
}

// The announce writers' real setting, once: cost 16 over 20 rounds.
TEST(DiscoveryStamp, GeneratesFullCostStampTheOracleAccepts) {
  const Hash32 material = full_hash(as_bytes("packed announce map"));
  SeededRandom random(16);
  auto generated = stamp_generate(material, 16, 20, random);
  ASSERT_TRUE(generated.has_value());
  EXPECT_GE(generated->value, 15u);
  const auto py = quonet_test::run_python("discovery_stamp_oracle.py", {},
                                          "check " + to_hex(material) + " 20 " + to_hex(generated->stamp) + "\n");
  ASSERT_EQ(py.status, 0) << py.out;
  std::istringstream line(py.out);
  std::uint32_t value = 0, largest = 0;
  line >> value >> largest;
  EXPECT_EQ(generated->value, value);
  // This is the acceptance check proper, since a value of 15 alone does not show that cost 16 is
  // met.
  EXPECT_GE(largest, 16u);
}

}  // namespace
}  // namespace quonet_core::discovery
