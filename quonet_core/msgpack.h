#pragma once
// The core's own MessagePack codec, used for every protocol record the core
// writes or reads (resource advertisements, signed ratchet lists, discovery
// records, stamp workblocks, link request bodies).
//
// Writers append one value, or one container header, to the end of a caller's
// buffer, always in the shortest encoding, and never fail.
//
// Readers take one value of an expected kind at `cursor` in `input`. On
// success they move the cursor past the value and return it; results that are
// byte strings are views into `input` (nothing is copied or allocated), so
// they live as long as the input does. On any failure - cursor at or past the
// end, a marker of another kind, a length or content running past the end -
// they return none and leave the cursor where it was. A cursor beyond the end
// of the input is allowed and simply fails every read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quonet_core/bytes.h"

namespace quonet_core::msgpack {

// The nesting budget that record readers and read_raw_value give the skipper:
// a value may hold up to 64 levels of nested containers.
inline constexpr std::uint32_t NESTING_BUDGET = 64;

// ---- Writers ---------------------------------------------------------------

// positive fixint, uint8, uint16, uint32 or uint64.
void write_uint(Bytes& out, std::uint64_t value);
// Non-negative values as write_uint; negative ones as negative fixint
// (-32..-1), int8, int16, int32 or int64.
void write_int(Bytes& out, std::int64_t value);
// fixstr (below 32 bytes), str8 (below 256), str16 (up to 65535), else str32.
// The bytes are written as given; no UTF-8 check.
void write_str(Bytes& out, std::string_view text);
void write_str(Bytes& out, ByteView text);
// bin8 (below 256 bytes), bin16 (up to 65535), else bin32.
void write_bin(Bytes& out, ByteView bytes);
// The records write arrays of two or three elements as a fixarray. A count of
// 16 or more cannot be a fixarray and gets the shortest array header instead,
// never a byte that would read as another kind.
void write_fixarray_header(Bytes& out, std::uint32_t count);
// fixarray (below 16 elements), array16 (up to 65535), else array32.
void write_array_header(Bytes& out, std::uint32_t count);
// fixmap (below 16 entries), map16 (up to 65535), else map32.
void write_map_header(Bytes& out, std::uint32_t count);
// map16 whatever the count, for records whose layout fixes that header.
void write_map16_header(Bytes& out, std::uint16_t count);
void write_nil(Bytes& out);
void write_bool(Bytes& out, bool value);
// float64: 0xCB and the big-endian IEEE 754 bit pattern.
void write_float64(Bytes& out, double value);

// ---- Readers ---------------------------------------------------------------

// Any unsigned width: positive fixint, uint8, uint16, uint32, uint64.
// Negative fixint and the signed forms give none.
std::optional<std::uint64_t> read_uint(ByteView input, std::size_t& cursor);
// float32 (widened exactly) or float64; integers give none.
std::optional<double> read_float(ByteView input, std::size_t& cursor);
// bin8, bin16 or bin32; the content bytes.
std::optional<ByteView> read_bin(ByteView input, std::size_t& cursor);
// fixstr, str8 or str16 (str32 gives none); the content bytes, unchecked for
// UTF-8 (callers that need text check it).
std::optional<std::string_view> read_str(ByteView input, std::size_t& cursor);
// fixarray, array16 or array32; the element count (the elements are not read).
std::optional<std::uint32_t> read_array_len(ByteView input, std::size_t& cursor);
// fixmap, map16 or map32; the entry count (the entries are not read).
std::optional<std::uint32_t> read_map_len(ByteView input, std::size_t& cursor);
// True, with the cursor moved past it, when the value at the cursor is nil;
// false with the cursor unmoved otherwise (so a caller can try nil first and
// then another kind).
bool read_nil(ByteView input, std::size_t& cursor);
// false (0xC2) or true (0xC3).
std::optional<bool> read_bool(ByteView input, std::size_t& cursor);
// Any value that msgpack_skip_value accepts with NESTING_BUDGET; the raw
// bytes of the whole value.
std::optional<ByteView> read_raw_value(ByteView input, std::size_t& cursor);

// Validates and steps over one whole value of any kind (ext values included).
// Containers nest at most `budget` deep: with a budget of 64, 64 nested
// arrays or maps pass and a 65th fails the whole value. False on any
// malformed or truncated value, leaving the cursor unmoved.
bool msgpack_skip_value(ByteView input, std::size_t& cursor, std::uint32_t budget);

}  // namespace quonet_core::msgpack
