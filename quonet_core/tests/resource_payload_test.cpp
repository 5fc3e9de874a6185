/*
 * Checks the payload side of a resource: cutting bytes into parts, encrypting and decrypting
 * tokens over those parts, bzip2 with a bounded output, and the hash of a part. Most cases compare
 * against a reference, which is either the one-shot token functions or a Python script that
 * receives the same bytes. Encryption writes straight into a part list, so the streaming tests
 * join the parts and expect the one-shot token back. Decryption takes views cut from a finished
 * token and appends to a buffer that must stay as it was on failure. Inputs come from fixed seeds,
 * so a failing case repeats.
 */
#include "quonet_core/resource/payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quonet_core/crypto/hmac.h"
#include "quonet_core/crypto/token.h"
#include "quonet_core/hash.h"
#include "support/python.h"

namespace quonet_core::resource {
namespace {

// Multiplying by 31 alone repeats after 256 bytes. The shifted term moves each following block on
// by one, so with seed 0 index 0 holds 0 and index 256 holds 1. A chunk taken from the wrong
// 256-byte block therefore shows up in a comparison.
Bytes payload_pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + 31 * i + (i >> 8));
  return out;
}

// Text that compresses the way real payloads do: repeated lines with a few
// changed words and some random bytes.
Bytes compressible_text(std::size_t size) {
  static const std::string lines[] = {
      "path response received on interface tcp0 for destination 4fa9 hops 3\n",
      "resource transfer window grew to 10 parts after 4 rounds\n",
      "announce rebroadcast scheduled with jitter 1200 ms\n",
  };
  // The generator's output is read directly, without a distribution, because the standard fixes
  // the sequence of mt19937 but not what distributions make of it.
  std::mt19937 rng(42);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const std::string& line = lines[rng() % 3];
    out.insert(out.end(), line.begin(), line.end());
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(rng()));
  }
  // The loop stops after a whole line and its four random bytes, usually past the target, so the
  // tail is cut here.
  out.resize(size);
  return out;
}

Bytes joined(const PartList& list) {
  Bytes all;
  for (std::size_t i = 0; i < list.size(); ++i) all.insert(all.end(), list[i].begin(), list[i].end());
  return all;
}

// Every part but the last exactly the part size, the last not empty and not
// longer.
void expect_part_shape(const PartList& list, std::size_t part_size, std::size_t total) {
  // Rounds up: 250 bytes in parts of 100 give (250 + 99) / 100 = 3. ASSERT leaves this helper
  // only, so the calling test carries on.
  ASSERT_EQ(list.size(), total == 0 ? 0 : (total + part_size - 1) / part_size);
  // Written as i + 1 < size because size - 1 would wrap around on an empty list.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) EXPECT_EQ(list[i].size(), part_size) << "part " << i;
  if (!list.empty()) {
    EXPECT_GT(list[list.size() - 1].size(), 0u);
    EXPECT_LE(list[list.size() - 1].size(), part_size);
  }
  EXPECT_EQ(list.total_size(), total);
}

// All 64 bytes are needed for a token. The first 32 are the MAC key, which the bad padding case
// uses to sign a ciphertext of its own.
const Bytes stream_key = payload_pattern(64, 0x21);
const Bytes stream_iv = payload_pattern(16, 0x9A);

// ---- Part list ---------------------------------------------------------------

TEST(ResourcePartList, CutsAppendedBytesIntoPartsOfTheSize) {
  struct Case {
    std::size_t part_size;
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> expected;
  };
  // In the second row 99 + 1 bytes fill the first part exactly, and the next byte has to open a
  // new one. The fourth row starts with an empty append, which must not create a part.
  const Case cases[] = {
      {100, {250}, {100, 100, 50}},
      {100, {99, 1, 1}, {100, 1}},
      {100, {30, 30, 30, 30, 30}, {100, 50}},
      {100, {0, 200}, {100, 100}},
      {0, {3}, {1, 1, 1}},  // a part size of 0 counts as 1
      {7, {5, 5, 10}, {7, 7, 6}},
  };
  for (const auto& c : cases) {
    // The announced length stays 250 whatever the row appends, so the cut may depend on the part
    // size alone.
    PartList list = new_part_list(c.part_size, 250);
    Bytes sent;
    std::uint8_t seed = 0;
    for (std::size_t n : c.pieces) {
      // A new seed for each piece makes swapped or repeated pieces differ in the joined bytes.
      const Bytes piece = payload_pattern(n, seed++);
      list.append(piece);
      sent.insert(sent.end(), piece.begin(), piece.end());
    }
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < list.size(); ++i) sizes.push_back(list[i].size());
    EXPECT_EQ(sizes, c.expected) << "part size " << c.part_size;
    EXPECT_EQ(joined(list), sent);
  }
}

TEST(ResourcePartList, StartsEmptyWithRoomForTheAnnouncedParts) {
  const PartList none = new_part_list(100, 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  const PartList announced = new_part_list(100, 250);
  EXPECT_EQ(announced.bytes.capacity(), 250u);
  EXPECT_EQ(new_part_list(0, 5).part_size, 1u);
  // An absurd announced length only limits what is reserved ahead.
  PartList huge = new_part_list(1, std::numeric_limits<std::uint64_t>::max());
  EXPECT_LE(huge.bytes.capacity(), std::size_t{1} << 21);
  huge.append(payload_pattern(3, 1));
  EXPECT_EQ(huge.size(), 3u);
  // Checked again after the append, since growing towards the announced length could also happen
  // there.
  EXPECT_LE(huge.bytes.capacity(), std::size_t{1} << 21);
}

// Bytes appended in any pieces never move the buffer while they stay within
// the announced length: the parts cut from it are where the first append put
// them.
TEST(ResourcePartList, FillsTheAnnouncedLengthWithoutMovingIt) {
  PartList list = new_part_list(100, 1000);
  // Taken before the first append, so it also shows that the buffer reserved up front is the one
  // that gets filled.
  const std::uint8_t* start = list.bytes.data();
  for (std::uint8_t k = 0; k < 10; ++k) list.append(payload_pattern(100, k));
  EXPECT_EQ(list.bytes.data(), start);
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(Bytes(list[3].begin(), list[3].end()), payload_pattern(100, 3));
  // Past the announcement it still takes everything.
  list.append(payload_pattern(150, 10));
  // 1000 + 150 bytes make 11 full parts and a twelfth of 50.
  EXPECT_EQ(list.size(), 12u);
  EXPECT_EQ(list[11].size(), 50u);
}

// ---- Streaming token encryption --------------------------------------------

TEST(ResourceTokenStream, EqualsOneShotTokenInAnyChunkingAndPartSize) {
  struct Case {
    std::size_t plain_size;
    std::size_t part_size;
    std::vector<std::size_t> chunks;  // repeated until the plaintext is used up
  };
  // A token is the 16-byte IV, the plaintext padded to the next multiple of 16, and a 32-byte MAC.
  // Plaintext that already fills its last block gains a whole padding block, so 16 bytes give 16 +
  // 32 + 32 = 80. The sizes 15 and 16 sit on either side of that step.
  const Case cases[] = {
      {0, 464, {1}},
      {15, 464, {1}},
      {15, 16, {7, 8}},
      {16, 464, {16}},
      {16, 5, {3}},
      {1000, 464, {1}},
      {1000, 100, {17, 33}},
      {1000, 16, {1000}},
      {1u << 20, 464, {4097, 1, 15, 65537}},
      {1u << 20, 431, {1u << 20}},
      {(1u << 20) + 5, 8192, {12345}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "plaintext " << c.plain_size << ", part size " << c.part_size);
    const Bytes plain = payload_pattern(c.plain_size, static_cast<std::uint8_t>(c.plain_size));
    const Bytes one_shot = crypto::token_encrypt(stream_key, stream_iv, plain).value();

    auto stream = token_stream_init(stream_key, stream_iv, new_part_list(c.part_size, one_shot.size()));
    ASSERT_TRUE(stream);
    EXPECT_EQ(joined(stream->output()), stream_iv) << "the IV is written first";
    std::size_t offset = 0;
    // An empty plaintext skips the loop, so that row goes to the finish with no data at all.
    for (std::size_t k = 0; offset < plain.size(); ++k) {
      const std::size_t n = std::min(c.chunks[k % c.chunks.size()], plain.size() - offset);
      token_stream_update(*stream, ByteView(plain).subspan(offset, n));
      offset += n;
    }
    // An empty update in front of the finish must add nothing to the ciphertext or the MAC.
    token_stream_update(*stream, {});
    // Finishing takes the stream by move and hands back its part list, now with the last block and
    // the MAC. The stream must not be used afterwards.
    const PartList parts = token_stream_finish(std::move(*stream));

    ASSERT_EQ(joined(parts), one_shot);
    expect_part_shape(parts, c.part_size, one_shot.size());
  }
}

TEST(ResourceTokenStream, RefusesKeysAndIvsOfOtherLengths) {
  // Each call has one wrong argument and leaves the other valid, so the error tells which check
  // refused it.
  EXPECT_EQ(token_stream_init(ByteView(stream_key).first(63), stream_iv, new_part_list(100, 0)).error(),
            crypto::CipherError::InvalidKeyLength);
  EXPECT_EQ(token_stream_init(stream_key, ByteView(stream_iv).first(15), new_part_list(100, 0)).error(),
            crypto::CipherError::InvalidIvLength);
  const Bytes long_iv = payload_pattern(17, 1);
  EXPECT_EQ(token_stream_init(stream_key, long_iv, new_part_list(100, 0)).error(),
            crypto::CipherError::InvalidIvLength);
}

// Two streams interleaved keep their own cipher and MAC state.
TEST(ResourceTokenStream, InterleavedStreamsStayApart) {
  const Bytes other_key = payload_pattern(64, 0x77);
  const Bytes a = payload_pattern(3000, 1), b = payload_pattern(2000, 2);
  auto sa = token_stream_init(stream_key, stream_iv, new_part_list(464, 0)).value();
  auto sb = token_stream_init(other_key, stream_iv, new_part_list(464, 0)).value();
  // 100 is not a multiple of 16: after the first round each stream has 6 whole blocks and 4 bytes
  // over. Those leftovers must survive while the other stream runs. The second stream ends at 2000
  // bytes and the first goes on alone.
  for (std::size_t off = 0; off < 3000; off += 100) {
    token_stream_update(sa, ByteView(a).subspan(off, 100));
    if (off < 2000) token_stream_update(sb, ByteView(b).subspan(off, 100));
  }
  EXPECT_EQ(joined(token_stream_finish(std::move(sa))), crypto::token_encrypt(stream_key, stream_iv, a).value());
  EXPECT_EQ(joined(token_stream_finish(std::move(sb))), crypto::token_encrypt(other_key, stream_iv, b).value());
}

// ---- Token decryption over parts ---------------------------------------------

// `token` cut into parts of the given sizes, repeated; the rest in one part.
std::vector<ByteView> cut(ByteView token, const std::vector<std::size_t>& sizes) {
  // The views point into the token's own buffer, which has to outlive them.
  std::vector<ByteView> parts;
  std::size_t offset = 0;
  // `sizes` needs at least one entry above zero. An empty list would divide by zero, and zeros
  // alone would never advance the offset.
  for (std::size_t k = 0; offset < token.size(); ++k) {
    const std::size_t n = std::min(sizes[k % sizes.size()], token.size() - offset);
    parts.push_back(token.subspan(offset, n));
    offset += n;
  }
  return parts;
}

TEST(ResourceTokenParts, DecryptsAsTheJoinedTokenWouldInAnyCut) {
  struct Case {
    std::size_t plain_size;
    std::vector<std::size_t> cut;
    std::size_t skip;
  };
  // For 100 bytes of plaintext the token is 16 + 112 + 32 = 160 bytes and its MAC starts at 128.
  // Parts of 130, 1 and 29 bytes then split the MAC twice.
  const Case cases[] = {
      {0, {64}, 0},                        // padding only
      {3, {1}, 4},                         // shorter than the skipped prefix
      {4, {7, 9}, 4},                      // exactly the prefix
      {20, {10, 50}, 4},                   // the IV split across parts
      {100, {130, 1}, 4},                  // the MAC split across parts
      {1000, {431}, 4},                    // the link's part size
      {(1u << 20) + 5, {464, 3, 5000}, 4}, // batches across part boundaries
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "plaintext " << c.plain_size << ", skip " << c.skip);
    const Bytes plain = payload_pattern(c.plain_size, 0x44);
    const Bytes token = crypto::token_encrypt(stream_key, stream_iv, plain).value();
    Bytes out{0xEE};  // what was there before stays
    auto len = token_decrypt_parts(stream_key, cut(token, c.cut), c.skip, out);
    ASSERT_TRUE(len);
    // The length counts the skipped prefix too: 20 bytes with a skip of 4 report 20 but append 16.
    EXPECT_EQ(*len, plain.size());
    Bytes expected{0xEE};
    // The guard keeps the start iterator inside the plaintext when it is shorter than the skip;
    // nothing is expected to be appended then.
    if (plain.size() > c.skip) expected.insert(expected.end(), plain.begin() + static_cast<std::ptrdiff_t>(c.skip), plain.end());
    EXPECT_EQ(out, expected);
  }
}

TEST(ResourceTokenParts, RefusesWhatTokenDecryptRefusesAndLeavesTheOutputAlone) {
  const Bytes token = crypto::token_encrypt(stream_key, stream_iv, payload_pattern(500, 1)).value();
  Bytes flipped_mac = token;
  flipped_mac.back() ^= 1;
  Bytes flipped_body = token;
  flipped_body[40] ^= 0x80;
  // One byte short of the smallest token, which is 16 for the IV, 16 of padding and 32 for the
  // MAC.
  const Bytes short_token(token.begin(), token.begin() + 63);
  // A valid MAC over a ciphertext whose last byte decrypts to a pad above 16.
  const Bytes bad_pad = [] {
    // The token of 32 bytes is 96 long, and dropping 48 leaves the IV and two data blocks. The
    // final byte of plaintext is then pattern index 31, 9 + 31 * 31 = 970, which is 202 modulo 256
    // and no valid pad.
    Bytes plain = payload_pattern(32, 9);
    Bytes t = crypto::token_encrypt(stream_key, stream_iv, plain).value();
    t.resize(t.size() - 32 - 16);  // drop the padding block and the MAC
    Bytes signed_part(t.begin(), t.end());
    // The MAC covers the IV and the ciphertext together, so the shortened token passes that check
    // and only its padding is wrong.
    const Hash32 mac = crypto::hmac_sha256(ByteView(stream_key).first(32), signed_part);
    t.insert(t.end(), mac.begin(), mac.end());
    return t;
  }();
  for (const Bytes* bad : std::initializer_list<const Bytes*>{&flipped_mac, &flipped_body, &short_token, &bad_pad}) {
    const bool one_shot_refuses = !crypto::token_decrypt(stream_key, *bad);
    EXPECT_TRUE(one_shot_refuses);
    Bytes out{1, 2, 3};
    auto len = token_decrypt_parts(stream_key, cut(*bad, {100}), 4, out);
    ASSERT_FALSE(len);
    EXPECT_EQ(len.error(), crypto::CipherError::InvalidData);
    // Plaintext must not reach the caller's buffer before both the MAC and the padding are
    // accepted.
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
  }
  Bytes out;
  EXPECT_EQ(token_decrypt_parts(ByteView(stream_key).first(32), cut(token, {100}), 4, out).error(),
            crypto::CipherError::InvalidKeyLength);
}

// ---- bzip2 -------------------------------------------------------------------

struct OracleDecompression {
  std::string python;
  std::string command;
};

OracleDecompression oracle_decompress(ByteView stream) {
  auto result = quonet_test::run_python(
      "bzip2_oracle.py", {"decompress"}, std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
  // EXPECT is used because ASSERT cannot return from a function with a result. A failed script
  // also leaves lines that do not match the summary.
  EXPECT_EQ(result.status, 0);
  std::istringstream lines(result.out);
  OracleDecompression out;
  std::getline(lines, out.python);
  std::getline(lines, out.command);
  return out;
}

std::string summary(ByteView data) { return std::to_string(data.size()) + " " + to_hex(full_hash(data)); }

TEST(ResourceBzip2, PythonAndTheCommandReadWhatWeWrite) {
  std::mt19937 rng(7);
  Bytes random(100000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  const Bytes inputs[] = {Bytes{}, payload_pattern(1, 0), compressible_text(5000), compressible_text(1u << 20),
                          random};
  for (const Bytes& data : inputs) {
    SCOPED_TRACE(data.size());
    auto compressed = bzip2_compress(data);
    ASSERT_TRUE(compressed);
    // libbz2 gives 1 percent plus 600 bytes as its worst case; the extra byte makes up for the
    // division rounding down.
    EXPECT_LE(compressed->size(), data.size() + data.size() / 100 + 601);
    const auto oracle = oracle_decompress(*compressed);
    EXPECT_EQ(oracle.python, summary(data));
    EXPECT_EQ(oracle.command, summary(data));
    EXPECT_EQ(bzip2_decompress(*compressed, data.size()), data);
  }
}

TEST(ResourceBzip2, ReadsWhatTheCommandWrites) {
  for (const Bytes& data : {Bytes{}, compressible_text(300000)}) {
    auto made = quonet_test::run_python("bzip2_oracle.py", {"compress"},
                                        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    ASSERT_EQ(made.status, 0);
    const Bytes stream(made.out.begin(), made.out.end());
    EXPECT_EQ(bzip2_decompress(stream, data.size()), data) << data.size();
  }
}

TEST(ResourceBzip2, FirstCapacityFollowsTheAdvertisedSize) {
  // The rows fit the advertised size capped at 1048575, plus a tenth, rounded down and never below
  // 1024. For 932 that is 1025.2, so 1025, while 930 gives 1023 and is raised to 1024.
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 1024},          {930, 1024},       {931, 1024},
      {932, 1025},        {10000, 11000},    {1048575, 1153432},
      {1048576, 1153432}, {1ull << 40, 1153432}, {std::numeric_limits<std::uint64_t>::max(), 1153432},
  };
  for (auto [expected, capacity] : cases) EXPECT_EQ(bzip2_first_capacity(expected), capacity) << expected;
}

// The output grows to 8 times the first capacity and no further, whatever the
// data or the advertised size claims.
TEST(ResourceBzip2, StopsAtEightTimesTheFirstCapacity) {
  struct Case {
    std::uint64_t expected_size;
    std::size_t actual_size;
    bool fits;
  };
  const std::size_t ceiling = 8 * 1153432;
  // The same 20000 bytes fail when 0 is advertised, as 8 * 1024 is 8192, and fit when 20000 is, as
  // the first capacity is then 22000.
  const Case cases[] = {
      {0, 1024, true},  // starts at 1024, retried up to 8192
      {0, 8 * 1024, true},
      {0, 8 * 1024 + 1, false},
      {0, 20000, false},
      {20000, 20000, true},
      {std::numeric_limits<std::uint64_t>::max(), ceiling - 1, true},
      {std::numeric_limits<std::uint64_t>::max(), ceiling + 1, false},
  };
  for (const auto& c : cases) {
    // Long runs: megabytes of output from a stream of a few hundred bytes.
    const Bytes data(c.actual_size, 'q');
    const Bytes compressed = bzip2_compress(data).value();
    auto out = bzip2_decompress(compressed, c.expected_size);
    if (c.fits) {
      EXPECT_EQ(out, data) << c.actual_size;
    } else {
      EXPECT_EQ(out.error(), ResourceError::Kind::DecompressionFailed) << c.actual_size;
    }
  }
}

TEST(ResourceBzip2, RefusesWhatIsNotAWholeStream) {
  const Bytes good = bzip2_compress(compressible_text(5000)).value();
  // A bzip2 stream ends with a 48-bit marker and a 32-bit checksum, so the second input loses its
  // ending. The third keeps just the 4-byte stream header.
  const Bytes inputs[] = {
      Bytes{},
      Bytes(good.begin(), good.end() - 10),
      Bytes(good.begin(), good.begin() + 4),
      payload_pattern(200, 3),
  };
  for (const Bytes& in : inputs) {
    EXPECT_EQ(bzip2_decompress(in, 5000).error(), ResourceError::Kind::DecompressionFailed) << in.size();
  }
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  // Asks only for a failure, not for a particular kind.
  EXPECT_FALSE(bzip2_decompress(flipped, 5000).has_value());
}

// ---- Part map ----------------------------------------------------------------

TEST(ResourcePartMapHash, MatchesHashlib) {
  // The last two rows differ in one byte of the random hash, so a hash that ignored it would not
  // match.
  const std::pair<Bytes, RandomHash> cases[] = {
      {Bytes{}, {0, 0, 0, 0}},
      {payload_pattern(1, 9), {0xDE, 0xAD, 0xBE, 0xEF}},
      {payload_pattern(464, 3), {1, 2, 3, 4}},
      {payload_pattern(464, 3), {1, 2, 3, 5}},
  };
  std::string input, ours;
  for (const auto& [part, random_hash] : cases) {
    // A dash stands for the empty part, which would otherwise leave the first field of the line
    // blank.
    input += (part.empty() ? std::string("-") : to_hex(part)) + " " + to_hex(random_hash) + "\n";
    ours += to_hex(part_map_hash(part, random_hash)) + "\n";
  }
  // One run covers all rows, and the outputs are compared as a single text, so order and line ends
  // count.
  auto result = quonet_test::run_python("part_map_hash.py", {}, input);
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ours);
}

}  // namespace
}  // namespace quonet_core::resource
