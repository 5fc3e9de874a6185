/*
 * Decodes a status answer from MessagePack bytes into a StatusReport that holds JSON. Both
 * byte-level entry points end in decode_status_array; the resource form first steps into the
 * second element of its wrapper. From there msgpack_to_json walks the statistics recursively and
 * takes object keys from msgpack_key_text, which falls back on append_display for numbers,
 * booleans, containers and extensions. Undecodable bytes and a wrong outer shape come back as
 * error text, while unusual values inside are converted rather than refused.
 */
#include "quonet_cli/tools/status_reply.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "quonet_core/text.h"

namespace quonet_cli::tools {

namespace {

namespace rpc = quonet_std::rpc;
using Json = nlohmann::json;

// A view without a copy, good only while `bytes` lives unchanged.
std::string_view as_text(const quonet_core::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// JSON strings must be UTF-8, and by default nlohmann throws when it writes one that is not, so
// other bytes leave as hex: the single byte 0xff becomes "ff".
std::string text_or_hex(const quonet_core::Bytes& bytes) {
  const std::string_view text = as_text(bytes);
  if (quonet_core::valid_utf8(text)) return std::string(text);
  return quonet_core::to_hex(bytes);
}

// JSON cannot write NaN or infinity, so they become null already in the value and not just when it
// is printed.
Json float_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Bytes as decimal numbers: 0x01 0xff reads "[1, 255]".
void append_byte_list(std::string& out, const quonet_core::Bytes& bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::to_string(bytes[i]);
  }
  out += ']';
}

// How a value reads when it stands inside a container key; texts quoted, so
// that ["1"] and [1] stay two keys.
void append_display(std::string& out, const rpc::MsgpackValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "nil";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          out += fmt::to_string(v);
        } else if constexpr (std::is_same_v<T, rpc::MsgpackNegInt>) {
          out += fmt::to_string(v.value);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, rpc::MsgpackStr>) {
          out += '"';
          out += text_or_hex(v.bytes);
          out += '"';
        } else if constexpr (std::is_same_v<T, rpc::MsgpackBin>) {
          append_byte_list(out, v.bytes);
        } else if constexpr (std::is_same_v<T, rpc::MsgpackArray>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ", ";
            append_display(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, rpc::MsgpackMap>) {
          out += '{';
          // Keys and values alternate in one flat list, so `i` moves by two, and testing i + 1
          // keeps the value's index in range.
          for (std::size_t i = 0; i + 1 < v.keys_and_values.size(); i += 2) {
            if (i != 0) out += ", ";
            append_display(out, v.keys_and_values[i]);
            out += ": ";
            append_display(out, v.keys_and_values[i + 1]);
          }
          out += '}';
        } else {
          // Makes the build fail if the variant gains an alternative, instead of letting it be
          // treated as an extension.
          static_assert(std::is_same_v<T, rpc::MsgpackExt>);
          // The type comes first, then the payload: type 5 with bytes 1 and 2 reads "[5, [1, 2]]".
          out += fmt::format("[{}, ", v.type);
          append_byte_list(out, v.data);
          out += ']';
        }
      },
      value.v);
}

}  // namespace

std::string msgpack_key_text(const rpc::MsgpackValue& key) {
  // Handled ahead of append_display, which writes "nil": a nil key is "null", but a key that is an
  // array holding nil is "[nil]".
  if (std::holds_alternative<std::monostate>(key.v)) return "null";
  // Unquoted at this level, so the text "1" and the number 1 give the same object key and the
  // later entry wins.
  if (const auto* text = std::get_if<rpc::MsgpackStr>(&key.v)) return text_or_hex(text->bytes);
  if (const auto* bin = std::get_if<rpc::MsgpackBin>(&key.v)) return quonet_core::to_hex(bin->bytes);
  std::string out;
  append_display(out, key);
  return out;
}

// Recurses once per level of nesting, so stack use grows with the depth of `value`, as it does in
// append_display for nested keys.
Json msgpack_to_json(const rpc::MsgpackValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint64_t>) {
          return v;
        } else if constexpr (std::is_same_v<T, rpc::MsgpackNegInt>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // Widening keeps the value but shows more digits: a 32-bit 0.1 is written as
          // 0.10000000149011612, where append_display gives 0.1.
          return float_json(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, rpc::MsgpackStr>) {
          return text_or_hex(v.bytes);
        } else if constexpr (std::is_same_v<T, rpc::MsgpackBin>) {
          return quonet_core::to_hex(v.bytes);
        } else if constexpr (std::is_same_v<T, rpc::MsgpackExt>) {
          // The extension's type number is dropped here; only append_display keeps it.
          return quonet_core::to_hex(v.data);
        } else if constexpr (std::is_same_v<T, rpc::MsgpackArray>) {
          Json array = Json::array();
          for (const auto& element : v) array.push_back(msgpack_to_json(element));
          return array;
        } else {
          static_assert(std::is_same_v<T, rpc::MsgpackMap>);
          Json object = Json::object();
          for (std::size_t i = 0; i + 1 < v.keys_and_values.size(); i += 2) {
            object[msgpack_key_text(v.keys_and_values[i])] = msgpack_to_json(v.keys_and_values[i + 1]);
          }
          return object;
        }
      },
      value.v);
}

// The first element may be of any type, and elements after the second are ignored. A second
// element that is not an integer leaves link_count empty without failing the reply.
std::expected<StatusReport, std::string> decode_status_array(const rpc::MsgpackValue& value) {
  const auto* array = std::get_if<rpc::MsgpackArray>(&value.v);
  if (!array) return std::unexpected("remote status response was not an array");
  if (array->empty()) return std::unexpected("remote status response was empty");
  StatusReport report{msgpack_to_json(array->front()), std::nullopt};
  if (array->size() >= 2) {
    // Integers sit in two alternatives of the variant, so both are tried. An unsigned
    // 18446744073709551615 comes out as -1.
    const auto& second = (*array)[1].v;
    // The count's 64 bits are taken as they are, whichever form carried it.
    if (const auto* count = std::get_if<std::uint64_t>(&second)) report.link_count = static_cast<std::int64_t>(*count);
    if (const auto* count = std::get_if<rpc::MsgpackNegInt>(&second)) report.link_count = count->value;
  }
  return report;
}

std::expected<StatusReport, std::string> decode_status_response(quonet_core::ByteView data) {
  auto value = rpc::read_msgpack_value(data);
  if (!value) return std::unexpected(fmt::format("could not decode remote status response: {}", value.error()));
  return decode_status_array(*value);
}

std::expected<StatusReport, std::string> decode_status_resource(quonet_core::ByteView data) {
  auto value = rpc::read_msgpack_value(data);
  if (!value) return std::unexpected(fmt::format("could not decode remote status resource: {}", value.error()));
  const auto* array = std::get_if<rpc::MsgpackArray>(&value->v);
  if (!array) return std::unexpected("remote status resource was not an array");
  if (array->size() < 2) return std::unexpected("remote status resource missing response payload");
  // Element 0 is passed over unread. From here on the error texts speak of a "response", which
  // tells a bad payload from a bad wrapper.
  return decode_status_array((*array)[1]);
}

}  // namespace quonet_cli::tools
