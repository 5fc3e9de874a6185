// The remote status reply as it arrives off a link (MessagePack written out
// by hand here), what of it reaches the terminal, and the -R destination
// input.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quonet_cli/status/json_output.h"
#include "quonet_cli/status/report.h"
#include "quonet_cli/tools/destination_input.h"
#include "quonet_cli/tools/status_reply.h"
#include "quonet_core/bytes.h"
#include "quonet_core/text.h"
#include "support/run_program.h"

namespace {

using nlohmann::json;
using quonet_cli::tools::decode_status_resource;
using quonet_cli::tools::decode_status_response;

// Decodes remote status replies given as raw MessagePack, follows a decoded report into the
// terminal text and the JSON document, and separately parses destination hashes. A reply is an
// array of the statistics and an optional link count; a resource is an outer array whose second
// element is such a reply. Both decoders give either a report or an error text, so the tests check
// has_value before they read one or the other. The helper here dereferences the result of from_hex
// at once, so its literals must be whole pairs of hex digits.
quonet_core::Bytes hex(std::string_view text) { return *quonet_core::from_hex(text); }

// One encoded reply and its outcome. Whether stats is set decides which side is checked: with it,
// stats and link_count are compared and error is ignored; without it, only error counts.
struct ReplyCase {
  const char* name;
  // Selects decode_status_resource, which expects the outer array, instead of
  // decode_status_response.
  bool resource;
  const char* msgpack_hex;
  std::optional<json> stats;  // none: an error is expected
  std::optional<std::int64_t> link_count;
  // Only the start of the message, because the decoding errors go on after the colon with the
  // reader's own detail.
  const char* error;
};

TEST(StatusReply, DecodesRepliesAndRefusesMalformedOnes) {
  // As an example, 92 81a16101 05 is an array of two: the map {"a": 1} and the count 5. In the
  // count case, cf with eight ff bytes is 2^64 - 1, whose bits read as a signed number are -1.
  const ReplyCase cases[] = {
      {"statistics only", false, "9181a161c3", json{{"a", true}}, std::nullopt, ""},
      {"with a link count", false,
       "9281a16101"
       "05",
       json{{"a", 1}}, 5, ""},
      {"negative count", false, "9280fd", json::object(), -3, ""},
      {"count above the signed range keeps its bits", false, "9280cfffffffffffffffff", json::object(), -1, ""},
      {"nil count is none", false, "9280c0", json::object(), std::nullopt, ""},
      {"text count is none", false, "9280a131", json::object(), std::nullopt, ""},
      {"a map", false, "80", std::nullopt, std::nullopt, "remote status response was not an array"},
      {"empty", false, "90", std::nullopt, std::nullopt, "remote status response was empty"},
      {"truncated", false, "9281a1", std::nullopt, std::nullopt, "could not decode remote status response: "},
      {"reserved marker", false, "c1", std::nullopt, std::nullopt, "could not decode remote status response: "},
      {"resource", true,
       "92c4020102"
       "9281a16207"
       "02",
       json{{"b", 7}}, 2, ""},
      {"resource not an array", true, "a3616263", std::nullopt, std::nullopt,
       "remote status resource was not an array"},
      {"resource without payload", true, "91c40101", std::nullopt, std::nullopt,
       "remote status resource missing response payload"},
      {"resource payload a map", true,
       "92c0"
       "80",
       std::nullopt, std::nullopt, "remote status response was not an array"},
      {"resource truncated", true, "92c4", std::nullopt, std::nullopt, "could not decode remote status resource: "},
  };
  for (const auto& c : cases) {
    // An ASSERT below ends the whole test at the first bad case, and the trace tells which one it
    // was.
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.msgpack_hex);
    auto report = c.resource ? decode_status_resource(bytes) : decode_status_response(bytes);
    if (c.stats) {
      ASSERT_TRUE(report.has_value()) << report.error();
      EXPECT_EQ(report->stats, *c.stats);
      EXPECT_EQ(report->link_count, c.link_count);
    } else {
      ASSERT_FALSE(report.has_value());
      EXPECT_TRUE(report.error().starts_with(c.error)) << report.error();
    }
  }
}

TEST(StatusReply, NestingBeyondTheLimitIsRefusedNotRecursedInto) {
  // Each 0x91 opens an array of one element and the closing 0xc0 is nil, so depth arrays lie
  // inside each other in depth + 1 bytes.
  auto nested = [](std::size_t depth) {
    quonet_core::Bytes bytes(depth, 0x91);
    bytes.push_back(0xc0);
    return bytes;
  };
  // The reply array is level 1, its statistics level 2.
  EXPECT_TRUE(decode_status_response(nested(1023)).has_value());
  // A depth this far past the limit would use up the stack of a reader that recursed before it
  // counted. The error must come back as a value with its full text.
  auto deep = decode_status_response(nested(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "could not decode remote status response: depth limit exceeded");
}

// The marker 8f announces fifteen pairs, the most that a one-byte map header can hold, so one more
// pair here needs a longer header. A repeated key is tried in a reply of its own at the end.
TEST(StatusReply, ConvertsEveryKindOfValue) {
  // [{ "bin": bin ff00, "ext": fixext1 type 5 data 0a, "bad": str c3 28,
  //    "inf": float64 +inf, "nan": float32 nan, "half": float32 0.5, "neg": -40,
  //    nil: 1, true: 2, 7: 3, -2: 4, 1.5: 5, bin 0102: 6, [1, "x"]: 7, "dup": 1, "dup": 2 }]
  const char* map =
      "8f"
      "a362696e"
      "c402ff00"
      "a3657874"
      "d4050a"
      "a3626164"
      "a2c328"
      "a3696e66"
      "cb7ff0000000000000"
      "a36e616e"
      "ca7fc00000"
      "a468616c66"
      "ca3f000000"
      "a36e6567"
      "d0d8"
      "c0"
      "01"
      "c3"
      "02"
      "07"
      "03"
      "fe"
      "04"
      "cb3ff8000000000000"
      "05"
      "c4020102"
      "06"
      "9201a178"
      "07"
      "a3647570"
      "01";
  // The leading 91 makes the map the only element of the reply, so there is no link count.
  auto report = decode_status_response(hex(std::string("91") + map));
  ASSERT_TRUE(report.has_value()) << report.error();
  // Binary and extension data become lower-case hex digits, and the extension's type 5 is dropped.
  // Text that is not UTF-8 turns to hex as well, and numbers JSON cannot hold turn to null. Keys
  // of other kinds become text, so nil is "null" and the array key keeps a space after its comma.
  const json expected = {
      {"bin", "ff00"}, {"ext", "0a"}, {"bad", "c328"}, {"inf", nullptr},  {"nan", nullptr},
      {"half", 0.5},   {"neg", -40},  {"null", 1},     {"true", 2},       {"7", 3},
      {"-2", 4},       {"1.5", 5},    {"0102", 6},     {"[1, \"x\"]", 7}, {"dup", 1},
  };
  EXPECT_EQ(report->stats, expected);

  // A later duplicate key replaces the earlier one.
  auto twice = decode_status_response(hex("9182a1780aa1780b"));
  // The bytes spell {"x": 10, "x": 11}, so keeping the first value would give 10.
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->stats, (json{{"x", 11}}));
}

// Whether a character would steer a terminal, written out apart from the
// filter under test: C0, DEL, C1 and Unicode's Bidi_Control characters.
bool steering(char32_t c, bool line_feed_kept) {
  // The line feed has to be settled first, since 0x0A also falls under the C0 test below. A tab
  // counts as steering in both modes.
  if (c == U'\n') return !line_feed_kept;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Checks whole characters, not bytes, because the continuation bytes of ordinary characters fall
// into the C1 range: the arrow ↑ is E2 86 91. The ASSERTs return from this helper only, so the
// calling test carries on after a failure.
void expect_terminal_safe(std::string_view text, bool line_feed_kept) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = quonet_core::next_utf8_char(text, pos);
    ASSERT_TRUE(ch.valid) << "byte " << pos << " of " << text;
    ASSERT_FALSE(steering(ch.code_point, line_feed_kept))
        << "U+" << std::hex << static_cast<std::uint32_t>(ch.code_point) << " in " << text;
    // Reached only for a valid character, so the step does not depend on the length given for
    // broken input.
    pos += ch.length;
  }
}

// The name that is not UTF-8 must stay last, as the checks below take it with names.back() and
// leave it out of their loop. Two of the literals are split because a \x escape swallows every hex
// digit after it: "\x9B" followed directly by "31m" would be read as one longer escape.
TEST(StatusReply, RemoteNamesReachNoTerminalButParsersGetThemBack) {
  // What a remote node calls its interfaces: C0, DEL, C1, the bidirectional
  // controls, and bytes that are no UTF-8 (shown as their hex digits).
  const std::vector<std::string> names{"evil\x1b[2J\x1b]0;title\x07",
                                       "del\x7fx",
                                       "c1\xC2\x9B"
                                       "31m",
                                       "txt\xE2\x80\xAE"
                                       "exe.cod",
                                       "iso\xE2\x81\xA6late\xE2\x81\xA9 \xD8\x9C\xE2\x80\x8E",
                                       "bad\xff\x1b[J"};
  json interfaces = json::array();
  for (const auto& name : names) interfaces.push_back({{"name", name}, {"status", true}, {"rxb", 1}});
  // The writer copies the texts' bytes as they are, valid UTF-8 or not.
  const json reply = json::array({{{"interfaces", interfaces}}, 3});
  const auto report = decode_status_response(json::to_msgpack(reply));
  ASSERT_TRUE(report.has_value()) << report.error();

  quonet_cli::status::DisplayOptions options;
  // These options add the totals and the link count, so more of the report's lines pass through
  // the check.
  options.all = options.totals = options.link_stats = true;
  const std::string text = quonet_cli::status::render_report(report->stats, report->link_count, options, 0);
  expect_terminal_safe(text, true);
  // The right-to-left override becomes one U+FFFD, and the rest of the name stays on its own title
  // line.
  EXPECT_NE(text.find("\n txt\uFFFDexe.cod\n"), std::string::npos) << text;
  const auto hex_of = [](std::string_view bytes) {
    return quonet_core::to_hex(
        quonet_core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  // The name that is no UTF-8 arrives as its hex digits.
  const std::string bad_shown = hex_of(names.back());
  EXPECT_NE(text.find("\n " + bad_shown + "\n"), std::string::npos) << text;

  const std::string document = quonet_cli::status::json_text(report->stats);
  // Here even a raw line feed is refused, because the document is a single line and escapes those
  // inside its texts.
  expect_terminal_safe(document, false);
  // Python's reader gives every valid name back as it was sent.
  const auto read = quonet_std_test::run_program(
      {QUONET_PYTHON, "-c",
       "import json, sys\n"
       "for i in json.load(sys.stdin)['interfaces']: print(i['name'].encode('utf-8').hex())"},
      document);
  ASSERT_EQ(read.status, 0) << read.err;
  std::string expected;
  // Python prints the UTF-8 bytes of each name as hex, which keeps control characters out of the
  // comparison.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) expected += hex_of(names[i]) + "\n";
  // This name is turned to hex twice, first by the decoder and then by Python: its first byte 62
  // arrives as the text "62" and is printed as 3632.
  expected += hex_of(bad_shown) + "\n";
  EXPECT_EQ(read.out, expected);
}

TEST(DestinationInput, ReadsThirtyTwoHexDigitsAndWordsEachFault) {
  // The placeholder in the first text takes the length that was found, so 31 digits give "length
  // 31".
  const quonet_cli::tools::DestinationHashTexts texts{"length {}", "not hex"};
  struct Case {
    std::string text;
    const char* error;  // empty: accepted
  };
  // The last three inputs are 32 bytes long, so they pass the length check and fail on their
  // characters. Counted in characters, the one with \xc3\xa9 would be 31 long and give the length
  // error. A leading plus sign is refused here, although parse_hex_pair accepts one.
  const Case cases[] = {
      {"00112233445566778899AaBbCcDdEeFf", ""},
      {std::string(31, 'a'), "length 31"},
      {std::string(33, 'a'), "length 33"},
      {"", "length 0"},
      {"0011223344556677889900112233445g", "not hex"},
      {"+0112233445566778899aabbccddeeff", "not hex"},
      // Two bytes of UTF-8 count as two.
      {"\xc3\xa9" + std::string(30, '0'), "not hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hash = quonet_cli::tools::parse_destination_hash(c.text, texts);
    if (*c.error == '\0') {
      ASSERT_TRUE(hash.has_value()) << hash.error();
      // Every accepted input is compared with this one hash, so a new accepted case must spell the
      // same bytes. The digits come back in lower case.
      EXPECT_EQ(quonet_core::to_hex(*hash), "00112233445566778899aabbccddeeff");
    } else {
      ASSERT_FALSE(hash.has_value());
      EXPECT_EQ(hash.error(), c.error);
    }
  }
}

}  // namespace
