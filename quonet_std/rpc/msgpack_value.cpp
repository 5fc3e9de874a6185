/*
 * Converts between MessagePack bytes and RpcValue in two stages, with a MsgpackValue tree in
 * between. Decoding parses the bytes into the tree and then maps the tree to an RpcValue; encoding
 * runs the same two stages backwards. The tree can hold more than an RpcValue takes, such as ext
 * values and 32-bit floats, so the second stage is where unsupported types, bad text and bad keys
 * are refused. Parsing reports failure by an exception that is caught before it leaves this code;
 * everything else returns std::expected.
 */
#include "quonet_std/rpc/msgpack_value.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "quonet_core/msgpack.h"
#include "quonet_core/text.h"

namespace quonet_std::rpc {

namespace {

using quonet_core::Bytes;
using quonet_core::ByteView;

constexpr const char* msgpack_eof_text = "unexpected end of input";

// Thrown from any depth of the recursive reader and turned into an unexpected result by
// read_msgpack_value, so the reading methods need no error checks between steps.
struct MsgpackReadError {
  std::string text;
};

// A cursor that never moves past the end; every read names what it was
// reading when the input ran out.
struct MsgpackReader {
  ByteView input;
  std::size_t pos = 0;

  // Cannot wrap below zero, because pos advances only after the wanted length has been checked
  // against this.
  std::size_t remaining() const { return input.size() - pos; }

  static MsgpackReadError cut() {
    return {std::string("I/O error while reading non-marker bytes: ") + msgpack_eof_text};
  }

  // Reads a big-endian unsigned number of 1 to 8 bytes: 01 2C with width 2 gives 1 * 256 + 44 =
  // 300. On a short input it throws before pos moves.
  std::uint64_t be(unsigned width) {
    if (remaining() < width) throw cut();
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | input[pos + i];
    pos += width;
    return v;
  }

  // Copies the bytes out, so the finished tree does not refer to the input. The length is compared
  // with what remains, never added to pos first, so a huge claimed length cannot overflow the sum.
  Bytes take(std::uint64_t len) {
    if (len > remaining()) throw cut();
    Bytes out(input.begin() + static_cast<std::ptrdiff_t>(pos), input.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += static_cast<std::size_t>(len);
    return out;
  }

  // Each item takes at least one byte, so the bytes left bound the items that can arrive. A claim
  // of 4,000,000,000 items with 3 bytes left reserves 3 places and then fails when the input runs
  // out.
  MsgpackValue array(std::uint64_t count, std::uint32_t level) {
    MsgpackArray items;
    // A count is only a claim: room grows with what actually arrives.
    items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining())));
    for (std::uint64_t i = 0; i < count; ++i) items.push_back(value(level + 1));
    return {std::move(items)};
  }

  MsgpackValue map(std::uint64_t count, std::uint32_t level) {
    MsgpackMap entries;
    // A pair needs at least two bytes, hence the halving; the doubling gives room for key and
    // value. With 7 bytes left and a large claimed count, 3 pairs or 6 places are reserved.
    entries.keys_and_values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / 2) * 2));
    // Keys and values are read alternately into one flat list, so its length is always even.
    // Counts come from at most 32 bits, so doubling one fits in 64.
    for (std::uint64_t i = 0; i < 2 * count; ++i) entries.keys_and_values.push_back(value(level + 1));
    return {std::move(entries)};
  }

  // The length has been read by the caller; the type byte follows it and must be taken before the
  // payload.
  MsgpackValue ext(std::uint64_t len) {
    const auto type = static_cast<std::int8_t>(be(1));
    return {MsgpackExt{type, take(len)}};
  }

  // Splits by sign, so a non-negative number has one form in the tree whatever marker carried it:
  // D0 05 and the single byte 05 both become unsigned 5.
  static MsgpackValue integer(std::int64_t v) {
    if (v < 0) return {MsgpackNegInt{v}};
    return {static_cast<std::uint64_t>(v)};
  }

  // Reads one value, calling itself through array and map. The level bounds the recursion, and
  // with it the call stack that nested input can use. Scalars count too: in [[1]] the outer array
  // is level 1, the inner one level 2 and the number level 3.
  MsgpackValue value(std::uint32_t level) {
    if (level > RPC_MSGPACK_DEPTH_LIMIT) throw MsgpackReadError{"depth limit exceeded"};
    if (remaining() < 1)
      throw MsgpackReadError{std::string("I/O error while reading marker byte: ") + msgpack_eof_text};
    // From here pos stands on the payload or length field. The tests below rely on their order:
    // the two integer ranges go first, then each upper bound starts where the previous one ended,
    // leaving C0 to DF for the switch.
    const std::uint8_t m = input[pos++];
    if (m <= 0x7F) return {std::uint64_t{m}};
    // The marker is itself the number in two's complement: E0 is -32 and FF is -1.
    if (m >= 0xE0) return integer(static_cast<std::int8_t>(m));
    if (m <= 0x8F) return map(m & 0x0F, level);
    if (m <= 0x9F) return array(m & 0x0F, level);
    // The low five bits are the length, so A5 is followed by 5 bytes of text. They are stored
    // unchecked; UTF-8 is tested only on conversion to an RpcValue.
    if (m <= 0xBF) return {MsgpackStr{take(m & 0x1F)}};
    switch (m) {
      case 0xC0:
        return {};
      case 0xC2:
        return {false};
      case 0xC3:
        return {true};
      case 0xC4:
        return {MsgpackBin{take(be(1))}};
      case 0xC5:
        return {MsgpackBin{take(be(2))}};
      case 0xC6:
        return {MsgpackBin{take(be(4))}};
      case 0xC7:
        return ext(be(1));
      case 0xC8:
        return ext(be(2));
      case 0xC9:
        return ext(be(4));
      case 0xCA:
        // Kept as a float rather than widened, so that writing the tree again gives the same four
        // bytes.
        return {std::bit_cast<float>(static_cast<std::uint32_t>(be(4)))};
      case 0xCB:
        return {std::bit_cast<double>(be(8))};
      case 0xCC:
        return {be(1)};
      case 0xCD:
        return {be(2)};
      case 0xCE:
        return {be(4)};
      case 0xCF:
        return {be(8)};
      case 0xD0:
        // The narrowing cast restores the sign that be() drops: FF is read as 255, becomes -1 as
        // an int8_t and is then widened to 64 bits.
        return integer(static_cast<std::int8_t>(be(1)));
      case 0xD1:
        return integer(static_cast<std::int16_t>(be(2)));
      case 0xD2:
        return integer(static_cast<std::int32_t>(be(4)));
      case 0xD3:
        return integer(static_cast<std::int64_t>(be(8)));
      case 0xD4:
        return ext(1);
      case 0xD5:
        return ext(2);
      case 0xD6:
        return ext(4);
      case 0xD7:
        return ext(8);
      case 0xD8:
        return ext(16);
      case 0xD9:
        return {MsgpackStr{take(be(1))}};
      case 0xDA:
        return {MsgpackStr{take(be(2))}};
      case 0xDB:
        return {MsgpackStr{take(be(4))}};
      case 0xDC:
        return array(be(2), level);
      case 0xDD:
        return array(be(4), level);
      case 0xDE:
        return map(be(2), level);
      case 0xDF:
        return map(be(4), level);
      default:
        throw MsgpackReadError{"invalid marker byte 0xc1"};
    }
  }
};

// Writes the marker and then the low `width` bytes of the value, highest first: marker C8 with 300
// and width 2 gives C8 01 2C. Higher bytes are dropped silently, so the caller picks a width that
// fits.
void msgpack_write_be(Bytes& out, std::uint8_t marker, std::uint64_t value, unsigned width) {
  out.push_back(marker);
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The widest length field in the format has 32 bits. The casts to uint32_t in write_msgpack_value
// lose nothing only because this limit is checked before them.
constexpr std::uint64_t msgpack_length_limit = std::numeric_limits<std::uint32_t>::max();

std::expected<void, std::string> msgpack_check_length(std::size_t length) {
  if (length > msgpack_length_limit) {
    return std::unexpected("length " + std::to_string(length) + " exceeds the format's limit");
  }
  return {};
}

std::expected<void, std::string> msgpack_write_ext(Bytes& out, const MsgpackExt& ext) {
  if (auto ok = msgpack_check_length(ext.data.size()); !ok) return ok;
  const std::size_t n = ext.data.size();
  // Payloads of exactly 1, 2, 4, 8 or 16 bytes have markers that imply the length. Any other size,
  // zero included, writes a length field: 3 bytes give C7 03, then the type and the data.
  switch (n) {
    case 1:
      out.push_back(0xD4);
      break;
    case 2:
      out.push_back(0xD5);
      break;
    case 4:
      out.push_back(0xD6);
      break;
    case 8:
      out.push_back(0xD7);
      break;
    case 16:
      out.push_back(0xD8);
      break;
    default:
      if (n <= 0xFF)
        msgpack_write_be(out, 0xC7, n, 1);
      else if (n <= 0xFFFF)
        msgpack_write_be(out, 0xC8, n, 2);
      else
        msgpack_write_be(out, 0xC9, n, 4);
  }
  out.push_back(static_cast<std::uint8_t>(ext.type));
  out.insert(out.end(), ext.data.begin(), ext.data.end());
  return {};
}

RpcError msgpack_format_error(std::string text) { return RpcError::invalid_message_format(std::move(text)); }

// Steps through the text one character at a time and stops at the first invalid one. Empty input
// is valid.
bool msgpack_valid_utf8(const Bytes& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = quonet_core::next_utf8_char(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

std::string msgpack_as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Map keys may be text, bytes, booleans or integers; nil, floats, arrays, maps and ext values are
// refused. value_to_msgpack accepts the same kinds of key.
std::expected<RpcValue, RpcError> msgpack_key_to_value(const MsgpackValue& key) {
  if (const auto* s = std::get_if<MsgpackStr>(&key.v)) {
    if (!msgpack_valid_utf8(s->bytes)) return std::unexpected(msgpack_format_error("non-utf8 msgpack key"));
    return RpcValue::string(msgpack_as_text(s->bytes));
  }
  if (const auto* b = std::get_if<MsgpackBin>(&key.v)) return RpcValue::bytes(b->bytes);
  if (const auto* b = std::get_if<bool>(&key.v)) return RpcValue::boolean(*b);
  if (const auto* u = std::get_if<std::uint64_t>(&key.v)) {
    // Stricter than for plain values, which wrap to negative. If keys wrapped as well, 2^64 - 1
    // would become -1 and collide with a real key of -1.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(msgpack_format_error("msgpack integer key out of range"));
    }
    return RpcValue::i64(static_cast<std::int64_t>(*u));
  }
  if (const auto* n = std::get_if<MsgpackNegInt>(&key.v)) return RpcValue::i64(n->value);
  return std::unexpected(msgpack_format_error("unsupported msgpack map key"));
}

}  // namespace

// Reads the first value in the input and does not look at bytes after it. Only the reader's own
// error is caught; others, such as a failed allocation, pass through.
std::expected<MsgpackValue, std::string> read_msgpack_value(ByteView input) {
  MsgpackReader reader{input};
  try {
    return reader.value(1);
  } catch (MsgpackReadError& e) {
    return std::unexpected(std::move(e.text));
  }
}

// Appends to `out`. After a failure `out` may already hold part of the value, such as an array
// header and its first items, so the caller must discard it.
std::expected<void, std::string> write_msgpack_value(Bytes& out, const MsgpackValue& value) {
  namespace mp = quonet_core::msgpack;
  return std::visit(
      [&out](const auto& v) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          mp::write_nil(out);
        } else if constexpr (std::is_same_v<T, bool>) {
          mp::write_bool(out, v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          mp::write_uint(out, v);
        } else if constexpr (std::is_same_v<T, MsgpackNegInt>) {
          mp::write_int(out, v.value);
        } else if constexpr (std::is_same_v<T, float>) {
          msgpack_write_be(out, 0xCA, std::bit_cast<std::uint32_t>(v), 4);
        } else if constexpr (std::is_same_v<T, double>) {
          mp::write_float64(out, v);
        } else if constexpr (std::is_same_v<T, MsgpackStr>) {
          if (auto ok = msgpack_check_length(v.bytes.size()); !ok) return ok;
          mp::write_str(out, ByteView(v.bytes));
        } else if constexpr (std::is_same_v<T, MsgpackBin>) {
          if (auto ok = msgpack_check_length(v.bytes.size()); !ok) return ok;
          mp::write_bin(out, v.bytes);
        } else if constexpr (std::is_same_v<T, MsgpackArray>) {
          if (auto ok = msgpack_check_length(v.size()); !ok) return ok;
          mp::write_array_header(out, static_cast<std::uint32_t>(v.size()));
          for (const auto& item : v) {
            if (auto ok = write_msgpack_value(out, item); !ok) return ok;
          }
        } else if constexpr (std::is_same_v<T, MsgpackMap>) {
          if (auto ok = msgpack_check_length(v.size()); !ok) return ok;
          mp::write_map_header(out, static_cast<std::uint32_t>(v.size()));
          for (const auto& item : v.keys_and_values) {
            if (auto ok = write_msgpack_value(out, item); !ok) return ok;
          }
        } else {
          return msgpack_write_ext(out, v);
        }
        return {};
      },
      value.v);
}

std::expected<RpcValue, RpcError> value_from_msgpack(const MsgpackValue& value) {
  return std::visit(
      [](const auto& v) -> std::expected<RpcValue, RpcError> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return RpcValue::none();
        } else if constexpr (std::is_same_v<T, bool>) {
          return RpcValue::boolean(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // 2^63 and above keep their 64 bits and read as negative.
          return RpcValue::i64(static_cast<std::int64_t>(v));
        } else if constexpr (std::is_same_v<T, MsgpackNegInt>) {
          return RpcValue::i64(v.value);
        } else if constexpr (std::is_same_v<T, float>) {
          // Widening is exact, but the original width is forgotten: encoding the RpcValue again
          // writes a 64-bit float.
          return RpcValue::f64(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return RpcValue::f64(v);
        } else if constexpr (std::is_same_v<T, MsgpackStr>) {
          if (!msgpack_valid_utf8(v.bytes)) return std::unexpected(msgpack_format_error("non-utf8 msgpack string"));
          return RpcValue::string(msgpack_as_text(v.bytes));
        } else if constexpr (std::is_same_v<T, MsgpackBin>) {
          return RpcValue::bytes(v.bytes);
        } else if constexpr (std::is_same_v<T, MsgpackArray>) {
          RpcItems items;
          items.reserve(v.size());
          for (const auto& item : v) {
            auto converted = value_from_msgpack(item);
            if (!converted) return converted;
            items.push_back(std::move(*converted));
          }
          return RpcValue::list(std::move(items));
        } else if constexpr (std::is_same_v<T, MsgpackMap>) {
          RpcDictItems dict;
          const auto& flat = v.keys_and_values;
          // Even positions hold keys and the next odd ones their values. The bound i + 1 keeps
          // flat[i + 1] inside the list even if a tree built elsewhere has an odd length.
          for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
            auto k = msgpack_key_to_value(flat[i]);
            if (!k) return k;
            auto converted = value_from_msgpack(flat[i + 1]);
            if (!converted) return converted;
            // When a key occurs twice, the later value replaces the earlier one.
            dict.insert_or_assign(std::move(*k), std::move(*converted));
          }
          return RpcValue::dict(std::move(dict));
        } else {
          // What is left is ext, which can be read and written as a tree but has no RpcValue
          // counterpart.
          return std::unexpected(msgpack_format_error("unexpected msgpack ext type"));
        }
      },
      value.v);
}

std::expected<MsgpackValue, RpcError> value_to_msgpack(const RpcValue& value) {
  using Kind = RpcValue::Kind;
  switch (value.kind()) {
    case Kind::None:
      return MsgpackValue{};
    case Kind::Bool:
      return MsgpackValue{*value.get_bool()};
    case Kind::I64: {
      const std::int64_t n = *value.get_i64();
      // Keeps the same split by sign as the reader, so MsgpackNegInt holds negative numbers only.
      if (n < 0) return MsgpackValue{MsgpackNegInt{n}};
      return MsgpackValue{static_cast<std::uint64_t>(n)};
    }
    case Kind::F64:
      return MsgpackValue{*value.get_f64()};
    case Kind::Bytes:
      return MsgpackValue{MsgpackBin{*value.get_bytes()}};
    case Kind::String: {
      const std::string& s = *value.get_string();
      return MsgpackValue{MsgpackStr{Bytes(s.begin(), s.end())}};
    }
    case Kind::List:
    // MessagePack has one sequence type, so a tuple is written like a list and decodes as a list.
    case Kind::Tuple: {
      MsgpackArray items;
      items.reserve(value.get_items()->size());
      for (const auto& item : *value.get_items()) {
        auto converted = value_to_msgpack(item);
        if (!converted) return converted;
        items.push_back(std::move(*converted));
      }
      return MsgpackValue{std::move(items)};
    }
    case Kind::Dict: {
      MsgpackMap entries;
      entries.keys_and_values.reserve(2 * value.get_dict()->size());
      for (const auto& [key, val] : *value.get_dict()) {
        // The key's kind is checked before it is converted. The four kinds let through here always
        // convert, which is why `k` is dereferenced below without a test, unlike `converted`.
        // Allowing a kind that can fail would need that test added.
        switch (key.kind()) {
          case Kind::Bytes:
          case Kind::String:
          case Kind::Bool:
          case Kind::I64:
            break;
          default:
            return std::unexpected(msgpack_format_error("unsupported msgpack map key: " + debug_text(key)));
        }
        auto k = value_to_msgpack(key);
        auto converted = value_to_msgpack(val);
        if (!converted) return converted;
        entries.keys_and_values.push_back(std::move(*k));
        entries.keys_and_values.push_back(std::move(*converted));
      }
      return MsgpackValue{std::move(entries)};
    }
    // These kinds have no encoding here, and one of them anywhere inside a list or dictionary
    // fails the whole conversion.
    case Kind::Int:
    case Kind::Set:
    case Kind::FrozenSet:
      break;
  }
  return std::unexpected(msgpack_format_error("cannot msgpack-encode response value: " + debug_text(value)));
}

// Only parse failures get the prefix, as in "msgpack decode: depth limit exceeded"; errors from
// the conversion to RpcValue are returned with their own text.
std::expected<RpcValue, RpcError> decode_msgpack_value(ByteView input) {
  auto value = read_msgpack_value(input);
  if (!value) return std::unexpected(msgpack_format_error("msgpack decode: " + value.error()));
  return value_from_msgpack(*value);
}

// The whole tree is converted before a byte is written, and the buffer is local, so a failure at
// either stage returns no partial output.
std::expected<Bytes, RpcError> encode_msgpack_value(const RpcValue& value) {
  auto converted = value_to_msgpack(value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  Bytes out;
  if (auto ok = write_msgpack_value(out, *converted); !ok) {
    return std::unexpected(msgpack_format_error("msgpack encode: " + ok.error()));
  }
  return out;
}

}  // namespace quonet_std::rpc
