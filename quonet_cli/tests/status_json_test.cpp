// The JSON documents of the status tool: Python reads back what json_text
// writes for thousands of random documents, and the transport tables merge.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "quonet_cli/status/json_output.h"
#include "support/run_program.h"

namespace {

using namespace quonet_cli::status;
using nlohmann::json;

std::string script() { return std::string(QUONET_CLI_TEST_DIR) + "/py/json_documents.py"; }

TEST(StatusJson, PythonReadsBackRandomDocuments) {
  const auto generated = quonet_std_test::run_program({QUONET_PYTHON, script(), "generate"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  // MessagePack keeps every number's kind (unsigned, signed, double) as
  // Python wrote it, without going through a JSON reader.
  const json documents = json::from_msgpack(generated.out);
  ASSERT_TRUE(documents.is_array());
  std::string lines;
  for (const json& document : documents) lines += json_text(document) + "\n";
  const auto checked = quonet_std_test::run_program({QUONET_PYTHON, script(), "check"}, lines);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST(StatusJson, CompactFormAndEscapes) {
  const json document = json::parse(R"({"txb": 2, "interfaces": [], "rxb": 1.5, "t": {}})");
  EXPECT_EQ(json_text(document), R"({"interfaces":[],"rxb":1.5,"t":{},"txb":2})");
  EXPECT_EQ(json_text(json("a\nb\"c\x01\x1f\x7f\\\t\b\f\r")), R"("a\nb\"c\u0001\u001f\u007f\\\t\b\f\r")");
  // What steers a terminal beyond the C0 controls is escaped as well.
  EXPECT_EQ(json_text(json("c1\xC2\x9B rlo\xE2\x80\xAE lri\xE2\x81\xA6 \xC3\xA9")), R"("c1\u009b rlo\u202e lri\u2066 )"
                                                                                    "\xC3\xA9\"");
  EXPECT_EQ(json_text(json::object()), "{}");
  EXPECT_EQ(json_text(json::array()), "[]");
  EXPECT_EQ(json_text(json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json_text(json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(json_text(json(0.1)), "0.1");
  // Bytes that are not UTF-8 are replaced rather than failing the document.
  EXPECT_EQ(json_text(json::array({"ok\xff", 1})), "[\"ok\uFFFD\",1]");
}

TEST(StatusJson, TransportTablesMergeIntoObjectsOnly) {
  const json tables = {{"table_sizes", {{"path_table", 3}}}, {"collections", json::object()}};
  struct Case {
    const char* what;
    json document;
    std::optional<json> tables;
    json expected;
  };
  const Case cases[] = {
      {"added", {{"rxb", 1}}, tables, {{"rxb", 1}, {"transport_tables", tables}}},
      {"replaced", {{"transport_tables", "old"}}, tables, {{"transport_tables", tables}}},
      {"no value", {{"rxb", 1}}, std::nullopt, {{"rxb", 1}}},
      {"array document", json::array({1}), tables, json::array({1})},
      {"null document", nullptr, tables, nullptr},
  };
  for (const auto& c : cases) {
    json document = c.document;
    merge_transport_tables(document, c.tables);
    EXPECT_EQ(document, c.expected) << c.what;
  }
}

}  // namespace
