#pragma once
// The error of one RPC connection and the encoding a request came in.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quonet_std::rpc {

struct RpcError {
  enum class Kind : std::uint8_t { Io, AuthenticationFailed, InvalidMessageFormat, PickleError };

  Kind kind = Kind::Io;
  std::error_code io;  // Io only
  std::string text;    // InvalidMessageFormat and PickleError only

  static RpcError io_error(std::error_code ec) { return {Kind::Io, ec, {}}; }
  static RpcError authentication_failed() { return {Kind::AuthenticationFailed, {}, {}}; }
  static RpcError invalid_message_format(std::string text) { return {Kind::InvalidMessageFormat, {}, std::move(text)}; }
  static RpcError pickle_error(std::string text) { return {Kind::PickleError, {}, std::move(text)}; }

  // "I/O error: {}", "authentication failed", "invalid message format: {}"
  // or "pickle error: {}".
  std::string display() const;

  bool operator==(const RpcError&) const = default;
};

enum class RpcEncoding : std::uint8_t { Pickle, Msgpack };

// "Pickle" or "Msgpack".
std::string_view debug_text(RpcEncoding encoding);

}  // namespace quonet_std::rpc
