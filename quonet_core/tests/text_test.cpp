/*
 * Checks the text reductions in two ways: against small hand-written tables, and against what a
 * Python script computes for many more inputs. The tables pin down single rules, while the
 * script's output also covers next_utf8_char() and replace_invalid_utf8(). Failures print the
 * input as hex, because many inputs are not printable.
 */
#include "quonet_core/text.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quonet_core/bytes.h"
#include "support/python.h"

namespace quonet_core {
namespace {

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

TEST(TextLogSafe, ReplacesEachUnsafeCharacterWithOneUnderscore) {
  // The count is by character, not by byte: in the third case the two-byte accented letter, the
  // blank and "=" give one underscore each, so "caf__n_1". The case with a NUL passes its length,
  // since a plain literal would end at the NUL.
  const TextCase cases[] = {
      {"", ""},
      {"plain-name_1", "plain-name_1"},
      {"caf\u00e9 n=1", "caf__n_1"},  // blank, "=" and an accented letter
      {"tab\there\nnl", "tab_here_nl"},
      {std::string_view("nul\0x", 5), "nul_x"},
      {"\x7e\x7f", "~_"},
      {"\u65e5\u672c", "__"},  // three-byte characters
      {"\U0001F600!", "_!"},   // a four-byte character
      {"\xe2\x82", "__"},      // truncated sequence: each byte alone
      {"\xc0\x80", "__"},      // overlong form
      {"a==b", "a__b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_safe_text(c.input), c.expected) << to_hex(as_bytes(c.input));
  }
}

TEST(TextAsciiOnly, KeepsAsciiInOrderAndDropsTheRest) {
  // The last input is split into pieces because a hex escape takes in every hex digit after it:
  // "\xffa" would be read as one escape.
  const TextCase cases[] = {
      {"", ""},
      {"\u00c9\u00c0\u00d6\u65e5", ""},
      {"Caf\u00e9 Ost\u00e9", "Caf Ost"},
      {"tab\tkept", "tab\tkept"},
      {"\xff"
       "a\x80"
       "b",
       "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_only(c.input), c.expected) << to_hex(as_bytes(c.input));
  }
}

TEST(TextOptionalNumber, DecimalOrNone) {
  EXPECT_EQ(optional_number_text(std::nullopt), "none");
  EXPECT_EQ(optional_number_text(0), "0");
  EXPECT_EQ(optional_number_text(1500), "1500");
  // The largest 64-bit unsigned value, which a signed conversion would print as -1.
  EXPECT_EQ(optional_number_text(18446744073709551615ull), "18446744073709551615");
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    // On the last field `tab` is npos, so the count is far too large and substr() stops at the end
    // of the line. Empty fields are kept: "a\t\tb" gives "a", "" and "b".
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::string hex_text(const std::string& hex) {
  auto bytes = from_hex(hex);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad hex>");
}

// Python's UTF-8 decoder with 'surrogateescape' decides where characters
// begin and end (an undecodable byte is one character U+DC80..U+DCFF), over
// fixed malformed sequences and a few hundred seeded random texts.
TEST(TextUtf8, AgreesWithPythonDecoder) {
  auto result = quonet_test::run_python("text_reductions.py", {});
  ASSERT_EQ(result.status, 0);
  std::istringstream lines(result.out);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    auto fields = split_tabs(line);
    // The fields are the input, its log-safe form, its ASCII-only form, its code points and its
    // repaired UTF-8. All but the code points are hex-encoded bytes.
    ASSERT_EQ(fields.size(), 5u) << line;
    const std::string input = hex_text(fields[0]);
    EXPECT_EQ(log_safe_text(input), hex_text(fields[1])) << fields[0];
    EXPECT_EQ(ascii_only(input), hex_text(fields[2])) << fields[0];

    std::string code_points;
    for (std::size_t pos = 0; pos < input.size();) {
      Utf8Char c = next_utf8_char(input, pos);
      // A zero length would leave `pos` where it is and the loop would never end.
      ASSERT_GE(c.length, 1u);
      // An undecodable byte is mapped to Python's escape range: 0xff becomes U+DCFF, so "a"
      // followed by that byte gives "61,dcff".
      char32_t value = c.valid ? c.code_point : 0xDC00 + c.code_point;
      std::ostringstream hex;
      hex << std::hex << static_cast<std::uint32_t>(value);
      if (!code_points.empty()) code_points += ',';
      code_points += hex.str();
      pos += c.length;
    }
    EXPECT_EQ(code_points, fields[3]) << fields[0];
    EXPECT_EQ(replace_invalid_utf8(input), hex_text(fields[4])) << fields[0];
    ++checked;
  }
  // Without this a script that printed nothing would pass with no comparison made.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace quonet_core
