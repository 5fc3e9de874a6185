// The self-test message: built texts against Python's hashlib, and the
// receiver's check and counting of intact, corrupt, foreign, repeated and
// reordered messages.

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quonet_cli/selftest/message.h"
#include "support/run_program.h"

namespace {

using namespace quonet_cli::selftest;

// Copies each character into one byte, so text that is not valid UTF-8 reaches the receiver
// unchanged. The "\xff" message below arrives as the value 255 whether or not char is signed.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The side given is the receiving one. Side::A counts label "ba" at index 0 of the per-side
// counters, and Side::B counts label "ab" at index 1.
void check(SelftestCounters& c, std::string_view text, Side side) { check_selftest_message(c, bytes(text), side); }

TEST(SelftestMessage, BuiltTextMatchesHashlib) {
  struct Fields {
    std::string_view kind, label;
    std::uint64_t sequence, time_ms;
  };
  // The third case puts 2^64 - 1 in both number fields, so a builder that went through a signed or
  // narrower type would print different text.
  const Fields cases[] = {{"l", "ab", 0, 0},         {"p", "ba", 1, 17},
                          {"l", "ba", 18446744073709551615u, 18446744073709551615u},
                          {"p", "ab", 1000000, 123456789}};
  std::string input;
  std::vector<std::string> built;
  for (const Fields& f : cases) {
    input += fmt::format("{}:{}:{}:{}\n", f.kind, f.label, f.sequence, f.time_ms);
    built.push_back(selftest_message(f.kind, f.label, f.sequence, f.time_ms));
  }
  // One interpreter run answers for the whole list. It prints one line per input line in the same
  // order, which lets the loop below pair results by position alone.
  const auto oracle = quonet_std_test::run_python_code(
      "import hashlib, sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    print(line + ':' + hashlib.sha256(line.encode()).hexdigest()[:8])\n",
      input);
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  std::istringstream expected(oracle.out);
  for (const std::string& text : built) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(text, line);
  }
}

// A message whose check is computed over the text exactly as given, so only
// the rule under test can refuse it.
std::string with_check_over(std::string_view body) {
  // Neither the read nor the print adds a newline. A stray one would change the hashed text or the
  // returned message, and the receiver could then refuse it for the wrong reason.
  const auto oracle = quonet_std_test::run_python_code(
      "import hashlib, sys\nb = sys.stdin.read()\nprint(b + ':' + hashlib.sha256(b.encode()).hexdigest()[:8], end='')",
      body);
  return oracle.out;
}

// Each text is refused in both phases. The packet_phase_active flag, not the kind letter, picks
// the counter, so "p" texts count as link_corrupt while the flag is off.
TEST(SelftestMessage, CorruptPayloadsCountByPhase) {
  const std::string intact = selftest_message("p", "ab", 5, 9);
  std::string upper = intact;
  // Only the eight check digits are raised. Decimal digits have no upper case, so the assertion
  // below makes sure that at least one letter really changed.
  for (std::size_t i = upper.size() - 8; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_NE(upper, intact) << "the check has a letter to raise";
  // Numbers must be in the one form the builder writes: no plus sign, no leading zero, no minus,
  // and nothing above 2^64 - 1, which 18446744073709551616 exceeds by one. The other entries break
  // the field count, the kind, the length of the check or the encoding.
  const std::string corrupt[] = {
      with_check_over("p:ab:+5:9"),       with_check_over("p:ab:05:9"),   with_check_over("p:ab:5:+9"),
      upper,                              with_check_over("p:ab:5"),      with_check_over("p:ab:5:9:x"),
      with_check_over("x:ab:5:9"),        with_check_over("p:ab:-5:9"),   with_check_over("p:ab:18446744073709551616:9"),
      "p:ab:5:9:" + intact.substr(intact.size() - 8, 7), "\xff:ab:5:9:00000000", "", ":::::",
  };
  for (const bool packet_phase : {false, true}) {
    SelftestCounters c;
    c.packet_phase_active = packet_phase;
    for (const std::string& text : corrupt) check(c, text, Side::B);
    const std::uint64_t expected = std::size(corrupt);
    EXPECT_EQ(packet_phase ? c.packet_corrupt : c.link_corrupt, expected);
    EXPECT_EQ(packet_phase ? c.link_corrupt : c.packet_corrupt, 0u);
    EXPECT_EQ(c.packet_received[1] + c.link_received[1], 0u);
  }
  SelftestCounters c;
  check(c, intact, Side::B);
  EXPECT_EQ(c.packet_received[1], 1u) << "the unaltered message is intact";
  EXPECT_EQ(c.packet_corrupt + c.link_corrupt, 0u);
}

// These messages carry valid checks, so only the label sets them apart. They must be neither
// received nor corrupt, and must leave no sequence behind in the seen sets, where it could make a
// later message look repeated.
TEST(SelftestMessage, ForeignAndEmptyLabelsChangeNothing) {
  SelftestCounters c;
  check(c, selftest_message("l", "ab", 1, 1), Side::A);
  check(c, selftest_message("p", "ba", 1, 1), Side::B);
  check(c, selftest_message("l", "", 1, 1), Side::A);
  check(c, selftest_message("p", "", 1, 1), Side::B);
  check(c, selftest_message("p", "zz", 1, 1), Side::B);
  const SelftestCounters untouched;
  EXPECT_EQ(c.link_received, untouched.link_received);
  EXPECT_EQ(c.packet_received, untouched.packet_received);
  EXPECT_EQ(c.link_corrupt + c.packet_corrupt + c.link_duplicates + c.packet_duplicates, 0u);
  EXPECT_TRUE(c.link_seen[0].empty() && c.packet_seen[1].empty());
}

TEST(SelftestMessage, OrderAndRepeats) {
  struct Case {
    std::vector<std::uint64_t> arrivals;
    std::uint64_t received, out_of_order, duplicates;
  };
  // Order is judged against the previous arrival, not the highest so far: in 5, 0, 1 only the 0 is
  // out of order, because 1 follows 0. Repeats are not received again, so 3, 3, 3, 2 gives two
  // received, two duplicates and one out of order.
  const Case cases[] = {
      {{0, 1, 3, 2, 4}, 5, 1, 0},
      {{5, 0, 1}, 3, 1, 0},
      {{0, 1, 1}, 2, 0, 1},
      {{3, 3, 3, 2}, 2, 1, 2},
      {{0}, 1, 0, 0},
  };
  for (const Case& k : cases) {
    SelftestCounters c;
    for (const std::uint64_t seq : k.arrivals) check(c, selftest_message("l", "ba", seq, 100), Side::A);
    EXPECT_EQ(c.link_received[0], k.received);
    EXPECT_EQ(c.link_out_of_order, k.out_of_order);
    EXPECT_EQ(c.link_duplicates, k.duplicates);
    // The last sequence follows the latest arrival even when it is lower, so 5, 0, 1 leaves 1.
    EXPECT_EQ(c.link_last_seq[0], k.arrivals.back());
    EXPECT_EQ(c.packet_received[0] + c.link_received[1], 0u) << "only side A's link counters move";
  }
  // Packets keep their own bookkeeping beside the link's.
  SelftestCounters c;
  // Sequence 7 arrives once as a link message and twice as a packet. Only the second packet is a
  // duplicate, which would fail if both kinds shared one seen set.
  check(c, selftest_message("l", "ab", 7, 0), Side::B);
  check(c, selftest_message("p", "ab", 7, 0), Side::B);
  check(c, selftest_message("p", "ab", 7, 0), Side::B);
  EXPECT_EQ(c.link_received[1], 1u);
  EXPECT_EQ(c.packet_received[1], 1u);
  EXPECT_EQ(c.packet_duplicates, 1u);
  EXPECT_EQ(c.link_duplicates, 0u);
}

TEST(SelftestVerdict, WorstOfAList) {
  // Fail stands in the middle, so taking the first or the last entry would not pass. An empty list
  // has nothing against it and gives Pass.
  const Verdict mixed[] = {Verdict::Pass, Verdict::Fail, Verdict::Warn};
  EXPECT_EQ(worst_verdict(mixed), Verdict::Fail);
  EXPECT_EQ(worst_verdict({}), Verdict::Pass);
  EXPECT_EQ(display_text(Verdict::Warn), "WARN");
}

}  // namespace
