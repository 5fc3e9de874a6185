/*
 * Turns the bridge's bytes into reply values and keys into addresses, without doing any network
 * traffic itself. SamLineReader gathers bytes into lines of valid UTF-8, parse_sam_reply splits a
 * line into topic, action and fields, and the result helpers read the RESULT field. For addresses,
 * decode_i2p_base64 gives the raw bytes, destination_from_private_key cuts the public part out of
 * a key, and i2p_b32_address hashes a destination into its short name. Failures are returned as
 * SamError values, whose text() builds the message for the log.
 */
#include "quonet_std/interfaces/i2p/sam.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "quonet_core/hash.h"
#include "quonet_core/text.h"
#include "quonet_std/duration_text.h"
#include "quonet_std/text_render.h"

namespace quonet_std::interfaces::i2p {

namespace {

// Every character that separates words of a reply: the Unicode White_Space
// set, as a bridge written in any language may use it.
bool sam_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Appends the text with every byte that is not part of valid UTF-8 replaced
// by U+FFFD, so that a reply is always valid text.
std::string sam_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(bytes, at);
    if (ch.valid) {
      out.append(bytes.substr(at, ch.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += ch.length;
  }
  return out;
}

// Maps a byte to its 6-bit value, or -1 for any other byte. The I2P symbols '-' and '~' and the
// standard '+' and '/' are both taken. '=' stays at -1, so the decoder has to skip it before the
// lookup.
constexpr std::array<std::int8_t, 256> sam_base64_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::int8_t>(i);
    table['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(52 + i);
  table['-'] = 62;
  table['+'] = 62;
  table['~'] = 63;
  table['/'] = 63;
  return table;
}

constexpr std::array<std::int8_t, 256> SAM_BASE64 = sam_base64_table();

}  // namespace

std::string SamError::text() const {
  switch (kind) {
    case SamErrorKind::Io:
      if (!message.empty()) return fmt::format("SAM I/O error: {}: {}", message, io.message());
      return fmt::format("SAM I/O error: {}", io.message());
    case SamErrorKind::Timeout: return fmt::format("SAM bridge did not reply within {}", compact_duration_text(timeout));
    case SamErrorKind::Result: return fmt::format("SAM returned RESULT={}", message);
    case SamErrorKind::Protocol: return fmt::format("SAM protocol error: {}", message);
    case SamErrorKind::Encoding: return fmt::format("SAM encoding error: {}", message);
  }
  return message;
}

// Gives nothing until a line is complete or too long. The buffer is emptied in both cases, so the
// reader can take the next line at once.
std::optional<std::expected<std::string, SamError>> SamLineReader::push(std::uint8_t byte) {
  if (byte == '\n') {
    std::size_t end = buffer_.size();
    while (end > 0 && buffer_[end - 1] == '\r') --end;
    std::string line = sam_valid_utf8(std::string_view(buffer_).substr(0, end));
    buffer_.clear();
    return std::expected<std::string, SamError>(std::move(line));
  }
  // A line of exactly the limit still passes if its line feed comes next. One byte more drops the
  // buffer and that byte, and whatever follows is taken as the start of a new line.
  if (buffer_.size() >= SAM_LINE_LIMIT) {
    buffer_.clear();
    return std::expected<std::string, SamError>(std::unexpected(SamError::protocol("SAM reply line too long")));
  }
  buffer_.push_back(static_cast<char>(byte));
  return std::nullopt;
}

// `start` marks the beginning of the current word and is npos between words, so runs of blanks
// produce no empty words.
std::expected<SamReply, SamError> parse_sam_reply(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < line.size();) {
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(line, at);
    const bool blank = ch.valid && is_white_space(ch.code_point);
    if (blank && start != std::string_view::npos) {
      words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
    at += ch.length;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));

  if (words.empty()) return std::unexpected(SamError::protocol(fmt::format("empty SAM reply: {}", line)));
  if (words.size() < 2) return std::unexpected(SamError::protocol(fmt::format("SAM reply missing action: {}", line)));
  SamReply reply;
  reply.topic = words[0];
  reply.action = words[1];
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // Splits at the first '=' only, so base64 padding stays in the value: "DESTINATION=ab==" gives
    // the value "ab==". A word without '=' becomes a key with an empty value, and a repeated key
    // keeps its last value.
    const std::size_t eq = word.find('=');
    std::string key(word.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : std::string(word.substr(eq + 1));
    reply.fields.insert_or_assign(std::move(key), std::move(value));
  }
  return reply;
}

bool sam_result_ok(const SamReply& reply) {
  const std::string* result = reply.field("RESULT");
  // A reply without a RESULT field does not count as success.
  return result != nullptr && *result == "OK";
}

std::string sam_result_text(const SamReply& reply) {
  const std::string* result = reply.field("RESULT");
  return result != nullptr ? *result : std::string("UNKNOWN");
}

// Blanks separate the words of a SAM line and a line feed ends it, so a value holding either would
// be read as more than one word or command. An empty text passes.
std::expected<void, SamError> check_sam_field(std::string_view text, std::string_view what) {
  for (std::size_t at = 0; at < text.size();) {
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(text, at);
    if (!ch.valid || is_white_space(ch.code_point) || sam_control(ch.code_point)) {
      return std::unexpected(
          SamError::encoding(fmt::format("{} must not contain white space or control characters", what)));
    }
    at += ch.length;
  }
  return {};
}

std::expected<quonet_core::Bytes, SamError> decode_i2p_base64(std::string_view text) {
  quonet_core::Bytes out;
  // Enough for any length: 7 characters reserve 1 * 3 + 2 = 5 bytes, which is what a full group
  // and three more characters decode to.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int count = 0;
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte == '=') continue;
    const std::int8_t value = SAM_BASE64[byte];
    if (value < 0) return std::unexpected(SamError::encoding(fmt::format("invalid base64 symbol 0x{:02x}", byte)));
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // Two characters carry one byte, three carry two; a lone one carries none.
  if (count == 2) {
    // Two characters hold 12 bits; the low 4 are filler and are shifted out.
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    // Three characters hold 18 bits, of which the low 2 are filler. "QUI" has the values 16, 20
    // and 8, so the group is 66824, and the shifts by 10 and 2 give the bytes 65 and 66, "AB".
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

std::expected<quonet_core::Bytes, SamError> destination_from_private_key(std::string_view private_key) {
  auto decoded = decode_i2p_base64(private_key);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  quonet_core::Bytes& key = *decoded;
  // This must come before the length is read, as bytes 385 and 386 lie in the fixed part.
  if (key.size() < I2P_DESTINATION_FIXED_SIZE) {
    return std::unexpected(SamError::encoding(fmt::format("private key too short: {} bytes", key.size())));
  }
  // The two bytes are the big-endian length of the certificate data behind the fixed part: 0x00
  // and 0x04 add 4 bytes to the destination.
  const std::size_t length =
      I2P_DESTINATION_FIXED_SIZE + ((std::size_t{key[385]} << 8) | std::size_t{key[386]});
  if (key.size() < length) {
    return std::unexpected(SamError::encoding(
        fmt::format("private key shorter than declared destination: {} < {}", key.size(), length)));
  }
  // Cuts off everything behind the destination, so the private part of the key is not in the
  // result.
  key.resize(length);
  return std::move(key);
}

// The 32-byte hash makes 51 characters of 5 bits and a last one for the remaining bit, 52 in all.
// The ".b32.i2p" ending is left to the callers.
std::string i2p_b32_address(quonet_core::ByteView destination) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";
  const quonet_core::Hash32 digest = quonet_core::full_hash(destination);
  std::string out;
  out.reserve(I2P_B32_ADDRESS_LENGTH);
  std::uint32_t bits = 0;
  int held = 0;
  for (const std::uint8_t byte : digest) {
    // Old bits are never masked off. At most 4 are still held when a byte comes in, so 12 matter,
    // and what is shifted out at the top has already been written.
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 5) {
      held -= 5;
      out.push_back(ALPHABET[(bits >> held) & 0x1F]);
    }
  }
  // 256 bits leave one: it fills the top of a last character.
  if (held > 0) out.push_back(ALPHABET[(bits << (5 - held)) & 0x1F]);
  return out;
}

}  // namespace quonet_std::interfaces::i2p
