#include "quonet_core/framing/hdlc.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#define QUONET_HDLC_SHUFFLE 1
#endif

namespace quonet_core::framing {

namespace hdlc_detail {

constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

// True when any of the 8 bytes at `p` is a flag or an escape. Checking a word
// at a time lets the common case, long runs of ordinary bytes, move in blocks.
inline bool block_has_special(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  std::uint64_t f = w ^ (ones * HDLC_FLAG);
  std::uint64_t e = w ^ (ones * HDLC_ESCAPE);
  return (((f - ones) & ~f) | ((e - ones) & ~e)) & highs;
}

#if defined(__SSE2__)
constexpr std::size_t wide = 16;

// How far the byte-at-a-time step goes past a special byte: a short way
// when specials are sparse, so the next block moves whole again; a long way
// when the block was dense with them, where block checks would only add cost.
constexpr std::ptrdiff_t sparse_run = 8;
constexpr std::ptrdiff_t dense_run = 32;

// Copies the 16 bytes at `p` to `dst` whole and returns how many of them
// come before the first flag or escape (16: none is), and in `run` how many
// bytes the byte step should take from there. Random payloads hold a special
// byte about every 128 bytes, so most blocks move in one step, and a block
// with one moves its clean head in the same step.
inline std::size_t copy_clean_head(const std::uint8_t* p, std::uint8_t* dst, std::ptrdiff_t& run) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(HDLC_FLAG))),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(HDLC_ESCAPE))));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
  if (mask == 0) return wide;
  // Three or more specials: clearing the lowest two set bits leaves some.
  const unsigned rest = mask & (mask - 1);
  run = (rest & (rest - 1)) != 0 ? dense_run : sparse_run;
  return static_cast<std::size_t>(__builtin_ctz(mask));
}
#endif

#if defined(QUONET_HDLC_SHUFFLE)
// Frames dense with flags and escapes (a payload of flag bytes doubles in
// size) would take the byte step for every byte. With a byte shuffle, 16
// bytes at a time: escaping spreads each byte into a pair and drops the
// second of the pairs that need none; unescaping drops the escapes. Each
// drop is two 8-byte shuffles looked up by the dropped bytes' mask.

// For each 8-bit mask of bytes to drop: the indices of the bytes kept, in
// order, then "zero" for the rest.
struct DropTable {
  alignas(16) std::uint8_t shuffles[256][8];
  std::uint8_t kept[256];
  constexpr DropTable() : shuffles(), kept() {
    for (unsigned mask = 0; mask < 256; ++mask) {
      std::uint8_t n = 0;
      for (std::uint8_t i = 0; i < 8; ++i) {
        if ((mask & (1u << i)) == 0) shuffles[mask][n++] = i;
      }
      kept[mask] = n;
      for (std::uint8_t i = n; i < 8; ++i) shuffles[mask][i] = 0x80;
    }
  }
};
constexpr DropTable drop_table;

bool shuffle_available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return available;
}

// Stores the 8 low bytes of `v` without those in `drop`; returns how many
// it kept. Writes 8 bytes at `dst` whatever it keeps.
__attribute__((target("ssse3"))) inline std::size_t store_dropping(__m128i v, unsigned drop, std::uint8_t* dst) {
  const __m128i shuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(drop_table.shuffles[drop]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, shuffle));
  return drop_table.kept[drop];
}

// Escapes the 16 bytes `v`, whose flags and escapes `special` marks, into
// `dst`, which must have room for 32 (all of which it may touch); returns
// the bytes written.
__attribute__((target("ssse3"))) inline std::size_t escape_pairs(__m128i v, __m128i special, std::uint8_t* dst) {
  // The first byte of each pair: the escape for a special byte, the byte
  // itself otherwise; the second: the byte XOR the mask, kept only after an
  // escape.
  const __m128i first =
      _mm_or_si128(_mm_and_si128(special, _mm_set1_epi8(static_cast<char>(HDLC_ESCAPE))), _mm_andnot_si128(special, v));
  const __m128i second = _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(HDLC_ESCAPE_MASK)));
  const __m128i plain = _mm_xor_si128(special, _mm_set1_epi8(-1));
  const __m128i pairs[2] = {_mm_unpacklo_epi8(first, second), _mm_unpackhi_epi8(first, second)};
  const __m128i drops[2] = {_mm_unpacklo_epi8(_mm_setzero_si128(), plain),
                            _mm_unpackhi_epi8(_mm_setzero_si128(), plain)};
  std::size_t n = 0;
  for (int half = 0; half < 2; ++half) {
    const auto drop = static_cast<unsigned>(_mm_movemask_epi8(drops[half]));
    n += store_dropping(pairs[half], drop & 0xFF, dst + n);
    n += store_dropping(_mm_srli_si128(pairs[half], 8), drop >> 8, dst + n);
  }
  return n;
}

// Where a run stopped in its input and its output. Returned by value: a
// position passed by reference would have its address taken, and every byte
// stored through the caller's output pointer could then alias it.
struct RunEnd {
  const std::uint8_t* in;
  std::uint8_t* out;
};

// Escapes whole 16-byte blocks from `p` into `dst` while they hold three or
// more flags and escapes (fewer, and the block steps do better), with room
// for 32 bytes a block as the worst-case sizing gives. One call for a dense
// run, not one per block.
__attribute__((target("ssse3"))) RunEnd escape_run(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst) {
  while (end - p >= static_cast<std::ptrdiff_t>(wide)) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(HDLC_FLAG))),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(HDLC_ESCAPE))));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    const unsigned rest = mask & (mask - 1);
    if ((rest & (rest - 1)) == 0) break;
    dst += escape_pairs(v, special, dst);
    p += wide;
  }
  return {p, dst};
}

// Unescapes the 16 bytes at `p`, read outside any pending escape, into
// `dst`, which must have room for 16; returns the bytes written (at least
// 8), or 0 when the block needs the byte step: a flag in it, an escape in
// its last byte (its partner is in the next block) or an escape right after
// another (the second is the escaped byte, not an escape).
__attribute__((target("ssse3"))) inline std::size_t unescape_block(const std::uint8_t* p, std::uint8_t* dst) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i escapes = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(HDLC_ESCAPE)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(HDLC_FLAG)))) != 0) return 0;
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(escapes));
  if ((mask & 0x8000u) != 0 || (mask & (mask << 1)) != 0) return 0;
  v = _mm_xor_si128(v, _mm_and_si128(_mm_slli_si128(escapes, 1), _mm_set1_epi8(static_cast<char>(HDLC_ESCAPE_MASK))));
  std::size_t n = store_dropping(v, mask & 0xFF, dst);
  n += store_dropping(_mm_srli_si128(v, 8), mask >> 8, dst + n);
  return n;
}

// Unescapes whole blocks from `p` to `dst` while the blocks allow it and
// both the input and the room up to `limit` hold 16.
__attribute__((target("ssse3"))) RunEnd unescape_run(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* dst,
                                                     const std::uint8_t* limit) {
  while (end - p >= static_cast<std::ptrdiff_t>(wide) && limit - dst >= static_cast<std::ptrdiff_t>(wide)) {
    const std::size_t written = unescape_block(p, dst);
    if (written == 0) break;
    dst += written;
    p += wide;
  }
  return {p, dst};
}
#endif

}  // namespace hdlc_detail

void hdlc_frame(ByteView payload, Bytes& out) {
  // Sized for the worst case, written through a pointer, then cut to what
  // was written: no capacity check per byte.
  out.resize(hdlc_frame_bound(payload.size()));
  out.resize(hdlc_frame_into(payload, out.data()));
}

std::size_t hdlc_frame_into(ByteView payload, std::uint8_t* out) {
  std::uint8_t* dst = out;
  const std::uint8_t* p = payload.data();
  const std::uint8_t* const end = p + payload.size();
  *dst++ = HDLC_FLAG;
#if defined(QUONET_HDLC_SHUFFLE)
  const bool shuffle = hdlc_detail::shuffle_available();
#endif
  while (p < end) {
#if defined(__SSE2__)
    // The whole block is stored even when only its head is kept: with 16
    // or more input bytes left, the worst-case room holds it.
    std::ptrdiff_t run = 8;
    if (end - p >= static_cast<std::ptrdiff_t>(hdlc_detail::wide)) {
      const std::size_t clean = hdlc_detail::copy_clean_head(p, dst, run);
      dst += clean;
      p += clean;
      if (clean == hdlc_detail::wide) continue;
#if defined(QUONET_HDLC_SHUFFLE)
      // Three or more specials: the blocks from here escaped 16 bytes a step
      // while they stay that dense. The worst-case room holds the 32 each
      // may touch.
      if (run == hdlc_detail::dense_run && shuffle && end - p >= static_cast<std::ptrdiff_t>(hdlc_detail::wide)) {
        const hdlc_detail::RunEnd stop = hdlc_detail::escape_run(p, end, dst);
        if (stop.in != p) {
          p = stop.in;
          dst = stop.out;
          continue;
        }
      }
#endif
      if (run == hdlc_detail::sparse_run) {
        // A lone special byte is escaped here and the next block starts
        // right after it, rather than stepping through the bytes that
        // follow one at a time.
        dst[0] = HDLC_ESCAPE;
        dst[1] = *p++ ^ HDLC_ESCAPE_MASK;
        dst += 2;
        continue;
      }
    }
#else
    constexpr std::ptrdiff_t run = 8;
    if (end - p >= 8 && !hdlc_detail::block_has_special(p)) {
      std::memcpy(dst, p, 8);
      dst += 8;
      p += 8;
      continue;
    }
#endif
    const std::uint8_t* block_end = p + std::min<std::ptrdiff_t>(run, end - p);
    // Branch-free: always write two bytes and keep the second only for an
    // escaped byte. The worst-case sizing leaves room for the spare write.
    for (; p < block_end; ++p) {
      std::uint8_t b = *p;
      bool special = b == HDLC_FLAG || b == HDLC_ESCAPE;
      dst[0] = special ? HDLC_ESCAPE : b;
      dst[1] = b ^ HDLC_ESCAPE_MASK;
      dst += 1 + special;
    }
  }
  *dst++ = HDLC_FLAG;
  return static_cast<std::size_t>(dst - out);
}

HdlcDeframer::HdlcDeframer(std::size_t limit) : limit_(limit) { grow_for(std::min(limit, HDLC_INITIAL_CAPACITY)); }

HdlcDeframer new_hdlc_deframer(std::size_t limit) { return HdlcDeframer(limit); }

void HdlcDeframer::reset() {
  size_ = 0;
  in_frame_ = false;
  escape_ = false;
}

// Growth doubles for amortised appends but never passes the limit, so a
// deframer holds at most `limit` bytes whatever the peer sends.
void HdlcDeframer::grow_for(std::size_t needed) {
  std::size_t capacity = std::min(limit_, std::max(needed, 2 * capacity_));
  auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void HdlcDeframer::drop_oversize_frame(std::vector<HdlcOutcome>& outcomes) {
  outcomes.emplace_back(HdlcOversize{});
  reset();
  if (capacity_ > HDLC_INITIAL_CAPACITY) {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(HDLC_INITIAL_CAPACITY);
    capacity_ = HDLC_INITIAL_CAPACITY;
  }
}

// Consumes bytes of an open frame until the frame closes, overflows, or the
// input ends; returns where it stopped.
const std::uint8_t* HdlcDeframer::take_frame_bytes(const std::uint8_t* p, const std::uint8_t* end,
                                                   std::vector<HdlcOutcome>& outcomes, std::vector<Bytes>* buffers) {
  std::uint8_t* buf = data_.get();
  std::size_t capacity = capacity_;  // never above the limit
  std::size_t n = size_;
  bool esc = escape_;
#if defined(QUONET_HDLC_SHUFFLE)
  const bool shuffle = hdlc_detail::shuffle_available();
#endif
  // An escape left pending (by the last read, or by a byte step that ended
  // on one) is undone at once, so that a block never starts inside a pair:
  // through a dense run, the byte step would otherwise keep ending on an
  // escape and the blocks would never be tried again.
  const auto finish_pair = [&] {
    if (esc && p < end && *p != HDLC_FLAG && n < capacity) {
      buf[n++] = *p++ ^ HDLC_ESCAPE_MASK;
      esc = false;
    }
  };
  finish_pair();
  while (p < end) {
#if defined(__SSE2__)
    std::ptrdiff_t run = 8;
    if (!esc && end - p >= static_cast<std::ptrdiff_t>(hdlc_detail::wide) && capacity - n >= hdlc_detail::wide) {
      const std::size_t clean = hdlc_detail::copy_clean_head(p, buf + n, run);
      n += clean;
      p += clean;
      if (clean == hdlc_detail::wide) continue;
#if defined(QUONET_HDLC_SHUFFLE)
      // Three or more specials: the blocks from here unescaped 16 bytes a
      // step while they allow it.
      if (run == hdlc_detail::dense_run && shuffle) {
        const hdlc_detail::RunEnd stop = hdlc_detail::unescape_run(p, end, buf + n, buf + capacity);
        if (stop.in != p) {
          p = stop.in;
          n = static_cast<std::size_t>(stop.out - buf);
          continue;
        }
      }
#endif
      // A lone escape pair is undone here and the next block starts right
      // after it. A flag, an escape at the end of the input or one before a
      // flag, and a full buffer take the byte step below.
      if (run == hdlc_detail::sparse_run && *p == HDLC_ESCAPE && end - p >= 2 && p[1] != HDLC_FLAG && n < capacity) {
        buf[n++] = p[1] ^ HDLC_ESCAPE_MASK;
        p += 2;
        continue;
      }
    }
#else
    constexpr std::ptrdiff_t run = 8;
    if (!esc && end - p >= 8 && capacity - n >= 8 && !hdlc_detail::block_has_special(p)) {
      std::memcpy(buf + n, p, 8);
      n += 8;
      p += 8;
      continue;
    }
#endif
    const std::uint8_t* block_end = p + std::min<std::ptrdiff_t>(run, end - p);
    while (p < block_end) {
      std::uint8_t b = *p++;
      if (b == HDLC_FLAG) {
        // A flag wins even over a pending escape. A closing flag leaves the
        // frame state: the next frame brings its own opening flag.
        escape_ = false;
        if (n > 0) {
          if (buffers != nullptr && !buffers->empty()) {
            Bytes& frame = std::get<Bytes>(outcomes.emplace_back(std::move(buffers->back())));
            buffers->pop_back();
            frame.assign(buf, buf + n);
          } else {
            outcomes.emplace_back(Bytes(buf, buf + n));
          }
          size_ = 0;
          in_frame_ = false;
          return p;
        }
        esc = false;
        continue;
      }
      if (esc) {
        esc = false;
        b ^= HDLC_ESCAPE_MASK;
      } else if (b == HDLC_ESCAPE) {
        esc = true;
        continue;
      }
      if (n >= capacity) {
        if (n >= limit_) {
          // The rest of the frame is skipped as bytes outside a frame.
          drop_oversize_frame(outcomes);
          return p;
        }
        // The buffer grows only as a frame actually needs it.
        size_ = n;
        grow_for(n + 1);
        buf = data_.get();
        capacity = capacity_;
      }
      buf[n++] = b;
    }
    finish_pair();
  }
  size_ = n;
  escape_ = esc;
  return p;
}

void hdlc_deframer_push(HdlcDeframer& deframer, ByteView bytes, std::vector<HdlcOutcome>& outcomes) {
  hdlc_deframer_push(deframer, bytes, outcomes, nullptr);
}

void hdlc_deframer_push(HdlcDeframer& deframer, ByteView bytes, std::vector<HdlcOutcome>& outcomes,
                        std::vector<Bytes>& buffers) {
  hdlc_deframer_push(deframer, bytes, outcomes, &buffers);
}

void hdlc_deframer_push(HdlcDeframer& d, ByteView bytes, std::vector<HdlcOutcome>& outcomes,
                        std::vector<Bytes>* buffers) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (d.in_frame_) {
      p = d.take_frame_bytes(p, end, outcomes, buffers);
      continue;
    }
    // Whatever precedes a flag cannot belong to a frame. Back-to-back
    // frames put the next opening flag right after the closing one.
    if (*p != HDLC_FLAG) {
      p = static_cast<const std::uint8_t*>(std::memchr(p, HDLC_FLAG, static_cast<std::size_t>(end - p)));
      if (p == nullptr) return;
    }
    ++p;
    d.in_frame_ = true;
    d.escape_ = false;
    d.size_ = 0;
  }
}

std::vector<HdlcOutcome> hdlc_deframer_push(HdlcDeframer& deframer, ByteView bytes) {
  std::vector<HdlcOutcome> outcomes;
  hdlc_deframer_push(deframer, bytes, outcomes);
  return outcomes;
}

}  // namespace quonet_core::framing
