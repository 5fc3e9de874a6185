/*
 * Walks the text one decoded character at a time and either copies it or puts U+FFFD in its place.
 * A steering character loses only itself: "\x1b[2J" comes out as U+FFFD followed by the plain text
 * "[2J".
 */
#include "quonet_cli/qnstest/terminal_text.h"

#include "quonet_core/text.h"

namespace quonet_cli::qnstest {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool steers_terminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const quonet_core::Utf8Char c = quonet_core::next_utf8_char(text, pos);
    if (c.valid && !steers_terminal(c.code_point)) {
      out.append(text.substr(pos, c.length));
    } else {
      out.append(REPLACEMENT);
    }
    pos += c.length;
  }
  return out;
}

}  // namespace quonet_cli::qnstest
