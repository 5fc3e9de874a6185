// Request and response bodies against Python's msgpack: bodies Python packs
// are read here with the same values, and the response bodies written here
// unpack in Python to the request id and data given.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/node/request_body.h"
#include "support/python.h"

namespace quonet_core::node {
namespace {

using quonet_test::run_python_code;
using quonet_test::trimmed;

// Packs each Python expression (given one per line) with msgpack.packb and
// prints the bytes as hex, one line each.
std::vector<Bytes> python_packed(const std::vector<std::string>& expressions) {
  // Each input line is a Python expression, a bar and a flag. Splitting from the right at the last
  // bar means a bar inside the expression would survive. Flag 1 makes msgpack pack floats as float
  // 32, and 0 leaves them as float 64.
  std::string code =
      "import msgpack, sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    value, single = line.rsplit('|', 1)\n"
      "    print(msgpack.packb(eval(value), use_bin_type=True, use_single_float=single == '1').hex())\n";
  std::string input;
  for (const auto& e : expressions) input += e + "\n";
  auto result = run_python_code(code, input);
  // EXPECT rather than ASSERT, because the fatal macros need a function that returns void. The
  // table-driven tests therefore compare the length of this list with their case count before they
  // index it.
  EXPECT_EQ(result.status, 0) << result.out;
  std::vector<Bytes> out;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) out.push_back(from_hex(line).value());
  return out;
}

// Python source, not the hash itself: it evaluates to the 16 bytes 00 to 0f, which the reading
// test expects back as hex.
const std::string PATH_HASH = "bytes(range(16))";

// The data field must come back as raw msgpack bytes, not as a decoded value: {'k': [1, 2, None]}
// stays 81 a1 6b 93 01 02 c0. Nil is the exception and reads as empty, while an empty array keeps
// its one byte, 90, so the two can still be told apart.
TEST(RequestBody, ReadsWhatPythonPacks) {
  struct Case {
    std::string expression;  // "value|single-float"
    double requested_at;
    std::string data_hex;  // the raw data value; empty for nil
  };
  const std::vector<Case> cases = {
      {"[1700000000.25, " + PATH_HASH + ", None]|0", 1700000000.25, ""},
      {"[1.5, " + PATH_HASH + ", []]|0", 1.5, "90"},
      {"[2.5, " + PATH_HASH + ", b'abc']|0", 2.5, "c403616263"},
      {"[0.5, " + PATH_HASH + ", {'k': [1, 2, None]}]|0", 0.5, "81a16b930102c0"},
      // A float 32 timestamp is read and widened exactly.
      {"[0.75, " + PATH_HASH + ", 7]|1", 0.75, "07"},
  };
  std::vector<std::string> expressions;
  for (const auto& c : cases) expressions.push_back(c.expression);
  const auto bodies = python_packed(expressions);
  ASSERT_EQ(bodies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expression);
    auto body = parse_request_body(bodies[i]);
    ASSERT_TRUE(body.has_value());
    // Exact comparison works because the fractions in the table are sums of powers of two; 0.75
    // has the same value as a float 32 and as a float 64.
    EXPECT_EQ(body->requested_at, cases[i].requested_at);
    EXPECT_EQ(to_hex(body->path_hash), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(to_hex(body->data), cases[i].data_hex);
  }
}

// Each row keeps the fields before the faulty one valid, so the error names the first field that
// fails: array header, timestamp, type of the path hash, then its length. The integer 1 is refused
// as a timestamp although its value would fit a float.
TEST(RequestBody, RefusesEachFieldInOrder) {
  struct Case {
    std::string expression;
    RequestBodyError error;
    // Rows that leave this out expect 0, so a length is reported only together with the
    // wrong-length error.
    std::size_t path_hash_length = 0;
  };
  const std::vector<Case> cases = {
      {"[1.0, " + PATH_HASH + "]|0", RequestBodyError::InvalidArrayHeader},
      {"[1.0, " + PATH_HASH + ", None, None]|0", RequestBodyError::InvalidArrayHeader},
      {"{'a': 1}|0", RequestBodyError::InvalidArrayHeader},
      {"[1, " + PATH_HASH + ", None]|0", RequestBodyError::InvalidTimestamp},
      {"[None, " + PATH_HASH + ", None]|0", RequestBodyError::InvalidTimestamp},
      {"[1.0, 'not bytes', None]|0", RequestBodyError::InvalidPathHash},
      {"[1.0, bytes(15), None]|0", RequestBodyError::PathHashWrongLength, 15},
      {"[1.0, bytes(17), None]|0", RequestBodyError::PathHashWrongLength, 17},
  };
  std::vector<std::string> expressions;
  for (const auto& c : cases) expressions.push_back(c.expression);
  const auto bodies = python_packed(expressions);
  ASSERT_EQ(bodies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expression);
    auto body = parse_request_body(bodies[i]);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().error, cases[i].error);
    EXPECT_EQ(body.error().path_hash_length, cases[i].path_hash_length);
  }
  EXPECT_EQ(log_text(RequestBodyError::PathHashWrongLength), "Request: path_hash wrong length");
}

TEST(RequestBody, RefusesTruncatedAndOverNestedData) {
  // These 32 bytes are an array header (1), a float 64 timestamp (9), the path hash with its bin
  // header (2 + 16) and the data (4). The cuts below depend on that layout.
  const Bytes good = python_packed({"[1.0, " + PATH_HASH + ", [1, 2, 3]]|0"}).at(0);
  // Every cut inside the body fails at the field it cuts into.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(parse_request_body(ByteView(good).first(cut)).has_value());
  }
  // 31 bytes lose just the last element of [1, 2, 3], so the failure falls in the data. 3 bytes
  // hold the array header, the float marker and one byte of the number, so the failure falls in
  // the timestamp.
  EXPECT_EQ(parse_request_body(ByteView(good).first(good.size() - 1)).error().error, RequestBodyError::InvalidData);
  EXPECT_EQ(parse_request_body(ByteView(good).first(3)).error().error, RequestBodyError::InvalidTimestamp);

  // 64 nested arrays are one value; 65 are refused.
  auto nested = [&](int depth) {
    Bytes body(good.begin(), good.end() - 4);  // without the data [1, 2, 3]
    // 0x91 announces an array of one element, so `depth` of them open that many levels and the nil
    // pushed next fills the innermost. The nil does not count as a level of its own.
    body.insert(body.end(), static_cast<std::size_t>(depth), 0x91);
    body.push_back(0xC0);
    return body;
  };
  EXPECT_TRUE(parse_request_body(nested(64)).has_value());
  EXPECT_EQ(parse_request_body(nested(65)).error().error, RequestBodyError::InvalidData);
}

// The data passed in is already msgpack and must be copied in as it stands. If it were wrapped as
// a bin, Python would print a bytes object instead of the list.
TEST(ResponseBody, WrittenBodyUnpacksInPython) {
  Hash16 request_id{};
  for (std::size_t i = 0; i < request_id.size(); ++i) request_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes data = from_hex("93c0a3616263cd0400").value();  // [None, "abc", 1024]
  const Bytes body = build_response_body(request_id, data);
  EXPECT_EQ(body.size(), data.size() + RESPONSE_BODY_OVERHEAD);

  auto result = run_python_code(
      "import msgpack, sys\n"
      "rid, value = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False)\n"
      "print(rid.hex(), value)\n",
      to_hex(body));
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(trimmed(result.out), to_hex(request_id) + " [None, 'abc', 1024]");

  // Both readers must undo the writer; they differ in what they demand after the request id, which
  // the next test shows.
  auto read = read_response_body(body);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->request_id, request_id);
  EXPECT_EQ(to_hex(read->data), to_hex(data));
  auto parsed = parse_response_body(body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_hex(parsed->data), to_hex(data));
}

// Every row damages the head, so both readers refuse it. The string row has 16 characters, the
// right length for an id, and so fails on its type alone.
TEST(ResponseBody, RefusesEachFieldInOrder) {
  struct Case {
    std::string expression;
    ResponseBodyError error;
    bool resource_reading_accepts;  // parse_response_body checks the head only
  };
  const std::vector<Case> cases = {
      {"[bytes(16)]|0", ResponseBodyError::InvalidArrayHeader, false},
      {"[bytes(16), 1, 2]|0", ResponseBodyError::InvalidArrayHeader, false},
      {"['0123456789abcdef', 1]|0", ResponseBodyError::InvalidRequestId, false},
      {"[bytes(15), 1]|0", ResponseBodyError::RequestIdWrongLength, false},
  };
  std::vector<std::string> expressions;
  for (const auto& c : cases) expressions.push_back(c.expression);
  const auto bodies = python_packed(expressions);
  ASSERT_EQ(bodies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expression);
    EXPECT_EQ(read_response_body(bodies[i]).error(), cases[i].error);
    EXPECT_EQ(parse_response_body(bodies[i]).has_value(), cases[i].resource_reading_accepts);
  }

  // A head with no value after it: refused when read from a packet, while the
  // resource reading hands the (empty) rest to its caller.
  const Bytes head_only = build_response_body(Hash16{}, {});
  EXPECT_EQ(read_response_body(head_only).error(), ResponseBodyError::InvalidData);
  ASSERT_TRUE(parse_response_body(head_only).has_value());
  EXPECT_TRUE(parse_response_body(head_only)->data.empty());
}

// Pins exact wording: display_text gives a phrase, debug_text the enumerator's own name.
TEST(NodeErrorText, DisplayTexts) {
  EXPECT_EQ(display_text(NodeError::PayloadTooLarge), "payload exceeds link MDU");
  EXPECT_EQ(display_text(NodeError::EncodingFailed), "msgpack encoding failed");
  EXPECT_EQ(debug_text(NodeError::RequestNotFound), "RequestNotFound");
}

}  // namespace
}  // namespace quonet_core::node
