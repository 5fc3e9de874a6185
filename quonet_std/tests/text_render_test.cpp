/*
 * Checks how floats and untrusted text are rendered, against expectations made independently of
 * the code. Floats are sent to a Python process as raw bits and its answers are compared line by
 * line. The text functions share one idea of which characters steer a terminal and differ in what
 * they write instead: a replacement character, a braced escape, a plain escape or a JSON escape.
 * Tables cover the characters at the edges, and one test walks through all code points to pin the
 * shared rule.
 */
#include "quonet_std/text_render.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/run_program.h"

namespace {

// Python's decimal module as the oracle: repr gives the shortest round-trip
// digits, Decimal's 'f' format places them without an exponent.
constexpr const char* kDecimalOracle = R"(
import math, struct, sys
from decimal import Decimal
for line in sys.stdin:
    x = struct.unpack('<d', bytes.fromhex(line.strip()))[0]
    if math.isnan(x):
        s = 'NaN'
    elif math.isinf(x):
        s = 'inf' if x > 0 else '-inf'
    else:
        s = format(Decimal(repr(x)), 'f')
        if '.' not in s:
            s += '.0'
    print(s)
)";

TEST(RenderFloat, AgreesWithPythonDecimalOnRandomAndExtremeDoubles) {
  // The smallest subnormal and the largest finite value give the longest expansions. NaN is listed
  // with both signs because the sign must not show, while that of -0.0 must.
  std::vector<double> values{5e-324,
                             1e300,
                             -0.0,
                             0.0,
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::min(),
                             0.1,
                             60.0,
                             1e16,
                             1e22,
                             123456789012345680.0,
                             1e-7};
  // Random bit patterns reach every exponent; random "human" numbers reach
  // the short decimal forms that configuration files hold.
  std::mt19937_64 rng(0x5eed);
  // The generator has a fixed seed, so a mismatch can be reproduced.
  for (int i = 0; i < 7000; ++i) values.push_back(std::bit_cast<double>(rng()));
  std::uniform_int_distribution<int> digits(-99999, 99999);
  std::uniform_int_distribution<int> scale(-12, 12);
  for (int i = 0; i < 3000; ++i) values.push_back(digits(rng) * std::pow(10.0, scale(rng)));

  std::string input;
  for (double v : values) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    // Bytes go out lowest first to match the '<d' that Python unpacks: 1.0, with the bits
    // 0x3ff0000000000000, is sent as 000000000000f03f. Sending bits avoids any rounding in a
    // decimal text.
    for (int b = 0; b < 8; ++b) input += fmt::format("{:02x}", (bits >> (8 * b)) & 0xFF);
    input += '\n';
  }
  const auto oracle = quonet_std_test::run_python_code(kDecimalOracle, input);
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  std::istringstream expected(oracle.out);
  std::size_t mismatches = 0;
  for (double v : values) {
    std::string line;
    // The oracle prints one line for each value in the same order, so output that ends early stops
    // the test.
    ASSERT_TRUE(std::getline(expected, line));
    // The counter moves only on a mismatch, because && skips the increment otherwise. Five are
    // printed in full, and the final check still covers the rest.
    if (quonet_std::render_float(v) != line && ++mismatches <= 5) {
      ADD_FAILURE() << fmt::format("{:a}: ours {} python {}", v, quonet_std::render_float(v), line);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(RenderFloat, KnownForms) {
  EXPECT_EQ(quonet_std::render_float(60.0), "60.0");
  EXPECT_EQ(quonet_std::render_float(-0.0), "-0.0");
  EXPECT_EQ(quonet_std::render_float(9600.5), "9600.5");
  // Large values are written out in full, never with an exponent.
  EXPECT_EQ(quonet_std::render_float(1e21), "1000000000000000000000.0");
  EXPECT_EQ(quonet_std::render_float(1.5e-5), "0.000015");
}

TEST(QuoteText, EscapesEveryControlCharacterAndKeepsPrintableText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The text with a NUL is given its length, as the literal alone would end at that byte. U+00A0
  // lies just past the C1 range and stays, and the bytes ff and c3 each become one U+FFFD because
  // neither forms a character.
  const std::vector<Case> cases{
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"c1\xc2\x85\xc2\x9f", R"("c1\u{85}\u{9f}")"},
      {"\xc2\xa0 \xc3\xa9 \xf0\x9f\x98\x80 '", "\"\xc2\xa0 \xc3\xa9 \xf0\x9f\x98\x80 '\""},
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quonet_std::quote_text(c.in), c.out) << c.out;
    // escape_text gives the same result without the surrounding quotes.
    EXPECT_EQ(quonet_std::escape_text(c.in), c.out.substr(1, c.out.size() - 2));
  }
  // Quotes and backslashes stay as they are here, so the output cannot be turned back into the
  // input without doubt.
  EXPECT_EQ(quonet_std::escape_controls("say \"hi\" C:\\x\n\x1b\xff"), "say \"hi\" C:\\x\\n\\u{1b}\xef\xbf\xbd");
}

// Each class of character that steers a terminal, with its neighbours
// that must stay: what reaches a terminal from the network is decided here.
TEST(TerminalText, ReplacesWhatSteersATerminal) {
  // U+FFFD in UTF-8, written once for each steering character and once for each byte that is not
  // valid UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // Some literals are split because a hex escape takes in as many hex digits as follow: \x9B
  // directly before 0 would be read as one longer number. Two-byte C1 characters give one
  // replacement, while the three bytes of the surrogate give three.
  const std::vector<Case> cases{
      {"plain text, é ✓ 中", "plain text, é ✓ 中"},
      {"eth\x1b[2J\xC2\x9B"
       "0",
       "eth" + R + "[2J" + R + "0"},
      {"a\x1b]0;x\x07z", "a" + R + "]0;x" + R + "z"},
      {std::string("a\0b\x7f\tc\r\n", 8), "a" + R + "b" + R + R + "c" + R + R},
      {"c1 \xC2\x80\xC2\x85\xC2\x9F x", "c1 " + R + R + R + " x"},
      // The bidirectional controls: ALM, LRM, RLM, LRE..RLO, LRI..PDI.
      {"\xD8\x9C|\xE2\x80\x8E|\xE2\x80\x8F", R + "|" + R + "|" + R},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", R + R + R + R + R},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", R + R + R + R},
      // Their neighbours and the joiners are text.
      {"\xD8\x9B\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0",
       "\xD8\x9B\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xC2\xA0"},
      // A lone 8-bit CSI byte, a cut sequence, an overlong form, a surrogate.
      {"a\x9b"
       "b\xc3",
       "a" + R + "b" + R},
      {"\xC0\xAF|\xED\xA0\x80", R + R + "|" + R + R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quonet_std::terminal_text(c.in), c.out) << c.in;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.in.data());
    // The overload for raw bytes must agree with the one for strings.
    EXPECT_EQ(quonet_std::terminal_text(std::span<const std::uint8_t>(bytes, c.in.size())), c.out) << c.in;
  }
  // Keeping tabs exempts the tab alone; the newline is still replaced.
  EXPECT_EQ(quonet_std::terminal_text("[[Peer]]\n\ttype = x\x1b", quonet_std::Tabs::Kept),
            "[[Peer]]" + R + "\ttype = x" + R);
}

TEST(TerminalText, OneRuleForEveryCodePoint) {
  // The rule, written out once more: C0, DEL and C1, and the bidirectional
  // controls; the escapes of quote_text follow it too.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
                          (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    // The assertion stops at the first wrong code point, so a broken rule does not print a million
    // failures. The cast makes the message show a number.
    ASSERT_EQ(quonet_std::steers_terminal(c), expected) << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(quonet_std::quote_text("x\xE2\x80\xAEy\xD8\x9C"), R"("x\u{202e}y\u{61c}")");
  EXPECT_EQ(quonet_std::escape_controls("'\xE2\x81\xA6'"), R"('\u{2066}')");
}

TEST(EscapeSteering, FindsTheFirstCharacterAndEscapesTabsOnlyWhenAsked) {
  // Tabs are let through by default, unlike in terminal_text.
  EXPECT_EQ(quonet_std::find_steering("plain\ttext \xC3\xA9"), std::string_view::npos);
  EXPECT_EQ(quonet_std::find_steering("plain\ttext", quonet_std::Tabs::Replaced), 5u);
  // The position counts bytes, not characters: é takes two, so the control after it is at 2.
  EXPECT_EQ(quonet_std::find_steering("\xC3\xA9\xE2\x80\xAE"), 2u);
  // An incomplete sequence counts as a find, at its first byte.
  EXPECT_EQ(quonet_std::find_steering("ok\xC3"), 2u);
  // Plain texts are read eight bytes at a time: every offending byte is
  // found wherever it sits, next to the edges of the plain range.
  const std::string plain = " ~ ~ ~ ~ ~ ~ ~ ~ ~ ~";
  EXPECT_EQ(quonet_std::find_steering(plain), std::string_view::npos);
  for (const std::string bad : {"\x1f", "\x7f", "\x80", "\xff", "\xC2\x85"}) {
    for (std::size_t at = 0; at < plain.size(); ++at) {
      // The insertion point moves through the text, so the bad byte meets each offset within a
      // step as well as the shorter remainder at the end.
      const std::string text = plain.substr(0, at) + bad + plain.substr(at);
      EXPECT_EQ(quonet_std::find_steering(text), at) << at;
    }
  }
  // A name made from a discovered name: no control character at all.
  EXPECT_EQ(quonet_std::escape_steering("hub\t\x1b[1m\x07\x08\x0b\x7f", quonet_std::Tabs::Replaced),
            R"(hub\x09\x1b[1m\x07\x08\x0b\x7f)");
  EXPECT_EQ(quonet_std::escape_steering("hub\t\xE2\x81\xA6"), "hub\t\\u2066");
}

TEST(JsonTerminalSafe, EscapesInsideStringsAndKeepsTheLayout) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {R"({"a":"x"})", R"({"a":"x"})"},
      {"[\n  \"del\x7f\",\n  \"c1\xC2\x9B\"\n]", "[\n  \"del\\u007f\",\n  \"c1\\u009b\"\n]"},
      {"{\"rlo\xE2\x80\xAE\":\"\xE2\x81\xA6\xD8\x9C\xE2\x80\x8F\"}", R"({"rlo\u202e":"\u2066\u061c\u200f"})"},
      {"\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"\"\\u001b\"", "\"\\u001b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quonet_std::json_terminal_safe(c.in), c.out) << c.in;
}

}  // namespace
