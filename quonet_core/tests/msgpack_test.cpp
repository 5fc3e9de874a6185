/*
 * Holds MessagePack writers, readers and the skipper to two references: encodings made by Python's
 * msgpack and short hex strings written out by hand. A test lists its values as text lines, has
 * them packed in one Python run, then compares the bytes by index with what the writers append and
 * reads the same bytes back. The readers share one contract, tested throughout: a success moves
 * the cursor just past what was read, a failure leaves it where it was. The skipper follows the
 * same contract and takes a nesting budget from its caller. A table of readers reduced to one
 * signature lets the refusal and truncation tests run the same checks over all of them.
 */
#include "quonet_core/msgpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/python.h"

namespace mp = quonet_core::msgpack;
using quonet_core::ByteView;
using quonet_core::Bytes;
using quonet_core::from_hex;
using quonet_core::to_hex;

namespace {

// Packs each "<kind> <argument>" line with Python's msgpack (one process for
// the whole table) and returns the encodings in order.
std::vector<Bytes> python_pack(const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  auto result = quonet_test::run_python("msgpack_pack.py", {}, input);
  // The checks here are EXPECT, not ASSERT, because ASSERT needs a function that returns void.
  // After a failed run the function still goes on and returns a vector of the right size.
  EXPECT_EQ(result.status, 0);
  std::vector<Bytes> out;
  std::istringstream stream(result.out);
  for (std::string hex; std::getline(stream, hex);) {
    auto bytes = from_hex(hex);
    EXPECT_TRUE(bytes.has_value()) << hex;
    // A line that does not decode still takes its place as an empty encoding, so the later results
    // stay at the index of their own input line.
    out.push_back(bytes.value_or(Bytes{}));
  }
  EXPECT_EQ(out.size(), lines.size());
  // Callers index the result by input line without checking its size, so a short reply is padded
  // with empty encodings and fails as a mismatch instead of an out-of-range access.
  out.resize(lines.size());
  return out;
}

// The same fixed content patterns as msgpack_pack.py.
std::string text_pattern(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// 251 does not divide 256, so the pattern is out of step with byte-sized lengths: index 256 holds
// 5, not 0. Content displaced by 256 bytes therefore compares unequal.
Bytes binary_pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// Hexadecimal notation carries the double exactly, 1.5 as 0x1.8p+0. Fixed decimals as
// std::to_string prints them would turn the smallest denormal into 0.000000 and test another
// value.
std::string hex_float(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// The view borrows the buffer, so the Bytes must outlive it and must not be resized while it is in
// use.
ByteView view(const Bytes& b) { return {b.data(), b.size()}; }

// Writers append: every table starts the buffer with this byte and compares
// only what follows it.
constexpr std::uint8_t kLeadByte = 0xEE;

// Runs one writer on a buffer that already holds a byte and returns only what was appended. A
// writer that overwrote the start of the buffer would fail the check on the first byte.
Bytes written(const std::function<void(Bytes&)>& write) {
  Bytes out{kLeadByte};
  write(out);
  EXPECT_EQ(out.front(), kLeadByte);
  return Bytes(out.begin() + 1, out.end());
}

TEST(MsgpackWriter, IntegersMatchPythonAtEveryWidthBoundaryAndReadBack) {
  // The values sit in pairs on both sides of a change of width: 127 is a single byte 7f while 128
  // becomes cc80, and 65535 is the last to fit in cd with two bytes.
  const std::vector<std::uint64_t> unsigned_values{
      0, 1, 127, 128, 255, 256, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull, std::numeric_limits<std::uint64_t>::max()};
  // -32 is the last negative fixint, e0, and -33 the first to need int8, d0df. The other pairs
  // straddle the int8, int16 and int32 limits in the same way.
  const std::vector<std::int64_t> negative_values{
      -1, -32, -33, -128, -129, -32768, -32769, -2147483648ll, -2147483649ll, std::numeric_limits<std::int64_t>::min()};
  std::vector<std::string> lines;
  for (auto v : unsigned_values) lines.push_back("int " + std::to_string(v));
  for (auto v : negative_values) lines.push_back("int " + std::to_string(v));
  // The results follow the order of the lines, unsigned values first, and the second loop relies
  // on this when it offsets its index.
  const auto expected = python_pack(lines);

  for (std::size_t i = 0; i < unsigned_values.size(); ++i) {
    const auto v = unsigned_values[i];
    SCOPED_TRACE(v);
    EXPECT_EQ(to_hex(written([&](Bytes& o) { mp::write_uint(o, v); })), to_hex(expected[i]));
    // The signed writer must choose the same unsigned forms for values that are not negative. Only
    // the largest value in the table fails this test; cast to int64 it would become -1 and be
    // compared with the wrong encoding.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      EXPECT_EQ(to_hex(written([&](Bytes& o) { mp::write_int(o, static_cast<std::int64_t>(v)); })),
                to_hex(expected[i]));
    }
    std::size_t cursor = 0;
    EXPECT_EQ(mp::read_uint(view(expected[i]), cursor), v);
    EXPECT_EQ(cursor, expected[i].size());
  }
  for (std::size_t i = 0; i < negative_values.size(); ++i) {
    const auto v = negative_values[i];
    const auto& py = expected[unsigned_values.size() + i];
    SCOPED_TRACE(v);
    EXPECT_EQ(to_hex(written([&](Bytes& o) { mp::write_int(o, v); })), to_hex(py));
    // Negative fixint and every signed width are refused by the unsigned reader.
    std::size_t cursor = 0;
    EXPECT_EQ(mp::read_uint(view(py), cursor), std::nullopt);
    // The refused read must leave the cursor at 0, since the skip below starts from the same
    // variable.
    EXPECT_EQ(cursor, 0u);
    EXPECT_TRUE(mp::msgpack_skip_value(view(py), cursor, mp::NESTING_BUDGET));
    EXPECT_EQ(cursor, py.size());
  }
}

TEST(MsgpackWriter, LengthsMatchPythonAtEveryWidthBoundaryAndReadBack) {
  // The enumerators index the names array below, so both must keep the same order.
  enum class Kind { Str, Bin, Array, Map };
  struct Case {
    Kind kind;
    std::size_t n;
  };
  std::vector<Case> cases;
  for (std::size_t n : {0, 1, 31, 32, 255, 256, 65535, 65536}) cases.push_back({Kind::Str, n});
  for (std::size_t n : {0, 1, 255, 256, 65535, 65536}) cases.push_back({Kind::Bin, n});
  for (std::size_t n : {0, 15, 16, 65535, 65536}) cases.push_back({Kind::Array, n});
  for (std::size_t n : {0, 15, 16, 65535, 65536}) cases.push_back({Kind::Map, n});
  const char* names[] = {"str", "bin", "array", "map"};
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(std::string(names[static_cast<int>(c.kind)]) + " " + std::to_string(c.n));
  const auto expected = python_pack(lines);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const ByteView py = view(expected[i]);
    SCOPED_TRACE(lines[i]);
    Bytes ours;
    std::size_t cursor = 0;
    switch (c.kind) {
      case Kind::Str: {
        const std::string s = text_pattern(c.n);
        ours = written([&](Bytes& o) { mp::write_str(o, s); });
        // The text and byte-view overloads of write_str must give identical output.
        EXPECT_EQ(ours, written([&](Bytes& o) { mp::write_str(o, quonet_core::as_bytes(s)); }));
        auto read = mp::read_str(py, cursor);
        // 65535 is the longest text with a 16-bit length. The 65536 case needs str32, which
        // read_str refuses although write_str produces it.
        if (c.n <= 65535) {
          ASSERT_TRUE(read.has_value());
          EXPECT_EQ(*read, s);
          // The text must point into the input and not at a copy. Content is the tail of the
          // encoding: for 32 characters the header is d920, the whole is 34 bytes, and the text
          // starts at offset 34 - 32 = 2.
          EXPECT_EQ(static_cast<const void*>(read->data()), static_cast<const void*>(py.data() + py.size() - c.n));
          EXPECT_EQ(cursor, py.size());
        } else {
          // str32 is skipped as a value but never read as a text.
          EXPECT_EQ(read, std::nullopt);
        }
        break;
      }
      case Kind::Bin: {
        const Bytes b = binary_pattern(c.n);
        ours = written([&](Bytes& o) { mp::write_bin(o, view(b)); });
        auto read = mp::read_bin(py, cursor);
        // A fatal check, because the lines after it dereference the result.
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(std::ranges::equal(*read, b));
        EXPECT_EQ(read->data(), py.data() + py.size() - c.n);
        EXPECT_EQ(cursor, py.size());
        break;
      }
      case Kind::Array: {
        ours = written([&](Bytes& o) {
          mp::write_array_header(o, static_cast<std::uint32_t>(c.n));
          // Values below 128 take one byte each, so the encoding is the header plus n bytes,
          // whatever the count.
          for (std::size_t k = 0; k < c.n; ++k) mp::write_uint(o, k % 128);
        });
        // Reading the length consumes the header alone and leaves the cursor on the first element,
        // from where the loop carries on.
        ASSERT_EQ(mp::read_array_len(py, cursor), c.n);
        for (std::size_t k = 0; k < c.n; ++k) ASSERT_EQ(mp::read_uint(py, cursor), k % 128);
        EXPECT_EQ(cursor, py.size());
        break;
      }
      case Kind::Map: {
        ours = written([&](Bytes& o) {
          mp::write_map_header(o, static_cast<std::uint32_t>(c.n));
          for (std::size_t k = 0; k < c.n; ++k) {
            // The key is the full index, so no two keys are equal, and keys grow in width along
            // the way: key 300 is cd012c, while its value, 300 % 128 = 44, is the single byte 2c.
            mp::write_uint(o, k);
            mp::write_uint(o, k % 128);
          }
        });
        ASSERT_EQ(mp::read_map_len(py, cursor), c.n);
        for (std::size_t k = 0; k < c.n; ++k) {
          ASSERT_EQ(mp::read_uint(py, cursor), k);
          ASSERT_EQ(mp::read_uint(py, cursor), k % 128);
        }
        EXPECT_EQ(cursor, py.size());
        break;
      }
    }
    EXPECT_EQ(ours.size(), py.size());
    // Compared whole but shown by their first bytes: some are 300 kB long.
    const auto head = [](ByteView b) { return to_hex(b.first(std::min<std::size_t>(b.size(), 8))); };
    EXPECT_TRUE(ours == expected[i]) << "ours " << head(ours) << "... python " << head(py) << "...";
    // The branches above leave the cursor at different places, so the skip starts again from the
    // front. It must cover the whole value, the str32 that read_str refused included.
    cursor = 0;
    EXPECT_TRUE(mp::msgpack_skip_value(py, cursor, mp::NESTING_BUDGET));
    EXPECT_EQ(cursor, py.size());
  }
}

TEST(MsgpackWriter, FixedFormsRecordsWriteDirectly) {
  struct Case {
    std::function<void(Bytes&)> write;
    const char* hex;
  };
  // The map16 writer keeps its three-byte form for small counts too: 2 gives de0002, not the
  // shorter fixmap 82. The float row fixes the byte order, most significant byte first.
  const Case cases[] = {
      {[](Bytes& o) { mp::write_fixarray_header(o, 2); }, "92"},
      {[](Bytes& o) { mp::write_fixarray_header(o, 15); }, "9f"},
      // Beyond a fixarray's reach the count still gets a correct header, not
      // 0x90|16 = 0xA0, which would read as an empty string.
      {[](Bytes& o) { mp::write_fixarray_header(o, 16); }, "dc0010"},
      {[](Bytes& o) { mp::write_map16_header(o, 16); }, "de0010"},
      {[](Bytes& o) { mp::write_map16_header(o, 2); }, "de0002"},
      {[](Bytes& o) { mp::write_nil(o); }, "c0"},
      {[](Bytes& o) { mp::write_bool(o, false); }, "c2"},
      {[](Bytes& o) { mp::write_bool(o, true); }, "c3"},
      {[](Bytes& o) { mp::write_float64(o, 1.5); }, "cb3ff8000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(written(c.write)), c.hex);
}

TEST(MsgpackReader, FloatsOfBothWidthsFromPython) {
  // Each of these is exactly a float widened to double, so packing it in 32 bits loses nothing. A
  // plain 0.1 would come back changed, hence the cast from 0.1f.
  const std::vector<double> singles{1.5,
                                    -0.0,
                                    static_cast<double>(0.1f),
                                    static_cast<double>(std::numeric_limits<float>::max()),
                                    static_cast<double>(std::numeric_limits<float>::denorm_min()),
                                    -std::numeric_limits<double>::infinity()};
  const std::vector<double> doubles{1.5, 0.1, -2.0e300, std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()};
  std::vector<std::string> lines;
  for (double v : singles) lines.push_back("float32 " + hex_float(v));
  for (double v : doubles) lines.push_back("float64 " + hex_float(v));
  const auto expected = python_pack(lines);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const bool single = i < singles.size();
    const double v = single ? singles[i] : doubles[i - singles.size()];
    const ByteView py = view(expected[i]);
    // The size proves which width Python chose: one type byte plus 4 or 8 bytes of value. Without
    // it a float32 line packed as float64 would go unnoticed.
    ASSERT_EQ(py.size(), single ? 5u : 9u);
    std::size_t cursor = 0;
    auto read = mp::read_float(py, cursor);
    ASSERT_TRUE(read.has_value());
    // Compared by bits because -0.0 == 0.0 is true, so an ordinary comparison would miss a lost
    // sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(v));
    EXPECT_EQ(cursor, py.size());
    // The writer under test has only the 64-bit form, so the float32 encodings cannot be matched
    // against it.
    if (!single) {
      EXPECT_EQ(to_hex(written([&](Bytes& o) { mp::write_float64(o, v); })), to_hex(py));
    }
  }
}

// A reader under test, reduced to "did it read, and where did it stop".
using AnyReader = std::function<bool(ByteView, std::size_t&)>;

// The name is both the label in failure messages and the key by which the refusal table finds its
// reader.
struct NamedReader {
  const char* name;
  AnyReader read;
};

// Built on the first call and kept until the program ends, so the returned reference and iterators
// into it stay valid. read_nil already answers with a bool; the others are reduced by has_value().
const std::vector<NamedReader>& all_readers() {
  static const std::vector<NamedReader> readers{
      {"read_uint", [](ByteView in, std::size_t& c) { return mp::read_uint(in, c).has_value(); }},
      {"read_float", [](ByteView in, std::size_t& c) { return mp::read_float(in, c).has_value(); }},
      {"read_bin", [](ByteView in, std::size_t& c) { return mp::read_bin(in, c).has_value(); }},
      {"read_str", [](ByteView in, std::size_t& c) { return mp::read_str(in, c).has_value(); }},
      {"read_array_len", [](ByteView in, std::size_t& c) { return mp::read_array_len(in, c).has_value(); }},
      {"read_map_len", [](ByteView in, std::size_t& c) { return mp::read_map_len(in, c).has_value(); }},
      {"read_nil", [](ByteView in, std::size_t& c) { return mp::read_nil(in, c); }},
      {"read_bool", [](ByteView in, std::size_t& c) { return mp::read_bool(in, c).has_value(); }},
      {"read_raw_value", [](ByteView in, std::size_t& c) { return mp::read_raw_value(in, c).has_value(); }},
  };
  return readers;
}

TEST(MsgpackReader, AcceptsEveryWidthNotOnlyTheShortest) {
  struct Case {
    const char* hex;
    std::uint64_t value;
  };
  // 5 is spelled in each unsigned width. The last row has eight different bytes, so a reader that
  // swapped or dropped one would give another number.
  const Case uints[] = {{"05", 5},           {"cc05", 5}, {"cd0005", 5}, {"ce00000005", 5}, {"cf0000000000000005", 5},
                        {"cf0102030405060708", 0x0102030405060708ull}};
  for (const auto& c : uints) {
    auto in = from_hex(c.hex).value();
    std::size_t cursor = 0;
    EXPECT_EQ(mp::read_uint(view(in), cursor), c.value) << c.hex;
    EXPECT_EQ(cursor, in.size());
  }
  const Case counts[] = {{"93", 3}, {"dc0003", 3}, {"dd00000003", 3}, {"83", 3}, {"de0003", 3}, {"df00000003", 3}};
  for (const auto& c : counts) {
    auto in = from_hex(c.hex).value();
    std::size_t cursor = 0;
    // Picks the reader by the first byte: 83 lies below 0x90 and de and df at or above 0xDE, so
    // they are maps; 93, dc and dd fall between and are arrays.
    auto n = in[0] < 0x90 || in[0] >= 0xDE ? mp::read_map_len(view(in), cursor) : mp::read_array_len(view(in), cursor);
    EXPECT_EQ(n, c.value) << c.hex;
    EXPECT_EQ(cursor, in.size());
  }
  // The same one-character text with the length in the type byte, in one byte and in two. The
  // four-byte form is absent because read_str refuses it.
  for (const char* hex : {"a178", "d90178", "da000178"}) {
    auto in = from_hex(hex).value();
    std::size_t cursor = 0;
    EXPECT_EQ(mp::read_str(view(in), cursor), "x") << hex;
  }
  for (const char* hex : {"c40178", "c5000178", "c60000000178"}) {
    auto in = from_hex(hex).value();
    std::size_t cursor = 0;
    auto b = mp::read_bin(view(in), cursor);
    ASSERT_TRUE(b.has_value()) << hex;
    EXPECT_EQ(to_hex(*b), "78");
  }
}

TEST(MsgpackReader, RefusesOtherKindsAndShortInputWithoutMovingTheCursor) {
  struct Case {
    const char* reader;
    const char* hex;
  };
  // The rows are either a valid value of another kind or the right kind cut short. The bin row
  // c6ffffffff00 claims 4294967295 bytes and has one, so the length must be checked against the
  // input that is left.
  const Case cases[] = {
      {"read_uint", "ff"},           // negative fixint -1
      {"read_uint", "d005"},         // int8
      {"read_uint", "d10005"},       // int16
      {"read_uint", "d200000005"},   // int32
      {"read_uint", "d30000000000000005"},
      {"read_uint", "ca3fc00000"},   // a float is not an integer
      {"read_uint", "c0"},
      {"read_uint", "cd01"},         // length field cut short
      {"read_uint", "cf00000000000000"},
      {"read_float", "01"},          // an integer is not a float
      {"read_float", "cc01"},
      {"read_float", "ca3fc000"},
      {"read_float", "cb3ff80000000000"},
      {"read_str", "db0000000178"},  // str32
      {"read_str", "c40178"},        // bin is not str
      {"read_str", "a278"},
      {"read_str", "d902"},
      {"read_bin", "c40501020304"},  // content cut short
      {"read_bin", "a178"},
      {"read_bin", "c6ffffffff00"},
      {"read_array_len", "80"},
      {"read_array_len", "dc00"},
      {"read_array_len", "de0001"},
      {"read_map_len", "90"},
      {"read_map_len", "df000000"},
      {"read_nil", "c2"},
      {"read_bool", "c0"},
      {"read_bool", "01"},
      {"read_raw_value", "c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " " + c.hex);
    const auto& readers = all_readers();
    // The names are C strings, and comparing them directly would compare addresses; the
    // string_view makes it a comparison of text.
    auto it = std::ranges::find_if(readers, [&](const NamedReader& r) { return std::string_view(r.name) == c.reader; });
    // Stops on a misspelt reader name in the table before the iterator is dereferenced.
    ASSERT_NE(it, readers.end());
    // Read at an offset, after a valid value, so an unmoved cursor is visible.
    Bytes in{0xC0};
    auto tail = from_hex(c.hex).value();
    in.insert(in.end(), tail.begin(), tail.end());
    std::size_t cursor = 1;
    EXPECT_FALSE(it->read(view(in), cursor));
    EXPECT_EQ(cursor, 1u);
  }
  // At and beyond the end every reader fails.
  const Bytes one{0xC0};
  for (const auto& r : all_readers()) {
    // The input is one byte long, so 1 is exactly its end and 2 lies past it. With the largest
    // size_t a bounds check that computes cursor + 1 would wrap to 0 and pass.
    for (std::size_t start : {std::size_t{1}, std::size_t{2}, std::numeric_limits<std::size_t>::max()}) {
      std::size_t cursor = start;
      EXPECT_FALSE(r.read(view(one), cursor)) << r.name;
      EXPECT_EQ(cursor, start);
    }
  }
}

// Builds one value of the given depth by repeating the opener and closing with the innermost
// value: depth 2 with 91 and c0 gives 9191c0, an array holding an array holding nil. A map opener
// must include its key, as 81c0 does, so that the next level becomes the value.
Bytes nested(std::size_t depth, const char* opener_hex, const char* inner_hex) {
  Bytes out;
  const auto opener = from_hex(opener_hex).value();
  for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), opener.begin(), opener.end());
  const auto inner = from_hex(inner_hex).value();
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

TEST(MsgpackSkip, NestingBudgetAllows64LevelsAndRefuses65) {
  // fixarray, array16, array32 of one element; fixmap, map16, map32 of one
  // entry whose value is the next level.
  for (const char* opener : {"91", "dc0001", "dd00000001", "81c0", "de0001c0", "df00000001c0"}) {
    SCOPED_TRACE(opener);
    const Bytes ok = nested(64, opener, "c0");
    std::size_t cursor = 0;
    EXPECT_TRUE(mp::msgpack_skip_value(view(ok), cursor, 64));
    EXPECT_EQ(cursor, ok.size());
    cursor = 0;
    // read_raw_value takes no budget from the caller, yet it must accept the same 64 levels and,
    // below, refuse 65.
    auto raw = mp::read_raw_value(view(ok), cursor);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), ok.size());

    const Bytes deep = nested(65, opener, "c0");
    cursor = 0;
    EXPECT_FALSE(mp::msgpack_skip_value(view(deep), cursor, 64));
    // Both calls that follow reuse this cursor without resetting it, so they depend on the failed
    // skip having left it at 0.
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(mp::read_raw_value(view(deep), cursor), std::nullopt);
    // The budget is the caller's: one more level of budget admits it.
    EXPECT_TRUE(mp::msgpack_skip_value(view(deep), cursor, 65));
  }
  // Scalars need no budget; an empty container does.
  for (const char* hex : {"c0", "05", "a178"}) {
    auto in = from_hex(hex).value();
    std::size_t cursor = 0;
    EXPECT_TRUE(mp::msgpack_skip_value(view(in), cursor, 0)) << hex;
  }
  // The budget is spent on entering a container, not on its elements, so a count of zero makes no
  // difference, in the short header or in the 16-bit one.
  for (const char* hex : {"90", "80", "dc0000"}) {
    auto in = from_hex(hex).value();
    std::size_t cursor = 0;
    EXPECT_FALSE(mp::msgpack_skip_value(view(in), cursor, 0)) << hex;
  }
}

TEST(MsgpackSkip, EdgeCasesOfTheFormat) {
  struct Case {
    const char* hex;
    bool ok;
  };
  // The hex is split into adjacent literals at the borders of header, type and content; the
  // compiler joins them. The rows with a count of ffffffff must fail when the input runs out.
  const Case cases[] = {
      {"c1", false},                                          // never used by the format
      {"d8" "07" "000102030405060708090a0b0c0d0e0f", true},    // fixext16: 18 bytes
      {"d8" "07" "000102030405060708090a0b0c0d0e", false},     // 17 bytes
      {"82" "a161" "01" "a162" "cd00", false},                // second value cut short
      {"82" "a161" "01" "a162" "cd0001", true},
      {"db00000003616263", true},                             // str32 skips
      {"c7" "02" "05" "0102", true},                          // ext8: length, type, content
      {"c7" "02" "05" "01", false},
      {"dd" "ffffffff" "00", false},                          // huge count, little input
      {"df" "ffffffff" "0000", false},
  };
  for (const auto& c : cases) {
    auto in = from_hex(c.hex).value();
    std::size_t cursor = 0;
    EXPECT_EQ(mp::msgpack_skip_value(view(in), cursor, mp::NESTING_BUDGET), c.ok) << c.hex;
    // Failure is all or nothing: in the row ending in cd00 six bytes parse well before the second
    // value breaks off, and still the cursor must be back at 0.
    EXPECT_EQ(cursor, c.ok ? in.size() : 0u) << c.hex;
  }
}

// Values of every kind the format has, packed by Python: the skipper must find
// exactly Python's boundaries, and every reader must fail on every cut.
TEST(MsgpackSkip, WalksPythonValuesOfEveryKindAndFailsOnEveryCut) {
  const std::vector<std::string> lines{
      "expr None", "expr True", "expr False", "expr 0", "expr 200", "expr 60000", "expr 4000000000", "expr 2**64-1",
      "expr -5", "expr -100", "expr -30000", "expr -2000000000", "expr -2**63", "float32 0x1.8p+0", "expr 1.5",
      "expr 'hi'", "expr 'x'*40", "expr 'y'*300", "expr b''", "expr b'z'*300", "expr ExtType(1, b'a')",
      "expr ExtType(2, b'ab')", "expr ExtType(3, b'abcd')", "expr ExtType(4, b'a'*8)", "expr ExtType(5, b'a'*16)",
      "expr ExtType(6, b'abc')", "expr ExtType(7, b'')", "expr ExtType(127, b'q'*300)", "expr []",
      "expr [1, [2, [3, {}]]]", "expr list(range(20))", "expr {'a': 1, 'b': [None, b'x']}",
      "expr {i: -i for i in range(20)}", "expr {'t': 5, 'd': 6, 'h': b'h'*32, 'q': None, 'm': b'', 'x': [[{}]]}",
      // Large forms, skipped but too large to cut at every byte.
      "expr 'w'*70000", "expr b'v'*70000", "expr ExtType(9, b'u'*70000)", "expr list(range(70000))",
      "expr {i: None for i in range(70000)}"};
  const auto values = python_pack(lines);

  // Joined into one buffer, most values are followed by another and not by the end of input. A
  // skip that stops a byte early or late is then seen at once.
  Bytes all;
  for (const auto& v : values) all.insert(all.end(), v.begin(), v.end());
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t expected_end = cursor + values[i].size();
    // Fatal, because after one wrong boundary the cursor is inside a value and the later results
    // would mean nothing.
    ASSERT_TRUE(mp::msgpack_skip_value(view(all), cursor, mp::NESTING_BUDGET)) << lines[i];
    ASSERT_EQ(cursor, expected_end) << lines[i];
  }

  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const ByteView full = view(values[i]);
    // Cutting at each byte repeats the read once per byte, which is cheap for a value of about 300
    // bytes but not for 70000.
    const bool small = full.size() < 400;
    for (const auto& r : all_readers()) {
      std::size_t used = 0;
      // A reader that does not take this kind has nothing to cut. For the others, used is the
      // limit of the cuts and not the full size, because a length reader consumes only the header
      // and rightly succeeds on anything longer.
      if (!r.read(full, used)) continue;
      // Every cut shorter than what the reader took fails; for the large
      // values, the cuts inside the header and the last byte.
      for (std::size_t len = 0; len < used; ++len) {
        // Cuts 0 to 6 cover the longest header here, the six bytes of ext32: type byte, four of
        // length, one of extension type. For the 70000-character text, 70005 bytes in all, the
        // only other cut tried is 70004.
        if (!small && len > 6 && len + 1 != used) continue;
        std::size_t c = 0;
        EXPECT_FALSE(r.read(full.first(len), c)) << r.name << " cut at " << len;
        EXPECT_EQ(c, 0u);
      }
    }
  }
}

}  // namespace
