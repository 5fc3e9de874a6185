#include "quonet_core/msgpack.h"

#include <algorithm>
#include <bit>

namespace quonet_core::msgpack {

namespace msgpack_detail {

// Makes room for `extra` more bytes with the vector's usual doubling, so that
// a header and its content cost at most one reallocation and a record built
// from many small writes stays amortised linear.
void make_room(Bytes& out, std::size_t extra) {
  const std::size_t needed = out.size() + extra;
  if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() * 2));
}

// Appends a marker followed by `width` big-endian bytes of `value`.
void put_marker_be(Bytes& out, std::uint8_t marker, std::uint64_t value, unsigned width) {
  make_room(out, 1 + width);
  out.push_back(marker);
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Appends a header chosen by `len` among the 8-, 16- and 32-bit length forms,
// followed by the content. `marker8` may be 0 when the kind has no 8-bit form.
void put_sized(Bytes& out, std::uint8_t marker8, std::uint8_t marker16, std::uint8_t marker32, ByteView content) {
  const std::size_t len = content.size();
  make_room(out, 5 + len);
  if (marker8 != 0 && len < 0x100) {
    put_marker_be(out, marker8, len, 1);
  } else if (len <= 0xFFFF) {
    put_marker_be(out, marker16, len, 2);
  } else {
    put_marker_be(out, marker32, len, 4);
  }
  out.insert(out.end(), content.begin(), content.end());
}

// A cursor over the input that only ever moves inside it. Every take checks
// the remaining length first, so no length or count read from the input is
// used before it is known to fit.
struct Cursor {
  ByteView input;
  std::size_t pos;

  std::size_t remaining() const { return pos < input.size() ? input.size() - pos : 0; }

  std::optional<std::uint8_t> byte() {
    if (remaining() < 1) return std::nullopt;
    return input[pos++];
  }

  std::optional<std::uint64_t> be(unsigned width) {
    if (remaining() < width) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | input[pos + i];
    pos += width;
    return v;
  }

  std::optional<ByteView> take(std::uint64_t len) {
    if (pos > input.size() || len > remaining()) return std::nullopt;
    ByteView out = input.subspan(pos, static_cast<std::size_t>(len));
    pos += static_cast<std::size_t>(len);
    return out;
  }

  bool skip(std::uint64_t len) { return take(len).has_value(); }
};

// Reads a length field of `width` bytes and then that many content bytes.
std::optional<ByteView> sized_content(Cursor& c, unsigned width) {
  auto len = c.be(width);
  if (!len) return std::nullopt;
  return c.take(*len);
}

bool skip_items(Cursor& c, std::uint64_t count, std::uint32_t budget);

// Recursion goes only into containers and each level spends one unit of the
// budget, so the depth is bounded by the budget the caller gives.
bool skip_one(Cursor& c, std::uint32_t budget) {
  auto marker = c.byte();
  if (!marker) return false;
  const std::uint8_t m = *marker;

  if (m <= 0x7F || m >= 0xE0) return true;                  // positive and negative fixint
  if (m >= 0xA0 && m <= 0xBF) return c.skip(m & 0x1F);      // fixstr
  if (m >= 0x90 && m <= 0x9F) {                             // fixarray
    if (budget == 0) return false;
    return skip_items(c, m & 0x0F, budget - 1);
  }
  if (m >= 0x80 && m <= 0x8F) {                             // fixmap
    if (budget == 0) return false;
    return skip_items(c, 2ull * (m & 0x0F), budget - 1);
  }

  switch (m) {
    case 0xC0:  // nil
    case 0xC2:  // false
    case 0xC3:  // true
      return true;
    case 0xC4:  // bin8
    case 0xD9:  // str8
      return sized_content(c, 1).has_value();
    case 0xC5:  // bin16
    case 0xDA:  // str16
      return sized_content(c, 2).has_value();
    case 0xC6:  // bin32
    case 0xDB:  // str32
      return sized_content(c, 4).has_value();
    case 0xC7:  // ext8
    case 0xC8:  // ext16
    case 0xC9: {  // ext32
      auto len = c.be(m == 0xC7 ? 1 : m == 0xC8 ? 2 : 4);
      return len && c.skip(1) && c.skip(*len);
    }
    case 0xD4: return c.skip(1 + 1);   // fixext1
    case 0xD5: return c.skip(1 + 2);   // fixext2
    case 0xD6: return c.skip(1 + 4);   // fixext4
    case 0xD7: return c.skip(1 + 8);   // fixext8
    case 0xD8: return c.skip(1 + 16);  // fixext16
    case 0xCC:  // uint8
    case 0xD0:  // int8
      return c.skip(1);
    case 0xCD:  // uint16
    case 0xD1:  // int16
      return c.skip(2);
    case 0xCA:  // float32
    case 0xCE:  // uint32
    case 0xD2:  // int32
      return c.skip(4);
    case 0xCB:  // float64
    case 0xCF:  // uint64
    case 0xD3:  // int64
      return c.skip(8);
    case 0xDC:  // array16
    case 0xDD: {  // array32
      auto count = c.be(m == 0xDC ? 2 : 4);
      if (!count || budget == 0) return false;
      return skip_items(c, *count, budget - 1);
    }
    case 0xDE:  // map16
    case 0xDF: {  // map32
      auto count = c.be(m == 0xDE ? 2 : 4);
      if (!count || budget == 0) return false;
      return skip_items(c, 2 * *count, budget - 1);
    }
    default:  // 0xC1, never used by the format
      return false;
  }
}

// Every item takes at least one byte, so a count larger than what is left
// fails at once instead of looping over items that cannot be there.
bool skip_items(Cursor& c, std::uint64_t count, std::uint32_t budget) {
  if (count > c.remaining()) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!skip_one(c, budget)) return false;
  }
  return true;
}

// Runs one read on a private cursor and commits its position only when the
// read succeeds.
template <typename F>
auto committed(ByteView input, std::size_t& cursor, F&& read) {
  Cursor c{input, cursor};
  auto result = read(c);
  if (result) cursor = c.pos;
  return result;
}

}  // namespace msgpack_detail

using msgpack_detail::Cursor;
using msgpack_detail::put_marker_be;

void write_uint(Bytes& out, std::uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFF) {
    put_marker_be(out, 0xCC, value, 1);
  } else if (value <= 0xFFFF) {
    put_marker_be(out, 0xCD, value, 2);
  } else if (value <= 0xFFFFFFFF) {
    put_marker_be(out, 0xCE, value, 4);
  } else {
    put_marker_be(out, 0xCF, value, 8);
  }
}

void write_int(Bytes& out, std::int64_t value) {
  if (value >= 0) {
    write_uint(out, static_cast<std::uint64_t>(value));
    return;
  }
  // Two's complement bits of the value, cut to the chosen width.
  const auto bits = static_cast<std::uint64_t>(value);
  if (value >= -32) {
    out.push_back(static_cast<std::uint8_t>(bits));
  } else if (value >= INT8_MIN) {
    put_marker_be(out, 0xD0, bits, 1);
  } else if (value >= INT16_MIN) {
    put_marker_be(out, 0xD1, bits, 2);
  } else if (value >= INT32_MIN) {
    put_marker_be(out, 0xD2, bits, 4);
  } else {
    put_marker_be(out, 0xD3, bits, 8);
  }
}

void write_str(Bytes& out, ByteView text) {
  if (text.size() < 32) {
    msgpack_detail::make_room(out, 1 + text.size());
    out.push_back(static_cast<std::uint8_t>(0xA0 | text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return;
  }
  msgpack_detail::put_sized(out, 0xD9, 0xDA, 0xDB, text);
}

void write_str(Bytes& out, std::string_view text) { write_str(out, as_bytes(text)); }

void write_bin(Bytes& out, ByteView bytes) { msgpack_detail::put_sized(out, 0xC4, 0xC5, 0xC6, bytes); }

void write_fixarray_header(Bytes& out, std::uint32_t count) { write_array_header(out, count); }

void write_array_header(Bytes& out, std::uint32_t count) {
  if (count < 16) {
    out.push_back(static_cast<std::uint8_t>(0x90 | count));
  } else if (count <= 0xFFFF) {
    put_marker_be(out, 0xDC, count, 2);
  } else {
    put_marker_be(out, 0xDD, count, 4);
  }
}

void write_map_header(Bytes& out, std::uint32_t count) {
  if (count < 16) {
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
  } else if (count <= 0xFFFF) {
    put_marker_be(out, 0xDE, count, 2);
  } else {
    put_marker_be(out, 0xDF, count, 4);
  }
}

void write_map16_header(Bytes& out, std::uint16_t count) { put_marker_be(out, 0xDE, count, 2); }

void write_nil(Bytes& out) { out.push_back(0xC0); }

void write_bool(Bytes& out, bool value) { out.push_back(value ? 0xC3 : 0xC2); }

void write_float64(Bytes& out, double value) { put_marker_be(out, 0xCB, std::bit_cast<std::uint64_t>(value), 8); }

std::optional<std::uint64_t> read_uint(ByteView input, std::size_t& cursor) {
  return msgpack_detail::committed(input, cursor, [](Cursor& c) -> std::optional<std::uint64_t> {
    auto m = c.byte();
    if (!m) return std::nullopt;
    if (*m <= 0x7F) return *m;
    switch (*m) {
      case 0xCC: return c.be(1);
      case 0xCD: return c.be(2);
      case 0xCE: return c.be(4);
      case 0xCF: return c.be(8);
      default: return std::nullopt;
    }
  });
}

std::optional<double> read_float(ByteView input, std::size_t& cursor) {
  return msgpack_detail::committed(input, cursor, [](Cursor& c) -> std::optional<double> {
    auto m = c.byte();
    if (!m) return std::nullopt;
    if (*m == 0xCA) {
      auto bits = c.be(4);
      if (!bits) return std::nullopt;
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits)));
    }
    if (*m == 0xCB) {
      auto bits = c.be(8);
      if (!bits) return std::nullopt;
      return std::bit_cast<double>(*bits);
    }
    return std::nullopt;
  });
}

std::optional<ByteView> read_bin(ByteView input, std::size_t& cursor) {
  return msgpack_detail::committed(input, cursor, [](Cursor& c) -> std::optional<ByteView> {
    auto m = c.byte();
    if (!m) return std::nullopt;
    switch (*m) {
      case 0xC4: return msgpack_detail::sized_content(c, 1);
      case 0xC5: return msgpack_detail::sized_content(c, 2);
      case 0xC6: return msgpack_detail::sized_content(c, 4);
      default: return std::nullopt;
    }
  });
}

std::optional<std::string_view> read_str(ByteView input, std::size_t& cursor) {
  auto content = msgpack_detail::committed(input, cursor, [](Cursor& c) -> std::optional<ByteView> {
    auto m = c.byte();
    if (!m) return std::nullopt;
    if (*m >= 0xA0 && *m <= 0xBF) return c.take(*m & 0x1F);
    switch (*m) {
      case 0xD9: return msgpack_detail::sized_content(c, 1);
      case 0xDA: return msgpack_detail::sized_content(c, 2);
      default: return std::nullopt;
    }
  });
  if (!content) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(content->data()), content->size());
}

std::optional<std::uint32_t> read_array_len(ByteView input, std::size_t& cursor) {
  return msgpack_detail::committed(input, cursor, [](Cursor& c) -> std::optional<std::uint32_t> {
    auto m = c.byte();
    if (!m) return std::nullopt;
    if (*m >= 0x90 && *m <= 0x9F) return *m & 0x0F;
    std::optional<std::uint64_t> count;
    if (*m == 0xDC) count = c.be(2);
    if (*m == 0xDD) count = c.be(4);
    if (!count) return std::nullopt;
    return static_cast<std::uint32_t>(*count);
  });
}

std::optional<std::uint32_t> read_map_len(ByteView input, std::size_t& cursor) {
  return msgpack_detail::committed(input, cursor, [](Cursor& c) -> std::optional<std::uint32_t> {
    auto m = c.byte();
    if (!m) return std::nullopt;
    if (*m >= 0x80 && *m <= 0x8F) return *m & 0x0F;
    std::optional<std::uint64_t> count;
    if (*m == 0xDE) count = c.be(2);
    if (*m == 0xDF) count = c.be(4);
    if (!count) return std::nullopt;
    return static_cast<std::uint32_t>(*count);
  });
}

bool read_nil(ByteView input, std::size_t& cursor) {
  if (cursor >= input.size() || input[cursor] != 0xC0) return false;
  ++cursor;
  return true;
}

std::optional<bool> read_bool(ByteView input, std::size_t& cursor) {
  if (cursor >= input.size()) return std::nullopt;
  const std::uint8_t m = input[cursor];
  if (m != 0xC2 && m != 0xC3) return std::nullopt;
  ++cursor;
  return m == 0xC3;
}

std::optional<ByteView> read_raw_value(ByteView input, std::size_t& cursor) {
  const std::size_t start = cursor;
  if (!msgpack_skip_value(input, cursor, NESTING_BUDGET)) return std::nullopt;
  return input.subspan(start, cursor - start);
}

bool msgpack_skip_value(ByteView input, std::size_t& cursor, std::uint32_t budget) {
  Cursor c{input, cursor};
  if (!msgpack_detail::skip_one(c, budget)) return false;
  cursor = c.pos;
  return true;
}

}  // namespace quonet_core::msgpack
