// The RPC value codecs and the JSON view against Python: pickle streams of
// every protocol Python writes, msgpack.packb, pickle.loads and pickletools.

#include <gtest/gtest.h>

#include <bit>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/codec.h"
#include "quonet_std/rpc/value.h"
#include "quonet_std/rpc/value_json.h"
#include "support/run_program.h"

namespace {

using namespace quonet_std::rpc;
using quonet_core::Bytes;

// The script prints one JSON object per line with a name, the encoding, the encoded bytes in hex
// and the JSON expected for the value. Each sample is decoded, compared with that JSON, then
// encoded and decoded again.
TEST(RpcPython, DecodedCorpusMatchesTheReferenceConverter) {
  const auto py = quonet_std_test::run_python_script("rpc_corpus.py", {"decode"});
  ASSERT_EQ(py.status, 0);
  std::istringstream lines(py.out);
  std::string line;
  std::size_t samples = 0, pickles = 0, packs = 0;
  while (std::getline(lines, line)) {
    const auto sample = nlohmann::json::parse(line);
    const std::string name = sample["name"];
    const auto bytes = quonet_core::from_hex(sample["hex"].get<std::string>());
    ASSERT_TRUE(bytes.has_value()) << name;
    auto decoded = decode_rpc_value(*bytes);
    ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error().display();
    const bool pickle = sample["encoding"] == "pickle";
    // The decoder isn't told the encoding; it reports the one it recognised, and the round trip
    // below reuses that answer.
    EXPECT_EQ(decoded->second, pickle ? RpcEncoding::Pickle : RpcEncoding::Msgpack) << name;
    // Dumps compare number kinds too (2 is not 2.0).
    EXPECT_EQ(value_to_json(decoded->first).dump(), sample["json"].dump()) << name;
    // What we read we write again in the same encoding and read back equal.
    {
      auto again = encode_rpc_reply(decoded->first, decoded->second);
      ASSERT_TRUE(again.has_value()) << name;
      auto back = decode_rpc_value(*again);
      ASSERT_TRUE(back.has_value()) << name;
      // Compares values and not bytes, so the encoder is free to write a different form of the
      // same value than Python did.
      EXPECT_TRUE(back->first == decoded->first) << name;
    }
    ++samples;
    (pickle ? pickles : packs) += 1;
  }
  // Every corpus value in five pickle forms, most also in MessagePack.
  EXPECT_GE(pickles, 5u * 40);
  // The loop checks nothing when the script prints nothing, so these lower bounds keep an empty or
  // shortened corpus from passing.
  EXPECT_GE(packs, 40u);
}

RpcValue text(std::string_view s) { return make_string_value(s); }

// Builds named values, encodes each in both formats and sends them to the script on its standard
// input. The script answers with one "ok" line for each name.
TEST(RpcPython, EncodedValuesLoadInPython) {
  std::vector<std::pair<std::string, RpcValue>> corpus;
  {
    // Python's own pickler writes dict items in batches of 1000, and this dict and the set below
    // are both larger than that.
    RpcDictItems d;
    for (int i = 0; i < 1500; ++i) d.insert_or_assign(text("k" + std::to_string(i)), RpcValue::i64(i));
    corpus.emplace_back("dict1500", RpcValue::dict(std::move(d)));
  }
  {
    RpcSetItems s;
    // Inserts from 999 down to -1000, which gives 2000 elements with integers of both signs and of
    // one and two bytes.
    for (int i = 999; i >= -1000; --i) s.insert(RpcValue::i64(i));
    corpus.emplace_back("set2000", RpcValue::set(std::move(s)));
  }
  // The 1 is only a placeholder; the block below replaces it with the real value.
  corpus.emplace_back("int2_70", RpcValue::integer(BigInt::from_u64(1, false)));
  {
    // 2^70 from its bytes.
    corpus.back().second =
        RpcValue::integer(BigInt::from_twos_complement(*quonet_core::from_hex("000000000000000040")));
  }
  corpus.emplace_back("neg2_40", RpcValue::i64(-(std::int64_t{1} << 40)));
  corpus.emplace_back("empty_dict", RpcValue::dict({}));
  corpus.emplace_back("tuple2", RpcValue::tuple({RpcValue::i64(1), text("two")}));
  {
    Bytes b(300);
    // The cast wraps after 255, so the content is every byte value once, then 0 to 43 again.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    corpus.emplace_back("bytes300", RpcValue::bytes(std::move(b)));
  }
  {
    RpcDictItems inner;
    inner.insert_or_assign(RpcValue::bytes({'k'}), RpcValue::i64(-7));
    RpcDictItems d;
    d.insert_or_assign(text("c"), RpcValue::tuple({RpcValue::frozen_set({RpcValue::i64(2), RpcValue::i64(1)})}));
    d.insert_or_assign(text("b"), RpcValue::list({RpcValue::f64(1.5), RpcValue::none(), RpcValue::boolean(true)}));
    d.insert_or_assign(text("a"), RpcValue::dict(std::move(inner)));
    corpus.emplace_back("mixed", RpcValue::dict(std::move(d)));
  }

  std::string input;
  for (const auto& [name, value] : corpus) {
    // Pickle has to take every value of the corpus. MessagePack may refuse one, and then "-" takes
    // the place of its hex.
    auto pickled = encode_rpc_reply(value, RpcEncoding::Pickle);
    ASSERT_TRUE(pickled.has_value()) << name;
    auto packed = encode_rpc_reply(value, RpcEncoding::Msgpack);
    // Fields are separated by single spaces, so a corpus name must not contain one.
    input += name + " " + quonet_core::to_hex(*pickled) + " " + (packed ? quonet_core::to_hex(*packed) : "-") + "\n";
  }
  const auto py = quonet_std_test::run_python_script("rpc_corpus.py", {"encode"}, input);
  ASSERT_EQ(py.status, 0);
  std::string expected;
  // The whole output is compared at once, so a missing, extra or reordered line fails as well as a
  // wrong value.
  for (const auto& [name, value] : corpus) expected += "ok " + name + "\n";
  EXPECT_EQ(py.out, expected);
}

TEST(RpcPython, FloatKeyTextsMatchPythonDecimal) {
  const auto py = quonet_std_test::run_python_script("rpc_corpus.py", {"floats", "26", "10000"});
  ASSERT_EQ(py.status, 0);
  std::istringstream lines(py.out);
  std::string bits_hex, expected;
  std::size_t n = 0;
  while (lines >> bits_hex >> expected) {
    // The script passes each double as the hex of its 64 bits, so no decimal parsing can alter it
    // and only the formatting is tested. For example, 3ff8000000000000 is 1.5.
    const double x = std::bit_cast<double>(std::stoull(bits_hex, nullptr, 16));
    ASSERT_EQ(json_key_text(RpcValue::f64(x)), expected) << bits_hex;
    ++n;
  }
  // The read loop ends quietly at the first line it can't read, so the count proves that all
  // samples were compared.
  EXPECT_EQ(n, 10000u);
}

}  // namespace
