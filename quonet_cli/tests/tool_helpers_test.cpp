// The client tools' helpers: the JSON view of replies, hex pairs and the log
// style from the environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/value.h"
#include "quonet_std/rpc/value_json.h"
#include "quonet_cli/tools/tool_helpers.h"

namespace {

using namespace quonet_std::rpc;
using quonet_core::Bytes;

// Runs tables of cases through value_to_json, the hex parsers and log_style_from_env. The small
// builders make RPC values for the first table, where the compact JSON text of each result is
// compared. The hex tests expect either a byte or a fixed error text. The last test changes the
// process environment, so it saves NO_COLOR first and puts it back at the end.
RpcValue text(std::string_view s) { return make_string_value(s); }
RpcValue int_2_70() {
  // The bytes run from lowest to highest: eight zero bytes and then 0x40 make 2^6 * 2^64 = 2^70.
  // The top bit of the last byte is clear, so the number is positive, and it is too large for an
  // I64.
  return RpcValue::integer(BigInt::from_twos_complement(*quonet_core::from_hex("000000000000000040")));
}

// An equal key given again replaces the value of the earlier one. Keys of different kinds stay
// apart even if their JSON text is the same, such as the string "1" and the integer 1.
RpcValue dict_of(std::vector<std::pair<RpcValue, RpcValue>> entries) {
  RpcDictItems d;
  for (auto& [k, v] : entries) d.insert_or_assign(std::move(k), std::move(v));
  return RpcValue::dict(std::move(d));
}

TEST(ToolHelpers, ValueToJson) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    RpcValue value;
    std::string json;
  };
  // The same number can read differently as a value and as a key: 2.0 is 2.0 as a value but "2" as
  // a key, and NaN is null as a value but "NaN" as a key. Number keys are written without an
  // exponent, so 1e21 has all its 22 digits. Of two keys with one text, the dictionary's own order
  // picks the later, not the order of listing: "text" is listed first and still wins.
  const Case cases[] = {
      {"Int 2^70", int_2_70(), R"("1180591620717411303424")"},
      {"negative I64", RpcValue::i64(-5), "-5"},
      {"I64 max", RpcValue::i64(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {"NaN", RpcValue::f64(nan), "null"},
      {"infinity", RpcValue::f64(-inf), "null"},
      {"float", RpcValue::f64(2.0), "2.0"},
      {"bytes", RpcValue::bytes({0x00, 0xAB}), R"("00ab")"},
      {"empty bytes", RpcValue::bytes({}), R"("")"},
      {"set in its order", RpcValue::set({RpcValue::i64(3), RpcValue::i64(1)}), "[1,3]"},
      {"tuple", RpcValue::tuple({RpcValue::none(), RpcValue::boolean(false)}), "[null,false]"},
      {"keys of three kinds",
       dict_of({{RpcValue::bytes({0x01}), RpcValue::i64(1)},
                {text("b"), RpcValue::i64(2)},
                {RpcValue::none(), RpcValue::i64(3)}}),
       R"({"01":1,"b":2,"null":3})"},
      {"the later of two keys with one text", dict_of({{text("1"), text("text")}, {RpcValue::i64(1), text("int")}}),
       R"({"1":"text"})"},
      {"number key texts",
       dict_of({{RpcValue::f64(2.0), RpcValue::i64(0)},
                {RpcValue::f64(0.5), RpcValue::i64(1)},
                {RpcValue::f64(nan), RpcValue::i64(2)},
                {RpcValue::f64(inf), RpcValue::i64(3)},
                {RpcValue::f64(-inf), RpcValue::i64(4)},
                {RpcValue::f64(1e21), RpcValue::i64(5)},
                {RpcValue::f64(-1.5e-7), RpcValue::i64(6)},
                {RpcValue::boolean(true), RpcValue::i64(7)},
                {int_2_70(), RpcValue::i64(8)},
                {RpcValue::i64(-3), RpcValue::i64(9)}}),
       R"({"-0.00000015":6,"-3":9,"-inf":4,"0.5":1,"1000000000000000000000":5,"1180591620717411303424":8,"2":0,"NaN":2,"inf":3,"true":7})"},
      {"tuple and frozen set keys",
       dict_of({{RpcValue::tuple({RpcValue::i64(1), text("a")}), RpcValue::i64(1)},
                {RpcValue::frozen_set({RpcValue::f64(2.5)}), RpcValue::i64(2)}}),
       R"j({"FrozenSet({F64(2.5)})":2,"Tuple([I64(1), String(\"a\")])":1})j"},
  };
  // The dump has its keys in byte order, so expected texts must list them that way: "NaN" comes
  // before "inf" because capitals sort first.
  for (const auto& c : cases) EXPECT_EQ(value_to_json(c.value).dump(), c.json) << c.name;
}

TEST(ToolHelpers, HexPairs) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::optional<std::uint8_t> byte;
  };
  // A plus sign may stand in for the first digit, so "+a" is 10, but a minus sign, a space or a
  // second plus may not. With "ff" at position 1 only one character is left, which gives the same
  // error as a bad digit.
  const Case cases[] = {
      {"ff", 0, 255},          {"0A", 0, 10},           {"+a", 0, 10},           {"+f", 0, 15},
      {"00ff", 2, 255},        {"0g", 0, std::nullopt}, {"-1", 0, std::nullopt}, {"++", 0, std::nullopt},
      {" 1", 0, std::nullopt}, {"1 ", 0, std::nullopt}, {"a+", 0, std::nullopt}, {"\xc3\xa9", 0, std::nullopt},
      {"f", 0, std::nullopt},  {"ff", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = quonet_cli::tools::parse_hex_pair(c.text, c.pos);
    if (c.byte) {
      EXPECT_EQ(b, *c.byte) << c.text;
    } else {
      ASSERT_FALSE(b.has_value()) << c.text;
      EXPECT_EQ(b.error(), "invalid digit found in string") << c.text;
    }
  }
  // The text is read in pairs, 00, aB and +f, so the sign rule holds inside a longer text too.
  EXPECT_EQ(quonet_cli::tools::parse_hex_text("00aB+f"), (Bytes{0x00, 0xAB, 0x0F}));
  EXPECT_EQ(quonet_cli::tools::parse_hex_text("abc").error(), "odd length hex string");
  // The two bytes of \xc3\xa9 keep the length even, so the error is about the digits and not the
  // length.
  EXPECT_EQ(quonet_cli::tools::parse_hex_text("ab\xc3\xa9").error(), "invalid digit found in string");
  EXPECT_EQ(quonet_cli::tools::parse_hex_text(""), Bytes{});
}

TEST(ToolHelpers, NoColorTurnsColourOff) {
  const char* saved = std::getenv("NO_COLOR");
  // Copied into a string because the setenv and unsetenv calls below may invalidate the pointer
  // from getenv. The optional keeps an unset variable apart from an empty one.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* value;  // null: unset
    bool colour;
  };
  // Colour goes off only for a value that is not empty and is valid UTF-8: "\xc3\xa9" turns it
  // off, while the lone byte "\xff" leaves it on.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xc3\xa9", false}, {"\xff", true}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("NO_COLOR", c.value, 1);
    else
      unsetenv("NO_COLOR");
    const quonet_cli::tools::LogStyle style = quonet_cli::tools::log_style_from_env();
    // EXPECT and not ASSERT, since leaving the test early would skip the restore below.
    EXPECT_EQ(style.ansi_colour, c.colour) << (c.value ? c.value : "(unset)");
    EXPECT_TRUE(style.show_timestamp && style.show_level && style.show_target);
    EXPECT_FALSE(style.show_thread_ids || style.show_thread_names || style.show_source_location);
  }
  // Other tests in this process would otherwise run with the last case's value.
  if (restore)
    setenv("NO_COLOR", restore->c_str(), 1);
  else
    unsetenv("NO_COLOR");
}

}  // namespace
