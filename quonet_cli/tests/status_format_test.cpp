// The status views' readers and formatters, case by case, and the terminal
// safety and column counting of their texts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "quonet_cli/status/format.h"
#include "quonet_cli/status/text.h"
#include "quonet_core/saturating.h"
#include "quonet_std/text_render.h"

namespace {

using namespace quonet_cli::status;
using nlohmann::json;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One row of the table. The call is stored rather than made, so it runs in the loop at the end,
// where a mismatch is reported under the row's own label.
struct FormatCase {
  const char* what;
  std::function<std::string()> run;
  std::string expected;
};

// Puts the value under a key and reads it back as an integer, with "nothing" for an empty result
// so that a refusal differs from any number. Text may carry one sign but no blanks, fraction or
// other characters, and text beyond the 64-bit range is refused. Numbers are treated more gently:
// 3.9 is cut to 3, and 1e300 or the largest unsigned value is held at the limit.
std::string int_text(const json& value) {
  const auto n = get_int(json{{"k", value}}, "k");
  return n ? std::to_string(*n) : "nothing";
}

// A number becomes its shortest text, with 7.0 keeping its fraction and the largest unsigned value
// printed in full. Text passes through unchanged, trailing blank included. Booleans, null, arrays
// and a missing key give an empty text.
std::string text_of(const json& value) { return value_text(json{{"k", value}}, "k"); }
// Differs from text_of for booleans alone, which become True and False with a capital letter. Null
// and objects stay empty here too.
std::string bool_text_of(const json& value) { return value_text_bool(json{{"k", value}}, "k"); }

// Durations are split into days, hours, minutes and seconds, and parts that are zero are dropped:
// 3725.5 is 3600, 120 and 5.5, so 1h, 2m and 5.5s. Seconds are rounded to hundredths, which makes
// 0.004 plain 0s. An age drops fractions and keeps the two largest parts, so 90061, a day, an
// hour, a minute and a second, reads 1d and 1h. A negative value has its sign once, in front.
TEST(StatusFormat, EveryFormatterByTable) {
  // Mixes a fraction, a number in text and a whole number. All three are read as numbers, so the
  // longitude prints as 13.0 and the height as 12.0m.
  const json located = {{"latitude", 52.52}, {"longitude", "13"}, {"height", 12}};
  const json no_longitude = {{"latitude", 52.52}, {"height", 12}};
  // A null coordinate counts as absent, just as a missing one does, and the caller's own fallback
  // text is returned.
  const json null_latitude = {{"latitude", nullptr}, {"longitude", 13.0}};
  // Coordinates are rounded to four decimals and the height to six. A longitude of 0.0 is a real
  // position and must not be taken for a missing one.
  const json fractional_height = {{"latitude", -0.12345}, {"longitude", 0.0}, {"height", 1.0 / 3.0}};
  const json half_height = {{"latitude", 1}, {"longitude", 2}, {"height", "12.5"}};
  // Both values are present but neither is a number. They print as 0.0 and not as the fallback,
  // which is kept for absent or null coordinates.
  const json unreadable = {{"latitude", "north"}, {"longitude", true}};
  // The size rows show that the unit is chosen before rounding: 999.7 is below 1000 and stays in
  // bytes, yet prints as 1000 B, and 999995 prints as 1000.00 KB. Amounts are given in bytes even
  // for bits, so 125 becomes 1000 bits and 1.00 Kb. YB is the last unit; it has no space before it
  // and takes whatever is larger, so 10^27 is 1000.00YB. In format_thousands the smallest 64-bit
  // value matters because it has no positive counterpart.
  const std::vector<FormatCase> cases = {
      {"size 0 bytes", [] { return format_size(0, SizeUnit::bytes); }, "0 B"},
      {"size 512 bytes", [] { return format_size(512, SizeUnit::bytes); }, "512 B"},
      {"size 999 bytes", [] { return format_size(999, SizeUnit::bytes); }, "999 B"},
      {"size 999.7 bytes", [] { return format_size(999.7, SizeUnit::bytes); }, "1000 B"},
      {"size 1000 bytes", [] { return format_size(1000, SizeUnit::bytes); }, "1.00 KB"},
      {"size 1500 bytes", [] { return format_size(1500, SizeUnit::bytes); }, "1.50 KB"},
      {"size 999995 bytes", [] { return format_size(999995, SizeUnit::bytes); }, "1000.00 KB"},
      {"size 125 bits", [] { return format_size(125, SizeUnit::bits); }, "1.00 Kb"},
      {"size 0 bits", [] { return format_size(0, SizeUnit::bits); }, "0 b"},
      {"size 12350/8 bits", [] { return format_size(12350.0 / 8, SizeUnit::bits); }, "12.35 Kb"},
      {"size 10^6 bytes", [] { return format_size(1e6, SizeUnit::bytes); }, "1.00 MB"},
      {"size 10^9 bytes", [] { return format_size(1e9, SizeUnit::bytes); }, "1.00 GB"},
      {"size 10^12 bytes", [] { return format_size(1e12, SizeUnit::bytes); }, "1.00 TB"},
      {"size 10^15 bytes", [] { return format_size(1e15, SizeUnit::bytes); }, "1.00 PB"},
      {"size 10^18 bytes", [] { return format_size(1e18, SizeUnit::bytes); }, "1.00 EB"},
      {"size 10^21 bytes", [] { return format_size(1e21, SizeUnit::bytes); }, "1.00 ZB"},
      {"size 10^24 bytes", [] { return format_size(1e24, SizeUnit::bytes); }, "1.00YB"},
      {"size 1.2*10^24 bytes", [] { return format_size(1.2e24, SizeUnit::bytes); }, "1.20YB"},
      {"size 10^27 bytes", [] { return format_size(1e27, SizeUnit::bytes); }, "1000.00YB"},
      {"size -1500 bytes", [] { return format_size(-1500, SizeUnit::bytes); }, "-1.50 KB"},
      {"size NaN", [] { return format_size(NaN, SizeUnit::bytes); }, "NaN B"},
      {"size inf", [] { return format_size(INF, SizeUnit::bytes); }, "infYB"},
      {"bitrate 0", [] { return format_bitrate(0); }, "0.00 bps"},
      {"bitrate 300", [] { return format_bitrate(300); }, "300.00 bps"},
      {"bitrate 9600", [] { return format_bitrate(9600); }, "9.60 kbps"},
      {"bitrate 1.2M", [] { return format_bitrate(1.2e6); }, "1.20 Mbps"},
      {"bitrate 10^21", [] { return format_bitrate(1e21); }, "1.00 Zbps"},
      {"bitrate 10^24", [] { return format_bitrate(1e24); }, "1.00 Ybps"},
      {"frequency 0", [] { return format_frequency(0.0); }, "0 Hz"},
      {"frequency 0.04", [] { return format_frequency(0.04); }, "0.0 Hz"},
      {"frequency 0.5", [] { return format_frequency(0.5); }, "0.5 Hz"},
      {"frequency 1200", [] { return format_frequency(1200); }, "1.2 KHz"},
      {"frequency 10^24", [] { return format_frequency(1e24); }, "1.00YHz"},
      {"duration 0", [] { return format_duration(0); }, "0s"},
      {"duration 60", [] { return format_duration(60); }, "1m"},
      {"duration 12", [] { return format_duration(12); }, "12.0s"},
      {"duration 0.25", [] { return format_duration(0.25); }, "0.25s"},
      {"duration 0.004", [] { return format_duration(0.004); }, "0s"},
      {"duration 3725.5", [] { return format_duration(3725.5); }, "1h, 2m and 5.5s"},
      {"duration 3900", [] { return format_duration(3900); }, "1h and 5m"},
      {"duration 86400.25", [] { return format_duration(86400.25); }, "1d and 0.25s"},
      {"duration 2d 3h 4.1s", [] { return format_duration(2 * 86400 + 3 * 3600 + 4.1); }, "2d, 3h and 4.1s"},
      {"duration -90", [] { return format_duration(-90); }, "-1m and 30.0s"},
      {"duration -3900", [] { return format_duration(-3900); }, "-1h and 5m"},
      {"duration -0.001", [] { return format_duration(-0.001); }, "0s"},
      {"age 90061", [] { return format_age(90061); }, "1d and 1h"},
      {"age 59.9", [] { return format_age(59.9); }, "59s"},
      {"age 0.5", [] { return format_age(0.5); }, "0s"},
      {"age 63", [] { return format_age(63); }, "1m and 3s"},
      {"age 45", [] { return format_age(45); }, "45s"},
      {"age 11520", [] { return format_age(3 * 3600 + 12 * 60); }, "3h and 12m"},
      {"age 2d 5h 1s", [] { return format_age(2 * 86400 + 5 * 3600 + 1); }, "2d and 5h"},
      {"age -63", [] { return format_age(-63); }, "-1m and 3s"},
      {"thousands 868000000", [] { return format_thousands(868000000); }, "868,000,000"},
      {"thousands 125000", [] { return format_thousands(125000); }, "125,000"},
      {"thousands 7", [] { return format_thousands(7); }, "7"},
      {"thousands -1234", [] { return format_thousands(-1234); }, "-1,234"},
      {"thousands min", [] { return format_thousands(std::numeric_limits<std::int64_t>::min()); },
       "-9,223,372,036,854,775,808"},
      {"coordinate 52.52", [] { return format_coordinate(52.52); }, "52.52"},
      {"coordinate 13.0", [] { return format_coordinate(13.0); }, "13.0"},
      {"coordinate 0.0", [] { return format_coordinate(0.0); }, "0.0"},
      {"coordinate -0.12345", [] { return format_coordinate(-0.12345); }, "-0.1235"},
      {"coordinate 120", [] { return format_coordinate(120); }, "120.0"},
      {"location with height", [&] { return format_location(located, "N/A", true); }, "52.52, 13.0, 12.0m h"},
      {"location without height", [&] { return format_location(located, "N/A", false); }, "52.52, 13.0"},
      {"location without longitude", [&] { return format_location(no_longitude, "N/A", true); }, "N/A"},
      {"location with null latitude", [&] { return format_location(null_latitude, "Unknown", true); }, "Unknown"},
      {"location fractional height", [&] { return format_location(fractional_height, "-", true); },
       "-0.1235, 0.0, 0.333333m h"},
      {"location height text", [&] { return format_location(half_height, "-", true); }, "1.0, 2.0, 12.5m h"},
      {"location unreadable", [&] { return format_location(unreadable, "-", false); }, "0.0, 0.0"},
      {"get_int +12", [] { return int_text("+12"); }, "12"},
      {"get_int -12", [] { return int_text("-12"); }, "-12"},
      {"get_int -", [] { return int_text("-"); }, "nothing"},
      {"get_int +", [] { return int_text("+"); }, "nothing"},
      {"get_int empty", [] { return int_text(""); }, "nothing"},
      {"get_int blank 12", [] { return int_text(" 12"); }, "nothing"},
      {"get_int +-12", [] { return int_text("+-12"); }, "nothing"},
      {"get_int 12x", [] { return int_text("12x"); }, "nothing"},
      {"get_int 1.5 text", [] { return int_text("1.5"); }, "nothing"},
      {"get_int text too big", [] { return int_text("9223372036854775808"); }, "nothing"},
      {"get_int 3.9", [] { return int_text(3.9); }, "3"},
      {"get_int -3.9", [] { return int_text(-3.9); }, "-3"},
      {"get_int 1e300", [] { return int_text(1e300); }, "9223372036854775807"},
      {"get_int -1e300", [] { return int_text(-1e300); }, "-9223372036854775808"},
      {"get_int 2^63 double", [] { return int_text(9223372036854775808.0); }, "9223372036854775807"},
      {"get_int u64 max", [] { return int_text(std::numeric_limits<std::uint64_t>::max()); }, "9223372036854775807"},
      {"get_int i64 min", [] { return int_text(std::numeric_limits<std::int64_t>::min()); }, "-9223372036854775808"},
      {"get_int true", [] { return int_text(true); }, "nothing"},
      {"get_int null", [] { return int_text(nullptr); }, "nothing"},
      {"get_int missing", [] { return get_int(json::object(), "k") ? "some" : "nothing"; }, "nothing"},
      {"value_text 7", [] { return text_of(7); }, "7"},
      {"value_text -7", [] { return text_of(-7); }, "-7"},
      {"value_text -92.5", [] { return text_of(-92.5); }, "-92.5"},
      {"value_text 7.0", [] { return text_of(7.0); }, "7.0"},
      {"value_text 0.1", [] { return text_of(0.1); }, "0.1"},
      {"value_text u64 max", [] { return text_of(std::numeric_limits<std::uint64_t>::max()); }, "18446744073709551615"},
      {"value_text text", [] { return text_of("-95 "); }, "-95 "},
      {"value_text true", [] { return text_of(true); }, ""},
      {"value_text null", [] { return text_of(nullptr); }, ""},
      {"value_text array", [] { return text_of(json::array({1})); }, ""},
      {"value_text missing", [] { return value_text(json::object(), "k"); }, ""},
      {"value_text_bool true", [] { return bool_text_of(true); }, "True"},
      {"value_text_bool false", [] { return bool_text_of(false); }, "False"},
      {"value_text_bool 3", [] { return bool_text_of(3); }, "3"},
      {"value_text_bool 2.5", [] { return bool_text_of(2.5); }, "2.5"},
      {"value_text_bool text", [] { return bool_text_of("sw1"); }, "sw1"},
      {"value_text_bool null", [] { return bool_text_of(nullptr); }, ""},
      {"value_text_bool object", [] { return bool_text_of(json::object()); }, ""},
  };
  // A failed row does not stop the loop, so one run shows the mismatches of the whole table.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST(StatusFormat, NumbersReadFromTextsAndOtherKinds) {
  // The values cover numbers, text and kinds that are neither. The text "2.5 " differs from a
  // readable one by its trailing blank alone.
  const json record = {{"n", 3},    {"t", "2.5"},     {"plus", "+1e3"},       {"inf", "inf"},   {"bad", "2.5 "},
                       {"b", true}, {"nul", nullptr}, {"arr", json::array()}, {"huge", "1e999"}};
  EXPECT_EQ(get_float(record, "n"), 3.0);
  EXPECT_EQ(get_float(record, "t"), 2.5);
  // A leading plus and an exponent are both accepted in text.
  EXPECT_EQ(get_float(record, "plus"), 1000.0);
  EXPECT_EQ(get_float(record, "inf"), INF);
  // Text too large for a double becomes infinity instead of being refused, unlike get_int, which
  // gives nothing for text out of range.
  EXPECT_EQ(get_float(record, "huge"), INF);
  for (const char* key : {"bad", "b", "nul", "arr", "missing"}) EXPECT_FALSE(get_float(record, key)) << key;
  // A record that is not an object gives nothing and does not throw.
  EXPECT_FALSE(get_float(json::array({1}), "n"));
}

TEST(StatusFormat, SaturatingCastHoldsEveryDoubleInRange) {
  using quonet_core::saturating_cast;
  // NaN has no nearest limit, so it is given a fixed result of zero.
  EXPECT_EQ(saturating_cast<std::int64_t>(NaN), 0);
  EXPECT_EQ(saturating_cast<std::int64_t>(INF), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-INF), std::numeric_limits<std::int64_t>::min());
  // The lower limit is a power of two and exact as a double, so it is in range and converts as it
  // is.
  EXPECT_EQ(saturating_cast<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  // The largest double below 2^63, which is 1024 less. It must come through exactly, while 2^63
  // itself is already one past the maximum.
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(saturating_cast<std::int64_t>(-2.99), -2);
  // The fraction is cut off, so 255.9 still fits in a byte. 256.0 no longer does and is held at
  // 255.
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
  // Negative, but cutting towards zero leaves 0, the same as the lower limit.
  EXPECT_EQ(saturating_cast<std::uint8_t>(-0.5), 0);
  // This is 2^64, one more than the type can hold. The maximum itself has no exact double and
  // would round up to this value.
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19), std::numeric_limits<std::uint64_t>::max());
  // Evaluated by the compiler, so the cast must also stay usable in constant expressions.
  static_assert(quonet_core::saturating_cast<std::int32_t>(-1e10) == std::numeric_limits<std::int32_t>::min());
}

// What may reach the terminal is quonet_std::terminal_text's (its cases are
// in text_render_test.cpp); here the columns.
TEST(StatusText, ColumnsCountCharacters) {
  // Characters are counted, not UTF-8 bytes. In the next check the five are a, the escape, the
  // three-byte direction mark, b and the stray byte. Its literal is split because b is a hex digit
  // and would otherwise be read as part of the escape before it.
  EXPECT_EQ(char_count("中文é"), 3u);
  // A replaced character is one column, as the character was.
  EXPECT_EQ(char_count(quonet_std::terminal_text("a\x1b\xE2\x80\xAE"
                                                 "b\xff")),
            5u);
  // One character and five blanks make six. A wide character counts as one here, whatever room the
  // terminal gives it.
  EXPECT_EQ(padded("中", 6), "中     ");
  // Padding never shortens: text longer than the width comes back whole.
  EXPECT_EQ(padded("toolong", 3), "toolong");
  // The cut falls between characters, so the three bytes of the euro sign stay together.
  EXPECT_EQ(first_chars("ñandú€x", 6), "ñandú€");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  // Twelve letters, of which the first two are dropped.
  EXPECT_EQ(last_chars("αβγδεζηθικλμ", 10), "γδεζηθικλμ");
  EXPECT_EQ(last_chars("abc", 10), "abc");
}

TEST(StatusText, CaseIsIgnoredBeyondAscii) {
  // Lowering reaches accented Latin, Greek and Cyrillic letters, and leaves brackets and blanks
  // alone.
  EXPECT_EQ(lower_text("TCPInterface[ÄÖÜ ΣΑ Дом]"), "tcpinterface[äöü σα дом]");
  EXPECT_TRUE(contains_ignoring_case("TCPInterface[Uplink]", "tcp"));
  // Both sides are lowered before comparing, so the capitals may be in the searched text or in the
  // text looked for.
  EXPECT_TRUE(contains_ignoring_case("Müller", "MÜL"));
  // An empty search text matches, so a filter left empty hides nothing.
  EXPECT_TRUE(contains_ignoring_case("x", ""));
  EXPECT_FALSE(contains_ignoring_case("UDP", "tcp"));
}

}  // namespace
