/*
 * Orders, compares, reads and prints RPC values. There are two notions of sameness:
 * compare_rpc_values treats numbers by value across kinds, so true, 1 and 1.0 are equivalent,
 * while operator== also demands the same kind and, for floats, the same bits. Both recurse through
 * containers. RpcKeyOrder's text overloads must agree with compare_rpc_values, since the
 * dictionary getters find their keys by plain text.
 */
#include "quonet_std/rpc/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "quonet_std/text_render.h"

namespace quonet_std::rpc {

namespace {

using Kind = RpcValue::Kind;

// Kinds in the key order; every number shares one rank.
int rpc_value_rank(Kind kind) {
  // Values of different rank are ordered by rank alone. Apart from the numbers each kind has a
  // rank of its own, so equal ranks mean equal kinds.
  switch (kind) {
    case Kind::None:
      return 0;
    case Kind::Bool:
    case Kind::I64:
    case Kind::Int:
    case Kind::F64:
      return 1;
    case Kind::Bytes:
      return 2;
    case Kind::String:
      return 3;
    case Kind::Tuple:
      return 4;
    case Kind::FrozenSet:
      return 5;
    case Kind::List:
      return 6;
    case Kind::Set:
      return 7;
    case Kind::Dict:
      return 8;
  }
  return 9;
}

// Must equal the rank given to Kind::String above; if the two drift apart, looking up dictionary
// keys by text fails.
constexpr int rpc_string_rank = 3;

std::weak_ordering rpc_compare_byte_strings(const std::uint8_t* a, std::size_t an, const std::uint8_t* b,
                                            std::size_t bn) {
  const std::size_t n = std::min(an, bn);
  // An empty range may have a null pointer, which memcmp must not be given. Bytes compare as
  // unsigned, and on a shared prefix the shorter range comes first: "ab" before "abc".
  const int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return an <=> bn;
}

std::weak_ordering rpc_compare_texts(std::string_view a, std::string_view b) {
  return rpc_compare_byte_strings(reinterpret_cast<const std::uint8_t*>(a.data()), a.size(),
                                  reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
}

// An integer variant as an exact integer; I64 and Bool stay small when they can.
struct RpcExactInt {
  // Selects the field in use: wide when true, small when false.
  bool big = false;
  std::int64_t small = 0;
  BigInt wide;

  BigInt as_big() const { return big ? wide : BigInt::from_i64(small); }
};

// The value must be a Bool, I64 or Int; a float would reach the last line and dereference a null
// pointer. True counts as 1 and false as 0.
RpcExactInt rpc_exact_int(const RpcValue& v) {
  if (const bool* b = v.get_bool()) return {false, *b ? 1 : 0, {}};
  if (const std::int64_t* i = v.get_i64()) return {false, *i, {}};
  return {true, 0, *v.get_int()};
}

std::weak_ordering rpc_compare_ints(const RpcExactInt& a, const RpcExactInt& b) {
  // Two small integers compare directly, without building big ones.
  if (!a.big && !b.big) return a.small <=> b.small;
  return a.as_big() <=> b.as_big();
}

// An integer against a float, exactly, as Python compares them: a double
// stands for one exact rational, so no integer is merged with a neighbour
// that happens to round to the same double.
std::weak_ordering rpc_compare_int_float(const RpcExactInt& n, double f) {
  // NaN is placed after every number, infinity included, as in rpc_compare_floats; the order needs
  // one fixed place for it.
  if (std::isnan(f)) return std::weak_ordering::less;
  if (std::isinf(f)) return f > 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  // Integers strictly between -2^53 and 2^53 convert to double without rounding, so the plain
  // comparison is exact for them.
  constexpr std::int64_t exact_limit = std::int64_t{1} << 53;
  if (!n.big && n.small > -exact_limit && n.small < exact_limit) {
    const double d = static_cast<double>(n.small);
    if (d < f) return std::weak_ordering::less;
    if (d > f) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
  }
  // NaN and infinity are gone by now, so the floor is an integer and converts exactly. For n =
  // 9007199254740993 and f = 9007199254740992.0 this gives greater, where casting n to double
  // would round it to f. If n equals the floor, a fraction left in f makes n the smaller.
  const double floor_f = std::floor(f);
  const std::weak_ordering c = n.as_big() <=> BigInt::from_integral_double(floor_f);
  if (c != 0) return c;
  return floor_f == f ? std::weak_ordering::equivalent : std::weak_ordering::less;
}

std::weak_ordering rpc_compare_floats(double a, double b) {
  // All NaNs are equivalent to each other and greater than the rest. Raw < and > are both false
  // for NaN, which would make it equivalent to every number and break sorted containers. 0.0 and
  // -0.0 are equivalent here.
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan || b_nan)
    return a_nan == b_nan ? std::weak_ordering::equivalent
           : a_nan        ? std::weak_ordering::greater
                          : std::weak_ordering::less;
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering rpc_compare_numbers(const RpcValue& a, const RpcValue& b) {
  const double* fa = a.get_f64();
  const double* fb = b.get_f64();
  if (fa && fb) return rpc_compare_floats(*fa, *fb);
  if (fb) return rpc_compare_int_float(rpc_exact_int(a), *fb);
  // The helper takes the integer first, so its answer is for b against a; comparing 0 with it
  // turns less into greater and back.
  if (fa) return 0 <=> rpc_compare_int_float(rpc_exact_int(b), *fa);
  return rpc_compare_ints(rpc_exact_int(a), rpc_exact_int(b));
}

// Compares item by item, and the first difference decides; if one range is a prefix of the other,
// the shorter comes first. So [1, 2] is before [1, 2, 0], and [1, 3] is after [1, 2, 9].
// Dictionary pairs compare by key, then by value.
template <typename Range>
std::weak_ordering rpc_compare_ranges(const Range& a, const Range& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if constexpr (std::is_same_v<Range, RpcDictItems>) {
      if (auto c = compare_rpc_values(ia->first, ib->first); c != 0) return c;
      if (auto c = compare_rpc_values(ia->second, ib->second); c != 0) return c;
    } else {
      if (auto c = compare_rpc_values(*ia, *ib); c != 0) return c;
    }
  }
  return a.size() <=> b.size();
}

// Comparing bits lets a NaN equal an identical NaN and keeps 0.0 apart from -0.0, unlike the
// ordering.
bool rpc_same_float(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Declared ahead because containers and values print each other recursively.
void rpc_append_debug(std::string& out, const RpcValue& v);

template <typename Range>
void rpc_append_debug_items(std::string& out, const Range& items, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    if constexpr (std::is_same_v<Range, RpcDictItems>) {
      rpc_append_debug(out, item.first);
      out += ": ";
      rpc_append_debug(out, item.second);
    } else {
      rpc_append_debug(out, item);
    }
  }
  out += close;
}

// Scalars write their own closing bracket and return; containers break out to the shared one at
// the end. A list of 1 and true prints as List([I64(1), Bool(true)]), and a tuple also uses square
// brackets inside.
void rpc_append_debug(std::string& out, const RpcValue& v) {
  switch (v.kind()) {
    case Kind::None:
      out += "None";
      return;
    case Kind::Bool:
      out += *v.get_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case Kind::I64:
      out += "I64(" + std::to_string(*v.get_i64()) + ")";
      return;
    case Kind::Int:
      out += "Int(" + v.get_int()->decimal_text() + ")";
      return;
    case Kind::F64: {
      const double d = *v.get_f64();
      out += "F64(";
      out += render_float(d);
      out += ')';
      return;
    }
    case Kind::Bytes:
      out += "Bytes(" + quonet_core::to_hex(*v.get_bytes()) + ")";
      return;
    case Kind::String:
      out += "String(" + quote_text(*v.get_string()) + ")";
      return;
    case Kind::List:
      out += "List(";
      rpc_append_debug_items(out, *v.get_items(), '[', ']');
      break;
    case Kind::Tuple:
      out += "Tuple(";
      rpc_append_debug_items(out, *v.get_items(), '[', ']');
      break;
    case Kind::Set:
      out += "Set(";
      rpc_append_debug_items(out, *v.get_set_items(), '{', '}');
      break;
    case Kind::FrozenSet:
      out += "FrozenSet(";
      rpc_append_debug_items(out, *v.get_set_items(), '{', '}');
      break;
    case Kind::Dict:
      out += "Dict(";
      rpc_append_debug_items(out, *v.get_dict(), '{', '}');
      break;
  }
  out += ')';
}

}  // namespace

// Once the ranks match, b has the kind of a, or both are numbers, so the getters dereferenced
// below cannot return null.
std::weak_ordering compare_rpc_values(const RpcValue& a, const RpcValue& b) {
  const int ra = rpc_value_rank(a.kind());
  const int rb = rpc_value_rank(b.kind());
  if (ra != rb) return ra <=> rb;
  switch (a.kind()) {
    case Kind::None:
      return std::weak_ordering::equivalent;
    case Kind::Bool:
    case Kind::I64:
    case Kind::Int:
    case Kind::F64:
      return rpc_compare_numbers(a, b);
    case Kind::Bytes: {
      const auto& x = *a.get_bytes();
      const auto& y = *b.get_bytes();
      return rpc_compare_byte_strings(x.data(), x.size(), y.data(), y.size());
    }
    case Kind::String:
      return rpc_compare_texts(*a.get_string(), *b.get_string());
    case Kind::Tuple:
    case Kind::List:
      return rpc_compare_ranges(*a.get_items(), *b.get_items());
    case Kind::FrozenSet:
    case Kind::Set:
      return rpc_compare_ranges(*a.get_set_items(), *b.get_set_items());
    case Kind::Dict:
      return rpc_compare_ranges(*a.get_dict(), *b.get_dict());
  }
  return std::weak_ordering::equivalent;
}

bool RpcKeyOrder::operator()(const RpcValue& a, std::string_view b) const {
  const int ra = rpc_value_rank(a.kind());
  // A key that is not text is placed by rank: the integer 5 has rank 1 and sorts before any text,
  // a tuple has rank 4 and sorts after.
  if (ra != rpc_string_rank) return ra < rpc_string_rank;
  return rpc_compare_texts(*a.get_string(), b) < 0;
}

// Mirror of the overload above; a sorted container's find needs both directions.
bool RpcKeyOrder::operator()(std::string_view a, const RpcValue& b) const {
  const int rb = rpc_value_rank(b.kind());
  if (rb != rpc_string_rank) return rpc_string_rank < rb;
  return rpc_compare_texts(a, *b.get_string()) < 0;
}

// A value that fits 64 bits is stored as I64, so equal integers made here share one kind.
// operator== relies on that, as do readers that only ask for get_i64. The index picks the Int
// alternative and must follow the order of Store.
RpcValue RpcValue::integer(BigInt value) {
  if (auto small = value.to_i64()) return i64(*small);
  return RpcValue(Store(std::in_place_index<3>, std::move(value)));
}

// Lists and tuples share this getter, and any other kind gives null, so callers can test the kind
// and fetch the items in one step.
const RpcItems* RpcValue::get_items() const {
  if (auto* s = std::get_if<7>(&store_)) return &s->items;
  if (auto* s = std::get_if<8>(&store_)) return &s->items;
  return nullptr;
}

// as_const selects the const overload; without it this function would call itself. Casting const
// away is allowed because the object itself is not const here.
RpcItems* RpcValue::get_items() { return const_cast<RpcItems*>(std::as_const(*this).get_items()); }

const RpcSetItems* RpcValue::get_set_items() const {
  if (auto* s = std::get_if<9>(&store_)) return &s->items;
  if (auto* s = std::get_if<10>(&store_)) return &s->items;
  return nullptr;
}

RpcSetItems* RpcValue::get_set_items() { return const_cast<RpcSetItems*>(std::as_const(*this).get_set_items()); }

const RpcDictItems* RpcValue::get_dict() const {
  if (auto* s = std::get_if<11>(&store_)) return &s->items;
  return nullptr;
}

RpcDictItems* RpcValue::get_dict() { return const_cast<RpcDictItems*>(std::as_const(*this).get_dict()); }

// Lists, sets and dictionaries are never hashable. A tuple or frozen set is hashable only if every
// item is, checked recursively: (1, 2) is, (1, [2]) is not, and an empty one is.
bool RpcValue::is_hashable() const {
  auto all_hashable = [](const auto& items) {
    return std::all_of(items.begin(), items.end(), [](const RpcValue& v) { return v.is_hashable(); });
  };
  switch (kind()) {
    case Kind::List:
    case Kind::Set:
    case Kind::Dict:
      return false;
    case Kind::Tuple:
      return all_hashable(*get_items());
    case Kind::FrozenSet:
      return all_hashable(*get_set_items());
    default:
      return true;
  }
}

bool operator==(const RpcValue& a, const RpcValue& b) {
  // The kind check comes first, so I64(1), F64(1.0) and Bool(true) are all unequal although they
  // are equivalent as keys.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::None:
      return true;
    case Kind::Bool:
      return *a.get_bool() == *b.get_bool();
    case Kind::I64:
      return *a.get_i64() == *b.get_i64();
    case Kind::Int:
      return *a.get_int() == *b.get_int();
    case Kind::F64:
      return rpc_same_float(*a.get_f64(), *b.get_f64());
    case Kind::Bytes:
      return *a.get_bytes() == *b.get_bytes();
    case Kind::String:
      return *a.get_string() == *b.get_string();
    case Kind::List:
    case Kind::Tuple:
      return *a.get_items() == *b.get_items();
    case Kind::Set:
    case Kind::FrozenSet: {
      const auto& x = *a.get_set_items();
      const auto& y = *b.get_set_items();
      // Given both end iterators, std::equal also returns false when the sizes differ.
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case Kind::Dict: {
      const auto& x = *a.get_dict();
      const auto& y = *b.get_dict();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                        [](const auto& p, const auto& q) { return p.first == q.first && p.second == q.second; });
    }
  }
  return false;
}

RpcValue make_string_value(std::string_view text) { return RpcValue::string(std::string(text)); }

RpcValue make_bytes_value(quonet_core::ByteView bytes) {
  return RpcValue::bytes(quonet_core::Bytes(bytes.begin(), bytes.end()));
}

// A missing key and a value of another kind both give nullopt, so a caller cannot tell them apart.
// An empty string is a present value, and the result is a copy that outlives the dictionary.
std::optional<std::string> dict_get_string(const RpcDictItems& dict, std::string_view key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->second.get_string()) return std::nullopt;
  return *it->second.get_string();
}

std::optional<quonet_core::Bytes> dict_get_bytes(const RpcDictItems& dict, std::string_view key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->second.get_bytes()) return std::nullopt;
  return *it->second.get_bytes();
}

// Only an I64 counts as a limit. None, a Bool, a float or an Int too large for 64 bits gives
// nullopt, the same as a missing key. The number is not range-checked, so a negative one is
// returned as it came.
std::optional<std::int64_t> request_max_hops(const RpcDictItems& dict) {
  auto it = dict.find(std::string_view("max_hops"));
  if (it == dict.end() || !it->second.get_i64()) return std::nullopt;
  return *it->second.get_i64();
}

std::string debug_text(const RpcValue& value) {
  std::string out;
  rpc_append_debug(out, value);
  return out;
}

}  // namespace quonet_std::rpc
