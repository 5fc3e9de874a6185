#pragma once
// The I/O-free half of the SAM bridge client (SAM 3.1, text form): the error
// type, reply lines and their parsing, the checks on text that goes into a
// command line, and I2P key material (I2P base64, the destination inside a
// private key, the .b32.i2p address). The connections live in sam_client.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quonet_core/bytes.h"

namespace quonet_std::interfaces::i2p {

inline constexpr std::string_view I2P_LOG = "quonet_std::interfaces::i2p";

// Offered as both the lowest and the highest version in the greeting.
inline constexpr std::string_view SAM_VERSION = "3.1";
// Bytes a reply line may hold before its line feed.
inline constexpr std::size_t SAM_LINE_LIMIT = 8192;
// Public key (256), signing key (128), certificate type (1) and payload length (2).
inline constexpr std::size_t I2P_DESTINATION_FIXED_SIZE = 387;
// Characters of a .b32.i2p address without its suffix.
inline constexpr std::size_t I2P_B32_ADDRESS_LENGTH = 52;

enum class SamErrorKind : std::uint8_t { Io, Timeout, Result, Protocol, Encoding };

struct SamError {
  SamErrorKind kind = SamErrorKind::Protocol;
  std::error_code io;                   // Io
  std::chrono::nanoseconds timeout{0};  // Timeout
  std::string message;  // Result: the RESULT value; Protocol, Encoding: the message; Io: what failed, if told

  static SamError io_error(std::error_code code, std::string what = {}) {
    return {SamErrorKind::Io, code, {}, std::move(what)};
  }
  static SamError timed_out(std::chrono::nanoseconds after) { return {SamErrorKind::Timeout, {}, after, {}}; }
  static SamError result(std::string value) { return {SamErrorKind::Result, {}, {}, std::move(value)}; }
  static SamError protocol(std::string message) { return {SamErrorKind::Protocol, {}, {}, std::move(message)}; }
  static SamError encoding(std::string message) { return {SamErrorKind::Encoding, {}, {}, std::move(message)}; }

  // "SAM I/O error: {}" (preceded by what failed when told), "SAM bridge did not reply within {}",
  // "SAM returned RESULT={}", "SAM protocol error: {}", "SAM encoding error: {}".
  std::string text() const;
};

// One parsed reply line.
struct SamReply {
  std::string topic;
  std::string action;
  std::map<std::string, std::string, std::less<>> fields;

  const std::string* field(std::string_view key) const {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  }
};

// Collects one reply line from bytes fed one at a time, so that the reader
// never takes a byte beyond the line feed (after a stream reply those bytes
// are the stream's first data).
class SamLineReader {
 public:
  SamLineReader() { buffer_.reserve(64); }

  // None while the line goes on; the line without its line feed and trailing
  // carriage returns (bytes that are not UTF-8 shown as U+FFFD) at the line
  // feed; Protocol "SAM reply line too long" at the byte past the limit.
  // After a line or an error the reader starts a new line.
  std::optional<std::expected<std::string, SamError>> push(std::uint8_t byte);

  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// Protocol "empty SAM reply: {}" or "SAM reply missing action: {}".
std::expected<SamReply, SamError> parse_sam_reply(std::string_view line);

// True only for a RESULT field that reads exactly "OK".
bool sam_result_ok(const SamReply& reply);
// The RESULT field, or "UNKNOWN".
std::string sam_result_text(const SamReply& reply);

// Text placed into a command line must stay one field: a blank, a control
// character or other white space would split it or start a new command.
// Encoding "{what} must not contain white space or control characters".
std::expected<void, SamError> check_sam_field(std::string_view text, std::string_view what);

// Both alphabets ("-" or "+" for 62, "~" or "/" for 63), "=" ignored
// anywhere; Encoding "invalid base64 symbol 0x{:02x}" for any other byte.
std::expected<quonet_core::Bytes, SamError> decode_i2p_base64(std::string_view text);

// The public destination at the start of a private key blob.
std::expected<quonet_core::Bytes, SamError> destination_from_private_key(std::string_view private_key);

// 52 lower-case RFC 4648 base32 characters of the destination's SHA-256,
// without padding and without the ".b32.i2p" suffix.
std::string i2p_b32_address(quonet_core::ByteView destination);

}  // namespace quonet_std::interfaces::i2p
