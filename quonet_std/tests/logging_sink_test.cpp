// The process's log sink, the one everything logs through, writing its
// console to a pipe and its event log to a list: what steers a terminal
// arrives escaped, everything else byte for byte as it was logged.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quonet_core/log.h"
#include "quonet_std/event_log.h"
#include "quonet_std/logging.h"

namespace {

namespace log = quonet_core::log;
using namespace std::string_literals;
using quonet_std::EventLogLayer;
using quonet_std::LogFilter;
using quonet_std::ProcessLogSink;

constexpr std::string_view TARGET = "quonet_std::sink_test";

// Everything the read end of the pipe gets until the write end is closed.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the last line has no line feed";
  return lines;
}

TEST(ProcessLogSink, EscapesWhatSteersATerminalOnTheConsoleAndInTheEventLog) {
  struct Case {
    std::string logged;
    std::string shown;
  };
  // One class of character a row; the tab is the one control kept.
  const std::vector<Case> cases{
      {"plain ASCII, a tab\there, a backslash C:\\x", "plain ASCII, a tab\there, a backslash C:\\x"},
      {"printable text \xC3\xA9 \xE2\x9C\x93 \xE4\xB8\xAD, no-break\xC2\xA0space",
       "printable text \xC3\xA9 \xE2\x9C\x93 \xE4\xB8\xAD, no-break\xC2\xA0space"},
      {"ESC \x1b[31mRED\x1b]0;TITLE\x07", "ESC \\x1b[31mRED\\x1b]0;TITLE\\x07"},
      {"C0 \0\x08\x0b\x0c\x1f line\nfeed\rreturn"s, "C0 \\x00\\x08\\x0b\\x0c\\x1f line\\x0afeed\\x0dreturn"},
      {"DEL \x7f", "DEL \\x7f"},
      {"C1 \xC2\x80\xC2\x85\xC2\x9B"
       "2J\xC2\x9F",
       "C1 \\x80\\x85\\x9b2J\\x9f"},
      {"bidi \xE2\x80\xAEtxt.exe \xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9",
       "bidi \\u202etxt.exe \\u061c\\u200e\\u200f\\u202a\\u2066\\u2069"},
      {"invalid \xff, lone \x9b, overlong \xC0\xAF, surrogate \xED\xA0\x80, cut \xE2\x80",
       "invalid \\xff, lone \\x9b, overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80, cut \\xe2\\x80"},
  };

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* console = ::fdopen(fds[1], "w");
  ASSERT_NE(console, nullptr);
  std::vector<std::string> event_lines;
  {
    EventLogLayer layer(std::chrono::steady_clock::now(),
                        [&](std::uint64_t, std::string line) { event_lines.push_back(std::move(line)); });
    ProcessLogSink sink(*LogFilter::parse("info"), false, std::move(layer), console);
    for (const Case& c : cases) sink.write(log::Record{TARGET, log::Level::Info, {}, {}, c.logged});
    // A sentence with a field, and an event record whose interface field
    // holds a hostile name: the fields pass the same rule.
    const std::vector<log::Field> sentence{{"peer", "hub\x1b[2J\xE2\x80\xAE"}};
    sink.write(log::Record{TARGET, log::Level::Warn, {}, sentence, "connected"});
    const std::vector<log::Field> event{{"iface", "autoconnect/hub\x1b[31m\x7f\xC2\x85"}, {"hops", "1"}};
    sink.write(log::Record{TARGET, log::Level::Info, "PKT_RX", event, {}});
    // Below the console's level: nothing on the console; an event record
    // still reaches the event log.
    sink.write(log::Record{TARGET, log::Level::Debug, {}, {}, "hidden \x1b"});
    const std::vector<log::Field> quiet{{"reason", "x\x1b"}};
    sink.write(log::Record{TARGET, log::Level::Trace, "PKT_DROP", quiet, {}});
  }
  ASSERT_EQ(std::fclose(console), 0);
  const std::string written = drain(fds[0]);
  ::close(fds[0]);

  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back("  info quonet_std::sink_test: " + c.shown);
  expected.push_back(" warning quonet_std::sink_test: connected peer=hub\\x1b[2J\\u202e");
  expected.push_back("  info quonet_std::sink_test: PKT_RX iface=autoconnect/hub\\x1b[31m\\x7f\\x85 hops=1");
  const std::vector<std::string> lines = split_lines(written);
  ASSERT_EQ(lines.size(), expected.size()) << written;
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(lines[i].substr(m.length()), expected[i]) << i;
  }

  // The event log sees the escaped values (its own rule then has nothing
  // left to rewrite in them) and no field violation for them.
  const std::string label = quonet_std::event_node_label();
  ASSERT_EQ(event_lines.size(), 2u);
  const std::regex time_tail(R"( t=\d+$)");
  EXPECT_EQ(std::regex_replace(event_lines[0], time_tail, ""),
            "PKT_RX node=" + label + " hops=1 iface=autoconnect/hub\\x1b[31m\\x7f\\x85");
  EXPECT_EQ(std::regex_replace(event_lines[1], time_tail, ""), "PKT_DROP node=" + label + " reason=x\\x1b");
}

}  // namespace
