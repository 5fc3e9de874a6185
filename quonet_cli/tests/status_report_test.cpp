// The interface report against hand-written goldens of one record that holds
// every kind of interface and line, and the report's rules one by one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quonet_cli/status/json_output.h"
#include "quonet_cli/status/report.h"
#include "status_golden.h"

namespace {

using namespace quonet_cli::status;
using nlohmann::json;
using quonet_cli_test::golden_json;
using quonet_cli_test::golden_text;
using quonet_cli_test::NOW;

struct GoldenCase {
  const char* golden;
  DisplayOptions options;
  std::optional<std::int64_t> link_count;
  bool without_transport_id = false;
};

DisplayOptions with(auto&& set) {
  DisplayOptions options;
  set(options);
  return options;
}

TEST(StatusReport, FixtureRecordMatchesEveryGolden) {
  const json record = golden_json("status_record.json");
  const std::vector<GoldenCase> cases = {
      {"report_all.txt", with([](auto& o) { o.all = true; }), {}},
      {"report_announce_pr.txt", with([](auto& o) { o.announce_stats = o.pr_stats = true; }), {}},
      {"report_totals.txt", with([](auto& o) { o.totals = true; }), {}},
      {"report_links_1.txt", with([](auto& o) { o.link_stats = true; }), 1},
      {"report_links_3_no_transport.txt", with([](auto& o) { o.link_stats = true; }), 3, true},
      {"report_sort_rx_reverse.txt", with([](auto& o) { o.sort = "rx", o.reverse = true; }), {}},
      {"report_sort_RX.txt", with([](auto& o) { o.sort = "RX"; }), {}},
      {"report_burst.txt", with([](auto& o) { o.burst = true; }), {}},
      {"report_burst_tcp.txt", with([](auto& o) { o.burst = true, o.filter = "tcp"; }), {}},
      {"report_filter_tcp.txt", with([](auto& o) { o.filter = "tcp"; }), {}},
  };
  for (const auto& c : cases) {
    json input = record;
    if (c.without_transport_id) input.erase("transport_id");
    EXPECT_EQ(render_report(input, c.link_count, c.options, NOW), golden_text(c.golden)) << c.golden;
  }
}

TEST(StatusReport, EmptyRecordsAndTheLinkCountAlone) {
  EXPECT_EQ(render_report(json::object(), {}, {}, NOW), "\n");
  EXPECT_EQ(render_report(json::array(), 5, {}, NOW), "\n");
  const auto links = with([](auto& o) { o.link_stats = true; });
  EXPECT_EQ(render_report(json::object(), 0, links, NOW), "\n 0 entries in link table\n\n");
  // A set transport id that is not text still takes the link count onto the
  // uptime line; no uptime, no link count.
  EXPECT_EQ(render_report(json{{"transport_id", 7}, {"transport_uptime", "60"}}, 2, links, NOW),
            " Uptime is 1m, 2 entries in link table\n\n");
  EXPECT_EQ(render_report(json{{"transport_id", "ab"}, {"transport_uptime", "soon"}}, 2, links, NOW),
            "\n Transport Instance <ab> running\n\n");
}

TEST(StatusReport, RulesOfSingleLines) {
  const auto block = [](json iface, DisplayOptions options = {}) {
    std::string out;
    render_interface(out, iface, options, NOW);
    return out;
  };
  const std::string traffic = "    Traffic   : ↑0 B      \n                ↓0 B      \n";
  // Mode falls back to Full for unknown numbers; Down for anything but true.
  for (const json& mode : {json(1), json(7), json("2x"), json(nullptr)}) {
    EXPECT_EQ(block({{"name", "UDPInterface[u]"}, {"mode", mode}, {"status", 1}}),
              "\n UDPInterface[u]\n    Status    : Down\n    Mode      : Full\n" + traffic)
        << mode.dump();
  }
  // A null noise floor hides the interference; no interference key, no suffix.
  EXPECT_EQ(block({{"name", "X"}, {"noise_floor", nullptr}, {"interference", -95}}),
            "\n X\n    Status    : Down\n    Mode      : Full\n    Noise Fl. : Unknown\n" + traffic);
  EXPECT_EQ(block({{"name", "X"}, {"noise_floor", -110}}),
            "\n X\n    Status    : Down\n    Mode      : Full\n    Noise Fl. : -110 dBm\n" + traffic);
  EXPECT_EQ(block({{"name", "X"}, {"noise_floor", -110}, {"interference", 0}}),
            "\n X\n    Status    : Down\n    Mode      : Full\n    Noise Fl. : -110 dBm, no interference\n" + traffic);
  // No name: a lone space as the title.
  EXPECT_EQ(block({{"name", 5}}), "\n \n    Status    : Down\n    Mode      : Full\n" + traffic);
  // Negative client counts never show as negative programs.
  EXPECT_EQ(block({{"name", "Shared Instance[x]"}, {"clients", -4}}),
            "\n Shared Instance[x]\n    Status    : Down\n    Serving   : 0 programs\n" + traffic);
  // A huge IFAC size holds at the largest count instead of overflowing.
  EXPECT_EQ(block({{"name", "X"}, {"ifac_signature", "abc"}, {"ifac_size", "9223372036854775807"}}),
            "\n X\n    Status    : Down\n    Mode      : Full\n"
            "    Access    : 9223372036854775807-bit IFAC by <…abc>\n" +
                traffic);
  // Hidden kinds: only -a shows them; an unreachable I2P interface never.
  for (const char* name : {"LocalInterface[a]", "TCPInterface[Client x]", "BackboneInterface[Client on y]",
                           "AutoInterfacePeer[z]", "QuillInterfacePeer[q]", "I2PInterfacePeer[Connected peer 1]"}) {
    EXPECT_EQ(block({{"name", name}}), "") << name;
    EXPECT_NE(block({{"name", name}}, with([](auto& o) { o.all = true; })), "") << name;
  }
  EXPECT_EQ(block({{"name", "I2PInterface[x]"}, {"i2p_connectable", false}}, with([](auto& o) { o.all = true; })), "");
}

TEST(StatusReport, SortKeepsTiesAndUnorderedValuesInPlace) {
  json record = {{"interfaces", json::array()}};
  const std::vector<std::pair<std::string, json>> rows = {{"a", 5}, {"b", "nan"}, {"c", 9},
                                                          {"d", 5}, {"e", "x"},   {"f", 7}};
  for (const auto& [name, rxb] : rows) record["interfaces"].push_back({{"name", name}, {"rxb", rxb}});
  const auto order = [&](DisplayOptions options) {
    const std::string text = render_report(record, {}, options, NOW);
    std::string names;
    for (std::size_t pos = 0; (pos = text.find("\n ", pos)) != std::string::npos; pos += 2) {
      if (text[pos + 2] != ' ') names += text[pos + 2];
    }
    return names;
  };
  // "nan" keeps its place; "x" reads as 0.
  EXPECT_EQ(order(with([](auto& o) { o.sort = "rx"; })), "cbfade");
  EXPECT_EQ(order(with([](auto& o) { o.sort = "rx", o.reverse = true; })), "ebadfc");
  EXPECT_EQ(order(with([](auto& o) { o.sort = "unknown"; })), "abcdef");
  EXPECT_EQ(order(with([](auto& o) { o.sort = "unknown", o.reverse = true; })), "abcdef");
}

TEST(StatusReport, RemoteNamesCannotReachTheTerminal) {
  const json record = {{"interfaces",
                        {{{"name",
                           "eth\x1b[2J\u009b"
                           "0"},
                          {"status", true}}}}};
  const std::string text = render_report(record, {}, with([](auto& o) { o.all = true; }), NOW);
  EXPECT_NE(text.find("\n eth\uFFFD[2J\uFFFD0\n"), std::string::npos) << text;
  for (const char c : text) EXPECT_NE(c, '\x1b');
  EXPECT_EQ(text.find("\u009b"), std::string::npos);
  // JSON keeps the text, escaped: a parser reads it back, a terminal that
  // shows it raw is not steered.
  const std::string document = json_text(record);
  EXPECT_NE(document.find(R"("eth\u001b[2J\u009b0")"), std::string::npos) << document;
}

}  // namespace
