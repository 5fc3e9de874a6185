#pragma once
// RPC replies as JSON, for the client tools to print and store.

#include <string>

#include <nlohmann/json.hpp>

#include "quonet_std/rpc/value.h"

namespace quonet_std::rpc {

// Never fails: integers beyond 64 bits become decimal strings, bytes hex
// strings, non-finite floats null, sets arrays in their own order, and dicts
// objects under the key texts of json_key_text (when two keys give one text,
// the later key in the dict's order wins).
nlohmann::json value_to_json(const RpcValue& value);

// The object key for a dict key: "null", "true"/"false", decimal integers,
// floats in their shortest digits without an exponent or a trailing ".0"
// ("NaN", "inf", "-inf" for the others), hex for bytes, text as it is, and
// the debug rendering for tuples and frozen sets.
std::string json_key_text(const RpcValue& key);

}  // namespace quonet_std::rpc
