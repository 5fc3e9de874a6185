/*
 * Turns RPC values into JSON by recursion: value_to_json walks lists, tuples, sets and dicts down
 * to their scalars and asks json_key_text for the text of each dict key, since JSON object keys
 * can only be strings. Both switch on the kind first, which is what makes the getter dereferenced
 * in each case non-null.
 */
#include "quonet_std/rpc/value_json.h"

#include <cmath>

#include "quonet_std/text_render.h"

namespace quonet_std::rpc {

std::string json_key_text(const RpcValue& key) {
  using Kind = RpcValue::Kind;
  switch (key.kind()) {
    case Kind::None:
      return "null";
    case Kind::Bool:
      return *key.get_bool() ? "true" : "false";
    case Kind::I64:
      return std::to_string(*key.get_i64());
    case Kind::Int:
      return key.get_int()->decimal_text();
    case Kind::F64: {
      // Key texts go without the ".0" that marks a float elsewhere.
      std::string text = render_float(*key.get_f64());
      // A key rendered as "2.0" thus becomes "2", the text an integer key 2 gives.
      if (text.ends_with(".0")) text.resize(text.size() - 2);
      return text;
    }
    case Kind::Bytes:
      return quonet_core::to_hex(*key.get_bytes());
    case Kind::String:
      return *key.get_string();
    default:
      return debug_text(key);
  }
}

nlohmann::json value_to_json(const RpcValue& value) {
  using Kind = RpcValue::Kind;
  switch (value.kind()) {
    case Kind::None:
      return nullptr;
    case Kind::Bool:
      return *value.get_bool();
    case Kind::I64: {
      const std::int64_t n = *value.get_i64();
      // Non-negative numbers go in as the library's unsigned number type and negative ones as its
      // signed type; the printed digits are the same either way.
      if (n >= 0) return static_cast<std::uint64_t>(n);
      return n;
    }
    case Kind::Int:
      return value.get_int()->decimal_text();
    case Kind::F64: {
      const double d = *value.get_f64();
      // JSON has no notation for NaN or the infinities.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Kind::Bytes:
      return quonet_core::to_hex(*value.get_bytes());
    case Kind::String:
      return *value.get_string();
    case Kind::List:
    case Kind::Tuple: {
      auto out = nlohmann::json::array();
      for (const auto& item : *value.get_items()) out.push_back(value_to_json(item));
      return out;
    }
    case Kind::Set:
    case Kind::FrozenSet: {
      auto out = nlohmann::json::array();
      for (const auto& item : *value.get_set_items()) out.push_back(value_to_json(item));
      return out;
    }
    case Kind::Dict: {
      // Entries come in the dict's order, so assigning each in turn leaves
      // the later of two keys with one text.
      auto out = nlohmann::json::object();
      // The integer key 1 and the text key "1" both give "1"; numbers sort before text, so the
      // text key's value is the one that stays.
      for (const auto& [key, val] : *value.get_dict()) out[json_key_text(key)] = value_to_json(val);
      return out;
    }
  }
  return nullptr;
}

}  // namespace quonet_std::rpc
