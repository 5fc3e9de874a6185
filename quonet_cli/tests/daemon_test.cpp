/*
 * Checks the daemon's start-up decisions without starting it: the log level chosen from flags,
 * configuration and filter variable, the shape of the version text, and the values the example
 * configuration loads with. The tests share no state and can run in any order.
 */
#include "quonet_cli/daemon.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "quonet_std/config/loader.h"

namespace {

using quonet_cli::level_from_verbosity;

TEST(DaemonLogLevel, FlagsConfigurationAndFilterVariable) {
  struct Case {
    std::optional<std::uint8_t> config_level;
    std::uint8_t verbose;
    std::uint8_t quiet;
    bool filter_set;
    std::string_view expected;
  };
  // Verbose minus quiet gives the net count: -2 and below is error, -1 warn, 0 info unless the
  // configuration decides, 1 debug, 2 and above trace. So 2 - 1 = 1 gives debug. Wrapping works
  // both ways: 0 - 255 becomes 1 (debug), and 0 - 200 becomes 56 (trace).
  const Case cases[] = {
      // Flags decide whenever they do not cancel out.
      {std::nullopt, 2, 1, false, "debug"},
      {std::nullopt, 1, 0, false, "debug"},
      {std::nullopt, 2, 0, false, "trace"},
      {std::nullopt, 9, 0, false, "trace"},
      {0, 0, 1, false, "warn"},
      {7, 0, 2, false, "error"},
      {7, 0, 3, true, "error"},
      // Cancelled flags fall back to the configuration.
      {6, 1, 1, false, "debug"},
      {std::nullopt, 0, 0, false, "info"},
      // The filter variable makes the configured level irrelevant.
      {7, 0, 0, true, "info"},
      // The configured scale.
      {0, 0, 0, false, "error"},
      {1, 0, 0, false, "error"},
      {2, 0, 0, false, "warn"},
      {3, 0, 0, false, "info"},
      {4, 0, 0, false, "info"},
      {5, 0, 0, false, "debug"},
      {6, 0, 0, false, "debug"},
      {7, 0, 0, false, "trace"},
      {255, 0, 0, false, "trace"},
      // The net count is a signed byte: 200 - 0 wraps to -56.
      {std::nullopt, 200, 0, false, "error"},
      {std::nullopt, 0, 255, false, "debug"},
      {std::nullopt, 0, 200, false, "trace"},
  };
  for (const Case& c : cases) {
    // The int casts print the byte-sized counts as numbers, not characters; -1 stands for no
    // configured level.
    EXPECT_EQ(level_from_verbosity(c.config_level, c.verbose, c.quiet, c.filter_set), c.expected)
        << "config " << (c.config_level ? int(*c.config_level) : -1) << " v" << int(c.verbose) << " q"
        << int(c.quiet) << " filter " << c.filter_set;
  }
}

TEST(DaemonVersion, ReleaseNightlyDateAndRevision) {
  const std::string text = quonet_cli::daemon_version_text();
  const std::regex shape(R"(\d+\.\d+\.\d+-[0-9A-Za-z.]+-nightly\.\d{8}-([0-9a-f]{7}) \(([0-9a-f]{40})\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  // The short revision must be the first seven digits of the full one in brackets.
  EXPECT_EQ(m[1].str(), m[2].str().substr(0, 7));
}

TEST(DaemonExampleConfig, LoadsAsTheDefaultAutoInterfaceWithTransportOff) {
  auto loaded = quonet_std::config::load_config_text(quonet_cli::EXAMPLE_CONFIG, "config");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(loaded->varimesh.enable_transport);
  EXPECT_TRUE(loaded->varimesh.shared_instance);
  ASSERT_TRUE(loaded->varimesh.loglevel.has_value());
  EXPECT_EQ(*loaded->varimesh.loglevel, 4);
  // Stops the test before begin() is dereferenced on an empty collection.
  ASSERT_EQ(loaded->interfaces.size(), 1u);
  const auto& [name, entry] = *loaded->interfaces.begin();
  EXPECT_EQ(name, "Default Interface");
  EXPECT_EQ(entry.type, "AutoInterface");
  EXPECT_TRUE(entry.enabled);
}

}  // namespace
