/*
 * Measures, pads, cuts and lower-cases UTF-8 text by characters instead of bytes. The functions
 * walk a text by the length quonet_core::next_utf8_char reports, so cuts fall where that decoder
 * ends a character. The character count drives both the padding and the cut from the end, and the
 * lower-casing drives the case-insensitive search. One locale, made on first use, is the only
 * state kept between calls.
 */
#include "quonet_cli/status/text.h"

#include <cwctype>

#include <locale.h>

#include "quonet_core/text.h"

namespace quonet_cli::status {

namespace {

// The lead byte holds the top bits and each continuation byte six more: U+00E9 becomes 0xC0|3 and
// 0x80|0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Byte offset of the character `count` characters into the text, or the
// text's size when it is shorter.
std::size_t offset_of_char(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (; count > 0 && pos < text.size(); --count) pos += quonet_core::next_utf8_char(text, pos).length;
  return pos;
}

locale_t c_utf8_locale() {
  // Made once and kept for the process: the mapping never changes.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Null when newlocale failed; lower_text then lowers ASCII only.
  return locale;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : quonet_core::next_utf8_char(text, pos).length;
  }
  return count;
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  const std::size_t count = char_count(text);
  // The comparison also keeps the unsigned subtraction from wrapping for a text longer than the
  // column.
  if (count < width) out.append(width - count, ' ');
}

std::string padded(std::string_view text, std::size_t width) {
  std::string out;
  append_padded(out, text, width);
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  return text.substr(0, offset_of_char(text, count));
}

std::string_view last_chars(std::string_view text, std::size_t count) {
  const std::size_t total = char_count(text);
  // Returning here keeps total - count from wrapping below. For "abcde" and 2, the cut starts 3
  // characters in and leaves "de".
  if (total <= count) return text;
  return text.substr(offset_of_char(text, total - count));
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = c_utf8_locale();
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      ++pos;
      continue;
    }
    const auto ch = quonet_core::next_utf8_char(text, pos);
    if (!ch.valid || locale == static_cast<locale_t>(nullptr)) {
      out.append(text.substr(pos, ch.length));
    } else {
      // The lowered character may take a different number of bytes, so offsets into the result
      // need not fit the input.
      const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(ch.code_point), locale));
      append_utf8(out, lower);
    }
    pos += ch.length;
  }
  return out;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  return lower_text(haystack).find(lower_text(needle)) != std::string::npos;
}

}  // namespace quonet_cli::status
