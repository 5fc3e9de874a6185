/*
 * Checks the random wait before a transmission and the parts it is made from. A hash of identity
 * and interface name gives a frame class and position, a generator gives the random number, and
 * vnode_tx_slot_draw combines both with the slot length and the frame's airtime under the chosen
 * arm. Hash and generator are compared with Python models, the draw with worked cases and with
 * bounds over random input. JitterState carries the generator and the last draw from call to call,
 * so repeated calls on one state depend on each other.
 */
#include "quonet_std/interfaces/vnode/jitter.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "quonet_core/fnv1a.h"
#include "quonet_std/radio/lora_airtime.h"
#include "support/run_program.h"

namespace {

using namespace quonet_std::interfaces::vnode;
namespace radio = quonet_std::radio;

TEST(Fnv1a64, PublishedVectors) {
  EXPECT_EQ(quonet_core::fnv1a64(std::string_view("")), 0xcbf29ce484222325ULL);
  EXPECT_EQ(quonet_core::fnv1a64(std::string_view("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(quonet_core::fnv1a64(std::string_view("foobar")), 0x85944171f73967e8ULL);
  // The overload for bytes must give the same hash as the one for text.
  const std::uint8_t a = 'a';
  EXPECT_EQ(quonet_core::fnv1a64(std::span(&a, 1)), 0xaf63dc4c8601ec8cULL);
}

TEST(Xorshift32, FirstValueAndAPythonModel) {
  EXPECT_EQ(xorshift32(2463534242u), 723471715u);
  // The script masks each left shift to 32 bits because Python integers grow without limit,
  // whereas the C++ type drops the upper bits by itself.
  const auto python = quonet_std_test::run_python_code(R"(
s = 2463534242
for _ in range(2000):
    s ^= (s << 13) & 0xFFFFFFFF
    s ^= s >> 17
    s ^= (s << 5) & 0xFFFFFFFF
    print(s)
)");
  ASSERT_EQ(python.status, 0) << python.err;
  std::istringstream lines(python.out);
  std::uint32_t s = 2463534242u;
  std::uint64_t expected = 0;
  int steps = 0;
  while (lines >> expected) {
    s = xorshift32(s);
    ASSERT_EQ(s, expected) << "step " << steps;
    ++steps;
  }
  // The loop ends at the first failed read, so without this count a script that printed too little
  // would still pass.
  EXPECT_EQ(steps, 2000);
}

// The 64-bit FNV-1a hash of the identity is cut to its low byte, which seeds a second byte-wise
// hash over the name. Bit 0 of the result is the class and bits 1 and 2 are the position, so the
// ranges are 0-1 and 0-3.
TEST(JitterArmHash, MatchesAPythonModel) {
  const std::array<std::uint8_t, 16> hashes[] = {
      {},
      {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
  };
  const std::string names[] = {"", "VNode Radio", "vnode_channel_0", "\xc3\xa9t\xc3\xa9"};
  std::string input;
  for (const auto& h : hashes) {
    for (const std::string& n : names) {
      for (std::uint8_t b : h) input += fmt::format("{:02x}", b);
      // Written for an empty name too, so that the script's split still yields two parts.
      input += " ";
      // Without the cast a byte above 0x7f may be a negative char and would be printed with a
      // minus sign, which the script cannot read.
      for (char c : n) input += fmt::format("{:02x}", static_cast<std::uint8_t>(c));
      input += "\n";
    }
  }
  const auto python = quonet_std_test::run_python_code(R"(
import sys
for line in sys.stdin:
    parts = line.split(" ")
    h, name = bytes.fromhex(parts[0]), bytes.fromhex(parts[1].strip())
    x = 0xcbf29ce484222325
    for c in h:
        x = ((x ^ c) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    b = x & 0xFF
    for c in name:
        b = ((c ^ b) * 179) % 256
    print(b & 1, (b >> 1) & 3)
)",
                                                       input);
  ASSERT_EQ(python.status, 0) << python.err;
  std::istringstream lines(python.out);
  for (const auto& h : hashes) {
    for (const std::string& n : names) {
      // Read as unsigned because extracting into a uint8_t would take a single character rather
      // than a number.
      unsigned cls = 9, pos = 9;
      ASSERT_TRUE(lines >> cls >> pos);
      EXPECT_EQ(jitter_arm_hash(h, n), (FrameLattice{static_cast<std::uint8_t>(cls), static_cast<std::uint8_t>(pos)}))
          << n;
    }
  }
}

// A generator state whose next value leaves `rest` modulo 14.
std::uint32_t state_giving(std::uint32_t rest) {
  // The search starts at 1 because zero is a fixed point of the generator: shifts and xors of zero
  // stay zero.
  std::uint32_t s = 1;
  while (xorshift32(s) % 14 != rest) ++s;
  return s;
}

TEST(JitterDraw, WorkedCases) {
  // 10 bytes at 125 kHz, SF 7: far shorter than the 100 ms host slot.
  struct Case {
    JitterArm arm;
    std::uint64_t slot;
    std::uint32_t rest;
    FrameLattice lattice;
    std::uint64_t delay;
  };
  // For HostAndModem the delay is the slot times the remainder plus 2: 20 x 2 is 40 and 20 x 15 is
  // 300. With frame slots the class picks the first slot, so remainder 0 gives slot 2 (200 ms) for
  // class 0 and slot 3 (300 ms) for class 1.
  const Case cases[] = {
      {JitterArm::HostAndModem, 20, 0, {}, 40},
      {JitterArm::HostAndModem, 20, 13, {}, 300},
      {JitterArm::FrameSlots15, 100, 0, {0, 0}, 200},
      {JitterArm::FrameSlots15, 100, 0, {1, 0}, 300},
      {JitterArm::FrameSlots15, 100, 0, {1, 3}, 225},
      {JitterArm::FrameSlots8, 100, 0, {1, 3}, 225},
      // k = 15 - 2 = 13 over 7 class-0 slots of arm 3: slot 2 + 2 x 6.
      {JitterArm::FrameSlots15, 100, 13, {0, 0}, 1400},
      {JitterArm::ModemOnly, 20, 13, {}, 0},
  };
  for (const Case& c : cases) {
    // Both calls below use this one state. The first draws and clears redraw; the second must
    // return the same delay and report that nothing was drawn.
    JitterState state{.slot_ms = c.slot, .generator = state_giving(c.rest)};
    EXPECT_EQ(vnode_tx_slot_draw(c.arm, state, 10, 125000, 7, 5, c.lattice), c.delay) << c.delay;
    EXPECT_TRUE(state.drawn);
    EXPECT_FALSE(state.redraw);
    // Without a redraw the last draw stands.
    EXPECT_EQ(vnode_tx_slot_draw(c.arm, state, 10, 125000, 7, 5, c.lattice), c.delay) << c.delay;
    EXPECT_FALSE(state.drawn);
    if (c.arm == JitterArm::ModemOnly) {
      EXPECT_EQ(state.last_draw_ms, 0u);
    }
  }
}

TEST(JitterDraw, BoundsOverRandomStates) {
  // A fixed seed gives the same sequence on every platform, so the index printed with a failure
  // can be reproduced.
  std::mt19937 rng(20261218);
  const std::uint32_t bandwidths[] = {7800, 62500, 125000, 500000};
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t h = 1 + rng() % 400;
    const std::uint32_t bw = bandwidths[rng() % 4];
    const auto sf = static_cast<std::uint8_t>(7 + rng() % 6);
    const auto cr = static_cast<std::uint8_t>(5 + rng() % 4);
    const std::size_t len = rng() % 509;
    const FrameLattice lattice{static_cast<std::uint8_t>(rng() % 2), static_cast<std::uint8_t>(rng() % 4)};
    // The effective slot is the host's slot or the frame's airtime, whichever is longer. It sets
    // the upper bound: 15 or 8 of them at most.
    const std::uint64_t m =
        std::max(h, radio::lora_airtime_ms(len, bw, sf, cr, radio::vnode_preamble_symbols(sf, cr, bw)));
    const std::uint32_t s = static_cast<std::uint32_t>(rng());
    for (auto [arm, slots] : {std::pair{JitterArm::FrameSlots15, 15u}, std::pair{JitterArm::FrameSlots8, 8u}}) {
      // A new state for each arm, starting from the same generator value, so the first draw does
      // not influence the second.
      JitterState state{.slot_ms = h, .generator = s};
      const std::uint64_t d = vnode_tx_slot_draw(arm, state, len, bw, sf, cr, lattice);
      ASSERT_LE(d, slots * m) << i;
      ASSERT_GE(d, 2 * h) << i;
    }
    // ModemOnly adds no host delay, but a redraw still steps the generator.
    JitterState modem{.slot_ms = h, .generator = s, .redraw = true};
    ASSERT_EQ(vnode_tx_slot_draw(JitterArm::ModemOnly, modem, len, bw, sf, cr, lattice), 0u);
    ASSERT_EQ(modem.last_draw_ms, 0u);
    // The generator moves on a redraw whatever the arm.
    ASSERT_EQ(modem.generator, xorshift32(s));
  }
}

TEST(JitterDraw, CsmaWindows) {
  const std::uint64_t slot = radio::csma_slot_time_ms(125000, 12, 5);
  // Airtime of a 508-byte frame at the same settings, the unit for the frame-based windows below.
  const std::uint64_t frame = radio::lora_airtime_ms(508, 125000, 12, 5, radio::vnode_preamble_symbols(12, 5, 125000));
  EXPECT_EQ(vnode_csma_window(JitterArm::HostAndModem, 12, 5, 125000),
            (CsmaWindow{false, std::nullopt, 15 * slot, 15 * slot}));
  EXPECT_EQ(vnode_csma_window(JitterArm::ModemOnly, 12, 5, 125000),
            (CsmaWindow{false, std::nullopt, 15 * slot, 15 * slot}));
  // Under the frame arms the last figure grows from 15 slots to 15 or 8 frame times, while the
  // third stays at 15 slots for every arm.
  EXPECT_EQ(vnode_csma_window(JitterArm::FrameSlots15, 12, 5, 125000), (CsmaWindow{true, 15, 15 * slot, 15 * frame}));
  EXPECT_EQ(vnode_csma_window(JitterArm::FrameSlots8, 12, 5, 125000), (CsmaWindow{true, 8, 15 * slot, 8 * frame}));
  // Invalid settings: the slot falls back to 100 ms and the frame time to 0.
  EXPECT_EQ(vnode_csma_window(JitterArm::FrameSlots8, 0, 5, 125000), (CsmaWindow{true, 8, 1500, 1500}));
}

// The variable is read in a separate program, so this process's environment stays untouched. Each
// argument describes one setting and yields one output line in the same order.
TEST(JitterArmVariable, ReadInAChildProcess) {
  const std::string expected_list =
      ": expected one of 1 (as it stands: the host's draw plus the modem's), 2 (modem CSMA only), 3 (the host's slot "
      "floored at the frame's airtime, over 2..15 frames), 4 (the same rule over 2..8 frames)";
  struct Case {
    std::string arg;  // "-": unset, "=VALUE": set
    std::string out;
  };
  // Blanks and tabs around the value are removed first, and what is left empty counts as unset,
  // giving arm 1. The whole value must match, so 33 is refused, and errors quote the trimmed text:
  // " x " is reported as x.
  const Case cases[] = {
      {"= 3 ", "ARM 3"},
      {"=4", "ARM 4"},
      {"=", "ARM 1"},
      {"=\t ", "ARM 1"},
      {"-", "ARM 1"},
      {"=0", "ERROR QUONET_JITTER_ARM=0" + expected_list},
      {"=5", "ERROR QUONET_JITTER_ARM=5" + expected_list},
      {"=33", "ERROR QUONET_JITTER_ARM=33" + expected_list},
      {"= x ", "ERROR QUONET_JITTER_ARM=x" + expected_list},
  };
  std::vector<std::string> argv = {std::string(QUONET_TEST_BIN_DIR) + "/jitter_arm_probe"};
  for (const Case& c : cases) argv.push_back(c.arg);
  const auto run = quonet_std_test::run_program(argv);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  for (const Case& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << c.arg;
    EXPECT_EQ(line, c.out) << c.arg;
  }
  // The parser is also called directly: no value gives the default arm, and a trailing newline is
  // trimmed like other blanks.
  EXPECT_EQ(parse_jitter_arm(std::nullopt), JitterArm::HostAndModem);
  EXPECT_EQ(parse_jitter_arm(" 2\n"), JitterArm::ModemOnly);
}

}  // namespace
