/*
 * Checks the INI dialect of the configuration reader from both ends: the Config or error message
 * that parse_ini_config returns, and the log records it leaves on the way. A table of short texts
 * is compared with a default Config that each row edits, so a field set by surprise fails just as
 * a missed one does. The grammars for values, numbers and trimming are tested directly, the
 * trimming against a Python run. Two further tests use fixture files, to compare INI with TOML and
 * to prove that the INI fixture is complete. A RecordCapture has to be alive before the parse
 * whose records it should hold.
 */
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quonet_core/log.h"
#include "quonet_std/config/config.h"
#include "quonet_std/config/ini_reader.h"
#include "quonet_std/config/internal/ini_text.h"
#include "support/record_capture.h"
#include "support/run_program.h"

namespace {

using quonet_std::config::Config;
using quonet_std::config::InterfaceConfig;
using quonet_std::config::parse_ini_config;
using quonet_std::config::PathChoiceSetting;
using quonet_std::config::scan_early_loglevel;
using quonet_std::config::SubinterfaceConfig;

// Sets name and type and leaves the rest at the defaults, so comparing whole interfaces also
// proves that the reader touched nothing else. The map key in Config::interfaces is separate, and
// the rows must write it too.
InterfaceConfig ini_iface(const std::string& name, const std::string& type) {
  InterfaceConfig c;
  c.name = name;
  c.type = type;
  return c;
}

// Every record the capture kept, one "level target: text" line each.
std::string ini_records_text(const quonet_std_test::RecordCapture& capture) {
  std::string out;
  // Structured fields of a record are not part of this text. A test that cares about them has to
  // walk the entries itself, as the secrets test does.
  for (const auto& e : capture.entries()) {
    out += std::string(quonet_core::log::level_name(e.level)) + " " + e.target + ": " + e.message + "\n";
  }
  return out;
}

// One file of the dialect and the exact record or message it gives.
struct IniCase {
  std::string name;
  std::string text;
  // Rows that expect an error put nullptr here. Calling it would throw, so the loop must leave the
  // row before it gets to this call.
  std::function<void(Config&)> expect;  // applied to the default Config
  // Empty means that the parse has to succeed.
  std::string error;                    // set when the reader must refuse
};

TEST(ConfigIniRead, CasesGiveTheExactRecordOrMessage) {
  // A section without a supported type is dropped, so rows about other keys put this line first to
  // keep their section in the result.
  const std::string UDP = "type = UDPInterface\n";
  // Each row fills either expect or error, and the loop picks its branch by error alone.
  const std::vector<IniCase> cases{
      {"comments and blanks only", "# a comment\n\n   # indented\n\t\n", [](Config&) {}, ""},
      {"header with a trailing comment", "[[x]] # note\n" + UDP,
       [](Config& c) { c.interfaces["x"] = ini_iface("x", "UDPInterface"); }, ""},
      {"unbalanced header without =", "[varimesh]\n[[x]\n", nullptr,
       "Invalid line 2 ('[[x]'): matched as neither section nor keyword"},
      {"empty header", "# first\n[]\n", nullptr, "Invalid line 2 ('[]'): matched as neither section nor keyword"},
      {"invalid line shown as written, controls escaped", "[varimesh]\ninclude \"a\\b\"\x1b\n", nullptr,
       "Invalid line 2 ('include \"a\\b\"\\u{1b}'): matched as neither section nor keyword"},
      {"unbalanced header with = is a key line", "[varimesh]\n[[x] = 1\n", [](Config&) {}, ""},
      {"four deep", "[varimesh]\n\n  [[[[deep]]]]\n", nullptr,
       "Section nested 4 deep ('[[[[deep]]]]') at line 3. A Varimesh config nests three at most: [section], "
       "[[interface]], [[[vport]]]."},
      {"CRLF lines", "[varimesh]\r\ninstance_name = 'a b'\r\n[[x]]\r\ntype = UDPInterface\r\n\r\n",
       [](Config& c) {
         // No carriage return may reach the result: the quotes around the value still come off,
         // and the section is found under a plain x.
         c.varimesh.instance_name = "a b";
         c.interfaces["x"] = ini_iface("x", "UDPInterface");
       },
       ""},
      {"line numbers count CRLF lines", "[varimesh]\r\n\r\noops\r\n", nullptr,
       "Invalid line 3 ('oops'): matched as neither section nor keyword"},
      {"quotes, comments and apostrophes",
       "[[x]]\n" + UDP +
           "discovery_name = \"a # b\"\ndevice = a # b\ncallsign = Bob's # spare\ngroup_id = \" x \"\n"
           "reachable_on = ' y ' # kept blanks\nparity = \"\nport = 'mixed\"\n",
       [](Config& c) {
         // Quotes protect both a # and the outer blanks, while the unquoted device loses
         // everything from the # on. The unpaired apostrophe in Bob's also keeps the # behind it.
         // Quotes come off only as a matching pair, so the single quote of parity and the mixed
         // ones of port stay in the value.
         auto i = ini_iface("x", "UDPInterface");
         i.discovery_name = "a # b";
         i.device = "a";
         i.callsign = "Bob's # spare";
         i.group_id = " x ";
         i.reachable_on = " y ";
         i.parity = "\"";
         i.port = "'mixed\"";
         c.interfaces["x"] = i;
       },
       ""},
      {"section names are verbatim", "[[ Radio  Board ]]\n" + UDP + "[[a#b]]\n" + UDP,
       [](Config& c) {
         // The blanks next to the brackets go, but the double blank inside the name stays. A #
         // inside a header belongs to the name, whereas one after the closing brackets starts a
         // comment.
         c.interfaces["Radio  Board"] = ini_iface("Radio  Board", "UDPInterface");
         c.interfaces["a#b"] = ini_iface("a#b", "UDPInterface");
       },
       ""},
      {"duplicate interface replaced whole",
       "[[A]]\ntype = UDPInterface\nlisten_port = 1\n[[A]]\ntype = TCPServerInterface\n",
       [](Config& c) { c.interfaces["A"] = ini_iface("A", "TCPServerInterface"); }, ""},
      {"ports outside any interface dropped",
       "[[[p]]]\nvport = 1\n[varimesh]\n[[[q]]]\nvport = 2\n[[A]]\ntype = VNodeMultiInterface\n[[[r]]]\nvport = 3\n",
       [](Config& c) {
         // Neither p nor q has an interface header above it, so both vanish without an error. Only
         // r follows an open [[A]].
         auto i = ini_iface("A", "VNodeMultiInterface");
         SubinterfaceConfig r;
         r.name = "r";
         r.vport = 3;
         i.subinterfaces.push_back(r);
         c.interfaces["A"] = i;
       },
       ""},
      {"keys after a port header belong to the port",
       "[[A]]\ntype = VNodeMultiInterface\n[[[p]]]\ntype = TCPClientInterface\nport = /dev/x\nvport = 256\n"
       "txpower = -3\ninterface_enabled = no\n[[[q]]]\ntx_power = 200\nspreadingfactor = 12\n",
       [](Config& c) {
         // The type and port lines under [[[p]]] must not leak into A, which keeps its own type
         // and no port. The values 256 for vport and 200 for tx_power leave those fields at their
         // defaults. The spellings txpower and spreadingfactor fill tx_power and spreading_factor.
         auto i = ini_iface("A", "VNodeMultiInterface");
         SubinterfaceConfig p;
         p.name = "p";
         p.tx_power = -3;
         p.enabled = false;
         SubinterfaceConfig q;
         q.name = "q";
         q.spreading_factor = 12;
         i.subinterfaces = {p, q};
         c.interfaces["A"] = i;
       },
       ""},
      {"path_choice is sticky", "[varimesh]\npath_choice = hops_and_loss\npath_choice = hops\npath_choice = whatever\n",
       [](Config& c) { c.varimesh.path_choice = PathChoiceSetting::hops_and_loss; }, ""},
      {"a count that does not fit unsets, a plain number keeps",
       "[varimesh]\nmax_links = 5\nflush_interval = 9\nkeepalive_interval = 7\nmax_links = x\n"
       "flush_interval = x\nkeepalive_interval = -1\npath_table_cap = 0\ndestination_cap = 3\n"
       "flush_interval_secs = 1\nshared_instance = yes\nloglevel = 3\n",
       [](Config& c) {
         // A bad second value has two outcomes. For max_links the x wipes the earlier 5 and the
         // default is back, while flush_interval and keepalive_interval hold on to 9 and 7. A
         // path_table_cap of 0 leaves the default too. The last three lines must change nothing;
         // in particular flush_interval_secs = 1 does not replace the 9.
         c.varimesh.flush_interval_secs = 9;
         c.varimesh.keepalive_interval = 7;
         c.varimesh.destination_cap = 3;
       },
       ""},
      {"mgmt interval below the floor", "[varimesh]\nmgmt_announce_interval_secs = 4\n", nullptr,
       "config line 2: mgmt_announce_interval_secs = 4 is below the floor of 5 s"},
      {"mgmt interval at the floor", "[varimesh]\nmgmt_announce_interval_secs = 5\n",
       [](Config& c) { c.varimesh.mgmt_announce_interval_secs = 5; }, ""},
      {"mgmt interval of the largest u64", "[varimesh]\nmgmt_announce_interval_secs = 18446744073709551615\n",
       [](Config& c) { c.varimesh.mgmt_announce_interval_secs = std::numeric_limits<std::uint64_t>::max(); }, ""},
      {"mgmt interval with a unit", "[varimesh]\n\nmgmt_announce_interval_secs = 5s\n", nullptr,
       "config line 3: mgmt_announce_interval_secs = '5s' is not a whole number of seconds"},
      {"tcp shared instance clears the socket",
       "[varimesh]\nshared_instance_type = TCP\nshared_instance_socket = /run/x\n",
       [](Config& c) { c.varimesh.shared_instance_type = "tcp"; }, ""},
      {"unknown shared instance type changes nothing",
       "[varimesh]\nshared_instance_type = udp\nshared_instance_socket = /run/x\nstorage_profile = Desktop\n"
       "storage_profile = huge\nstorage_path = ''\nnetwork_identity =\n",
       [](Config& c) {
         // Since udp is not accepted, nothing clears the socket, unlike in the tcp row above.
         // Desktop is stored in lower case and huge does not replace it. The empty storage_path
         // and network_identity count as not given.
         c.varimesh.shared_instance_socket = "/run/x";
         c.varimesh.storage_profile = "desktop";
       },
       ""},
      {"varimesh values",
       "[varimesh]\nenable_transport = maybe\nautoconnect_discovered_interfaces = -3\n"
       "share_instance = ON\nshared_instance_port = 65536\ninstance_control_port = +80\n"
       "remote_management_allowed = a, ,b\nremote_management_allowed = c\ninstance_name = \" padded \"\n",
       [](Config& c) {
         // A word that is no known boolean gives false, not the default. 65536 is one more than a
         // 16-bit port holds and is ignored, while +80 is read as 80. A second
         // remote_management_allowed replaces the list instead of adding to it. Unlike the quoted
         // group_id above, instance_name loses its blanks even inside quotes.
         c.varimesh.enable_transport = false;
         c.varimesh.shared_instance = true;
         c.varimesh.instance_control_port = 80;
         c.varimesh.remote_management_allowed = {"c"};
         c.varimesh.instance_name = "padded";
       },
       ""},
      {"discovery job period; a value that is not a number leaves the default",
       "[varimesh]\ndiscovery_job_interval_secs = 1\ndiscovery_job_interval_secs = soon\n",
       [](Config& c) { c.varimesh.discovery_job_interval_secs = 1; }, ""},
      {"logging keeps the last level", "[logging]\nloglevel = 9\nverbose = yes\nloglevel = 3\n",
       [](Config& c) { c.varimesh.loglevel = 3; }, ""},
      {"logging level out of range", "[logging]\nloglevel = 4\nloglevel = 300\n", [](Config&) {}, ""},
      {"ifac sizes in bits",
       "[[a]]\n" + UDP + "ifac_size = 128\n[[b]]\n" + UDP + "ifac_size = 12\n[[c]]\n" + UDP + "ifac_size = 64\n" +
           "ifac_size = 7\n",
       [](Config& c) {
         // The file gives bits and the field holds bytes: 128 / 8 = 16, and 12 / 8 = 1 with the
         // remainder dropped. In c the later 7 is less than one byte and clears what 64 had set,
         // so c is back at the default.
         c.interfaces["a"] = ini_iface("a", "UDPInterface");
         c.interfaces["a"].ifac_size = 16;
         c.interfaces["b"] = ini_iface("b", "UDPInterface");
         c.interfaces["b"].ifac_size = 1;
         c.interfaces["c"] = ini_iface("c", "UDPInterface");
       },
       ""},
      {"bitrate below 5 is ignored", "[[a]]\n" + UDP + "bitrate = 9600\nbitrate = 4\n",
       [](Config& c) {
         // The 4 is skipped and the earlier 9600 survives, in contrast to ifac_size, where a value
         // that is too small clears the field.
         c.interfaces["a"] = ini_iface("a", "UDPInterface");
         c.interfaces["a"].bitrate = 9600;
       },
       ""},
      {"announce_cap range",
       "[[a]]\n" + UDP + "announce_cap = 0\n[[b]]\n" + UDP + "announce_cap = 150\n[[c]]\n" + UDP +
           "announce_cap = 2.5\nannounce_cap = nan\n[[d]]\n" + UDP + "announce_cap = 2.5\n[[e]]\n" + UDP +
           "announce_cap = 100\n[[f]]\n" + UDP + "announce_cap = 1e-60\n",
       [](Config& c) {
         // The cap has to be above 0, and 100 is still allowed. In c the nan clears the earlier
         // 2.5. In f the text 1e-60 is above zero, but as a float it becomes 0 and is refused like
         // the 0 of a.
         for (const char* k : {"a", "b", "c", "d", "e", "f"}) c.interfaces[k] = ini_iface(k, "UDPInterface");
         c.interfaces["d"].announce_cap = 2.5F;
         c.interfaces["e"].announce_cap = 100.0F;
       },
       ""},
      {"lists", "[[a]]\n" + UDP + "peers = a, b,,c ,\naccept_only = x\n[[b]]\n" + UDP + "peers =\n",
       [](Config& c) {
         // Blanks around the items and empty items are dropped, so "a, b,,c ," gives three entries
         // and no empty string.
         c.interfaces["a"] = ini_iface("a", "UDPInterface");
         c.interfaces["a"].peers = std::vector<std::string>{"a", "b", "c"};
         c.interfaces["a"].accept_only = std::vector<std::string>{"x"};
         c.interfaces["b"] = ini_iface("b", "UDPInterface");
         // A key with nothing after the = is expected as a list without items, not as a field that
         // was left alone.
         c.interfaces["b"].peers = std::vector<std::string>{};
       },
       ""},
      {"booleans and signed integers",
       "[[a]]\n" + UDP + "interface_enabled = no\noutgoing = 2\nprefer_ipv6 = \" yes \"\nconnectable = \n" +
           "txpower = -3\nmin_rssi = -32768\n[[b]]\n" + UDP + "enabled = off\ntx_power = 200\nmin_rssi = -32769\n" +
           "listen_port = \" 80\"\ntarget_port = +80\nforward_port = 0x50\nspeed = -1\n",
       [](Config& c) {
         // Booleans trim the blanks that quotes preserve, so " yes " is true. Both 2 and an empty
         // value set false. -32768 is the lowest value of 16 signed bits and still fits.
         auto a = ini_iface("a", "UDPInterface");
         a.enabled = false;
         a.outgoing = false;
         a.prefer_ipv6 = true;
         a.connectable = false;
         a.tx_power = -3;
         a.min_rssi = -32768;
         // Here most values are refused and leave the default: -32769 is one below the 16-bit
         // minimum, 0x50 is not decimal, and the quoted " 80" keeps its blank, which the integer
         // grammar does not skip. Of the ports only +80 gets through.
         auto b = ini_iface("b", "UDPInterface");
         b.enabled = false;
         b.target_port = 80;
         c.interfaces["a"] = a;
         c.interfaces["b"] = b;
       },
       ""},
      {"name and TOML-only keys are unknown",
       "[[a]]\n" + UDP + "name = other\nreconnect_interval_secs = 5\nreconnect_interval = 6\nType = x\n",
       [](Config& c) {
         // The header alone names the interface, so a name key cannot rename it. Keys are
         // case-sensitive, so Type does not replace type. The INI key reconnect_interval fills the
         // field reconnect_interval_secs.
         c.interfaces["a"] = ini_iface("a", "UDPInterface");
         c.interfaces["a"].reconnect_interval_secs = 6;
       },
       ""},
      {"unsupported types dropped", "[[a]]\ntype = tcpclientinterface\n[[b]]\n[[c]]\ntype = LocalServerInterface\n",
       [](Config&) {}, ""},
      {"backbone port that is no number",
       "[[a]]\ntype = BackboneInterface\nport = 70000\n[[b]]\ntype = BackboneClientInterface\nport = ' 7 '\n",
       [](Config& c) {
         // The backbone types are stored as their TCP counterparts. A port that fits 16 bits goes
         // into both listen_port and target_port, with blanks inside its quotes ignored. 70000
         // does not fit, so it stays as text in port and the two numbers are not set.
         c.interfaces["a"] = ini_iface("a", "TCPServerInterface");
         c.interfaces["a"].port = "70000";
         c.interfaces["b"] = ini_iface("b", "TCPClientInterface");
         c.interfaces["b"].listen_port = 7;
         c.interfaces["b"].target_port = 7;
       },
       ""},
      {"discoverable without mode",
       "[[a]]\n" + UDP + "discoverable = yes\n[[b]]\ntype = VNodeInterface\ndiscoverable = yes\n[[c]]\n" + UDP +
           "discoverable = yes\ninterface_mode = bogus\n",
       [](Config& c) {
         // A discoverable interface without a mode gets one by its type: gateway for UDP,
         // access_point for VNodeInterface. A mode that is given stays as written, even an unknown
         // one such as bogus, because the reader only fills a gap.
         c.interfaces["a"] = ini_iface("a", "UDPInterface");
         c.interfaces["a"].discoverable = true;
         c.interfaces["a"].mode = "gateway";
         c.interfaces["b"] = ini_iface("b", "VNodeInterface");
         c.interfaces["b"].discoverable = true;
         c.interfaces["b"].mode = "access_point";
         c.interfaces["c"] = ini_iface("c", "UDPInterface");
         c.interfaces["c"].discoverable = true;
         c.interfaces["c"].mode = "bogus";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quonet_std_test::RecordCapture capture;  // keeps the run's records out of the test output
    const auto result = parse_ini_config(c.text);
    if (!c.error.empty()) {
      // A failed ASSERT ends the whole test, so the rows after it are not run. A failed EXPECT
      // lets the loop go on to the next row.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    // Built anew for each row, so that no edit from an earlier row can carry over.
    Config expected;
    c.expect(expected);
    EXPECT_EQ(result->varimesh, expected.varimesh);
    EXPECT_EQ(result->interfaces, expected.interfaces);
  }
}

TEST(ConfigIniRead, CarriageReturnsReadAsLineFeedsDo) {
  // The quoted values stand at the line ends, where a leftover carriage return would follow the
  // closing quote and show up in the value.
  const std::string lf = "[varimesh]\ninstance_name = \"x\"\n[[a]]\ntype = UDPInterface\ndevice = 'e'\n";
  std::string crlf;
  for (const char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const quonet_std_test::RecordCapture capture;
  EXPECT_EQ(parse_ini_config(crlf), parse_ini_config(lf));
  // The last line needs no line feed.
  EXPECT_EQ(parse_ini_config(lf.substr(0, lf.size() - 1)), parse_ini_config(lf));
}

TEST(ConfigIniValues, CleanAndBoolean) {
  using quonet_std::config::clean_ini_value;
  using quonet_std::config::parse_ini_bool;
  // The order of the steps matters: trim, cut the comment outside quotes, then take off one
  // matching pair. With "#"#c the first # is protected and the second starts the comment, which
  // leaves "#" and finally a bare #. Trimming covers Unicode blanks as well as ASCII ones.
  const std::vector<std::pair<std::string, std::string>> cleaned{
      {" \"a # b\" ", "a # b"},
      {" a # b", "a"},
      {"Bob's # spare", "Bob's # spare"},
      {"\" a \"", " a "},
      {"'x'", "x"},
      {"\"x'", "\"x'"},
      {"\"", "\""},
      {"\"\"", ""},
      {"'say \"hi\" # no'", "say \"hi\" # no"},
      {"\"#\"#c", "#"},
      {"\u3000v\u00a0", "v"},
      {"#all", ""},
  };
  for (const auto& [raw, expected] : cleaned) EXPECT_EQ(clean_ini_value(raw), expected) << raw;
  // Case and outer blanks do not matter, but the whole word has to match.
  for (const char* yes : {"1", "on", "YES", " True ", "tRuE"}) EXPECT_TRUE(parse_ini_bool(yes)) << yes;
  // The parser has no error result for these: an empty value, another number or a word with an
  // extra letter is simply false.
  for (const char* no : {"0", "off", "no", "", "2", "y", "truee", "\xC4\xB0"}) EXPECT_FALSE(parse_ini_bool(no)) << no;
}

TEST(ConfigIniValues, IntegerAndNumberGrammars) {
  using namespace quonet_std::config::internal;
  // The integer grammar is an optional sign followed by decimal digits up to the end of the text,
  // and the result has to fit the requested type.
  EXPECT_EQ(parse_ini_unsigned<std::uint8_t>("+255"), 255);
  EXPECT_EQ(parse_ini_unsigned<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // Leading zeros are plain decimal digits and do not switch to octal.
  EXPECT_EQ(parse_ini_unsigned<std::uint16_t>("007"), 7);
  // Blanks are refused because trimming is the caller's job. -1 must not wrap around to 255, and
  // 256 is the first value past eight bits.
  for (const char* bad : {"", "+", "-1", "256", " 1", "1 ", "0x1", "1_0", "++1", "1.0", "\xEF\xBC\x91"}) {
    EXPECT_EQ(parse_ini_unsigned<std::uint8_t>(bad), std::nullopt) << bad;
  }
  // The lowest value needs care, since its magnitude of 128 does not fit the positive side of the
  // type.
  EXPECT_EQ(parse_ini_signed<std::int8_t>("-128"), -128);
  EXPECT_EQ(parse_ini_signed<std::int8_t>("+127"), 127);
  EXPECT_EQ(parse_ini_signed<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // Only one sign is allowed, and digits have to follow it. 128 and -129 are the first values
  // outside the range on either side.
  for (const char* bad : {"", "-", "+-1", "-+1", "--1", "128", "-129", " -1", "1e2"}) {
    EXPECT_EQ(parse_ini_signed<std::int8_t>(bad), std::nullopt) << bad;
  }

  // Too large a number is read as infinity and too small a one as zero; neither is refused.
  // 0.0000e99999 must stay 0, as its digits are all zero however big the exponent is.
  const std::vector<std::pair<std::string, double>> numbers{
      {"2.5", 2.5},           {".5", 0.5},           {"5.", 5.0},         {"+1e3", 1000.0},
      {"-1E-3", -0.001},      {"007", 7.0},          {"1e999", HUGE_VAL}, {"-1e999", -HUGE_VAL},
      {"1e-999", 0.0},        {"0.0000e99999", 0.0}, {"INF", HUGE_VAL},   {"-Infinity", -HUGE_VAL},
      {"4.9e-324", 4.9e-324},
  };
  for (const auto& [text, value] : numbers) {
    const auto parsed = parse_ini_double(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, value) << text;
    // 0.0 and -0.0 compare equal, so the sign has to be checked separately.
    EXPECT_EQ(std::signbit(*parsed), std::signbit(value)) << text;
  }
  // NaN is not equal to itself, so these two cannot be rows of the table above. value() throws if
  // the text was refused, which also fails the test.
  EXPECT_TRUE(std::isnan(parse_ini_double("nan").value()));
  EXPECT_TRUE(std::isnan(parse_ini_double("-NaN").value()));
  // Underflow keeps the sign: the result equals zero but is the negative one.
  EXPECT_EQ(parse_ini_double("-1e-999").value(), 0.0);
  EXPECT_TRUE(std::signbit(parse_ini_double("-1e-999").value()));
  // The C function strtod would take hexadecimal floats, nan(1) and a leading blank. This grammar
  // refuses them, along with numbers that are cut short, such as 1e or infinit.
  for (const char* bad : {"", ".", "+", "e5", "1e", "1e+", "0x1p3", " 1", "1 ", "nan(1)", "in", "infinit", "1,5",
                          "1.2.3", "--1", "1_000", "1d", "\xEF\xBC\x91"}) {
    EXPECT_EQ(parse_ini_double(bad), std::nullopt) << bad;
  }
  // A float is read as a float: no detour through double and its rounding.
  EXPECT_EQ(parse_ini_float("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_ini_float("1e-50"), 0.0F);
  EXPECT_EQ(parse_ini_float("0.1"), 0.1F);
  // The text lies just above the midpoint between 1 and the next float, which is 1 + 2^-24. Read
  // as a double first, it would round to exactly that midpoint, and the second rounding would go
  // to the even neighbour 1.0. Only a direct reading gives the next float.
  EXPECT_EQ(parse_ini_float("1.00000005960464477539062500000000001"), std::nextafter(1.0F, 2.0F));
}

// Encodes one code point as UTF-8. The caller must leave out surrogates and values from 0x110000
// up, because nothing here checks for them.
std::string ini_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For U+3000 this gives 0xE0 | 3 = 0xE3, then 0x80 twice, as the lower twelve bits are zero.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Python's str.isspace is Unicode White_Space plus the four information
// separators U+001C-U+001F, which the dialect does not trim.
TEST(ConfigIniValues, TrimmingAgreesWithPythonOnEveryCodePoint) {
  // Python prints the code points in decimal, separated by blanks, so the stream below can read
  // them without any further parsing.
  const auto run = quonet_std_test::run_python_code(
      "print(' '.join(str(c) for c in range(0x110000) if chr(c).isspace() and not 0x1C <= c <= 0x1F))\n");
  ASSERT_EQ(run.status, 0) << run.err;
  std::set<char32_t> spaces;
  std::istringstream in(run.out);
  for (std::uint32_t c; in >> c;) spaces.insert(c);
  // Guards the reference list itself: cut-off output or a Python with other Unicode data stops the
  // test here, before it would blame the trimming.
  ASSERT_EQ(spaces.size(), 25u);
  std::vector<std::uint32_t> wrong;
  std::string text;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no UTF-8 form
    const std::string ch = ini_utf8(c);
    // The same character stands on both sides of the x, so one call checks the front and the back
    // together. White space has to leave just "x"; for any other character the text must come back
    // whole.
    text.assign(ch).append("x").append(ch);
    // The view points into text, so text must not be changed until the comparison is done.
    const std::string_view trimmed = quonet_std::config::internal::trim_white_space(text);
    const bool space = spaces.contains(c);
    if (space ? trimmed != "x" : trimmed != text) wrong.push_back(c);
  }
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(wrong.empty()) << std::hex << "first code point trimmed wrongly: " << wrong.front();
  // Bytes that are no UTF-8 are never white space, not even the pieces of one.
  EXPECT_EQ(quonet_std::config::internal::trim_white_space("\xE3\x80 a \x80"), "\xE3\x80 a \x80");
  // Text made of nothing but white space ends up empty, with the two ends meeting and not
  // crossing.
  EXPECT_EQ(quonet_std::config::internal::trim_white_space(" \t\u3000"), "");
}

TEST(ConfigIniEarlyScan, FindsTheFirstLevelOfALoggingSection) {
  const std::string twice = "[logging]\nloglevel = 9\nloglevel = 3\n";
  // For the same text the early scan takes the first level and the full parse the last, so 9 here
  // and 3 below are both right.
  EXPECT_EQ(scan_early_loglevel(twice), 9);
  {
    const quonet_std_test::RecordCapture capture;
    EXPECT_EQ(parse_ini_config(twice)->varimesh.loglevel, 3);
  }
  // The first loglevel key decides even when its value is bad: 300 gives no level, and the 3 after
  // it is not tried. A comment behind [logging] hides the section from this scan, although the
  // full reader accepts comments after headers. Blanks inside the brackets are fine, and a later
  // [logging] section still counts. Lines that the full reader would refuse, such as a bare
  // loglevel, are passed over.
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases{
      {"[logging]\nloglevel = 300\nloglevel = 3\n", std::nullopt},
      {"[varimesh]\nloglevel = 4\n", std::nullopt},
      {"loglevel = 4\n", std::nullopt},
      {"[logging] # main\nloglevel = 4\n", std::nullopt},
      {"[[logging]]\nloglevel = 4\n", std::nullopt},
      {"[ logging ]\r\n# loglevel = 1\r\n  loglevel = \"+6\" # six\r\n", 6},
      {"[logging]\n[varimesh]\nloglevel = 4\n[logging]\nloglevel=2", 2},
      {"[logging]\nloglevels = 1\nloglevel\nloglevel = 5\n", 5},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(scan_early_loglevel(text), level) << text;
}

TEST(ConfigIniLog, WarningsAndNoticesAreExactly) {
  const std::string text =
      "orphan = 1\n"
      "[varimesh]\n"
      "[general]\n"
      "x = 1\n"
      "[interfaces]\n"
      "y = 2\n"
      "[[Sized]]\n"
      "type = TCPClientInterface\n"
      "ifac_size = 64\n"
      "publish_ifac = yes\n"
      "[[Published]]\n"
      "type = UDPInterface\n"
      "publish_ifac = yes\n"
      "[[Odd]]\n"
      "type = tcpclientinterface\n"
      "[[Relay]]\n"
      "type = TCPClientInterface\n"
      "discoverable = yes\n"
      "[[Modem]]\n"
      "type = VNodeMultiInterface\n"
      "discoverable = yes\n"
      "[[Keyed]]\n"
      "type = TCPServerInterface\n"
      "network_name = mesh\n"
      "ifac_size = 64\n"
      "publish_ifac = yes\n";
  const quonet_std_test::RecordCapture capture;
  // Everything in this text is worth a record at most, so the parse itself has to succeed.
  ASSERT_TRUE(parse_ini_config(text).has_value());
  const std::string T = " quonet_std::ini_config: ";
  // Comparing the whole text also fixes the order. Warnings about lines come first, in file order;
  // then the access code warnings, the skipped type and the discovery notices. Within a group the
  // interfaces go by name and not by position, so Published precedes Sized and Modem precedes
  // Relay. Keyed has a network_name and therefore causes no record.
  EXPECT_EQ(ini_records_text(capture),
            "warn" + T +
                "config line 1: 'orphan' stands before any [section] and is ignored (a [varimesh] or [interfaces] "
                "header is missing above it)\n"
                "warn" +
                T +
                "config line 4: 'x' is in section '[general]', which qnsd does not read, and is ignored (did you "
                "mean [varimesh], [logging] or [interfaces]?)\n"
                "warn" +
                T +
                "config line 6: 'y' is in section '[interfaces]', which qnsd does not read, and is ignored (did you "
                "mean [varimesh], [logging] or [interfaces]?)\n"
                "warn" +
                T +
                "interface 'Published': publish_ifac is set without network_name or passphrase -- the discovery "
                "announce has no access code to publish.\n"
                "warn" +
                T +
                "interface 'Sized': ifac_size is set without network_name or passphrase -- IFAC needs one of those "
                "to be enabled, so ifac_size alone has no effect.\n"
                "warn" +
                T +
                "interface 'Sized': publish_ifac is set without network_name or passphrase -- the discovery "
                "announce has no access code to publish.\n"
                "warn" +
                T + "Skipping unsupported interface type 'tcpclientinterface' for 'Odd'\n" + "info" + T +
                "Discovery enabled on interface Modem without gateway or AP mode. Auto-configured to AP mode.\n" +
                "info" + T +
                "Discovery enabled on interface Relay without gateway or AP mode. Auto-configured to gateway "
                "mode.\n");
}

TEST(ConfigIniLog, UnknownKeysAreNamedAtDebugLevel) {
  const quonet_std_test::RecordCapture capture;
  ASSERT_TRUE(parse_ini_config("[varimesh]\nbogus = 1\n[logging]\nlevel = 2\n[[a]]\ntype = UDPInterface\n"
                               "txpowr = 3\n[[[p]]]\nlisten_port = 1\n")
                  .has_value());
  // Unknown keys of [varimesh] and [logging] leave no record, so bogus and level are absent.
  // listen_port is a valid interface key, but under [[[p]]] it is judged by the smaller set of
  // port keys.
  EXPECT_EQ(ini_records_text(capture),
            "debug quonet_std::ini_config: Ignoring unknown interface key 'txpowr'\n"
            "debug quonet_std::ini_config: Ignoring unknown subinterface key 'listen_port'\n");
}

// The dump program reads both dialects into the same JSON where the files
// say the same; what the dialects spell differently is written into the
// fixtures themselves.
TEST(ConfigIniCrossDialect, FixturePairsDumpTheSame) {
  const std::string data = std::string(QUONET_STD_TEST_DIR) + "/data/config/";
  const std::string dump = std::string(QUONET_TEST_BIN_DIR) + "/config_dump";
  using Run = std::future<quonet_std_test::ProgramResult>;
  // Each pair holds the INI run first and the TOML run second, at the same index as its name in
  // names.
  std::vector<std::pair<Run, Run>> runs;
  const std::vector<std::string> names{"cross_daemon", "cross_interfaces", "cross_backbone", "cross_vnode_multi"};
  for (const auto& name : names) {
    // launch::async starts the programs at once, so all of them run side by side. The futures wait
    // in their destructors, so even a failed ASSERT below does not leave a run behind.
    runs.emplace_back(std::async(std::launch::async, quonet_std_test::run_program,
                                 std::vector<std::string>{dump, "--ini", data + name + ".ini"}, ""),
                      std::async(std::launch::async, quonet_std_test::run_program,
                                 std::vector<std::string>{dump, data + name + ".toml"}, ""));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto ini = runs[i].first.get();
    const auto toml = runs[i].second.get();
    // The status goes before the output, so that a crash is reported with its error text and not
    // as a mere difference.
    ASSERT_EQ(ini.status, 0) << ini.err;
    ASSERT_EQ(toml.status, 0) << toml.err;
    EXPECT_EQ(ini.out, toml.out);
    // Two empty outputs would be equal as well; this makes sure that something was dumped.
    EXPECT_NE(ini.out.find("\"interfaces\""), std::string::npos);
  }
}

// Guards the fixture: every optional interface field is set by some section
// of the every-key file, so the comparison above covers every key.
TEST(ConfigIniCrossDialect, EveryKeyFixtureSetsEveryOptionalField) {
  std::ifstream in(std::string(QUONET_STD_TEST_DIR) + "/data/config/cross_interfaces.ini");
  ASSERT_TRUE(in);
  // The extra parentheses around the first iterator are needed. Without them the line would
  // declare a function.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const quonet_std_test::RecordCapture capture;
  const auto config = parse_ini_config(text);
  ASSERT_TRUE(config.has_value()) << config.error();
  std::set<std::string> unset;
  const InterfaceConfig blank;
  // Starts with the names of all optional fields and strikes off each one that some section sets.
  // What is left at the end is missing from the fixture.
  for_each_field(blank, [&](quonet_std::config::FieldKey key, const auto& field) {
    // The requires test picks the optional fields at compile time. Plain fields have no
    // has_value() and are passed over, so a new optional field joins the check by itself once
    // for_each_field visits it.
    if constexpr (requires { field.has_value(); }) unset.insert(std::string(key.name));
  });
  for (const auto& [key, interface] : config->interfaces) {
    for_each_field(interface, [&](quonet_std::config::FieldKey k, const auto& field) {
      if constexpr (requires { field.has_value(); }) {
        // One section that sets the field is enough; no single interface type has to use them all.
        if (field.has_value()) unset.erase(std::string(k.name));
      }
    });
  }
  EXPECT_TRUE(unset.empty()) << *unset.begin();
  // An unknown or misspelled key in the fixture would add a record and fail here.
  EXPECT_EQ(capture.entries().size(), 1u) << "only the discovery notice of LoRa";
}

TEST(ConfigIniSecrets, NoRecordShowsASecretValue) {
  // The secret stands where a record is likely to be written about it: under misspelled keys,
  // under keys a port does not know, and in a section whose type is not supported.
  const std::string text =
      "[[Uplink]]\n"
      "type = TCPClientInterface\n"
      "pass_phrse = hunter2\n"
      "network_nam = hunter2\n"
      "ifac_size = 64\n"
      "[[Modem]]\n"
      "type = VNodeMultiInterface\n"
      "[[[port0]]]\n"
      "passphrase = hunter2\n"
      "pass_phrase = hunter2\n"
      "networkname = hunter2\n"
      "network_name = hunter2\n"
      "[[Odd]]\n"
      "type = Unknown\n"
      "passphrase = hunter2\n";
  const quonet_std_test::RecordCapture capture;
  // With a higher log level the records would not be written at all, and the search below would
  // pass without having looked at anything.
  ASSERT_TRUE(quonet_core::log::enabled("quonet_std::ini_config", quonet_core::log::Level::Trace));
  ASSERT_TRUE(parse_ini_config(text).has_value());
  // Guards against an empty or nearly empty capture, for which the loop would prove nothing.
  ASSERT_GE(capture.entries().size(), 6u);
  for (const auto& e : capture.entries()) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
    // The value could also leak through a structured field, which the message text does not show.
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("hunter2"), std::string::npos) << k;
  }
}

}  // namespace
