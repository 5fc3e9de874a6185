#pragma once
// The dynamically typed value of RPC requests and replies.
//
// Dictionaries and sets are kept in one fixed order of their keys, so a reply
// is written the same way whatever order its builder inserted entries in:
// None first, then every number (booleans as 0 and 1, integers of any size
// and floats, compared exactly by numeric value, NaN after every other number
// and all NaNs one key), then byte strings, text (both byte by byte, a proper
// prefix first), tuples (element by element, then by length) and frozen sets
// (likewise, in their own order). Keys that compare equal are one key, so
// true, 1 and 1.0 are one key and inserting any of them again replaces only
// the value. Lists, sets and dicts are never keys; the decoders refuse them,
// and the order still places them (after frozen sets) so that it stays total.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/big_int.h"

namespace quonet_std::rpc {

class RpcValue;

// The key order above.
std::weak_ordering compare_rpc_values(const RpcValue& a, const RpcValue& b);

struct RpcKeyOrder {
  using is_transparent = void;
  bool operator()(const RpcValue& a, const RpcValue& b) const { return compare_rpc_values(a, b) < 0; }
  // Looks text keys up without building a value.
  bool operator()(const RpcValue& a, std::string_view b) const;
  bool operator()(std::string_view a, const RpcValue& b) const;
};

using RpcItems = std::vector<RpcValue>;
using RpcSetItems = std::set<RpcValue, RpcKeyOrder>;
using RpcDictItems = std::map<RpcValue, RpcValue, RpcKeyOrder>;

class RpcValue {
 public:
  // In variant order; the underlying value is the variant's index.
  enum class Kind : std::uint8_t { None, Bool, I64, Int, F64, Bytes, String, List, Tuple, Set, FrozenSet, Dict };

  RpcValue() = default;

  static RpcValue none() { return {}; }
  static RpcValue boolean(bool value) { return RpcValue(Store(std::in_place_index<1>, value)); }
  static RpcValue i64(std::int64_t value) { return RpcValue(Store(std::in_place_index<2>, value)); }
  // An `I64` when the value fits in 64 signed bits, else an `Int`.
  static RpcValue integer(BigInt value);
  static RpcValue f64(double value) { return RpcValue(Store(std::in_place_index<4>, value)); }
  static RpcValue bytes(quonet_core::Bytes value) { return RpcValue(Store(std::in_place_index<5>, std::move(value))); }
  static RpcValue string(std::string value) { return RpcValue(Store(std::in_place_index<6>, std::move(value))); }
  static RpcValue list(RpcItems items) { return RpcValue(Store(std::in_place_index<7>, Seq{std::move(items)})); }
  static RpcValue tuple(RpcItems items) { return RpcValue(Store(std::in_place_index<8>, Seq{std::move(items)})); }
  static RpcValue set(RpcSetItems items) { return RpcValue(Store(std::in_place_index<9>, SetOf{std::move(items)})); }
  static RpcValue frozen_set(RpcSetItems items) {
    return RpcValue(Store(std::in_place_index<10>, SetOf{std::move(items)}));
  }
  static RpcValue dict(RpcDictItems items) { return RpcValue(Store(std::in_place_index<11>, Map{std::move(items)})); }

  Kind kind() const { return static_cast<Kind>(store_.index()); }

  // Each getter gives the content when the value is of that variant, else null.
  const bool* get_bool() const { return std::get_if<1>(&store_); }
  const std::int64_t* get_i64() const { return std::get_if<2>(&store_); }
  const BigInt* get_int() const { return std::get_if<3>(&store_); }
  const double* get_f64() const { return std::get_if<4>(&store_); }
  const quonet_core::Bytes* get_bytes() const { return std::get_if<5>(&store_); }
  const std::string* get_string() const { return std::get_if<6>(&store_); }
  // The elements of a `List` or a `Tuple`.
  const RpcItems* get_items() const;
  RpcItems* get_items();
  // The elements of a `Set` or a `FrozenSet`.
  const RpcSetItems* get_set_items() const;
  RpcSetItems* get_set_items();
  const RpcDictItems* get_dict() const;
  RpcDictItems* get_dict();

  // Whether the value may be a dict key or a set element.
  bool is_hashable() const;

  // The same variant with the same content; floats compare by their bits,
  // so a NaN equals itself and 0.0 differs from -0.0.
  friend bool operator==(const RpcValue& a, const RpcValue& b);

 private:
  struct Seq {
    RpcItems items;
  };
  struct SetOf {
    RpcSetItems items;
  };
  struct Map {
    RpcDictItems items;
  };
  using Store = std::variant<std::monostate, bool, std::int64_t, BigInt, double, quonet_core::Bytes, std::string, Seq,
                             Seq, SetOf, SetOf, Map>;

  explicit RpcValue(Store store) : store_(std::move(store)) {}

  Store store_;
};

// A copy of the text as a `String` (the caller vouches that it is UTF-8).
RpcValue make_string_value(std::string_view text);
// A copy of the bytes as `Bytes`.
RpcValue make_bytes_value(quonet_core::ByteView bytes);

// Typed reads of request fields by a text key: a copy of the value only when
// it has the wanted variant; a missing key or another variant is absent.
std::optional<std::string> dict_get_string(const RpcDictItems& dict, std::string_view key);
std::optional<quonet_core::Bytes> dict_get_bytes(const RpcDictItems& dict, std::string_view key);
// "max_hops" only when it is an `I64` (so an `Int` is absent too).
std::optional<std::int64_t> request_max_hops(const RpcDictItems& dict);

// A one-line rendering for error texts and log lines, in the shape
// `Dict({String("a"): Tuple([I64(1), F64(2.0)])})`.
std::string debug_text(const RpcValue& value);

}  // namespace quonet_std::rpc
