#pragma once
// The error and the encoding tag of one RPC exchange, shared by the frames,
// the handshake, the server and the client.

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

  std::string display() const {
    switch (kind) {
      case Kind::Io:
        return "I/O error: " + io.message();
      case Kind::AuthenticationFailed:
        return "authentication failed";
      case Kind::InvalidMessageFormat:
        return "invalid message format: " + text;
      case Kind::PickleError:
        return "pickle error: " + text;
    }
    return {};
  }

  bool operator==(const RpcError&) const = default;
};

enum class RpcEncoding : std::uint8_t { Pickle, Msgpack };

inline std::string_view debug_text(RpcEncoding e) { return e == RpcEncoding::Pickle ? "Pickle" : "Msgpack"; }

}  // namespace quonet_std::rpc
