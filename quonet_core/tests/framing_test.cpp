#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quonet_core/framing/ax25.h"
#include "quonet_core/framing/hdlc.h"
#include "quonet_core/framing/kiss.h"
#include "support/python.h"

namespace quonet_core::framing {
namespace {

Bytes hex(std::string_view text) { return from_hex(text).value(); }

std::string hex_or_dash(ByteView b) { return b.empty() ? "-" : to_hex(b); }

// Outcomes in the oracle's notation: F:<hex> for a frame, O for oversize.
std::string describe(const std::vector<HdlcOutcome>& outcomes) {
  std::string s;
  for (const auto& o : outcomes) {
    if (!s.empty()) s += ' ';
    if (const auto* f = std::get_if<Bytes>(&o)) {
      s += "F:" + hex_or_dash(*f);
    } else {
      s += "O";
    }
  }
  return s.empty() ? "-" : s;
}

std::string describe(const std::vector<KissFrame>& frames) {
  std::string s;
  for (const auto& f : frames) {
    if (!s.empty()) s += ' ';
    char cmd[3];
    std::snprintf(cmd, sizeof cmd, "%02x", f.command);
    s += std::string(cmd) + ":" + hex_or_dash(f.payload);
  }
  return s.empty() ? "-" : s;
}

// Feeds `stream` cut at the given chunk sizes (the last chunk takes the rest).
template <typename Deframer, typename Outcome, typename Push>
std::vector<Outcome> feed_chunked(Deframer& d, ByteView stream, const std::vector<std::size_t>& cuts, Push push) {
  std::vector<Outcome> out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    std::size_t n = std::min(cut, stream.size() - at);
    push(d, stream.subspan(at, n), out);
    at += n;
  }
  push(d, stream.subspan(at), out);
  return out;
}

void hdlc_push_into(HdlcDeframer& d, ByteView b, std::vector<HdlcOutcome>& out) { hdlc_deframer_push(d, b, out); }
void kiss_push_into(KissDeframer& d, ByteView b, std::vector<KissFrame>& out) { kiss_deframer_push(d, b, out); }

// The same stream in one piece, byte by byte and in random chunks must give
// the same outcomes: a frame may straddle any read boundary.
std::string hdlc_all_ways(std::size_t limit, ByteView stream, std::mt19937& rng) {
  HdlcDeframer whole(limit);
  std::string expected = describe(hdlc_deframer_push(whole, stream));

  HdlcDeframer single(limit);
  std::vector<std::size_t> ones(stream.size(), 1);
  EXPECT_EQ(describe(feed_chunked<HdlcDeframer, HdlcOutcome>(single, stream, ones, hdlc_push_into)), expected);

  HdlcDeframer chunked(limit);
  std::vector<std::size_t> cuts;
  for (std::size_t total = 0; total < stream.size();) {
    cuts.push_back(std::uniform_int_distribution<std::size_t>(0, 40)(rng));
    total += cuts.back();
  }
  EXPECT_EQ(describe(feed_chunked<HdlcDeframer, HdlcOutcome>(chunked, stream, cuts, hdlc_push_into)), expected);

  // Into spent buffers handed back, longer and shorter than the frames and
  // full of old bytes: their content goes, and each frame takes one.
  HdlcDeframer reusing(limit);
  std::vector<Bytes> buffers{Bytes(1, 0xEE), Bytes(700, 0x7E), Bytes(), Bytes(3, 0x7D)};
  std::vector<HdlcOutcome> reused;
  hdlc_deframer_push(reusing, stream, reused, buffers);
  EXPECT_EQ(describe(reused), expected);
  std::size_t frames = 0;
  for (const auto& o : reused) frames += std::holds_alternative<Bytes>(o) ? 1 : 0;
  EXPECT_EQ(buffers.size(), 4 - std::min<std::size_t>(4, frames));
  return expected;
}

std::string kiss_all_ways(std::size_t limit, ByteView stream, std::mt19937& rng) {
  KissDeframer whole(limit);
  std::string expected = describe(kiss_deframer_push(whole, stream));

  KissDeframer single(limit);
  std::vector<std::size_t> ones(stream.size(), 1);
  EXPECT_EQ(describe(feed_chunked<KissDeframer, KissFrame>(single, stream, ones, kiss_push_into)), expected);

  KissDeframer chunked(limit);
  std::vector<std::size_t> cuts;
  for (std::size_t total = 0; total < stream.size();) {
    cuts.push_back(std::uniform_int_distribution<std::size_t>(0, 40)(rng));
    total += cuts.back();
  }
  EXPECT_EQ(describe(feed_chunked<KissDeframer, KissFrame>(chunked, stream, cuts, kiss_push_into)), expected);
  return expected;
}

TEST(HdlcFraming, FrameEscapesFlagAndEscapeBytes) {
  struct Case {
    const char* payload;
    const char* framed;
  } cases[] = {
      {"", "7e7e"},
      {"017e7d", "7e017d5e7d5d7e"},
      {"7d5e", "7e7d5d5e7e"},  // an escape byte followed by what looks like an escaped flag
      {"5d5e20", "7e5d5e207e"},
      {"7e7e7e", "7e7d5e7d5e7d5e7e"},
  };
  Bytes out = hex("aabbccdd");  // a reused buffer: its old content must go
  for (const auto& c : cases) {
    hdlc_frame(hex(c.payload), out);
    EXPECT_EQ(to_hex(out), c.framed) << c.payload;
  }
}

TEST(HdlcFraming, DeframerTable) {
  struct Case {
    const char* name;
    std::size_t limit;
    const char* stream;
    const char* outcomes;
    bool in_frame_after;
  } cases[] = {
      {"two frames each with both flags", 500, "7e41427e7e437e", "F:4142 F:43", false},
      {"closing flag does not open the next frame", 500, "7e417e427e", "F:41", true},
      {"bytes before the first flag are dropped", 500, "01027d7e417e", "F:41", false},
      {"flags in a row give nothing", 500, "7e7e7e", "-", true},
      {"flag right after escape is still a flag", 500, "7e7d7e", "-", true},
      {"escapes undone", 500, "7e7d5e7d5d7d417e", "F:7e7d61", false},
      {"escaped escape then flag", 500, "7e7d7d7e", "F:5d", false},
      {"pending escape is dropped by a flag", 500, "7e417d7e", "F:41", false},
      {"limit 2 accepts 2", 2, "7e01027e", "F:0102", false},
      {"limit 2 refuses 3", 2, "7e0102037e", "O", true},
      {"escaped byte over the limit", 2, "7e01027d5e7e", "O", true},
      // The oversize frame's closing flag opens a frame: 05 becomes a frame.
      {"rest of an oversize frame is skipped", 2, "7e0102037d7d047e057e", "O F:05", false},
      {"next frame after an oversize one", 2, "7e0102037e7e067e", "O F:06", false},
      {"limit 0 refuses every byte", 0, "7e017e", "O", true},
      // A lone special among ordinary bytes, inside one 16-byte block.
      {"lone escape pair in a block", 500, "7e41414141414141417d5e414141414141417e",
       "F:41414141414141417e41414141414141", false},
      {"lone escaped escape in a block", 500, "7e41414141414141417d7d414141414141417e",
       "F:41414141414141415d41414141414141", false},
      {"lone escape before a flag in a block", 500, "7e41414141414141417d7e424242424242427e", "F:4141414141414141",
       true},
      {"lone escape ending the input in a block", 500, "7e4141414141414141414141414141417d", "-", true},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    Bytes stream = hex(c.stream);
    EXPECT_EQ(hdlc_all_ways(c.limit, stream, rng), c.outcomes) << c.name;
    HdlcDeframer d(c.limit);
    hdlc_deframer_push(d, stream);
    EXPECT_EQ(d.in_frame(), c.in_frame_after) << c.name;
  }
}

TEST(HdlcFraming, FrameAtTheLimitAndOneOver) {
  Bytes at_limit(500, 0x7e), over(501, 0x11), next = hex("0203");
  Bytes stream, framed;
  for (const Bytes* p : {&at_limit, &over, &next}) {
    hdlc_frame(*p, framed);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  std::mt19937 rng(11);
  EXPECT_EQ(hdlc_all_ways(500, stream, rng), "F:" + to_hex(at_limit) + " O F:0203");
}

TEST(HdlcFraming, BufferStaysSmallUntilNeededAndShrinksAfterOversize) {
  constexpr std::size_t local_limit = 262144;
  HdlcDeframer d(local_limit);
  EXPECT_EQ(d.buffer_capacity(), HDLC_INITIAL_CAPACITY);
  EXPECT_EQ(HdlcDeframer(100).buffer_capacity(), 100u);

  // Many small frames in one large read do not grow the buffer.
  Bytes small(500, 0x7d), framed, reads;
  for (int i = 0; i < 40; ++i) {
    hdlc_frame(small, framed);
    reads.insert(reads.end(), framed.begin(), framed.end());
  }
  EXPECT_EQ(hdlc_deframer_push(d, reads).size(), 40u);
  EXPECT_EQ(d.buffer_capacity(), HDLC_INITIAL_CAPACITY);

  Bytes big(100000, 0x42);
  hdlc_frame(big, framed);
  auto out = hdlc_deframer_push(d, framed);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<Bytes>(out[0]), big);

  // A frame of the whole limit, then beyond it: growth never passes the
  // limit, and an oversize frame hands the growth back.
  Bytes stream{HDLC_FLAG};
  stream.resize(local_limit + 2, 0x42);
  EXPECT_EQ(describe(hdlc_deframer_push(d, stream)), "O");
  EXPECT_LE(d.buffer_capacity(), HDLC_INITIAL_CAPACITY);

  HdlcDeframer odd(1064);
  Bytes full(1064, 0x33);
  hdlc_frame(full, framed);
  for (std::uint8_t b : framed) {
    hdlc_deframer_push(odd, ByteView(&b, 1));
    EXPECT_LE(odd.buffer_capacity(), 1064u);
  }
}

TEST(HdlcFraming, ResetDropsPartialFrame) {
  HdlcDeframer d(500);
  hdlc_deframer_push(d, hex("7e41427d"));
  d.reset();
  EXPECT_FALSE(d.in_frame());
  EXPECT_FALSE(d.escape());
  EXPECT_EQ(describe(hdlc_deframer_push(d, hex("437e7e447e"))), "F:44");
}

TEST(KissFraming, FrameEscapesFendAndFesc) {
  struct Case {
    std::uint8_t command;
    const char* payload;
    const char* framed;
  } cases[] = {
      {0x00, "c0db", "c000dbdcdbddc0"},
      {0x06, "", "c006c0"},
      {0x10, "dcdd01", "c010dcdd01c0"},
  };
  Bytes out = hex("0102");
  for (const auto& c : cases) {
    kiss_frame(c.command, hex(c.payload), out);
    EXPECT_EQ(to_hex(out), c.framed) << c.payload;
  }
}

TEST(KissFraming, DeframerTable) {
  struct Case {
    const char* name;
    std::size_t limit;
    const char* stream;
    const char* frames;
  } cases[] = {
      {"shared FEND between frames", 500, "c00041c00042c0", "00:41 00:42"},
      {"FENDs in a row", 500, "c0c0c0", "-"},
      {"empty payload", 500, "c006c0", "06:-"},
      {"bytes before the first FEND", 500, "4142dbc0004344c0", "00:4344"},
      {"escapes undone", 500, "c000dbdcdbdddb41dcddc0", "00:c0db41dcdd"},
      {"command byte taken raw", 500, "c0db41c0", "db:41"},
      {"FEND after FESC ends the frame", 500, "c00041dbc0", "00:41"},
      {"cut at the limit", 4, "c000010203040506c0", "00:01020304"},
      {"escaped bytes past the limit dropped", 2, "c00001dbdcdbdd02c0", "00:01c0"},
      {"limit 0 keeps the command", 0, "c0070102c0", "07:-"},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    EXPECT_EQ(kiss_all_ways(c.limit, hex(c.stream), rng), c.frames) << c.name;
  }
}

TEST(KissFraming, BufferNeverGrowsPastTheLimit) {
  KissDeframer d(564);
  EXPECT_EQ(d.buffer_capacity(), 564u);
  Bytes stream{KISS_FEND, 0x00};
  stream.resize(10000, 0x55);
  stream.push_back(KISS_FEND);
  auto frames = kiss_deframer_push(d, stream);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, Bytes(564, 0x55));
  EXPECT_EQ(d.buffer_capacity(), 564u);
}

// Random frames and noise rich in the special bytes, checked against a
// Python model written from the byte rules; every stream is also fed byte by
// byte and in random chunks.
TEST(StreamFramingOracle, WritersAndDeframersAgreeWithPythonModel) {
  std::mt19937 rng(20240611);
  const std::uint8_t specials[] = {0x7e, 0x7d, 0x5e, 0x5d, 0xc0, 0xdb, 0xdc, 0xdd};
  // Dense streams hit the escape handling; sparse ones the block copies.
  unsigned special_one_in = 3;
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) {
      x = rng() % special_one_in == 0 ? specials[rng() % std::size(specials)] : static_cast<std::uint8_t>(rng());
    }
    return b;
  };
  const std::size_t limits[] = {0, 1, 3, 8, 40, 500};

  std::ostringstream requests;
  std::vector<std::string> ours;
  Bytes framed;
  for (int i = 0; i < 60; ++i) {
    Bytes payload = random_bytes(rng() % 60);
    hdlc_frame(payload, framed);
    requests << "hdlc_frame " << hex_or_dash(payload) << "\n";
    ours.push_back(to_hex(framed));
    std::uint8_t command = static_cast<std::uint8_t>(rng() % 0xC0);
    kiss_frame(command, payload, framed);
    requests << "kiss_frame " << std::hex << int(command) << std::dec << " " << hex_or_dash(payload) << "\n";
    ours.push_back(to_hex(framed));
  }
  for (int i = 0; i < 200; ++i) {
    // Every third stream is all specials (a quarter of them flags and
    // escapes) in longer payloads: dense runs over several blocks, broken
    // off by a pair across a block's end, a flag, or the limit.
    special_one_in = i % 3 == 0 ? 3 : (i % 3 == 1 ? 40 : 1);
    const std::size_t longest = special_one_in == 1 ? 200 : 60;
    // Properly framed payloads of varied sizes with noise between them.
    Bytes hdlc_stream, kiss_stream;
    int parts = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < parts; ++k) {
      Bytes noise = random_bytes(rng() % 5), payload = random_bytes(rng() % longest);
      hdlc_stream.insert(hdlc_stream.end(), noise.begin(), noise.end());
      kiss_stream.insert(kiss_stream.end(), noise.begin(), noise.end());
      hdlc_frame(payload, framed);
      hdlc_stream.insert(hdlc_stream.end(), framed.begin(), framed.end());
      kiss_frame(static_cast<std::uint8_t>(rng() % 0xC0), payload, framed);
      kiss_stream.insert(kiss_stream.end(), framed.begin(), framed.end());
    }
    std::size_t limit = limits[rng() % std::size(limits)];
    requests << "hdlc_deframe " << limit << " " << hex_or_dash(hdlc_stream) << "\n";
    ours.push_back(hdlc_all_ways(limit, hdlc_stream, rng));
    requests << "kiss_deframe " << limit << " " << hex_or_dash(kiss_stream) << "\n";
    ours.push_back(kiss_all_ways(limit, kiss_stream, rng));
    // Pure noise: exercises flags after escapes, stray escapes, and the like.
    Bytes noise = random_bytes(rng() % 120);
    requests << "hdlc_deframe " << limit << " " << hex_or_dash(noise) << "\n";
    ours.push_back(hdlc_all_ways(limit, noise, rng));
    requests << "kiss_deframe " << limit << " " << hex_or_dash(noise) << "\n";
    ours.push_back(kiss_all_ways(limit, noise, rng));
  }
  // Payloads long enough for the block steps to cross many blocks, with
  // specials sparse (most blocks move whole) or clustered (the dense step);
  // some limits end the frame in the middle of a block.
  for (int i = 0; i < 40; ++i) {
    special_one_in = i % 2 == 0 ? 6 : 150;
    Bytes payload = random_bytes(16 + rng() % 700);
    hdlc_frame(payload, framed);
    requests << "hdlc_frame " << hex_or_dash(payload) << "\n";
    ours.push_back(to_hex(framed));
    Bytes stream = random_bytes(rng() % 20);
    stream.insert(stream.end(), framed.begin(), framed.end());
    const std::size_t limit = i % 4 == 1 ? payload.size() - 1 - rng() % 15 : 1000;
    requests << "hdlc_deframe " << limit << " " << hex_or_dash(stream) << "\n";
    ours.push_back(hdlc_all_ways(limit, stream, rng));
  }

  // Long runs made only of specials: flag-only payloads (every byte
  // escaped), escapes after escapes, escapes in a block's last byte, and
  // pure noise of specials between frames.
  const std::uint8_t only_specials[] = {0x7e, 0x7d, 0x5e, 0x5d};
  for (int i = 0; i < 24; ++i) {
    Bytes payload(16 + rng() % 600);
    for (auto& x : payload) {
      x = i % 3 == 0 ? 0x7e : only_specials[rng() % (i % 3 == 1 ? 2 : std::size(only_specials))];
    }
    hdlc_frame(payload, framed);
    requests << "hdlc_frame " << hex_or_dash(payload) << "\n";
    ours.push_back(to_hex(framed));
    Bytes stream;
    for (std::size_t k = 0; k < 1 + rng() % 40; ++k) stream.push_back(only_specials[rng() % 2]);
    stream.insert(stream.end(), framed.begin(), framed.end());
    // A stray escape run inside the next frame, then that frame.
    Bytes broken = framed;
    for (std::size_t k = 1; k + 1 < broken.size(); k += 1 + rng() % 9) broken[k] = 0x7d;
    stream.insert(stream.end(), broken.begin(), broken.end());
    const std::size_t limit = i % 4 == 1 ? payload.size() - 1 - rng() % 15 : 1000;
    requests << "hdlc_deframe " << limit << " " << hex_or_dash(stream) << "\n";
    ours.push_back(hdlc_all_ways(limit, stream, rng));
  }

  auto result = quonet_test::run_python("stream_framings.py", {}, requests.str());
  ASSERT_EQ(result.status, 0) << result.out;
  std::istringstream lines(result.out);
  std::string line;
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(n, ours.size());
    EXPECT_EQ(ours[n], line) << "request " << n;
    ++n;
  }
  EXPECT_EQ(n, ours.size());
}

TEST(Ax25, HeaderForOwnStation) {
  auto h = ax25_header_for("N0CALL", 3);
  ASSERT_TRUE(h);
  EXPECT_EQ(to_hex(*h),
            "82a0b4ac9ca6"  // APZVNS, each character times two
            "60"
            "9c6086829898"  // N0CALL
            "67"            // 0x60 | 3 << 1 | last
            "03f0");

  // Short callsigns are padded with shifted spaces; no case folding.
  auto four = ax25_header_for("ab1C", 15);
  ASSERT_TRUE(four);
  EXPECT_EQ(to_hex(ByteView(*four).subspan(7, 7)),
            "c2c462864040"
            "7f");
}

TEST(Ax25, HeaderForRefusesBadAddresses) {
  struct Case {
    std::string_view callsign;
    std::uint8_t ssid;
    std::optional<Ax25Error> error;
  } cases[] = {
      {"AB", 0, Ax25Error::CallsignLength},
      {"", 0, Ax25Error::CallsignLength},
      {"N0CALLX", 20, Ax25Error::CallsignLength},
      {"N0CALL", 16, Ax25Error::SsidRange},
      {"N0C", 15, std::nullopt},
      {"N0CALL", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = ax25_header_for(c.callsign, c.ssid);
    if (c.error) {
      ASSERT_FALSE(h) << c.callsign;
      EXPECT_EQ(h.error(), *c.error);
    } else {
      EXPECT_TRUE(h) << c.callsign;
    }
  }
  EXPECT_EQ(display_text(Ax25Error::CallsignLength), "CallsignLength");
  EXPECT_EQ(debug_text(Ax25Error::SsidRange), "SsidRange");
}

TEST(Ax25, UncheckedAddressStaysInItsField) {
  std::array<std::uint8_t, AX25_ADDRESS_SIZE> field{};
  ax25_address("TOOLONGCALL", 0x1F, false, field);
  EXPECT_EQ(to_hex(field),
            "a89e9e989e9c"
            "7e");
}

TEST(Ax25, WrapAndStrip) {
  Ax25Header h = ax25_header_for("N0CALL", 0).value();
  Bytes payload = hex("0102");
  Bytes frame = ax25_wrap(h, payload);
  EXPECT_EQ(frame.size(), AX25_HEADER_SIZE + 2);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), frame.begin()));
  auto body = ax25_strip(frame);
  ASSERT_TRUE(body);
  EXPECT_EQ(Bytes(body->begin(), body->end()), payload);

  EXPECT_FALSE(ax25_strip(Bytes(16, 0xFF)));
  EXPECT_FALSE(ax25_strip(Bytes{}));
  Bytes seventeen = hex("000102030405060708090a0b0c0d0e0f10");
  auto last = ax25_strip(seventeen);
  ASSERT_TRUE(last);
  EXPECT_EQ(to_hex(*last), "10");
}

}  // namespace
}  // namespace quonet_core::framing
