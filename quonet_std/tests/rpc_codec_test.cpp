// Layouts, refusals and the key order of the RPC value codecs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/codec.h"
#include "quonet_std/rpc/msgpack_value.h"
#include "quonet_std/rpc/pickle.h"
#include "quonet_std/rpc/value.h"

namespace {

using namespace quonet_std::rpc;
using quonet_core::Bytes;

// The result is dereferenced unchecked, so the text must be valid hex.
Bytes hex(std::string_view text) { return *quonet_core::from_hex(text); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
RpcValue str(std::string_view s) { return make_string_value(s); }

// A refused value fails the expectation but still gives back empty bytes, so the calling test goes
// on without reading a missing result.
Bytes pickle_of(const RpcValue& v) {
  auto out = encode_rpc_reply(v, RpcEncoding::Pickle);
  EXPECT_TRUE(out.has_value());
  return out.value_or(Bytes{});
}

Bytes msgpack_of(const RpcValue& v) {
  auto out = encode_rpc_reply(v, RpcEncoding::Msgpack);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
  return out.value_or(Bytes{});
}

// Entries go in one by one through insert_or_assign, so equal keys merge and the order they are
// written in here does not survive: the dict keeps its own key order.
RpcValue dict_of(std::vector<std::pair<RpcValue, RpcValue>> entries) {
  RpcDictItems d;
  for (auto& [k, v] : entries) d.insert_or_assign(std::move(k), std::move(v));
  return RpcValue::dict(std::move(d));
}

// The pickle body between PROTO 3 and STOP.
Bytes pickle_body(const RpcValue& v) {
  Bytes p = pickle_of(v);
  EXPECT_GE(p.size(), 3u);
  EXPECT_EQ(p[0], 0x80);
  EXPECT_EQ(p[1], 3);
  EXPECT_EQ(p.back(), '.');
  return Bytes(p.begin() + 2, p.end() - 1);
}

TEST(RpcCodec, PickleLayoutsHoldByteForByte) {
  struct Case {
    const char* name;
    RpcValue value;
    std::string body_hex;
  };
  // How to read the bodies: 7d, 5d and 29 are the empty dict, list and tuple; 28 marks the start
  // of a run, which 75 ends for a dict and 65 for a list. An empty dict or set still writes an
  // empty run, an empty list does not. 4a is a four-byte little-endian integer, 8a a length byte
  // and that many bytes, 47 a big-endian double. Tuples of one and two end in 85 and 86, longer
  // ones use a mark and 74. Sets call the named builtin on a list, and their elements come out
  // sorted: {2, 1} is written 1, 2.
  const Case cases[] = {
      {"empty dict", RpcValue::dict({}), "7d2875"},
      {"two-tuple", RpcValue::tuple({RpcValue::i64(1), str("a")}), "4a0100000058010000006186"},
      {"one-tuple", RpcValue::tuple({RpcValue::none()}), "4e85"},
      {"four-tuple", RpcValue::tuple({RpcValue::none(), RpcValue::none(), RpcValue::none(), RpcValue::none()}),
       "284e4e4e4e74"},
      {"empty tuple", RpcValue::tuple({}), "29"},
      {"2^31-1 is BININT", RpcValue::i64(2147483647), "4affffff7f"},
      {"-2^31 is BININT", RpcValue::i64(-2147483648LL), "4a00000080"},
      {"2^31 is LONG1 of 8 bytes", RpcValue::i64(2147483648LL), "8a080000008000000000"},
      {"2^70 is LONG1 of the fewest bytes", RpcValue::integer(BigInt::from_twos_complement(hex("000000000000000040"))),
       "8a09000000000000000040"},
      {"bools and none", RpcValue::list({RpcValue::boolean(true), RpcValue::boolean(false), RpcValue::none()}),
       "5d2888894e65"},
      {"float", RpcValue::f64(1.5), "473ff8000000000000"},
      {"empty list", RpcValue::list({}), "5d"},
      {"empty set", RpcValue::set({}), "636275696c74696e730a7365740a5d28658552"},
      {"frozen set", RpcValue::frozen_set({RpcValue::i64(2), RpcValue::i64(1)}),
       "636275696c74696e730a66726f7a656e7365740a5d284a010000004a0200000065"
       "8552"},
  };
  for (const auto& c : cases) EXPECT_EQ(quonet_core::to_hex(pickle_body(c.value)), c.body_hex) << c.name;

  // 255 bytes still take SHORT_BINBYTES; 256 take BINBYTES with a 4-byte length.
  const Bytes b255 = pickle_body(RpcValue::bytes(Bytes(255, 7)));
  // 'C' is followed by a single length byte, so 255 is the longest it can hold.
  EXPECT_EQ(b255[0], 'C');
  EXPECT_EQ(b255[1], 255);
  EXPECT_EQ(b255.size(), 2u + 255);
  const Bytes b256 = pickle_body(RpcValue::bytes(Bytes(256, 7)));
  // 42 is 'B', then the length 256 in little-endian order, 00 01 00 00.
  EXPECT_EQ(quonet_core::to_hex(Bytes(b256.begin(), b256.begin() + 5)), "4200010000");
  EXPECT_EQ(b256.size(), 5u + 256);
}

// Counts the opcodes of a flat container body of one-byte-opcode elements
// (NONE), so the runs can be read off.
std::vector<std::size_t> run_lengths(const Bytes& body, std::uint8_t end_op, std::size_t per_item) {
  // Each mark resets the count and each end opcode records it, so the container's own opening
  // byte, counted before the first mark, drops out. This holds only while no element byte equals
  // the mark or the end opcode; per_item is the number of bytes an element takes.
  std::vector<std::size_t> runs;
  std::size_t n = 0;
  for (std::uint8_t b : body) {
    if (b == '(')
      n = 0;
    else if (b == end_op)
      runs.push_back(n / per_item);
    else
      ++n;
  }
  return runs;
}

TEST(RpcCodec, PickleBatchesOfContainers) {
  // Dicts and sets: a first run of 999, later runs of 1000; lists: 1000 each.
  RpcDictItems d;
  for (std::int64_t i = 0; i < 2500; ++i) d.insert_or_assign(RpcValue::i64(i), RpcValue::none());
  Bytes dict_body = pickle_body(RpcValue::dict(std::move(d)));
  // Keys are BININT (5 bytes) and values NONE: 6 bytes an entry; count entries per run.
  std::vector<std::size_t> dict_runs;
  {
    // Starts past the one-byte dict opcode. The body is walked entry by entry because raw key
    // bytes can look like opcodes: key 40 contains 0x28, which is '(', and key 117 contains 0x75,
    // which is 'u'.
    std::size_t pos = 1, n = 0;
    while (pos < dict_body.size()) {
      if (dict_body[pos] == '(') {
        n = 0;
        ++pos;
      } else if (dict_body[pos] == 'u') {
        dict_runs.push_back(n);
        ++pos;
      } else {
        ASSERT_EQ(dict_body[pos], 'J');
        // One entry is 'J', four bytes of key and the single byte of the None value.
        pos += 6;
        ++n;
      }
    }
  }
  // 2500 entries split as 999 + 1000 + 501.
  EXPECT_EQ(dict_runs, (std::vector<std::size_t>{999, 1000, 501}));

  RpcItems items(2001, RpcValue::none());
  // 2001 elements leave a last run of one, which still gets its own mark and end opcode.
  EXPECT_EQ(run_lengths(pickle_body(RpcValue::list(items)), 'e', 1), (std::vector<std::size_t>{1000, 1000, 1}));

  RpcSetItems set;
  for (std::int64_t i = 0; i < 1999; ++i) set.insert(RpcValue::i64(i));
  Bytes set_body = pickle_body(RpcValue::set(std::move(set)));
  std::vector<std::size_t> set_runs;
  {
    // Skips the 15 bytes that name the builtin and open the list, so that pos stands on the first
    // mark.
    std::size_t pos = std::string_view("cbuiltins\nset\n]").size(), n = 0;
    // The walk stops at the first byte that is no mark, end or integer opcode, which is the tuple
    // opcode that follows the list.
    while (pos < set_body.size()) {
      if (set_body[pos] == '(') {
        n = 0;
        ++pos;
      } else if (set_body[pos] == 'e') {
        set_runs.push_back(n);
        ++pos;
      } else if (set_body[pos] == 'J') {
        pos += 5;
        ++n;
      } else
        break;
    }
  }
  // 1999 elements fill the first run of 999 and one full run of 1000 exactly, with no empty run
  // after them.
  EXPECT_EQ(set_runs, (std::vector<std::size_t>{999, 1000}));
}

TEST(RpcCodec, DictsAreWrittenInKeyOrderInBothEncodings) {
  // The keys are given as via, hash, announce_emitted and must come out sorted by their text, in
  // reverse of that.
  const RpcValue d = dict_of(
      {{str("via"), RpcValue::i64(1)}, {str("hash"), RpcValue::i64(2)}, {str("announce_emitted"), RpcValue::i64(3)}});
  EXPECT_EQ(quonet_core::to_hex(msgpack_of(d)),
            "83"
            "b0616e6e6f756e63655f656d6974746564"
            "03"
            "a468617368"
            "02"
            "a3766961"
            "01");
  // The same order in pickle: 7d opens the dict, one run holds all three entries, and each key
  // carries a four-byte length, such as 10000000 for the 16 bytes of announce_emitted.
  EXPECT_EQ(quonet_core::to_hex(pickle_body(d)),
            "7d28"
            "5810000000616e6e6f756e63655f656d6974746564"
            "4a03000000"
            "580400000068617368"
            "4a02000000"
            "5803000000766961"
            "4a01000000"
            "75");
  EXPECT_EQ(quonet_core::to_hex(msgpack_of(RpcValue::dict({}))), "80");
  // Msgpack has no tuple, so one goes out as a plain array: 92 is an array of two, then 01, then
  // the one-byte string a1 61.
  EXPECT_EQ(quonet_core::to_hex(msgpack_of(RpcValue::tuple({RpcValue::i64(1), str("a")}))), "9201a161");
}

TEST(RpcCodec, EncodingFollowsTheFirstByte) {
  const Bytes pickled = pickle_of(dict_of({{str("get"), str("link_count")}}));
  auto p = decode_rpc_value(pickled);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->second, RpcEncoding::Pickle);
  EXPECT_EQ(debug_text(p->first), R"(Dict({String("get"): String("link_count")}))");

  // The decoded value is packed again in the other encoding. Its first byte is 81, a map of one
  // entry, while a pickle begins with 80, and that byte alone selects the reader.
  const Bytes packed = msgpack_of(p->first);
  ASSERT_EQ(packed[0], 0x81);
  auto m = decode_rpc_value(packed);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->second, RpcEncoding::Msgpack);
  // Equal values from both encodings show that nothing of the source format stays in the value.
  EXPECT_EQ(m->first, p->first);
  EXPECT_EQ(debug_text(RpcEncoding::Msgpack), "Msgpack");
  EXPECT_EQ(debug_text(RpcEncoding::Pickle), "Pickle");
}

TEST(RpcCodec, MsgpackReaderTakesEveryForm) {
  struct Case {
    const char* name;
    std::string hex;
    std::string debug;
  };
  // The width of an integer on the wire is not kept: cc05 and the nine-byte d3 form both give
  // I64(5). An unsigned value above the signed range wraps, so 2^64-1 becomes -1; as a map key the
  // same bytes are refused. In the last case the value is complete after c0, so the c1 bytes are
  // never read, though c1 is an error where a value is expected.
  const Case cases[] = {
      {"uint64 2^64-1 as a value", "cfffffffffffffffff", "I64(-1)"},
      {"uint8 form of 5", "cc05", "I64(5)"},
      {"int64 form of 5", "d30000000000000005", "I64(5)"},
      {"int16 of -200", "d1ff38", "I64(-200)"},
      {"float 32 widened", "ca3fc00000", "F64(1.5)"},
      {"str32", "db00000002c3a9", "String(\"\xc3\xa9\")"},
      {"map16 with a bin key", "de0001c40101c3", "Dict({Bytes(01): Bool(true)})"},
      {"array32", "dd0000000190", "List([List([])])"},
      {"boolean key", "81c3c0", "Dict({Bool(true): None})"},
      {"duplicate key: the later value", "82a3676574a161a3676574a162", "Dict({String(\"get\"): String(\"b\")})"},
      {"trailing bytes are ignored", "c0c1c1", "None"},
  };
  for (const auto& c : cases) {
    auto v = decode_msgpack_value(hex(c.hex));
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().display();
    EXPECT_EQ(debug_text(*v), c.debug) << c.name;
  }
  // A float 32 goes back out as float 64.
  EXPECT_EQ(quonet_core::to_hex(msgpack_of(*decode_msgpack_value(hex("ca3fc00000")))), "cb3ff8000000000000");
}

// Each 0x91 is an array of one element, so the inner value sits at level levels + 1: 1023 wrappers
// put it at level 1024.
Bytes nested_arrays(std::size_t levels, Bytes inner) {
  Bytes out(levels, 0x91);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(RpcCodec, RefusalsCarryExactTexts) {
  struct Case {
    const char* name;
    Bytes request;
    std::string error;  // empty: accepted
  };
  // Input that ends before a marker and input that ends inside a value have different texts.
  // a3676574 is the whole string "get" and is accepted, while a36765 lacks its last byte. Depth
  // counts the value itself, so 1024 levels pass and 1025 fail, for nil and empty arrays alike.
  // Integer keys must fit a signed 64-bit number, with 2^63-1 the last one accepted. 80062e begins
  // with 80, so it reaches the pickle reader and gets that reader's error.
  const Case cases[] = {
      {"empty request",
       {},
       "invalid message format: msgpack decode: I/O error while reading marker byte: unexpected end of input"},
      {"cut string", hex("a3676574"), ""},
      {"cut string body", hex("a36765"),
       "invalid message format: msgpack decode: I/O error while reading non-marker bytes: unexpected end of input"},
      {"cut uint16", hex("cd01"),
       "invalid message format: msgpack decode: I/O error while reading non-marker bytes: unexpected end of input"},
      {"value at level 1025", nested_arrays(1024, {0xC0}),
       "invalid message format: msgpack decode: depth limit exceeded"},
      {"value at level 1024", nested_arrays(1023, {0xC0}), ""},
      {"1024 nested empty arrays", nested_arrays(1023, {0x90}), ""},
      {"1025 nested empty arrays", nested_arrays(1024, {0x90}),
       "invalid message format: msgpack decode: depth limit exceeded"},
      {"reserved marker", hex("c1"), "invalid message format: msgpack decode: invalid marker byte 0xc1"},
      {"non-UTF-8 string", hex("a2c328"), "invalid message format: non-utf8 msgpack string"},
      {"surrogate in string", hex("a3eda080"), "invalid message format: non-utf8 msgpack string"},
      {"non-UTF-8 key", hex("81a1ffc0"), "invalid message format: non-utf8 msgpack key"},
      {"ext value", hex("d40100"), "invalid message format: unexpected msgpack ext type"},
      {"ext inside an array", hex("9201c70101ff"), "invalid message format: unexpected msgpack ext type"},
      {"nil key", hex("81c0c0"), "invalid message format: unsupported msgpack map key"},
      {"float key", hex("81cb3ff0000000000000c0"), "invalid message format: unsupported msgpack map key"},
      {"float 32 key", hex("81ca3f800000c0"), "invalid message format: unsupported msgpack map key"},
      {"array key", hex("8190c0"), "invalid message format: unsupported msgpack map key"},
      {"key 2^64-1", hex("81cfffffffffffffffffc0"), "invalid message format: msgpack integer key out of range"},
      {"key 2^63", hex("81cf8000000000000000c0"), "invalid message format: msgpack integer key out of range"},
      {"key 2^63-1", hex("81cf7fffffffffffffffc0"), ""},
      {"pickle of an unknown protocol", hex("80062e"), "pickle error: deserialize: unsupported protocol 6"},
      {"pickle without STOP", hex("80034e"), "pickle error: deserialize: unexpected end of data"},
  };
  for (const auto& c : cases) {
    auto v = decode_rpc_value(c.request);
    // Accepted cases check only that decoding succeeds, not what it gives.
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.name << ": " << (v ? "" : v.error().display());
    } else {
      // Fatal on purpose: error() below may be read only when there is no value.
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_EQ(v.error().display(), c.error) << c.name;
    }
  }
}

TEST(RpcCodec, RepliesMsgpackCannotCarry) {
  // The bytes are little-endian two's complement: the ninth byte, 0x40, stands for 64 * 2^64 =
  // 2^70, which no 64-bit msgpack integer can hold.
  const RpcValue big = RpcValue::integer(BigInt::from_twos_complement(hex("000000000000000040")));
  struct Case {
    const char* name;
    RpcValue value;
    std::string error;
  };
  // The text names the value that could not be written, not the container around it: the set
  // within a list is reported as Set({I64(1)}). A bad key has a text of its own, and quotes inside
  // a key are escaped there.
  const Case cases[] = {
      {"Int", big, "invalid message format: cannot msgpack-encode response value: Int(1180591620717411303424)"},
      {"Set inside a list", RpcValue::list({RpcValue::set({RpcValue::i64(1)})}),
       "invalid message format: cannot msgpack-encode response value: Set({I64(1)})"},
      {"FrozenSet inside a dict", dict_of({{str("s"), RpcValue::frozen_set({})}}),
       "invalid message format: cannot msgpack-encode response value: FrozenSet({})"},
      {"float key", dict_of({{RpcValue::f64(2.0), RpcValue::none()}}),
       "invalid message format: unsupported msgpack map key: F64(2.0)"},
      {"None key", dict_of({{RpcValue::none(), RpcValue::none()}}),
       "invalid message format: unsupported msgpack map key: None"},
      {"tuple key", dict_of({{RpcValue::tuple({str("a\"b")}), RpcValue::none()}}),
       "invalid message format: unsupported msgpack map key: Tuple([String(\"a\\\"b\")])"},
  };
  for (const auto& c : cases) {
    auto out = encode_rpc_reply(c.value, RpcEncoding::Msgpack);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().display(), c.error) << c.name;
    // The same reply goes out in pickle.
    EXPECT_TRUE(encode_rpc_reply(c.value, RpcEncoding::Pickle).has_value()) << c.name;
  }
}

TEST(RpcCodec, KeyOrderMergesEqualNumbersOnly) {
  const double two53 = 9007199254740992.0;
  RpcDictItems d;
  // true, 1 and 1.0 are equal as numbers, so all three inserts hit one entry.
  d.insert_or_assign(RpcValue::boolean(true), str("bool"));
  d.insert_or_assign(RpcValue::i64(1), str("int"));
  d.insert_or_assign(RpcValue::f64(1.0), str("float"));
  ASSERT_EQ(d.size(), 1u);
  // The first key stays, the last value wins.
  EXPECT_EQ(debug_text(RpcValue::dict(d)), R"(Dict({Bool(true): String("float")}))");

  // 2^53 + 1 is no double; it must not merge with 2^53.0, as rounding would.
  d.clear();
  // Three inserts leave two entries: the integer 2^53 equals the double already there and only
  // replaces its value, "b" by "c", while 2^53 + 1 stays apart. The smaller key is listed first
  // although it went in second.
  d.insert_or_assign(RpcValue::i64((std::int64_t{1} << 53) + 1), str("a"));
  d.insert_or_assign(RpcValue::f64(two53), str("b"));
  d.insert_or_assign(RpcValue::i64(std::int64_t{1} << 53), str("c"));
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(debug_text(RpcValue::dict(d)),
            R"(Dict({F64(9007199254740992.0): String("c"), I64(9007199254740993): String("a")}))");

  // NaNs are one key after every other number, before bytes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  RpcSetItems s;
  // Nine inserts leave six elements: the three NaNs count as one whatever their sign, and -0.0
  // equals the integer 0 that is already there. 2^70 sorts by value between 1.0 and infinity.
  for (const RpcValue& v : {RpcValue::f64(nan), RpcValue::f64(1.0), RpcValue::f64(-nan), RpcValue::f64(inf),
                            RpcValue::integer(BigInt::from_twos_complement(hex("000000000000000040"))),
                            RpcValue::bytes({}), RpcValue::f64(nan), RpcValue::i64(0), RpcValue::f64(-0.0)}) {
    s.insert(v);
  }
  EXPECT_EQ(debug_text(RpcValue::set(s)),
            "Set({I64(0), F64(1.0), Int(1180591620717411303424), F64(inf), F64(NaN), Bytes()})");
}

TEST(RpcCodec, MixedKeysIterateInTheDocumentedOrder) {
  // Written by hand: None; numbers by value (-2^70, -1.5, false, 2, 2.5,
  // 2^64, inf, NaN); bytes (a prefix first); text by bytes; tuples by
  // element, then length; frozen sets likewise.
  RpcDictItems d;
  // The keys go in far from their expected order, so a container that kept insertion order would
  // fail.
  const std::vector<RpcValue> keys = {
      RpcValue::frozen_set({RpcValue::i64(2)}),
      RpcValue::tuple({RpcValue::i64(1), RpcValue::i64(2)}),
      str("\xc3\xa9"),
      str("b"),
      RpcValue::bytes(bytes_of("ab")),
      RpcValue::bytes(bytes_of("a")),
      RpcValue::f64(std::numeric_limits<double>::quiet_NaN()),
      RpcValue::f64(std::numeric_limits<double>::infinity()),
      RpcValue::integer(BigInt::from_twos_complement(hex("000000000000000001"))),
      RpcValue::f64(2.5),
      RpcValue::i64(2),
      RpcValue::boolean(false),
      RpcValue::f64(-1.5),
      RpcValue::integer(BigInt::from_twos_complement(hex("0000000000000000c0"))),
      RpcValue::tuple({RpcValue::i64(1)}),
      RpcValue::frozen_set({RpcValue::i64(1), RpcValue::i64(5)}),
      str("ab"),
      RpcValue::none(),
  };
  for (const auto& k : keys) d.insert_or_assign(k, RpcValue::none());
  std::string order;
  for (const auto& [k, v] : d) order += debug_text(k) + "\n";
  // Tuples and frozen sets compare element by element before length matters: {1, 5} comes before
  // {2} because 1 < 2, and (1) before (1, 2) because it is a prefix. The accented letter follows
  // "b" since its first byte is c3.
  EXPECT_EQ(order,
            "None\n"
            "Int(-1180591620717411303424)\n"
            "F64(-1.5)\n"
            "Bool(false)\n"
            "I64(2)\n"
            "F64(2.5)\n"
            "Int(18446744073709551616)\n"
            "F64(inf)\n"
            "F64(NaN)\n"
            "Bytes(61)\n"
            "Bytes(6162)\n"
            "String(\"ab\")\n"
            "String(\"b\")\n"
            "String(\"\xc3\xa9\")\n"
            "Tuple([I64(1)])\n"
            "Tuple([I64(1), I64(2)])\n"
            "FrozenSet({I64(1), I64(5)})\n"
            "FrozenSet({I64(2)})\n");
}

TEST(RpcCodec, RequestFieldLookups) {
  // The lookups go by type as well as by name: "reason" holds bytes, so asking for it as a string
  // gives nothing, the same answer as for a key that is absent.
  const RpcValue req = dict_of({{str("get"), str("path_table")},
                                {str("max_hops"), RpcValue::i64(3)},
                                {str("destination_hash"), RpcValue::bytes(Bytes(16, 1))},
                                {str("reason"), RpcValue::bytes(Bytes(2, 1))}});
  const RpcDictItems& d = *req.get_dict();
  EXPECT_EQ(dict_get_string(d, "get"), "path_table");
  EXPECT_EQ(dict_get_string(d, "reason"), std::nullopt);
  EXPECT_EQ(dict_get_bytes(d, "destination_hash"), Bytes(16, 1));
  EXPECT_EQ(dict_get_bytes(d, "get"), std::nullopt);
  EXPECT_EQ(dict_get_bytes(d, "missing"), std::nullopt);
  EXPECT_EQ(request_max_hops(d), 3);
  // 2^64 does not fit a 64-bit integer, so the limit counts as absent instead of being cut to fit.
  const RpcValue huge =
      dict_of({{str("max_hops"), RpcValue::integer(BigInt::from_twos_complement(hex("000000000000000001")))}});
  EXPECT_EQ(request_max_hops(*huge.get_dict()), std::nullopt);
  // A float is not taken as a hop limit even when its value is whole, although 3 and 3.0 would be
  // the same dict key.
  const RpcValue as_float = dict_of({{str("max_hops"), RpcValue::f64(3.0)}});
  EXPECT_EQ(request_max_hops(*as_float.get_dict()), std::nullopt);
}

TEST(RpcCodec, BigIntTextsAndBytes) {
  struct Case {
    std::string le_hex;
    std::string decimal;
  };
  // Little-endian two's complement in the fewest bytes, with the sign in the top bit of the last
  // byte. So ff alone is -1 and 255 needs the extra zero byte, ff00; 7fff reads as 0xff7f, which
  // is -129. Zero has no bytes at all.
  const Case cases[] = {
      {"", "0"},
      {"ff", "-1"},
      {"80", "-128"},
      {"7fff", "-129"},
      {"00ff", "-256"},
      {"ff00", "255"},
      {"0000000000000080", "-9223372036854775808"},
      {"ffffffffffffff7fff", "-9223372036854775809"},
      {"000000000000000040", "1180591620717411303424"},
      {"0000000000000000c0", "-1180591620717411303424"},
      {"00ca9a3b", "1000000000"},
  };
  for (const auto& c : cases) {
    const BigInt n = BigInt::from_twos_complement(hex(c.le_hex));
    EXPECT_EQ(n.decimal_text(), c.decimal) << c.le_hex;
    // Minimal inputs come back unchanged.
    EXPECT_EQ(quonet_core::to_hex(n.to_twos_complement()), c.le_hex);
  }
  // 1e20 is exactly a double, so every digit of the text must be right.
  EXPECT_EQ(BigInt::from_integral_double(-1e20).decimal_text(), "-100000000000000000000");
  // The literal lies halfway between two doubles and is rounded to the even one, 2^53, before the
  // call, so the expected text ends in 992.
  EXPECT_EQ(BigInt::from_integral_double(9007199254740993.0).decimal_text(), "9007199254740992");
}

}  // namespace
