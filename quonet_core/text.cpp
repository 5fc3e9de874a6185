#include "quonet_core/text.h"

namespace quonet_core {

bool valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = next_utf8_char(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

namespace {

// A character read at `pos`; when it is ill-formed, `prefix` is how many of
// its bytes start a character that could still be well formed (at least 1).
struct Scanned {
  Utf8Char c;
  std::size_t prefix = 1;
};

Scanned scan_utf8_char(std::string_view text, std::size_t pos) {
  auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte_at(pos);
  if (lead < 0x80) return {{lead, 1, true}};

  std::size_t length = 0;
  char32_t code_point = 0;
  // The second byte's range carries the shortest-form, surrogate and
  // U+10FFFF limits, so checking it alone rejects every ill-formed prefix.
  std::uint8_t second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {{lead, 1, false}};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return {{lead, 1, false}, i};
    const std::uint8_t b = byte_at(pos + i);
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    if (b < low || b > high) return {{lead, 1, false}, i};
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return {{code_point, length, true}};
}

}  // namespace

Utf8Char next_utf8_char(std::string_view text, std::size_t pos) { return scan_utf8_char(text, pos).c; }

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Scanned s = scan_utf8_char(text, pos);
    if (s.c.valid) {
      out.append(text.substr(pos, s.c.length));
      pos += s.c.length;
    } else {
      // One replacement character for the longest start of a character
      // that is cut off, as Unicode recommends and other decoders do.
      out += "\xEF\xBF\xBD";
      pos += s.prefix;
    }
  }
  return out;
}

std::string log_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = next_utf8_char(text, pos);
    pos += c.length;
    // Every character above 0x7E is replaced, as is every invalid byte
    // (all of them are 0x80 or above), so only ASCII needs a closer look.
    const bool plain = c.valid && c.code_point > 0x20 && c.code_point < 0x7F && c.code_point != '=';
    out += plain ? static_cast<char>(c.code_point) : '_';
  }
  return out;
}

std::string optional_number_text(std::optional<std::uint64_t> value) {
  return value ? std::to_string(*value) : std::string("none");
}

std::string ascii_only(std::string_view text) {
  // Every byte of a multi-byte character, and every invalid byte, is 0x80 or
  // above, so keeping the bytes below 0x80 keeps exactly the ASCII characters.
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) < 0x80) out += ch;
  }
  return out;
}

}  // namespace quonet_core
