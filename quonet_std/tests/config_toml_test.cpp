/*
 * Exercises the TOML configuration reader, whose result is either a filled Config or an error text
 * that users see. Refusals are compared as whole strings, with the expected text mostly built by
 * message() from a Refusal, while accepted documents are handed to a small check function per
 * case. Pure syntax is judged by running a Python script over a corpus written to a temporary
 * directory and comparing verdicts one by one. The last tests run the config_dump program and
 * compare its output streams and exit status with JSON fixtures or with the reader's message.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quonet_std/config/config.h"
#include "quonet_std/config/internal/toml_message.h"
#include "quonet_std/config/toml_reader.h"
#include "support/run_program.h"

namespace {

using quonet_std::config::Config;
using quonet_std::config::InterfaceConfig;
using quonet_std::config::PathChoiceSetting;
using quonet_std::config::read_toml_config;

// One place in the document and what the message says about it.
struct Refusal {
  // Line and column both count from 1; the column is that of the first marked character.
  std::uint32_t line;
  std::uint32_t column;
  // The source line without its line end, as the message prints it; a secret value in it appears
  // as `***`.
  std::string excerpt;
  // Holds column - 1 spaces followed by the carets: column 12 with the value 300 gives eleven
  // spaces and `^^^`.
  std::string carets;  // the caret line after the gutter
  std::string reason;
};

// Builds the complete five-line text, final newline included, so a test can compare with plain
// equality instead of searching for parts.
std::string message(const Refusal& r) {
  const std::string gutter = std::to_string(r.line);
  return fmt::format("TOML parse error at line {}, column {}\n{} | {}\n{} | {}\n{}\n", r.line, r.column, gutter,
                     r.excerpt, std::string(gutter.size(), ' '), r.carets, r.reason);
}

// Spells the texts out as literals instead of calling message(), so a mistake in that helper
// cannot hide a change of layout here. In the document with `é`, that letter takes two bytes in
// UTF-8, yet the inline table of eleven characters gets eleven carets; counting bytes would give
// twelve.
TEST(ConfigTomlMessage, LayoutOfAPositionedAndAnUnpositionedError) {
  // `loglevel = ` is eleven characters long, so the value starts at column 12.
  const auto result = read_toml_config("[varimesh]\nenable_transport = true\nloglevel = 300\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "TOML parse error at line 3, column 12\n"
            "3 | loglevel = 300\n"
            "  |            ^^^\n"
            "invalid value: integer `300`, expected u8\n");

  // The gutter widens with the line number; CRLF line ends are not shown.
  std::string long_doc = "[varimesh]\r\n";
  for (int i = 0; i < 10; ++i) long_doc += "# comment\r\n";
  long_doc += "instance_name = 7\r\n";
  EXPECT_EQ(read_toml_config(long_doc).error(),
            "TOML parse error at line 12, column 17\n"
            "12 | instance_name = 7\n"
            "   |                 ^\n"
            "invalid type: integer `7`, expected a string\n");

  // Columns count characters, not bytes.
  EXPECT_EQ(read_toml_config("[interfaces.\"Über\"]\ntype = \"T\"\nname = { \"é\" = 1 }\n").error(),
            "TOML parse error at line 3, column 8\n"
            "3 | name = { \"é\" = 1 }\n"
            "  |        ^^^^^^^^^^^\n"
            "invalid type: map, expected a string\n");

  // With an empty document and no position there is nothing to quote, so the text shrinks to the
  // reason and the key path. The path is passed in with its quotes already in place.
  EXPECT_EQ(quonet_std::config::internal::format_toml_message("", {}, "missing field `type`",
                                                              "interfaces.\"Default Interface\"", false),
            "missing field `type` in `interfaces.\"Default Interface\"`\n");
}

// Pins position, excerpt, carets and reason together for each refused document. `interface_mode`
// fills the same field as `mode`, so writing both is refused at whichever comes second, and the
// reason names `mode` either way. The pair of tables `b` and `a`, both faulty, is written against
// key order, so walking a sorted map and stopping at the first error would report the wrong one.
TEST(ConfigTomlRead, RefusalsCarryPositionExcerptAndReason) {
  struct Case {
    std::string doc;
    Refusal expected;
  };
  const std::string V = "[varimesh]\n";
  const std::string I = "[interfaces.main]\ntype = \"TCPClientInterface\"\n";
  // Integer cases step outside the field's range: 70000 exceeds the u16 maximum of 65535, 200 the
  // i8 maximum of 127, and -32769 is one below the i16 minimum. 18446744073709551615 would fit a
  // u64, but is refused earlier because parsed integers must fit a signed 64-bit value. The
  // excerpt keeps the source spelling while the reason prints the parsed value, so 1.0e3 is
  // reported as 1000.0. An incomplete table opened by a header is marked by the whole header, a
  // repeated dotted key by its last part alone.
  const std::vector<Case> cases{
      // Settings of the varimesh table.
      {V + "loglevel = 300\n",
       {2, 12, "loglevel = 300", "           ^^^", "invalid value: integer `300`, expected u8"}},
      {V + "shared_instance_port = 70000\n",
       {2, 24, "shared_instance_port = 70000", std::string(23, ' ') + "^^^^^",
        "invalid value: integer `70000`, expected u16"}},
      {V + "control_channel_capacity = -1\n",
       {2, 28, "control_channel_capacity = -1", std::string(27, ' ') + "^^",
        "invalid value: integer `-1`, expected usize"}},
      {V + "flush_interval_secs = 60.0\n",
       {2, 23, "flush_interval_secs = 60.0", std::string(22, ' ') + "^^^^",
        "invalid type: floating point `60.0`, expected u64"}},
      {V + "storage_path = 5\n",
       {2, 16, "storage_path = 5", std::string(15, ' ') + "^", "invalid type: integer `5`, expected path string"}},
      {V + "enable_transport = \"no\"\n",
       {2, 20, "enable_transport = \"no\"", std::string(19, ' ') + "^^^^",
        "invalid type: string \"no\", expected a boolean"}},
      {V + "remote_management_allowed = \"abc\"\n",
       {2, 29, "remote_management_allowed = \"abc\"", std::string(28, ' ') + "^^^^^",
        "invalid type: string \"abc\", expected a sequence"}},
      {V + "remote_management_allowed = [\"a\", 1]\n",
       {2, 35, "remote_management_allowed = [\"a\", 1]", std::string(34, ' ') + "^",
        "invalid type: integer `1`, expected a string"}},
      {V + "max_links = 1.0e3\n",
       {2, 13, "max_links = 1.0e3", std::string(12, ' ') + "^^^^^",
        "invalid type: floating point `1000.0`, expected usize"}},
      {V + "instance_name = \"x\\u0001\\n\"\ndata_channel_capacity = \"8\"\n",
       {3, 25, "data_channel_capacity = \"8\"", std::string(24, ' ') + "^^^",
        "invalid type: string \"8\", expected usize"}},
      {V + "mgmt_announce_interval_secs = 18446744073709551615\n",
       {2, 31, "mgmt_announce_interval_secs = 18446744073709551615", std::string(30, ' ') + std::string(20, '^'),
        "Error while parsing decimal integer: '18446744073709551615' is not representable in 64 bits"}},
      // path_choice in every refused shape.
      {V + "path_choice = \"Hops\"\n",
       {2, 15, "path_choice = \"Hops\"", std::string(14, ' ') + "^^^^^^",
        "unknown variant `Hops`, expected `hops` or `hops_and_loss`"}},
      {V + "path_choice = {}\n",
       {2, 15, "path_choice = {}", std::string(14, ' ') + "^^", "wanted exactly 1 element, found 0 elements"}},
      {V + "path_choice = { hops = {}, hops_and_loss = {} }\n",
       {2, 15, "path_choice = { hops = {}, hops_and_loss = {} }", std::string(14, ' ') + std::string(33, '^'),
        "wanted exactly 1 element, more than 1 element"}},
      {V + "path_choice = { hop = {} }\n",
       {2, 15, "path_choice = { hop = {} }", std::string(14, ' ') + std::string(12, '^'),
        "unknown variant `hop`, expected `hops` or `hops_and_loss`"}},
      {V + "path_choice = { hops = 1 }\n",
       {2, 24, "path_choice = { hops = 1 }", std::string(23, ' ') + "^", "expected table, found integer"}},
      {V + "path_choice = { hops = \"x\" }\n",
       {2, 24, "path_choice = { hops = \"x\" }", std::string(23, ' ') + "^^^", "expected table, found string"}},
      {V + "path_choice = { hops = [1] }\n",
       {2, 24, "path_choice = { hops = [1] }", std::string(23, ' ') + "^^^", "expected empty table"}},
      {V + "path_choice = { hops = { a = 1 } }\n",
       {2, 24, "path_choice = { hops = { a = 1 } }", std::string(23, ' ') + std::string(9, '^'),
        "expected empty table"}},
      {"[[varimesh.path_choice.hops]]\n",
       {1, 1, "[[varimesh.path_choice.hops]]", std::string(29, '^'), "expected empty array"}},
      {V + "path_choice = 1\n", {2, 15, "path_choice = 1", std::string(14, ' ') + "^", "wanted string or table"}},
      {V + "path_choice = [\"hops\"]\n",
       {2, 15, "path_choice = [\"hops\"]", std::string(14, ' ') + std::string(8, '^'), "wanted string or table"}},
      // The document's shape.
      {"varimesh = 5\n",
       {1, 12, "varimesh = 5", std::string(11, ' ') + "^",
        "invalid type: integer `5`, expected struct VarimeshConfig"}},
      {"interfaces = []\n",
       {1, 14, "interfaces = []", std::string(13, ' ') + "^^", "invalid type: sequence, expected a map"}},
      {"interfaces = 1979-05-27T07:32:00Z\n",
       {1, 14, "interfaces = 1979-05-27T07:32:00Z", std::string(13, ' ') + std::string(20, '^'),
        "invalid type: string \"1979-05-27T07:32:00Z\", expected struct InterfaceConfig"}},
      // The parser's own refusal of a key written twice, before any conversion.
      {V + "loglevel = 1\nloglevel = 2\n",
       {3, 1, "loglevel = 2", "^^^^^^^^", "duplicate key `loglevel` in table `varimesh`"}},
      {"a = 1\nb.c = 2\nb.c = 3\n", {3, 3, "b.c = 3", "  ^", "duplicate key `c` in table `b`"}},
      {"a = 1\n'a' = 2\n", {2, 1, "'a' = 2", "^^^", "duplicate key `a` in document root"}},
      {"[interfaces.x]\nsub = { \"k k\" = 1, \"k k\" = 2 }\n",
       {2, 20, "sub = { \"k k\" = 1, \"k k\" = 2 }", std::string(19, ' ') + "^^^^^",
        "duplicate key `k k` in table `interfaces.x.sub`"}},
      {"[varimesh]\n[varimesh]\n", {2, 2, "[varimesh]", " ^^^^^^^^", "duplicate key `varimesh` in document root"}},
      // The first error in the file wins, whatever the keys' order.
      {V + "loglevel = 300\nenable_transport = 1\n",
       {2, 12, "loglevel = 300", "           ^^^", "invalid value: integer `300`, expected u8"}},
      {"[interfaces.b]\nname = 1\n[interfaces.a]\nname = 2\n",
       {2, 8, "name = 1", "       ^", "invalid type: integer `1`, expected a string"}},
      // Interface tables.
      {"[interfaces.main]\nname = \"x\"\n", {1, 1, "[interfaces.main]", std::string(17, '^'), "missing field `type`"}},
      {"[interfaces.main]\ntype = \"T\"\nmode = \"gateway\"\ninterface_mode = \"ap\"\n",
       {4, 1, "interface_mode = \"ap\"", std::string(14, '^'), "duplicate field `mode`"}},
      {"[interfaces.main]\ntype = \"T\"\ninterface_mode = \"ap\"\nmode = \"gateway\"\n",
       {4, 1, "mode = \"gateway\"", "^^^^", "duplicate field `mode`"}},
      {I + "listen_port = 70000\n",
       {3, 15, "listen_port = 70000", std::string(14, ' ') + "^^^^^", "invalid value: integer `70000`, expected u16"}},
      {I + "tx_power = 200\n",
       {3, 12, "tx_power = 200", std::string(11, ' ') + "^^^", "invalid value: integer `200`, expected i8"}},
      {I + "min_rssi = -32769\n",
       {3, 12, "min_rssi = -32769", std::string(11, ' ') + "^^^^^^", "invalid value: integer `-32769`, expected i16"}},
      {I + "buffer_size = -1\n",
       {3, 15, "buffer_size = -1", std::string(14, ' ') + "^^", "invalid value: integer `-1`, expected usize"}},
      {I + "bitrate = -1\n",
       {3, 11, "bitrate = -1", std::string(10, ' ') + "^^", "invalid value: integer `-1`, expected u64"}},
      {I + "speed = 9600.5\n",
       {3, 9, "speed = 9600.5", std::string(8, ' ') + "^^^^^^", "invalid type: floating point `9600.5`, expected u32"}},
      {I + "announce_cap = \"2\"\n",
       {3, 16, "announce_cap = \"2\"", std::string(15, ' ') + "^^^", "invalid type: string \"2\", expected f32"}},
      {I + "respawn_delay = true\n",
       {3, 17, "respawn_delay = true", std::string(16, ' ') + "^^^^", "invalid type: boolean `true`, expected f64"}},
      {I + "enabled = \"yes\"\n",
       {3, 11, "enabled = \"yes\"", std::string(10, ' ') + "^^^^^",
        "invalid type: string \"yes\", expected a boolean"}},
      {I + "peers = \"x\"\n",
       {3, 9, "peers = \"x\"", std::string(8, ' ') + "^^^", "invalid type: string \"x\", expected a sequence"}},
      {I + "devices = [\"eth0\"]\n",
       {3, 11, "devices = [\"eth0\"]", std::string(10, ' ') + std::string(8, '^'),
        "invalid type: sequence, expected a string"}},
      {I + "port = 4242\n",
       {3, 8, "port = 4242", std::string(7, ' ') + "^^^^", "invalid type: integer `4242`, expected a string"}},
      {I + "listen_port = \"4242\"\n",
       {3, 15, "listen_port = \"4242\"", std::string(14, ' ') + "^^^^^^",
        "invalid type: string \"4242\", expected u16"}},
      {I + "subinterfaces = { name = \"a\" }\n",
       {3, 17, "subinterfaces = { name = \"a\" }", std::string(16, ' ') + std::string(14, '^'),
        "invalid type: map, expected a sequence"}},
      {I + "[[interfaces.main.subinterfaces]]\nvport = 1\n",
       {3, 1, "[[interfaces.main.subinterfaces]]", std::string(33, '^'), "missing field `name`"}},
      {I + "subinterfaces = [[\"p\"]]\n",
       {3, 18, "subinterfaces = [[\"p\"]]", std::string(17, ' ') + "^^^^^",
        "invalid length 3, expected struct SubinterfaceConfig with 11 elements"}},
      {I + "subinterfaces = [{ name = \"a\" }, 7]\n",
       {3, 34, "subinterfaces = [{ name = \"a\" }, 7]", std::string(33, ' ') + "^",
        "invalid type: integer `7`, expected struct SubinterfaceConfig"}},
      {"[interfaces]\nmain = [\"a\", \"b\"]\n",
       {2, 8, "main = [\"a\", \"b\"]", std::string(7, ' ') + std::string(10, '^'),
        "invalid length 14, expected struct InterfaceConfig with 78 elements"}},
      {"[interfaces]\nmain = 5\n",
       {2, 8, "main = 5", std::string(7, ' ') + "^", "invalid type: integer `5`, expected struct InterfaceConfig"}},
      {"[interfaces]\nmain = 1979-05-27\n",
       {2, 8, "main = 1979-05-27", std::string(7, ' ') + std::string(10, '^'), "missing field `type`"}},
      {"[[interfaces.main]]\ntype = \"T\"\n",
       {1, 1, "[[interfaces.main]]", std::string(19, '^'), "invalid type: map, expected a string"}},
  };
  for (const auto& c : cases) {
    const auto result = read_toml_config(c.doc);
    // Stops the test here, since there is no error text to compare once a document has been
    // accepted. The document is printed because the cases have no names.
    ASSERT_FALSE(result.has_value()) << c.doc;
    // A mismatch does not end the loop, so one run lists all the cases whose text differs.
    EXPECT_EQ(result.error(), message(c.expected)) << c.doc;
  }
}

// Covers the forms the reader takes beyond plain tables: positional arrays, a date in place of a
// table, unknown keys, integers for float fields, and values at the edges of their ranges.
TEST(ConfigTomlRead, AcceptedForms) {
  struct Case {
    std::string doc;
    // Makes its own assertions on the Config. An ASSERT that fails inside it leaves just that
    // function, and the loop goes on with the next case.
    std::function<void(const Config&)> check;
  };
  // The explicit return type keeps this a reference into the map; a deduced one would copy the
  // InterfaceConfig, and references taken from the copy would dangle. at() throws if the document
  // made no `main` entry.
  const auto main_of = [](const Config& c) -> const InterfaceConfig& { return c.interfaces.at("main"); };
  const std::string I = "[interfaces.main]\ntype = \"TCPClientInterface\"\n";
  // An array in place of a table fills the fields by position: missing trailing elements leave
  // defaults, and surplus ones are ignored whatever their type. Lambdas that call main_of capture
  // it by reference, which holds because the loop below runs them while it is still in scope.
  const std::vector<Case> cases{
      {"varimesh = [false]\n",
       [](const Config& c) {
         // Starts from the defaults and changes the one field given, so the comparison also shows
         // that the short array left the other fields alone.
         auto expected = quonet_std::config::default_varimesh_config();
         expected.enable_transport = false;
         EXPECT_EQ(c.varimesh, expected);
       }},
      {"varimesh = [true, false, 3, true, \"n\", \"t\", \"s\", 1, 2, true, true, [\"x\"], \"/p\", 9, 8, 7, 6, 5, true, "
       "\"hops_and_loss\", 10, false, 4, \"/i\", 11, \"compact\", 1, 2, 3, 4, 5, 6, \"beyond the last field\"]\n",
       [](const Config& c) {
         // These fields sit at chosen positions in the array: the second and third elements here,
         // the thirteenth for storage_path and the twentieth for path_choice. Inserting or moving
         // a field in the positional order shifts the values after it and fails here.
         EXPECT_EQ(c.varimesh.use_implicit_proof, false);
         EXPECT_EQ(c.varimesh.loglevel, 3);
         EXPECT_EQ(c.varimesh.instance_name, "n");
         EXPECT_EQ(c.varimesh.storage_path, std::filesystem::path("/p"));
         EXPECT_EQ(c.varimesh.path_choice, PathChoiceSetting::hops_and_loss);
         // The elements 5 and 6 are the 31st and 32nd, right before the surplus string, so these
         // two lines check the tail of the order.
         EXPECT_EQ(c.varimesh.destination_cap, 5u);
         EXPECT_EQ(c.varimesh.known_destinations_cap, 6u);
       }},
      {"varimesh = 1979-05-27\n",
       [](const Config& c) { EXPECT_EQ(c.varimesh, quonet_std::config::default_varimesh_config()); }},
      {"[varimesh]\npath_choice = \"hops_and_loss\"\n",
       [](const Config& c) { EXPECT_EQ(c.varimesh.path_choice, PathChoiceSetting::hops_and_loss); }},
      {"[varimesh]\npath_choice = { hops_and_loss = {} }\n",
       [](const Config& c) { EXPECT_EQ(c.varimesh.path_choice, PathChoiceSetting::hops_and_loss); }},
      {"[varimesh]\npath_choice = { hops_and_loss = [] }\n",
       [](const Config& c) { EXPECT_EQ(c.varimesh.path_choice, PathChoiceSetting::hops_and_loss); }},
      {"[varimesh.path_choice.hops_and_loss]\n",
       [](const Config& c) { EXPECT_EQ(c.varimesh.path_choice, PathChoiceSetting::hops_and_loss); }},
      {"[varimesh]\nshare_instance = true\nflush_interval = 60\nenable_remote_management = true\n[logging]\nloglevel "
       "= 7\n",
       [](const Config& c) {
         // Keys the reader does not know are skipped without an error, and `loglevel` under
         // `[logging]` does not reach the varimesh table.
         EXPECT_EQ(c.varimesh, quonet_std::config::default_varimesh_config());
         EXPECT_TRUE(c.interfaces.empty());
       }},
      {"[varimesh]\nenable_transport = false\nloglevel = 0\nmgmt_announce_interval_secs = 9223372036854775807\n",
       [](const Config& c) {
         auto expected = quonet_std::config::default_varimesh_config();
         expected.enable_transport = false;
         expected.loglevel = 0;
         // This is 2^63 - 1, the largest integer the parser takes, although the field itself is
         // unsigned.
         expected.mgmt_announce_interval_secs = 9223372036854775807u;
         EXPECT_EQ(c.varimesh, expected);
       }},
      {"interfaces = {}\n", [](const Config& c) { EXPECT_TRUE(c.interfaces.empty()); }},
      {I + "tx_power = -5\nmin_rssi = -85\nairtime_limit_long = 10\nannounce_cap = 2\nlisten_port = 65535\n"
           "target_port = 0\nifac_size = 16\nspeed = 4294967295\n",
       [&](const Config& c) {
         const auto& i = main_of(c);
         EXPECT_EQ(i.tx_power, -5);
         EXPECT_EQ(i.min_rssi, -85);
         // The file writes plain integers for this field and for announce_cap; float fields accept
         // them and convert.
         EXPECT_EQ(i.airtime_limit_long, 10.0);
         EXPECT_EQ(i.announce_cap, 2.0f);
         // The top of the u16 range, with the bottom on the next line; the speed below is the u32
         // maximum, 2^32 - 1.
         EXPECT_EQ(i.listen_port, 65535);
         EXPECT_EQ(i.target_port, 0);
         EXPECT_EQ(i.ifac_size, 16u);
         EXPECT_EQ(i.speed, 4294967295u);
         // The table's key `main` is not copied into the name, which stays empty unless the file
         // sets it.
         EXPECT_EQ(i.name, "");
       }},
      // The float is rounded once, from the double the file gives.
      {I + "announce_cap = 16777217.0\ndiscovery_interval = 9007199254740993\n",
       [&](const Config& c) {
         // 16777217 is 2^24 + 1, one more than a float's 24 significant bits can hold; it lies
         // halfway between two floats and rounds to the even one, 16777216.
         EXPECT_EQ(main_of(c).announce_cap, 16777216.0f);
         // The same effect one type up: the integer is 2^53 + 1, and the nearest even double is
         // 9007199254740992. The loss of precision is accepted, not refused.
         EXPECT_EQ(main_of(c).discovery_interval, 9007199254740992.0);
       }},
      {I + "announce_cap = 1e300\n",
       [&](const Config& c) { EXPECT_EQ(main_of(c).announce_cap, std::numeric_limits<float>::infinity()); }},
      {I + "interface_mode = \"ap\"\n", [&](const Config& c) { EXPECT_EQ(main_of(c).mode, "ap"); }},
      {I + "peers = []\n",
       [&](const Config& c) {
         // An empty list is kept apart from an absent key: the optional is set and holds no
         // elements. The ASSERT also guards the dereference on the next line.
         ASSERT_TRUE(main_of(c).peers.has_value());
         EXPECT_TRUE(main_of(c).peers->empty());
       }},
      {I + "txpower = 10\n[interfaces.main.nested]\nx = { y = [1] }\n",
       [&](const Config& c) {
         // `txpower` without the underscore is an unknown key, and so is the nested table; both
         // are dropped, which leaves a record with nothing but its type set.
         InterfaceConfig expected;
         expected.type = "TCPClientInterface";
         EXPECT_EQ(main_of(c), expected);
       }},
      {I + "subinterfaces = [[\"p\", false, true, 1, 2, 3, 4, 5, -6, 7, 8.5, \"beyond\"], { name = \"q\" }]\n",
       [&](const Config& c) {
         // The two entries show that the positional and the table form can be mixed in one list.
         // The first has twelve elements for eleven fields, so the last string is dropped.
         const auto& subs = main_of(c).subinterfaces;
         ASSERT_EQ(subs.size(), 2u);
         EXPECT_EQ(subs[0].name, "p");
         EXPECT_FALSE(subs[0].enabled);
         // The ninth element. The tenth is written as the integer 7 and lands in a float field,
         // the eleventh is 8.5.
         EXPECT_EQ(subs[0].tx_power, -6);
         EXPECT_EQ(subs[0].airtime_limit_short, 7.0);
         EXPECT_EQ(subs[0].airtime_limit_long, 8.5);
         // A default record with just the name set, to show that the table form leaves the
         // remaining fields at their defaults.
         quonet_std::config::SubinterfaceConfig q;
         q.name = "q";
         EXPECT_EQ(subs[1], q);
       }},
      {I + "subinterfaces = []\n", [&](const Config& c) { EXPECT_TRUE(main_of(c).subinterfaces.empty()); }},
      // The map is ordered by key, names are only what the tables say.
      {"[interfaces.b]\ntype = \"T\"\nname = \"a\"\n[interfaces.a]\ntype = \"T\"\nname = \"b\"\n",
       [](const Config& c) {
         // Must hold before begin() is dereferenced below.
         ASSERT_EQ(c.interfaces.size(), 2u);
         // `b` comes first in the file. The names are crossed, `a` carrying \"b\", so confusing
         // key and name would be noticed.
         EXPECT_EQ(c.interfaces.begin()->first, "a");
         EXPECT_EQ(c.interfaces.begin()->second.name, "b");
       }},
  };
  for (const auto& c : cases) {
    const auto result = read_toml_config(c.doc);
    // The streamed error() is evaluated only when the assertion fails, which is when there is an
    // error to read.
    ASSERT_TRUE(result.has_value()) << c.doc << result.error();
    c.check(*result);
  }
}

// Values of `passphrase` and `networkname` must be replaced by `***` both in the excerpt and in
// the reason, while the key, the position and the type of the value stay readable.
TEST(ConfigTomlRead, SecretValuesNeverAppearInMessages) {
  const std::string I = "[interfaces.main]\ntype = \"TCPClientInterface\"\n";
  // The carets cover the mask, not the value: 12345 has five characters but gets three carets, so
  // its length is not given away either.
  EXPECT_EQ(read_toml_config(I + "passphrase = 12345\n").error(),
            message({3, 14, "passphrase = ***", std::string(13, ' ') + "^^^",
                     "invalid type: integer `***`, expected a string"}));
  EXPECT_EQ(read_toml_config(I + "networkname = true\n").error(),
            message({3, 15, "networkname = ***", std::string(14, ' ') + "^^^",
                     "invalid type: boolean `***`, expected a string"}));
  // The value spans three lines in the file, yet the excerpt puts a single mask in its place and
  // shows none of the lines that follow.
  EXPECT_EQ(
      read_toml_config(I + "passphrase = [\n  \"s3cr3t\",\n]\n").error(),
      message({3, 14, "passphrase = ***", std::string(13, ' ') + "^^^", "invalid type: sequence, expected a string"}));
  // Here the key itself is marked, with ten carets for its ten letters; the value beside it is
  // masked all the same.
  EXPECT_EQ(read_toml_config(I + "passphrase = \"one\"\npassphrase = \"two\"\n").error(),
            message({4, 1, "passphrase = ***", std::string(10, '^'),
                     "duplicate key `passphrase` in table `interfaces.main`"}));
  // The error concerns `type`, but the secret shares its line and must be masked too. The key is
  // quoted and the value contains a comma, so masking has to follow TOML quoting; cutting at the
  // first comma would leave `secret` in the excerpt. The text after the value survives.
  EXPECT_EQ(read_toml_config("[interfaces]\nmain = { type = 5, 'passphrase' = \"top, secret\", port = 1 }\n").error(),
            message({2, 17, "main = { type = 5, 'passphrase' = ***, port = 1 }", std::string(16, ' ') + "^",
                     "invalid type: integer `5`, expected a string"}));
  // Now the secret is the faulty value and sits in the middle of the line; 35 characters come
  // before it, which gives column 36.
  EXPECT_EQ(read_toml_config("[interfaces]\nmain = { type = \"T\", networkname = 42, port = 1 }\n").error(),
            message({2, 36, "main = { type = \"T\", networkname = ***, port = 1 }", std::string(35, ' ') + "^^^",
                     "invalid type: integer `***`, expected a string"}));

  // Errors of the parser itself on a secret's line.
  for (const std::string& doc :
       {I + "passphrase = \"abc\n", I + "passphrase = abc123\n", I + "networkname = 12345x\n"}) {
    // An unclosed string, a bare word and a number with a trailing letter fail before any value
    // exists, so the masking has to work from the source text alone.
    const auto result = read_toml_config(doc);
    ASSERT_FALSE(result.has_value());
    // Looks for fragments of the values instead of pinning the whole text, so the wording of these
    // syntax errors may change without touching the test.
    EXPECT_EQ(result.error().find("abc"), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find("12345"), std::string::npos) << result.error();
    // Requires the mask to be there, so a message that simply leaves out the excerpt does not
    // pass.
    EXPECT_NE(result.error().find("***"), std::string::npos) << result.error();
  }
}

// Documents whose top level names neither varimesh nor interfaces, so that
// only the syntax decides. The oracle is Python's tomllib plus the rule that
// every integer fits in 64 bits.
TEST(ConfigTomlSyntax, AgreesWithTomllibOnACorpus) {
  // The key serves as file name and as label in the script's output, which is read word by word,
  // so it must contain no spaces. No verdict is stored: a new document needs just a name and its
  // text. `nul_byte` passes its length of 7 explicitly, because building a string from the bare
  // literal would stop at the zero byte.
  const std::map<std::string, std::string> corpus{
      {"empty", ""},
      {"comments_only", "# nothing\n   # here\n"},
      {"scalars",
       "s = \"basic \\\"q\\\" \\u00e9 \\U0001F600\"\nl = 'literal \\n'\nml = \"\"\"\nline \\\n  joined\"\"\"\n"
       "mll = '''\nraw\n'''\ni = +1_000\nh = 0xDEAD_beef\no = 0o755\nb = 0b1010\n"
       "f = -3.14e-2\ng = 6.626e-34\npi = inf\nni = -inf\nn = nan\nt = true\n"},
      {"int_limits", "max = 9223372036854775807\nmin = -9223372036854775808\n"},
      {"int_above", "a = 9223372036854775808\n"},
      {"int_below", "a = -9223372036854775809\n"},
      {"hex_above", "a = 0x8000000000000000\n"},
      {"int_huge", "a = 123456789012345678901234567890\n"},
      {"float_overflow", "a = 1e1000\n"},
      {"float_overflow_negative", "a = -1e1000\n"},
      {"float_tiny", "a = 1e-400\n"},
      {"leading_zero", "a = 01\n"},
      {"leading_zero_float", "a = 00.5\n"},
      {"float_no_int", "a = .5\n"},
      {"float_no_frac", "a = 5.\n"},
      {"double_underscore", "a = 1__0\n"},
      {"datetimes",
       "odt = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27 00:32:00.999999-07:00\nldt = 1979-05-27T07:32:00\n"
       "ld = 1979-05-27\nlt = 07:32:00.5\n"},
      {"time_without_seconds", "t = 07:32\n"},
      {"date_invalid_day", "d = 1979-02-30\n"},
      {"crlf", "[t]\r\na = 1\r\nb = \"\"\"x\r\ny\"\"\"\r\n"},
      {"lone_cr", "a = 1\rb = 2\n"},
      {"tables",
       "[a.b]\nc = 1\n[a]\nd = 2\n[[arr]]\nx = 1\n[[arr]]\nx = 2\n[arr.sub]\ny = 3\n"
       "[\"quoted key\".'lit']\nv = [1, \"mixed\", [2], {k = 3}]\n"},
      {"dotted", "x.y.z = 1\nx.y.w = 2\n[t]\nu.v = 3\n"},
      {"table_twice", "[a]\nb = 1\n[a]\nc = 1\n"},
      {"dotted_then_header", "a.b = 1\n[a]\nc = 2\n"},
      {"header_then_dotted_redefine", "[a.b]\nc = 1\n[a]\nb.d = 2\n"},
      {"inline_extended_by_dotted", "a = {b = 1}\na.c = 2\n"},
      {"inline_extended_by_header", "a = {b = 1}\n[a.c]\n"},
      {"array_then_table", "a = [1]\n[[a]]\n"},
      {"duplicate_key", "a = 1\na = 2\n"},
      {"duplicate_quoted", "a = 1\n\"a\" = 2\n"},
      {"duplicate_inline", "t = {a = 1, a = 2}\n"},
      {"toml11_inline_newline", "t = {\n  a = 1\n}\n"},
      {"toml11_inline_trailing_comma", "t = {a = 1,}\n"},
      {"toml11_escape_e", "s = \"\\e\"\n"},
      {"toml11_escape_x", "s = \"\\x41\"\n"},
      {"control_in_string", "s = \"a\x01b\"\n"},
      {"del_in_string", "s = \"a\x7f\"\n"},
      {"control_in_comment", "# a\x01b\na = 1\n"},
      {"tab_in_string", "s = \"a\tb\"\n"},
      {"bad_utf8_string", "s = \"\xff\"\n"},
      {"bad_utf8_comment", "# \xc3\x28\na = 1\n"},
      {"overlong_utf8", "s = \"\xc0\xaf\"\n"},
      {"surrogate_escape", "s = \"\\ud800\"\n"},
      {"surrogate_bytes", "s = \"\xed\xa0\x80\"\n"},
      {"unicode_ok", "s = \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"\nk\xc3\xa9 = 1\n"},
      {"unicode_bare_key", "\xc3\xa9 = 1\n"},
      {"missing_value", "a =\n"},
      {"two_on_a_line", "a = 1 b = 2\n"},
      {"unterminated_string", "a = \"abc\n"},
      {"unterminated_array", "a = [1, 2\n"},
      {"array_trailing_comma", "a = [\n  1,\n  2,\n]\n"},
      {"bare_value", "a = hello\n"},
      {"empty_key", "\"\" = 1\n"},
      {"key_without_value", "a\n"},
      {"nul_byte", std::string("a = 1\n\0", 7)},
  };
  // tomllib reads floats beyond the double range as infinity; the reader
  // refuses them, as the configuration has no use for a written infinity
  // that the author did not spell as inf.
  const std::set<std::string> refused_only_here{"float_overflow", "float_overflow_negative"};

  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("quonet-toml-corpus-{}", getpid());
  std::filesystem::create_directories(dir);
  // Binary mode keeps CRLF, lone CR and invalid bytes exactly as written. Each stream is a
  // temporary that closes at the end of its statement, so the files are complete before the script
  // starts.
  for (const auto& [name, doc] : corpus) std::ofstream(dir / name, std::ios::binary) << doc;
  const auto oracle = quonet_std_test::run_python_script("toml_oracle.py", {dir.string()});
  // Removed before the status is checked, so a failing script does not leave the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(oracle.status, 0) << oracle.err;

  // Expects pairs of name and verdict separated by white space; the loop ends when a pair can no
  // longer be read.
  std::istringstream lines(oracle.out);
  std::size_t seen = 0;
  // Gathers the distinct verdicts, at most two, for the check after the loop.
  std::set<bool> verdicts;
  for (std::string name, verdict; lines >> name >> verdict; ++seen) {
    // Guards the at() below, which would throw on a name that is not in the corpus.
    ASSERT_TRUE(corpus.count(name)) << name;
    // A verdict other than the exact word `accept` counts as a refusal.
    const bool python_accepts = verdict == "accept";
    const auto ours = read_toml_config(corpus.at(name));
    verdicts.insert(python_accepts);
    if (refused_only_here.count(name)) {
      // Checks the other side as well: if tomllib began to refuse these documents, they would no
      // longer belong in the list of exceptions.
      EXPECT_TRUE(python_accepts) << name;
      EXPECT_FALSE(ours.has_value()) << name;
    } else {
      EXPECT_EQ(ours.has_value(), python_accepts)
          << name << ": tomllib " << verdict << ", ours " << (ours ? "accept" : ours.error());
    }
  }
  // Without this, a script that printed nothing or skipped files would pass, as the loop would
  // have nothing to compare.
  EXPECT_EQ(seen, corpus.size());
  // An oracle that gives the same answer for each document, for instance because it cannot read
  // the files, is caught here.
  EXPECT_EQ(verdicts.size(), 2u) << "the corpus must hold documents of both verdicts";
}

// The dump program against JSON written by hand from the record's defaults
// and the fixture's values.
TEST(ConfigTomlGolden, DumpsEqualHandWrittenJson) {
  const std::string data = std::string(QUONET_STD_TEST_DIR) + "/data/config/";
  // Base names shared by the input `.toml` and the expected `.json`; adding a fixture takes both
  // files and an entry here.
  for (const char* name : {"full", "no_varimesh", "type_only"}) {
    const auto run =
        quonet_std_test::run_program({std::string(QUONET_TEST_BIN_DIR) + "/config_dump", data + name + ".toml"});
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    std::ifstream expected_file(data + name + ".json");
    // Tells a missing fixture apart from a malformed one, which would surface as a parse exception
    // on the next line.
    ASSERT_TRUE(expected_file) << name;
    const auto expected = nlohmann::json::parse(expected_file);
    // Parsing both sides removes differences in white space, and nlohmann's default object type
    // sorts its keys, so the order in which the program prints fields does not matter.
    const auto actual = nlohmann::json::parse(run.out);
    // Compared as text: 2 and 2.0 must not pass for each other.
    EXPECT_EQ(actual.dump(1), expected.dump(1)) << name;
  }
}

// Checks the path from the reader's error to the command line: the text must arrive on stderr
// unchanged, with no prefix added.
TEST(ConfigTomlGolden, DumpProgramReportsTheReadersMessage) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / fmt::format("quonet-config-dump-{}.toml", getpid());
  // The temporary stream closes at the semicolon, so the content is on disk before the program
  // opens the file.
  std::ofstream(file) << "[varimesh]\nloglevel = 300\n";
  const auto run = quonet_std_test::run_program({std::string(QUONET_TEST_BIN_DIR) + "/config_dump", file.string()});
  // Comes before the checks, so the file is gone whatever their outcome.
  std::filesystem::remove(file);
  EXPECT_EQ(run.status, 1);
  // Nothing may reach stdout on failure, so a caller that captures it never gets a partial dump.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, message({2, 12, "loglevel = 300", "           ^^^", "invalid value: integer `300`, expected u8"}));
}

}  // namespace
