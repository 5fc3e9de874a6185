/*
 * Exercises the rules applied to a configuration once its text has been read: the announce floor,
 * modes filled in for discoverable interfaces, access-code sizes and limits on intervals. Cases
 * that start from text go through checks_load, which parses either dialect and then runs
 * apply_config_checks, while others build the structs by hand and call a check directly. The
 * checks edit the Config in place, so the tests read fields back after the call. RecordCapture
 * must be alive before the call under test, because warnings are asserted through the log. The
 * last test runs a separate program on a file and expects the same refusal text.
 */
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quonet_core/log.h"
#include "quonet_std/config/checks.h"
#include "quonet_std/config/ini_reader.h"
#include "quonet_std/config/toml_reader.h"
#include "support/record_capture.h"
#include "support/run_program.h"

namespace {

using quonet_std::config::apply_config_checks;
using quonet_std::config::Config;
using quonet_std::config::InterfaceConfig;

// The size is given in bytes whatever the dialect, so an INI file that says 1024 is expected to
// report 128 here.
std::string checks_refusal(std::string_view key, std::size_t size) {
  return fmt::format(
      "interface '{}': IFAC (network_name/passphrase) is configured but no access code can be derived (ifac_size {} "
      "bytes; 1 to 64 allowed)",
      key, size);
}

// The loader's path for either dialect: read, then the checks.
std::expected<Config, std::string> checks_load(bool ini, const std::string& text) {
  // Both parsers return the same expected type, which lets one conditional pick the dialect and
  // the rest of the path stay common.
  auto config = ini ? quonet_std::config::parse_ini_config(text) : quonet_std::config::read_toml_config(text);
  // The prefix keeps a parse failure from matching an expected check message, so a test cannot
  // pass because its text was rejected too early.
  if (!config) return std::unexpected("read: " + config.error());
  // The config is passed as a mutable object and returned afterwards, so callers see any values
  // the checks have clamped.
  if (auto checked = apply_config_checks(*config); !checked) return std::unexpected(checked.error());
  return config;
}

// Covers both sides of the boundary: 4 and 0 give a message quoting the value, while 5 itself is
// accepted and gives nullopt.
TEST(ConfigChecks, ManagementAnnounceIntervalFloor) {
  using quonet_std::config::check_mgmt_announce_interval;
  EXPECT_EQ(check_mgmt_announce_interval(4), "mgmt_announce_interval_secs = 4 is below the floor of 5 s");
  EXPECT_EQ(check_mgmt_announce_interval(0), "mgmt_announce_interval_secs = 0 is below the floor of 5 s");
  EXPECT_EQ(check_mgmt_announce_interval(5), std::nullopt);
  // TOML has no floor of its own: the checks refuse it after the reading.
  EXPECT_EQ(checks_load(false, "[varimesh]\nmgmt_announce_interval_secs = 4\n").error(),
            "mgmt_announce_interval_secs = 4 is below the floor of 5 s");
  EXPECT_TRUE(checks_load(false, "[varimesh]\nmgmt_announce_interval_secs = 5\n").has_value());
}

TEST(ConfigChecks, DiscoveryModeDefaults) {
  // A std::map iterates in key order (hidden, multi, odd mode, single, uplink), so a pass over it
  // logs multi, single, uplink, as the expected text requires.
  std::map<std::string, InterfaceConfig> interfaces;
  const auto add = [&](const std::string& key, const std::string& type, bool discoverable,
                       std::optional<std::string> mode) {
    InterfaceConfig c;
    c.type = type;
    c.discoverable = discoverable;
    c.mode = std::move(mode);
    interfaces[key] = c;
  };
  add("multi", "VNodeMultiInterface", true, std::nullopt);
  add("single", "VNodeInterface", true, std::nullopt);
  add("uplink", "TCPClientInterface", true, std::nullopt);
  // Any mode already set counts as a choice, even an unknown word, so this entry must come through
  // unchanged and unlogged.
  add("odd mode", "TCPClientInterface", true, "nonsense");
  // Without discoverable there is no reason to pick a mode, so it must stay unset.
  add("hidden", "TCPClientInterface", false, std::nullopt);
  const quonet_std_test::RecordCapture capture;
  quonet_std::config::apply_discovery_mode_defaults(interfaces);
  EXPECT_EQ(interfaces["multi"].mode, "access_point");
  EXPECT_EQ(interfaces["single"].mode, "access_point");
  EXPECT_EQ(interfaces["uplink"].mode, "gateway");
  EXPECT_EQ(interfaces["odd mode"].mode, "nonsense");
  EXPECT_EQ(interfaces["hidden"].mode, std::nullopt);
  std::string text;
  for (const auto& e : capture.entries()) {
    text += fmt::format("{} {}: {}\n", quonet_core::log::level_name(e.level), e.target, e.message);
  }
  EXPECT_EQ(text,
            "info quonet_std::ini_config: Discovery enabled on interface multi without gateway or AP mode. "
            "Auto-configured to AP mode.\n"
            "info quonet_std::ini_config: Discovery enabled on interface single without gateway or AP mode. "
            "Auto-configured to AP mode.\n"
            "info quonet_std::ini_config: Discovery enabled on interface uplink without gateway or AP mode. "
            "Auto-configured to gateway mode.\n");
  // A second pass finds nothing left to do.
  quonet_std::config::apply_discovery_mode_defaults(interfaces);
  // The same capture spans both passes, so a total still at three proves that the second one
  // logged nothing.
  EXPECT_EQ(capture.entries().size(), 3u);
}

// Access-code settings that yield no code must never leave the interface
// open: the configuration is refused in both dialects, disabled entries too.
TEST(ConfigChecks, IfacSettingsWithoutAnAccessCodeAreRefused) {
  // One configuration text and its outcome; the flag chooses the parser that checks_load uses.
  struct Case {
    bool ini;
    std::string text;
    std::string error;  // empty: loads
  };
  // Each head ends inside its interface section, so lines appended by a case become further
  // settings of that same interface.
  const std::string ini_head = "[[Mesh link]]\ntype = TCPClientInterface\npassphrase = hunter2\n";
  const std::string toml_head = "[interfaces.\"Mesh link\"]\ntype = \"TCPClientInterface\"\npassphrase = \"hunter2\"\n";
  // INI sizes are in bits and TOML sizes in bytes. So INI 1024 becomes 128 and is refused, 512
  // becomes 64, the upper limit, and 8 becomes 1, the lower one. An absent size falls back to the
  // default for the type, but an explicit TOML 0 does not and is refused. The networkname spelling
  // counts as a network name too.
  const std::vector<Case> cases{
      {true, ini_head + "ifac_size = 1024\n", checks_refusal("Mesh link", 128)},
      {true, ini_head + "ifac_size = 512\n", ""},
      {true, ini_head + "ifac_size = 8\n", ""},
      {true, ini_head, ""},
      {true, ini_head + "interface_enabled = no\nifac_size = 1024\n", checks_refusal("Mesh link", 128)},
      {true, "[[k]]\ntype = KISSInterface\nnetwork_name = n\n", ""},
      {false, toml_head + "ifac_size = 0\n", checks_refusal("Mesh link", 0)},
      {false, toml_head + "ifac_size = 65\n", checks_refusal("Mesh link", 65)},
      {false, toml_head + "ifac_size = 64\n", ""},
      {false, toml_head + "ifac_size = 1\n", ""},
      {false, toml_head + "enabled = false\nifac_size = 65\n", checks_refusal("Mesh link", 65)},
      {false, "[interfaces.n]\ntype = \"PipeInterface\"\nnetworkname = \"net\"\nifac_size = 100\n",
       checks_refusal("n", 100)},
      // Size alone, without a name or passphrase, is only a warning.
      {false, "[interfaces.n]\ntype = \"PipeInterface\"\nifac_size = 100\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Created anew for each case, so the records examined below belong to this text alone.
    const quonet_std_test::RecordCapture capture;
    const auto loaded = checks_load(c.ini, c.text);
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the expectation fails, that is, when there is
      // an error to read.
      EXPECT_TRUE(loaded.has_value()) << loaded.error();
    } else {
      // This has to be an ASSERT, since calling error() on a result that holds a value is
      // undefined. A failure here ends the whole test, not just this case.
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), c.error);
    }
    // Runs for accepted and refused cases alike: no log message may contain the passphrase or
    // report the interface as unauthenticated.
    for (const auto& e : capture.entries()) {
      EXPECT_EQ(e.message.find("UNAUTHENTICATED"), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
    }
  }
}

// Every interval setting, with the seconds one unit of it stands for: no
// value a file can hold may leave a deadline past the steady clock's range.
TEST(ConfigChecks, IntervalSettingsStayInsideTheClock) {
  using quonet_std::config::MAX_INTERVAL_SECS;
  // A double cannot hold 2^63 - 1 or 2^64 - 1 exactly, so these two literals round up to 2^63 and
  // 2^64.
  constexpr double kHuge63 = 9223372036854775807.0;
  constexpr double kHuge64 = 18446744073709551615.0;
  const std::vector<double> values{0,    1, kHuge63, kHuge64, std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity()};
  // Ties a key, as it appears in messages, to accessors for its field, so one loop can drive
  // settings of different types.
  struct Setting {
    std::string_view key;
    bool fractional;
    double unit_secs;
    // Stores a value (saturating as the readers' own types do) and reads it back.
    std::function<void(Config&, double)> set;
    std::function<double(Config&)> get;
  };
  auto whole = [](auto member) {
    return [member](Config& c, double v) {
      // The field may be a plain number or an optional. Wrapping it in std::optional and
      // dereferencing yields the number type T in both cases.
      auto& field = member(c);
      using T = std::remove_cvref_t<decltype(*std::optional{field})>;
      // For a 64-bit unsigned field this rounds up to 2^64, one past the largest value. Hence the
      // >= below: 2^64 must saturate, because casting it to T would be undefined.
      const double top = static_cast<double>(std::numeric_limits<T>::max());
      field = v >= top ? std::numeric_limits<T>::max() : static_cast<T>(v);
    };
  };
  auto read = [](auto member) {
    // Dereferencing needs an optional field to hold a value, so set has to run before get.
    return [member](Config& c) { return static_cast<double>(*std::optional{member(c)}); };
  };
  auto iface = [](Config& c) -> InterfaceConfig& { return c.interfaces["i"]; };
  auto fractional_set = [](auto member) { return [member](Config& c, double v) { member(c) = v; }; };
  const auto flush = [](Config& c) -> auto& { return c.varimesh.flush_interval_secs; };
  const auto keepalive = [](Config& c) -> auto& { return c.varimesh.keepalive_interval; };
  const auto mgmt = [](Config& c) -> auto& { return c.varimesh.mgmt_announce_interval_secs; };
  const auto job = [](Config& c) -> auto& { return c.varimesh.discovery_job_interval_secs; };
  const auto announce = [iface](Config& c) -> auto& { return iface(c).announce_interval; };
  const auto discovery_announce = [iface](Config& c) -> auto& { return iface(c).discovery_announce_interval_secs; };
  const auto reconnect = [iface](Config& c) -> auto& { return iface(c).reconnect_interval_secs; };
  const auto id = [iface](Config& c) -> auto& { return iface(c).id_interval; };
  const auto respawn = [iface](Config& c) -> auto& { return iface(c).respawn_delay; };
  const auto scan = [iface](Config& c) -> auto& { return iface(c).discovery_interval; };
  const std::vector<Setting> settings{
      {"flush_interval_secs", false, 1, whole(flush), read(flush)},
      {"keepalive_interval", false, 1, whole(keepalive), read(keepalive)},
      {"mgmt_announce_interval_secs", false, 1, whole(mgmt), read(mgmt)},
      {"discovery_job_interval_secs", false, 1, whole(job), read(job)},
      {"announce_interval", false, 60, whole(announce), read(announce)},
      {"discovery_announce_interval_secs", false, 1, whole(discovery_announce), read(discovery_announce)},
      {"reconnect_interval_secs", false, 1, whole(reconnect), read(reconnect)},
      {"id_interval", false, 1, whole(id), read(id)},
      {"respawn_delay", true, 1, fractional_set(respawn), read(respawn)},
      {"discovery_interval", true, 1, fractional_set(scan), read(scan)},
  };
  // Converted to double so that the sum compared below cannot overflow an integer.
  const double latest_ns = static_cast<double>(std::chrono::steady_clock::time_point::max().time_since_epoch().count());
  const double now_ns = static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (const auto& setting : settings) {
    for (const double value : values) {
      // NaN would also fail the saturation test in the setter and reach an undefined cast.
      if (!setting.fractional && !std::isfinite(value)) continue;  // no whole-number form
      SCOPED_TRACE(fmt::format("{} = {}", setting.key, value));
      Config config;
      // The key must stay "i": the iface accessor looks it up and the nan message quotes it.
      config.interfaces["i"].type = "PipeInterface";
      config.interfaces["i"].command = "true";
      setting.set(config, value);
      const quonet_std_test::RecordCapture capture;
      const auto checked = apply_config_checks(config);
      // Only respawn_delay and discovery_interval get here, both interface settings, which is why
      // the message can name an interface.
      if (std::isnan(value)) {
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), fmt::format("interface 'i': {} = nan is not an interval", setting.key));
        continue;
      }
      if (setting.key == "mgmt_announce_interval_secs" && value < 5) {
        EXPECT_FALSE(checked.has_value());  // the floor
        continue;
      }
      ASSERT_TRUE(checked.has_value()) << checked.error();
      // Read after the checks, so this is the clamped value, converted from the setting's own unit
      // to seconds.
      const double secs = setting.get(config) * setting.unit_secs;
      EXPECT_LE(secs, static_cast<double>(MAX_INTERVAL_SECS));
      // Room left for the deadline even after the longest uptime a test
      // machine will see and a factor of ten for settings used as multiples.
      EXPECT_LT(now_ns + 10 * secs * 1e9, latest_ns);
      // The limit is in seconds, so announce_interval, counted in units of 60 s, is clamped from a
      // sixtieth of it. Values within the limit must come back unchanged and unlogged; larger
      // ones, infinity included, leave exactly one warning.
      if (value <= static_cast<double>(MAX_INTERVAL_SECS) / setting.unit_secs) {
        EXPECT_EQ(setting.get(config), value);
        EXPECT_TRUE(capture.entries().empty());
      } else {
        // An ASSERT, because the next lines index the first entry.
        ASSERT_EQ(capture.entries().size(), 1u);
        EXPECT_NE(capture.entries()[0].message.find(std::string(setting.key) + " = "), std::string::npos);
        EXPECT_NE(capture.entries()[0].message.find("is longer than the longest interval"), std::string::npos);
      }
    }
  }
  // The largest value the file can hold reaches the record whole and is clamped there.
  const auto loaded = checks_load(true, "[varimesh]\nflush_interval = 18446744073709551615\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->varimesh.flush_interval_secs, MAX_INTERVAL_SECS);
}

// With no size set, the type alone decides: 8 bytes for the first group, 16 for the second, which
// includes an empty type.
TEST(ConfigChecks, EffectiveIfacSizeByType) {
  InterfaceConfig c;
  for (const char* slow : {"VNodeMultiInterface", "VNodeInterface", "SerialInterface", "AX25KISSInterface",
                           "PipeInterface", "KISSInterface"}) {
    c.type = slow;
    EXPECT_EQ(quonet_std::config::effective_ifac_size(c), 8u) << slow;
  }
  for (const char* fast : {"TCPClientInterface", "UDPInterface", "BLEInterface", "I2PInterface", ""}) {
    c.type = fast;
    EXPECT_EQ(quonet_std::config::effective_ifac_size(c), 16u) << fast;
  }
  // An explicit size wins over the type's default and is returned as given.
  c.ifac_size = 3;
  EXPECT_EQ(quonet_std::config::effective_ifac_size(c), 3u);
}

TEST(ConfigChecks, DumpProgramRefusesAsTheLoaderWill) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / fmt::format("quonet-config-checks-{}.ini", getpid());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program opens it.
  std::ofstream(file) << "[[a]]\ntype = UDPInterface\npass_phrase = hunter2\nifac_size = 1024\n";
  const auto run =
      quonet_std_test::run_program({std::string(QUONET_TEST_BIN_DIR) + "/config_dump", "--ini", file.string()});
  // Removed before the expectations, which need only the captured result.
  std::filesystem::remove(file);
  // A refusal means status 1, nothing on standard output and the loader's own message behind a
  // file prefix. The 1024 bits in the file again appear as 128 bytes.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Invalid config " + file.string() + ": " + checks_refusal("a", 128) + "\n");
}

}  // namespace
