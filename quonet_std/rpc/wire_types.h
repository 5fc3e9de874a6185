#pragma once
// The error and the encoding tag of one RPC exchange, shared by the frames,
// the handshake, the server and the client.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quonet_std::rpc {

// An operating-system error, or one of our own with the kind it stands for
// (timed-out, invalid-input) and a text that replaces the system's.
struct IoError {
  std::error_code code;
  std::string text;  // empty: the system's own text for `code`

  std::string display() const { return text.empty() ? code.message() : text; }
};

struct RpcError {
  enum class Kind : std::uint8_t { Io, AuthenticationFailed, InvalidMessageFormat, PickleError };

  Kind kind = Kind::Io;
  IoError io;        // Io only
  std::string text;  // InvalidMessageFormat and PickleError

  static RpcError from_io(std::error_code code, std::string text = {}) {
    return RpcError{Kind::Io, IoError{code, std::move(text)}, {}};
  }
  static RpcError authentication_failed() { return RpcError{Kind::AuthenticationFailed, {}, {}}; }
  static RpcError invalid_message_format(std::string text) {
    return RpcError{Kind::InvalidMessageFormat, {}, std::move(text)};
  }

  std::string display() const {
    switch (kind) {
      case Kind::Io:
        return "I/O error: " + io.display();
      case Kind::AuthenticationFailed:
        return "authentication failed";
      case Kind::InvalidMessageFormat:
        return "invalid message format: " + text;
      case Kind::PickleError:
        return "pickle error: " + text;
    }
    return {};
  }
};

enum class RpcEncoding : std::uint8_t { Pickle, Msgpack };

inline std::string_view debug_name(RpcEncoding e) { return e == RpcEncoding::Pickle ? "Pickle" : "Msgpack"; }

}  // namespace quonet_std::rpc
