// qnstest's pieces below the command line: the configuration written back as
// TOML, the error line, the uptime and listing texts, and the event-log tail
// checked against a plain whole-file split.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quonet_cli/command_error.h"
#include "quonet_cli/diag.h"
#include "quonet_std/config/toml_reader.h"
#include "quonet_std/config/toml_writer.h"
#include "quonet_std/errno_text.h"

namespace {

namespace cfg = quonet_std::config;
namespace fs = std::filesystem;
using quonet_cli::CommandError;

// Sets the kinds of field that are easy to lose in the text form: quotes, a negative number,
// fractions, lists and nested tables. 12.5 and 2.5f are exact in binary, so no rounding can blur
// the comparison.
cfg::Config every_kind_of_field() {
  cfg::Config config;
  config.varimesh.enable_transport = false;
  config.varimesh.loglevel = 6;
  config.varimesh.instance_name = "lab \"one\"";
  config.varimesh.storage_path = "/var/lib/quonet";
  config.varimesh.remote_management_allowed = {"00112233445566778899aabbccddeeff"};
  config.varimesh.path_choice = cfg::PathChoiceSetting::hops_and_loss;
  config.varimesh.max_links = 12;
  cfg::InterfaceConfig radio;
  radio.name = "radio";
  radio.type = "VNodeMultiInterface";
  radio.enabled = false;
  radio.port = "/dev/ttyACM0";
  radio.tx_power = -7;
  radio.airtime_limit_short = 12.5;
  radio.announce_cap = 2.5f;
  radio.peers = std::vector<std::string>{"a", "b"};
  radio.passphrase = "secret";
  cfg::SubinterfaceConfig sub;
  sub.name = "port 1";
  sub.vport = 1;
  sub.frequency = 868100000;
  // The copies are made before the second is renamed, so the two tables differ in name only.
  radio.subinterfaces = {sub, sub};
  radio.subinterfaces[1].name = "port 2";
  // This key has to be quoted and escaped in the output; left bare, its dot would split it into
  // nested tables.
  config.interfaces.emplace("a \"b\".c", radio);
  cfg::InterfaceConfig tcp;
  tcp.name = "tcp";
  tcp.type = "TCPServerInterface";
  tcp.listen_port = 4242;
  config.interfaces.emplace("tcp", tcp);
  return config;
}

TEST(TomlWriter, ReadsBackAsTheSameRecord) {
  // The default record checks the other side: fields that are not set must come back unset.
  for (const cfg::Config& config : {cfg::Config{}, every_kind_of_field()}) {
    const auto text = cfg::write_toml_config(config);
    ASSERT_TRUE(text) << text.error();
    const auto read = cfg::read_toml_config(*text);
    ASSERT_TRUE(read) << read.error() << "\n" << *text;
    EXPECT_EQ(*read, config) << *text;
  }
}

TEST(TomlWriter, RefusesAnIntegerBeyondTomlRange) {
  cfg::Config config;
  // TOML integers are signed 64-bit, so the largest is 9223372036854775807. The writer has to name
  // the field and its value, where a plain cast would write -1.
  config.varimesh.flush_interval_secs = std::numeric_limits<std::uint64_t>::max();
  const auto text = cfg::write_toml_config(config);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "`flush_interval_secs` = 18446744073709551615 does not fit a TOML integer");
}

TEST(Redaction, ReplacesOnlySecretsThatAreSet) {
  cfg::Config config = every_kind_of_field();
  // Now each interface has just one of the two secrets, so for both fields a set one must be
  // replaced and an unset one must stay unset.
  config.interfaces["tcp"].networkname = "net";
  const cfg::Config redacted = quonet_cli::redacted_config(config);
  EXPECT_EQ(redacted.interfaces.at("a \"b\".c").passphrase, "<redacted>");
  EXPECT_FALSE(redacted.interfaces.at("a \"b\".c").networkname);
  EXPECT_EQ(redacted.interfaces.at("tcp").networkname, "<redacted>");
  EXPECT_FALSE(redacted.interfaces.at("tcp").passphrase);
  EXPECT_EQ(redacted.varimesh, config.varimesh);
}

// Text is quoted and escaped, and an OS error shows its number, a kind name and the system's
// message. That message is taken from errno_text at run time, because its wording depends on the
// platform.
TEST(ErrorLine, DebugRendering) {
  using K = quonet_std::RuntimeError::Kind;
  const struct {
    CommandError error;
    std::string line;
  } cases[] = {
      {CommandError::message("at least one target address required"), "\"at least one target address required\""},
      {CommandError::message("two\nlines \"quoted\" \\ \x1b"), "\"two\\nlines \\\"quoted\\\" \\\\ \\u{1b}\""},
      {CommandError::os(ENOENT),
       fmt::format("Os {{ code: 2, kind: NotFound, message: \"{}\" }}", quonet_std::errno_text(ENOENT))},
      {CommandError::os(ENOSPC),
       fmt::format("Os {{ code: 28, kind: StorageFull, message: \"{}\" }}", quonet_std::errno_text(ENOSPC))},
      {CommandError::runtime({K::Storage, "failed to load identity: x"}), "Storage(\"failed to load identity: x\")"},
      {CommandError::runtime({K::NodeNotRunning, ""}), "NodeNotRunning"},
  };
  for (const auto& c : cases) EXPECT_EQ(quonet_cli::debug_rendering(c.error), c.line);
}

// The text starts at the largest unit that is not zero and keeps the zeros below it: 86405 s is 1d
// 0h 0m 5s. Fractions are dropped, and negative or non-finite values give `?`. 1e30 is held at the
// largest unsigned 64-bit number, 18446744073709551615 s, which is 213503982334601 days and 25215
// s, or 7h 0m 15s.
TEST(DiagTexts, Uptime) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {3725, "1h 2m 5s"},   {86405, "1d 0h 0m 5s"}, {42, "42s"}, {0, "0s"}, {60, "1m 0s"}, {3600.9, "1h 0m 0s"},
      {-1, "?"},           {-0.0, "0s"},          {std::numeric_limits<double>::quiet_NaN(), "?"},
      {std::numeric_limits<double>::infinity(), "?"}, {1e30, "213503982334601d 7h 0m 15s"},
  };
  for (const auto& c : cases) EXPECT_EQ(quonet_cli::uptime_text(c.seconds), c.text) << c.seconds;
}

TEST(DiagTexts, ListingShowsListenPortAloneAndNoSecret) {
  cfg::InterfaceConfig i;
  i.type = "TCPServerInterface";
  i.listen_port = 4242;
  i.target_host = "example.net";  // no port: no target line
  // Only the fact that a secret is set may be listed, never its value.
  i.networkname = "net";
  EXPECT_EQ(quonet_cli::interface_listing(i),
            "    type:    TCPServerInterface\n    enabled: true\n    listen_port: 4242\n"
            "    ifac: configured (passphrase/networkname redacted)\n");
}

// The tail as a whole-file split gives it, for files that cross the read
// size many times with lines of every length.
TEST(EventLogTail, MatchesAWholeFileSplit) {
  const fs::path path = fs::temp_directory_path() / fmt::format("qnstest_tail_{}.log", ::getpid());
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 random(7);
  for (int round = 0; round < 6; ++round) {
    std::string content;
    const std::size_t target = (round % 3 + 1) * 1100000;
    // Rounds 0 to 2 use lines under 120 bytes, rounds 3 to 5 lines of up to 39999, each with files
    // of about 1.1, 2.2 and 3.3 MB.
    const std::size_t longest = round < 3 ? 120 : 40000;
    while (content.size() < target) {
      const std::size_t length = random() % longest;
      for (std::size_t k = 0; k < length; ++k) content += static_cast<char>('a' + random() % 26);
      content += random() % 4 == 0 ? "\r\n" : "\n";
    }
    // A line that is one byte too long only by its CR is kept whole.
    content += std::string(quonet_cli::EVENT_LOG_LINE_KEPT, 'z') + "\r\n";
    if (round % 2 == 1) content += "unterminated";
    {
      // The block closes the stream, so the file is complete before event_log_tail reads it.
      std::ofstream out(path, std::ios::binary);
      out << content;
    }
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < content.size()) {
      std::size_t end = content.find('\n', at);
      const bool ended = end != std::string::npos;
      if (!ended) end = content.size();
      std::string line = content.substr(at, end - at);
      if (ended && !line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > quonet_cli::EVENT_LOG_LINE_KEPT) {
        // `full` includes the CR although the limit is applied without it: EVENT_LOG_LINE_KEPT + 5
        // letters before CR LF are reported as EVENT_LOG_LINE_KEPT + 6 bytes.
        const std::size_t full = end - at;
        line = line.substr(0, quonet_cli::EVENT_LOG_LINE_KEPT) +
               fmt::format(" [line cut: {} of {} bytes shown]", quonet_cli::EVENT_LOG_LINE_KEPT, full);
      }
      lines.push_back(std::move(line));
      // This also ends the loop after an unterminated last line, and a final newline adds no empty
      // line.
      at = end + 1;
    }
    const std::size_t kept = std::min(lines.size(), quonet_cli::EVENT_LOG_TAIL_LINES);
    std::string expected = fmt::format("event log: {} (last {} of {} lines)\n", path.string(), kept, lines.size());
    for (std::size_t k = lines.size() - kept; k < lines.size(); ++k) {
      if (k > lines.size() - kept) expected += '\n';
      expected += lines[k];
    }
    EXPECT_EQ(quonet_cli::event_log_tail(path), expected) << "round " << round;
  }
  fs::remove(path);
}

}  // namespace
