// Which dialect reads a configuration file, and the exact messages of every
// way a load fails. The readers' own messages are theirs to test; here they
// only have to arrive whole and in the right frame.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quonet_std/config/checks.h"
#include "quonet_std/config/ini_reader.h"
#include "quonet_std/config/loader.h"
#include "quonet_std/config/toml_reader.h"
#include "quonet_std/driver/builder.h"

namespace {

using namespace quonet_std::config;
namespace fs = std::filesystem;

// Gives each test an empty directory of its own. The process id in the name keeps test programs
// that run at the same time apart, and TearDown removes the directory so the next test in this
// process can use the same path.
class LoaderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("loader_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces a file of the same name, which lets one test use "config" again and again. Callers
  // must finish with the earlier text first.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // Binary mode keeps the bytes as given. The temporary stream closes at the end of this
    // statement, so the text is on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

// Good INI but not TOML, where a bare yes and an unquoted device path are no values.
constexpr const char* kIniRadio =
    "[varimesh]\n"
    "respond_to_probes = yes\n"
    "[interfaces]\n"
    "  [[Radio]]\n"
    "    type = KISSInterface\n"
    "    port = /dev/ttyUSB0\n";

// The double brackets name a path below interfaces, so the array of tables is not at the top level
// and the text stays TOML.
constexpr const char* kTomlSubinterfaces =
    "[interfaces.r]\n"
    "name = \"r\"\n"
    "type = \"VNodeMultiInterface\"\n"
    "port = \"/dev/ttyUSB2\"\n"
    "[[interfaces.r.subinterfaces]]\n"
    "name = \"low\"\n"
    "vport = 0\n";

TEST_F(LoaderFiles, DialectChoice) {
  // The expected message is taken from the reader itself, so this test checks the frame around it
  // and not its wording.
  const std::string toml_error = read_toml_config(kIniRadio).error();
  // A toml name is read as TOML only, even when the text is good INI.
  {
    const fs::path path = write("node.toml", kIniRadio);
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(),
              "configuration error: Failed to parse TOML config " + path.string() + ": " + toml_error);
  }
  // A name that is only a dot and "toml" has no extension: INI after TOML.
  {
    auto loaded = load_config(write(".toml", kIniRadio));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(loaded->varimesh.respond_to_probes);
    EXPECT_EQ(loaded->interfaces.count("Radio"), 1u);
  }
  // The documented TOML form of sub-interfaces holds "[[" and is still TOML.
  {
    auto loaded = load_config(write("config", kTomlSubinterfaces));
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->interfaces.count("r"), 1u);
    EXPECT_EQ(loaded->interfaces.at("r").subinterfaces.size(), 1u);
  }
  // INI interface sections in a file named config.
  {
    auto loaded = load_config(write("config", kIniRadio));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->interfaces.at("Radio").type, "KISSInterface");
  }
  // Valid TOML whose top level holds an array of tables is INI, never a bare
  // TOML node with no interfaces.
  {
    const std::string text =
        "[interfaces]\n"
        "[[tcp]]\n"
        "type = \"TCPClientInterface\"\n"
        "target_host = \"127.0.0.1\"\n"
        "target_port = 4242\n";
    // Shows that the TOML reader accepts this text. INI is therefore chosen because of the
    // top-level array, not because TOML failed.
    ASSERT_TRUE(read_toml_config(text));
    auto loaded = load_config(write("config", text));
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->interfaces.count("tcp"), 1u);
    EXPECT_EQ(loaded->interfaces.at("tcp").type, "TCPClientInterface");
  }
  // Text valid in both dialects is taken as TOML.
  {
    const std::string text = "[varimesh]\ninstance_name = \"a\" # note\n";
    // Confirms that INI would accept the text too, so the result below really is a matter of
    // preference.
    ASSERT_TRUE(parse_ini_config(text));
    auto loaded = load_config(write("config", text));
    ASSERT_TRUE(loaded);
    auto expected = read_toml_config(text);
    ASSERT_TRUE(expected);
    // load_config runs these checks after reading, and they work on the Config itself. The
    // directly read one needs them as well before the two can be compared.
    ASSERT_TRUE(apply_config_checks(*expected));
    EXPECT_EQ(*loaded, *expected);
  }
  // Neither dialect: both messages, INI first.
  {
    // The header is never closed, which neither dialect allows.
    const std::string text = "[varimesh\nthis is no line\n";
    const std::string ini_error = parse_ini_config(text).error();
    const std::string toml_message = read_toml_config(text).error();
    const fs::path path = write("config", text);
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "configuration error: Failed to parse config " + path.string() +
                                         ": not valid Varimesh INI (" + ini_error + ") and not valid TOML (" +
                                         toml_message + ")");
  }
}

TEST_F(LoaderFiles, TopLevelTableArrayThatIniRefuses) {
  // Valid TOML, but no INI: the INI message alone.
  const std::string text = "[[tcp]]\nports = [\n  1,\n]\n";
  // The test has a point only if TOML accepts the text and INI refuses it. If a reader changes
  // that, the test is skipped, not failed.
  if (!read_toml_config(text) || parse_ini_config(text)) GTEST_SKIP() << "fixture no longer splits the readers";
  const fs::path path = write("config", text);
  auto loaded = load_config(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "configuration error: Failed to parse INI config " + path.string() + ": " + parse_ini_config(text).error());
}

TEST_F(LoaderFiles, ChecksAndReadFailures) {
  {
    const fs::path path = write("config", "[varimesh]\nmgmt_announce_interval_secs = 4\n");
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "configuration error: Invalid config " + path.string() +
                                         ": mgmt_announce_interval_secs = 4 is below the floor of 5 s");
    EXPECT_TRUE(load_config(write("config", "[varimesh]\nmgmt_announce_interval_secs = 5\n")));
  }
  {
    const std::string text =
        "[interfaces.open]\nname = \"open\"\ntype = \"TCPClientInterface\"\npassphrase = \"x\"\nifac_size = 65\n";
    auto parsed = read_toml_config(text);
    ASSERT_TRUE(parsed);
    // A value in the result is the reason for refusal. The TOML reader accepts the 65, so the
    // refusal has to come from this check.
    const auto refusal = check_ifac_settings(*parsed);
    ASSERT_TRUE(refusal);
    const fs::path path = write("config", text);
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "configuration error: Invalid config " + path.string() + ": " + *refusal);
  }
  {
    // A directory named config exists but cannot be read as a file, which must give a different
    // message from a missing path.
    fs::create_directories(dir_ / "sub" / "config");
    auto loaded = load_config(dir_ / "sub" / "config");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "configuration error: Failed to read config: Is a directory (os error 21)");
    auto missing = load_config(dir_ / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "configuration error: Failed to read config: No such file or directory (os error 2)");
    // The invalid byte is reported as a read failure, before either dialect gets to see the text.
    auto bad_utf8 = load_config(write("config", "[varimesh]\ninstance_name = \"\xff\"\n"));
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().text(),
              "configuration error: Failed to read config: stream did not contain valid UTF-8");
  }
}

TEST(LoaderPaths, StorageDirAndExtension) {
  Config config;
  EXPECT_EQ(resolve_storage_dir(config, "/etc/varimesh"), fs::path("/etc/varimesh/storage"));
  // A relative path is taken from the configuration directory, while the absolute one further down
  // replaces it entirely.
  config.varimesh.storage_path = "data";
  EXPECT_EQ(resolve_storage_dir(config, "/etc/varimesh"), fs::path("/etc/varimesh/data"));
  config.varimesh.storage_path = "/srv/vm";
  EXPECT_EQ(resolve_storage_dir(config, "/etc/varimesh"), fs::path("/srv/vm"));
  // Only the exact lower-case extension counts, and only the last one: a.TOML and x.toml.bak both
  // get the two-dialect treatment.
  for (const auto& [name, dialect] :
       {std::pair{"a.toml", Dialect::TomlOnly}, std::pair{".toml", Dialect::TomlThenIni},
        std::pair{"a.TOML", Dialect::TomlThenIni}, std::pair{"config", Dialect::TomlThenIni},
        std::pair{"x.toml.bak", Dialect::TomlThenIni}}) {
    EXPECT_EQ(dialect_for_name(fs::path("/d") / name), dialect) << name;
  }
}

TEST(BuilderPieces, CapsAllowedHashesAndOrder) {
  VarimeshConfig vc;
  vc.storage_profile = "Compact";
  EXPECT_EQ(quonet_std::driver::table_caps_for(vc).paths, 32768u);
  vc.storage_profile = "compact";
  // An explicit 0 is passed on as 0 and not treated as unset. The packet cache has no setting here
  // and still gets its number.
  vc.path_table_cap = 0;
  vc.destination_cap = 7;
  const auto caps = quonet_std::driver::table_caps_for(vc);
  EXPECT_EQ(caps.paths, 0u);  // the table store raises it to 1
  EXPECT_EQ(caps.destinations, 7u);
  EXPECT_EQ(caps.packet_cache, 10000u);

  using quonet_std::driver::parse_remote_management_allowed;
  // 32 digits make 16 bytes, and the mixed case shows that both forms of the letters are read.
  const std::string hex32 = "00112233445566778899AaBbCcDdEeFf";
  auto hash = parse_remote_management_allowed(" " + hex32 + "\t");
  ASSERT_TRUE(hash);
  EXPECT_EQ((*hash)[0], 0x00);
  EXPECT_EQ((*hash)[15], 0xff);
  // One digit too few, one too many, a character that is not hexadecimal, and nothing at all.
  for (const std::string& bad : {hex32.substr(1), hex32 + "0", "g" + hex32.substr(1), std::string()}) {
    EXPECT_FALSE(parse_remote_management_allowed(bad)) << bad;
  }

  Config config;
  for (const auto& [key, name] :
       {std::pair{"k3", "b"}, std::pair{"k2", "a"}, std::pair{"k1", "B"}, std::pair{"k0", "a"}}) {
    // The type carries the map key, so the output shows which of two entries with the same name
    // came first.
    config.interfaces[key].name = name;
    config.interfaces[key].type = key;
  }
  InterfaceConfig given;
  given.name = "A";
  const auto list = quonet_std::driver::ordered_interfaces(config, {given});
  std::vector<std::string> order;
  for (const auto& entry : list) order.push_back(entry.name + "/" + entry.type);
  // Names sort by byte value, so B comes before a; equal names go by key, so k0 comes before k2.
  // The interface handed in separately stays last, although A would sort ahead of them all.
  EXPECT_EQ(order, (std::vector<std::string>{"B/k1", "a/k0", "a/k2", "b/k3", "A/"}));
}

}  // namespace
