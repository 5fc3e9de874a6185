#pragma once
// MessagePack values as the RPC carries them, and their conversion to and
// from RPC values.
//
// The reader takes every form the format allows (non-shortest integers, str32,
// ext), so whatever a peer's library chose reads; the writer always picks the
// shortest form. Conversion then decides what the RPC accepts.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/rpc_error.h"
#include "quonet_std/rpc/value.h"

namespace quonet_std::rpc {

// A value is read at most this many levels deep; the top-level value is level 1.
inline constexpr std::uint32_t RPC_MSGPACK_DEPTH_LIMIT = 1024;

struct MsgpackValue;

struct MsgpackStr {
  quonet_core::Bytes bytes;  // as received; not checked for UTF-8
  bool operator==(const MsgpackStr&) const = default;
};
struct MsgpackBin {
  quonet_core::Bytes bytes;
  bool operator==(const MsgpackBin&) const = default;
};
struct MsgpackExt {
  std::int8_t type = 0;
  quonet_core::Bytes data;
  bool operator==(const MsgpackExt&) const = default;
};
// A negative integer, whichever form carried it; non-negative integers are
// held as std::uint64_t whichever form carried them.
struct MsgpackNegInt {
  std::int64_t value = -1;
  bool operator==(const MsgpackNegInt&) const = default;
};
using MsgpackArray = std::vector<MsgpackValue>;
// Entries in wire order, duplicates kept, as key, value, key, value...
// (a flat list: a pair of a still incomplete type cannot be a member here).
struct MsgpackMap {
  std::vector<MsgpackValue> keys_and_values;

  std::size_t size() const;  // entries
  friend bool operator==(const MsgpackMap&, const MsgpackMap&) = default;
};

struct MsgpackValue {
  // Nil, boolean, non-negative integer, negative integer, float 32, float 64,
  // string, bin, array, map, ext.
  std::variant<std::monostate, bool, std::uint64_t, MsgpackNegInt, float, double, MsgpackStr, MsgpackBin, MsgpackArray,
               MsgpackMap, MsgpackExt>
      v;

  friend bool operator==(const MsgpackValue&, const MsgpackValue&) = default;
};

inline std::size_t MsgpackMap::size() const { return keys_and_values.size() / 2; }

// Reads one value from the start of `input` (bytes after it are ignored).
// Errors are the texts "I/O error while reading marker byte: {}", "I/O error
// while reading non-marker bytes: {}" (input ends too early), "depth limit
// exceeded" and "invalid marker byte 0xc1".
std::expected<MsgpackValue, std::string> read_msgpack_value(quonet_core::ByteView input);

// Appends the value in its shortest form; fails only for a length beyond the
// format's 32-bit limit.
std::expected<void, std::string> write_msgpack_value(quonet_core::Bytes& out, const MsgpackValue& value);

// MessagePack → RPC value; every failure is InvalidMessageFormat.
std::expected<RpcValue, RpcError> value_from_msgpack(const MsgpackValue& value);
// RPC value → MessagePack; an `Int`, `Set` or `FrozenSet` anywhere, or a dict
// key that MessagePack cannot carry, is InvalidMessageFormat.
std::expected<MsgpackValue, RpcError> value_to_msgpack(const RpcValue& value);

// Reads and converts a request or reply ("msgpack decode: {}" on a read failure).
std::expected<RpcValue, RpcError> decode_msgpack_value(quonet_core::ByteView input);
// Converts and writes ("msgpack encode: {}" on a write failure).
std::expected<quonet_core::Bytes, RpcError> encode_msgpack_value(const RpcValue& value);

}  // namespace quonet_std::rpc
