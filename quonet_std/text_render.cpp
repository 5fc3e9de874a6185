#include "quonet_std/text_render.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "quonet_core/text.h"

namespace quonet_std {

bool steers_terminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The text with its ASCII bytes from `lowest_plain` up to '~' copied as they
// are, the common case, without decoding; every byte that is not part of
// valid UTF-8 becomes U+FFFD, and every other character is appended by
// `other(out, code_point, its_bytes)`.
template <class Other>
std::string map_characters(std::string_view text, unsigned char lowest_plain, Other other) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= lowest_plain && byte < 0x7F) {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(text, pos);
    if (ch.valid) {
      other(out, ch.code_point, text.substr(pos, ch.length));
    } else {
      out.append(REPLACEMENT_CHARACTER);
    }
    pos += ch.length;
  }
  return out;
}

}  // namespace

std::string terminal_text(std::string_view text, Tabs tabs) {
  return map_characters(text, 0x20, [tabs](std::string& out, char32_t c, std::string_view bytes) {
    const bool kept_tab = tabs == Tabs::Kept && c == U'\t';
    out.append(kept_tab || !steers_terminal(c) ? bytes : REPLACEMENT_CHARACTER);
  });
}

namespace {

// Whether the character at `pos` is kept by the log rule, and how many
// bytes it takes.
std::size_t kept_in_log(std::string_view text, std::size_t pos, Tabs tabs) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte >= 0x20 && byte < 0x7F) return 1;
  if (byte == '\t') return tabs == Tabs::Kept ? 1 : 0;
  if (byte < 0x80) return 0;
  const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(text, pos);
  return ch.valid && !steers_terminal(ch.code_point) ? ch.length : 0;
}

}  // namespace

std::size_t find_steering(std::string_view text, Tabs tabs) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGHS = 0x8080808080808080;
  for (std::size_t pos = 0; pos < text.size();) {
    // Eight bytes of plain ASCII (0x20-0x7E) at a time, the whole of most
    // records: a byte below 0x20 borrows into its high bit, one above 0x7E
    // has it or gains it by adding 1.
    while (text.size() - pos >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, sizeof word);
      const std::uint64_t below = (word - ONES * 0x20) & ~word & HIGHS;
      const std::uint64_t above = ((word + ONES) | word) & HIGHS;
      if ((below | above) != 0) break;
      pos += sizeof word;
    }
    if (pos >= text.size()) break;
    const std::size_t kept = kept_in_log(text, pos, tabs);
    if (kept == 0) return pos;
    pos += kept;
  }
  return std::string_view::npos;
}

std::string escape_steering(std::string_view text, Tabs tabs) {
  std::size_t pos = find_steering(text, tabs);
  if (pos == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, pos));
  out.reserve(text.size() + 8);
  while (pos < text.size()) {
    if (const std::size_t kept = kept_in_log(text, pos, tabs); kept != 0) {
      out.append(text.substr(pos, kept));
      pos += kept;
      continue;
    }
    // A byte that is not valid UTF-8 comes back alone, as its own value.
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(text, pos);
    const auto value = static_cast<std::uint32_t>(ch.code_point);
    if (value < 0x100) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", value);
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", value);
    }
    pos += ch.length;
  }
  return out;
}

std::string json_terminal_safe(std::string_view json) {
  // The writer's own line breaks and indents stand outside strings and stay;
  // inside strings it has escaped the C0 controls already.
  return map_characters(json, 0x00, [](std::string& out, char32_t c, std::string_view bytes) {
    if (steers_terminal(c)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      out.append(bytes);
    }
  });
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += escape_text(text);
  out += '"';
  return out;
}

namespace {

std::string text_render_escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(text, pos);
    if (!ch.valid) {
      out += REPLACEMENT_CHARACTER;
    } else {
      switch (ch.code_point) {
        case U'"':
          out += quotes ? "\\\"" : "\"";
          break;
        case U'\\':
          out += quotes ? "\\\\" : "\\";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\0':
          out += "\\0";
          break;
        default:
          if (steers_terminal(ch.code_point)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch.code_point));
          } else {
            out.append(text.substr(pos, ch.length));
          }
      }
    }
    pos += ch.length;
  }
  return out;
}

}  // namespace

std::string escape_text(std::string_view text) { return text_render_escape(text, true); }

std::string escape_controls(std::string_view text) { return text_render_escape(text, false); }

std::string render_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits in scientific form ("d.ddde±x"), then
  // placed around the decimal point by hand: to_chars' own fixed form would
  // not be the shortest one for large numbers.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.DIGITS × 10^(exponent + 1).
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string_view trim_blanks(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(text, pos);
    if (!ch.valid || !is_white_space(ch.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + ch.length;
    }
    pos += ch.length;
  }
  if (begin >= end) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

}  // namespace quonet_std
