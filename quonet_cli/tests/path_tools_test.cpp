// What qnpath and qnprobe read and write without a daemon: typed hashes,
// hex from the daemon, dotted names, the round-trip and loss texts, and the
// spinner on a terminal and off one.

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "quonet_cli/tools/destination_input.h"
#include "quonet_cli/tools/hex_decode.h"
#include "quonet_cli/tools/probe_text.h"
#include "quonet_cli/tools/wait_display.h"
#include "quonet_std/text_render.h"

namespace {

namespace tools = quonet_cli::tools;

// Two checks with separate texts: the input must be 32 bytes long, and then every byte must be a
// hexadecimal digit.
TEST(DestinationInput, HashesParseOrGetTheToolsTexts) {
  const std::string length_text = "Destination length is invalid, must be 32 hexadecimal characters (16 bytes).";
  const std::string digit_text = "Invalid destination entered. Check your input.";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  const std::string good = "00112233445566778899AaBbCcDdEeFf";
  // The bad-digit cases are all exactly 32 bytes long, so they pass the length check and reach the
  // digit check. The signs and the blank are there because common number parsers accept them,
  // which would let a malformed hash through.
  const Case cases[] = {
      {"mixed case", good, ""},
      {"31 characters", good.substr(1), length_text},
      {"33 characters", good + "0", length_text},
      {"empty", "", length_text},
      {"a g", "g0112233445566778899AaBbCcDdEeFf", digit_text},
      {"a blank", good.substr(0, 31) + " ", digit_text},
      {"a plus sign", "+0112233445566778899AaBbCcDdEeFf", digit_text},
      {"a minus sign", good.substr(0, 16) + "-" + good.substr(17), digit_text},
      // 30 ASCII digits and one two-byte character: 32 bytes.
      {"multi-byte characters", good.substr(0, 30) + "\xc3\xa9", digit_text},
      {"a NUL byte", good.substr(0, 31) + std::string(1, '\0'), digit_text},
  };
  for (const auto& c : cases) {
    auto parsed = tools::parse_destination_hash(c.text, tools::PATH_TOOL_HASH_TEXTS);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
      // Upper-case and lower-case digits give the same bytes: "Aa" and "aa" are both 0xaa.
      const std::array<std::uint8_t, 16> want{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
      EXPECT_EQ(*parsed, want) << c.name;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }
}

// The number filled in is the length of the typed text, here 3 for "abc", and a text without the
// placeholder, as in the test above, comes out unchanged.
TEST(DestinationInput, ALengthPlaceholderReceivesTheLength) {
  const tools::DestinationHashTexts texts{"got {}.", "bad"};
  auto parsed = tools::parse_destination_hash("abc", texts);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "got 3.");
}

TEST(HexDecode, IsStrict) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // Two digits make one byte, so "0a1B" gives 0x0a and 0x1b, and an empty string is valid and
  // gives no bytes. The two bytes of the accented character pass the even-length rule and fail as
  // digits, and a "0x" prefix is not skipped.
  const Case cases[] = {
      {"0a1B", {0x0a, 0x1b}, ""},
      {"", {}, ""},
      {"FFff00", {0xff, 0xff, 0x00}, ""},
      {"abc", {}, "hex string has odd length"},
      {"zz", {}, "invalid digit found in string"},
      {"+a", {}, "invalid digit found in string"},
      {"0+a0", {}, "invalid digit found in string"},
      {"-1", {}, "invalid digit found in string"},
      {" a", {}, "invalid digit found in string"},
      {"\xc3\xa9", {}, "invalid digit found in string"},
      {"0x", {}, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto decoded = tools::decode_hex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
      EXPECT_EQ(*decoded, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.text;
      EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
  }
}

// Only the first part has to be non-empty. A trailing dot yields an empty last aspect, while a
// leading dot leaves the first part empty and the name is refused.
TEST(ProbeText, FullNamesSplitAtEveryDot) {
  using Aspects = std::vector<std::string>;
  EXPECT_EQ(tools::parse_full_name("a.b.c"), (tools::FullName{"a", Aspects{"b", "c"}}));
  EXPECT_EQ(tools::parse_full_name("a"), (tools::FullName{"a", Aspects{}}));
  EXPECT_EQ(tools::parse_full_name("a.b."), (tools::FullName{"a", Aspects{"b", ""}}));
  EXPECT_EQ(tools::parse_full_name("vnstransport.probe"), (tools::FullName{"vnstransport", Aspects{"probe"}}));
  for (const char* refused : {".x", ""}) {
    auto parsed = tools::parse_full_name(refused);
    ASSERT_FALSE(parsed.has_value()) << refused;
    EXPECT_EQ(parsed.error(), "Invalid destination name");
  }
}

TEST(ProbeText, RoundTripsAndLosses) {
  EXPECT_EQ(tools::round_trip_text(0.0123), "12.3 milliseconds");
  EXPECT_EQ(tools::round_trip_text(0.25), "250.0 milliseconds");
  EXPECT_EQ(tools::round_trip_text(1.5), "1.5 seconds");
  EXPECT_EQ(tools::round_trip_text(1.0), "1.0 seconds");
  EXPECT_EQ(tools::round_trip_text(0.0000004), "0.0 milliseconds");
  // The first argument is the largest number of decimals. Trailing zeros are dropped, but one
  // decimal stays: 66.6666 at three becomes 66.667, and 12.00 becomes 12.0.
  EXPECT_EQ(tools::format_trimmed_decimal(3, 66.6666), "66.667");
  EXPECT_EQ(tools::format_trimmed_decimal(2, 12.0), "12.0");

  struct Case {
    std::uint64_t sent, received;
    const char* summary;
    bool lost;
  };
  // Three sent and one received lose 2/3, shown as 66.67%. With nothing sent the loss has to be
  // defined as 0, since the quotient would be 0/0.
  const Case cases[] = {
      {2, 2, "Sent 2, received 2, packet loss 0.0%", false},
      {3, 1, "Sent 3, received 1, packet loss 66.67%", true},
      {1, 0, "Sent 1, received 0, packet loss 100.0%", true},
      {0, 0, "Sent 0, received 0, packet loss 0.0%", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::loss_summary_text(c.sent, c.received), c.summary);
    EXPECT_EQ(tools::loss_percent(c.sent, c.received) > 0.0, c.lost) << c.summary;
  }
}

// A wait given in seconds may be any double, so the conversion has to cope with values that the
// clock's duration type cannot hold.
TEST(WaitDisplay, DeadlinesAreBoundedAndNeverInThePast) {
  const auto before = std::chrono::steady_clock::now();
  // Zero, negative, NaN and minus infinity all mean no wait: the deadline lies between the clock
  // readings taken before and after the call, so it has already expired when it is checked.
  for (double none : {0.0, -5.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    const auto deadline = tools::deadline_after(none);
    EXPECT_LE(deadline, std::chrono::steady_clock::now()) << none;
    EXPECT_GE(deadline, before) << none;
  }
  // Infinity is capped at about a billion seconds. The upper bound leaves 100 seconds of slack
  // because `before` was read earlier than the clock inside deadline_after.
  const auto far = tools::deadline_after(std::numeric_limits<double>::infinity());
  EXPECT_GE(far - before, std::chrono::seconds(999'999'999));
  EXPECT_LE(far - before, std::chrono::seconds(1'000'000'100));
}

// Returns everything written to the file so far. The flush and rewind are needed because a stdio
// stream may not go straight from writing to reading, and because the text starts at the
// beginning.
std::string file_text(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

TEST(WaitDisplay, TheSpinnerDrawsOnATerminalOnly) {
  // A temporary file is no terminal, so the spinner switches itself off and a tick writes nothing.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  tools::Spinner off(file);
  EXPECT_FALSE(off.enabled());
  off.tick();
  EXPECT_EQ(file_text(file), "");
  std::fclose(file);

  int controller = -1;
  int terminal = -1;
  // A pseudo-terminal gives the spinner a real terminal to detect, even when the tests run without
  // one.
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  std::FILE* tty = ::fdopen(terminal, "w");
  ASSERT_NE(tty, nullptr);
  tools::Spinner on(tty);
  EXPECT_TRUE(on.enabled());
  // fdopen took over the `terminal` descriptor, so this closes it; the controller side is closed
  // separately.
  std::fclose(tty);
  ::close(controller);

  std::FILE* drawn = std::tmpfile();
  // The second argument turns drawing on for a plain file, so that the exact bytes can be read
  // back.
  tools::Spinner frames(drawn, true);
  // There are seven different frames, so the eighth tick shows the first one again. Two backspaces
  // go back over the previous frame and its blank before the next pair is written.
  for (int i = 0; i < 8; ++i) frames.tick();
  EXPECT_EQ(file_text(drawn),
            "\b\b\u2884 \b\b\u2882 \b\b\u2881 \b\b\u2841 \b\b\u2848 \b\b\u2850 \b\b\u2860 \b\b\u2884 ");
  std::fclose(drawn);
}

// A probe that is answered, one that times out, and a path found after a
// wait, as a terminal gets them and as a pipe does: the pipe's text has no
// carriage return or backspace, and every line in it is whole.
TEST(WaitDisplay, WaitLinesRedrawATerminalAndStayPlainInAPipe) {
  // Builds one transcript for both kinds of output. On a terminal, open keeps its text as given,
  // close wipes the spinner and ends the line, replace(4, ...) blanks four columns before writing,
  // and over restarts the line with a carriage return. In a pipe, open drops the leading carriage
  // return and the trailing blanks and ends the line at once, so close adds nothing and the other
  // two write just their text.
  const auto probes = [](const tools::WaitLine& line) {
    return line.open("Path to <aa> requested   ") + line.open("\rSent probe 1 (16 bytes) to <aa>   ") + line.close() +
           "Valid reply from <aa>\n" + line.open("\rSent probe 2 (16 bytes) to <aa>   ") +
           line.replace(4, "Probe timed out\n") + line.open("Path to <bb> requested   ") + line.over("Path found\n");
  };
  EXPECT_EQ(probes(tools::WaitLine{true}),
            "Path to <aa> requested   \rSent probe 1 (16 bytes) to <aa>   \b\b \nValid reply from <aa>\n"
            "\rSent probe 2 (16 bytes) to <aa>   \r    \rProbe timed out\nPath to <bb> requested   \rPath found\n");
  EXPECT_EQ(probes(tools::WaitLine{false}),
            "Path to <aa> requested\nSent probe 1 (16 bytes) to <aa>\nValid reply from <aa>\n"
            "Sent probe 2 (16 bytes) to <aa>\nProbe timed out\nPath to <bb> requested\nPath found\n");
}

TEST(WaitDisplay, HashesAndDaemonTexts) {
  // The single-digit values check that each byte is padded to two digits: 1 must come out as "01".
  const std::array<std::uint8_t, 16> hash{0xab, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
  EXPECT_EQ(tools::pretty_hash(hash), "<ab0102030405060708090a0b0c0d0eff>");
  // qnpath and qnprobe show the daemon's interface names through the one
  // terminal filter.
  EXPECT_EQ(quonet_std::terminal_text("tcp\x1b[2J\rname\x7f"), "tcp\uFFFD[2J\uFFFDname\uFFFD");
}

}  // namespace
