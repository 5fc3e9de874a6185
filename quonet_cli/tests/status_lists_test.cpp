// The discovered-interface and identity views against hand-written goldens,
// and the derived destinations against Python's hashlib.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quonet_cli/status/discovered.h"
#include "quonet_cli/status/identities.h"
#include "quonet_core/bytes.h"
#include "status_golden.h"
#include "support/run_program.h"

namespace {

using namespace quonet_cli::status;
using nlohmann::json;
using quonet_cli_test::golden_json;
using quonet_cli_test::golden_text;
using quonet_cli_test::NOW;

// Renders discovered-interface and identity replies at the fixed time NOW and compares the text
// with golden files or with hashes worked out by Python. Replies come from JSON fixtures or are
// built in the test, go through render_discovered or render_identities, and the result is checked
// whole or cut into lines. The splitter drops the line feeds and gives no extra empty line after a
// final one, so a test that rebuilds text from lines has to add each line feed back.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StatusDiscovered, TableAndDetailsMatchTheGoldens) {
  const json reply = golden_json("discovered_reply.json");
  EXPECT_EQ(render_discovered(reply, false, std::nullopt, NOW), golden_text("discovered_table.txt"));
  EXPECT_EQ(render_discovered(reply, true, std::nullopt, NOW), golden_text("discovered_details.txt"));
  // An empty filter is no filter.
  EXPECT_EQ(render_discovered(reply, false, "", NOW), golden_text("discovered_table.txt"));
}

TEST(StatusDiscovered, EmptyRepliesAndTheFilter) {
  const std::string header = golden_text("discovered_table_empty.txt");
  // An empty array and a reply of another type give the same result: the heading alone in the
  // table view, a lone line feed in the details view.
  for (const json& reply : {json::array(), json::object(), json("x"), json(nullptr)}) {
    EXPECT_EQ(render_discovered(reply, false, std::nullopt, NOW), header) << reply.dump();
    EXPECT_EQ(render_discovered(reply, true, std::nullopt, NOW), "\n") << reply.dump();
  }
  // The filter ignores case, and an entry without a name matches only no filter.
  const json reply = golden_json("discovered_reply.json");
  const auto table = lines_of(golden_text("discovered_table.txt"));
  EXPECT_EQ(render_discovered(reply, false, "ROOF", NOW), header + table[3] + "\n");
  EXPECT_EQ(render_discovered(reply, false, "文节", NOW), header + table[6] + "\n");
  EXPECT_EQ(render_discovered(reply, false, "nothing", NOW), header);
  EXPECT_TRUE(render_discovered(reply, true, "peer", NOW).starts_with("\nNetwork   ID : cc33"));
}

TEST(StatusDiscovered, LastHeardBuckets) {
  const auto heard = [](json last_heard) {
    const json reply = json::array({{{"name", "n"}, {"last_heard", last_heard}}});
    return lines_of(render_discovered(reply, false, std::nullopt, NOW)).at(3).substr(52, 12);
  };
  EXPECT_EQ(heard(NOW - 59.9), "Just now    ");
  EXPECT_EQ(heard(NOW - 60), "1m ago      ");
  // Ages round down to whole units: 3599 s is 59 full minutes, and one second more starts the
  // hours.
  EXPECT_EQ(heard(NOW - 3599), "59m ago     ");
  EXPECT_EQ(heard(NOW - 3600), "1h ago      ");
  EXPECT_EQ(heard(NOW - 86399), "23h ago     ");
  EXPECT_EQ(heard(NOW - 2 * 86400 - 5), "2d ago      ");
  // A time that is not a number reads like an age below one minute.
  EXPECT_EQ(heard("never"), "Just now    ");
}

TEST(StatusIdentities, RowsAsTheDaemonSendsThemMatchTheGolden) {
  EXPECT_EQ(render_identities(golden_json("identities_reply.json"), NOW), golden_text("identities.txt"));
  for (const json& reply : {json::array(), json::object(), json(nullptr)}) {
    EXPECT_EQ(render_identities(reply, NOW), "No identities have been learned from announces\n");
  }
}

TEST(StatusIdentities, DerivedHashesAgreeWithPython) {
  // The fixed seed gives the same 50 identities on every run, so a mismatch can be reproduced.
  std::mt19937_64 random(46);
  json reply = json::array();
  std::string input;
  for (int i = 0; i < 50; ++i) {
    quonet_core::Bytes hash(16);
    for (auto& byte : hash) byte = static_cast<std::uint8_t>(random());
    const std::string hex = quonet_core::to_hex(hash);
    reply.push_back({{"identity", hex}});
    input += hex + "\n";
  }
  const auto python = quonet_std_test::run_python_code(R"(
import hashlib, sys
for line in sys.stdin.read().split():
    identity = bytes.fromhex(line)
    hashes = []
    for name in ("postil.delivery", "vnstransport.probe"):
        name_hash = hashlib.sha256(name.encode()).digest()[:10]
        hashes.append(name + "=" + hashlib.sha256(name_hash + identity).digest()[:16].hex())
    print("  derived: " + " ".join(hashes))
)",
                                                       input);
  ASSERT_EQ(python.status, 0) << python.err;
  std::string derived;
  for (const auto& line : lines_of(render_identities(reply, NOW))) {
    if (line.starts_with("  derived: ")) derived += line + "\n";
  }
  // One comparison covers the hashes, their order within a line and the order of the rows.
  EXPECT_EQ(derived, python.out);
  // Fifty lines prove that the comparison above was not between two empty texts.
  EXPECT_EQ(lines_of(python.out).size(), 50u);
}

}  // namespace
