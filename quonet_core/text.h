#pragma once
// Small text helpers for log fields and for names that travel in network
// records. Texts are UTF-8; bytes that form no valid UTF-8 sequence count as
// one character each, so malformed input from the network is still handled
// character by character.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quonet_core {

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t code_point = 0;  // the byte's own value when !valid
  std::size_t length = 0;   // bytes taken from the text (1 for an invalid byte)
  bool valid = false;
};

// Reads the character starting at byte `pos` (< text.size()). A complete,
// shortest-form sequence of a scalar value is one character; anything else
// (a stray continuation byte, a truncated, overlong or surrogate sequence, a
// value above U+10FFFF) yields its first byte alone as an invalid character.
Utf8Char next_utf8_char(std::string_view text, std::size_t pos);

// Whether every character of the text is valid UTF-8.
bool valid_utf8(std::string_view text);

// The text with each ill-formed sequence replaced by one U+FFFD (the
// longest start of a cut-off character counts as one), so that bytes of
// another encoding travel as valid UTF-8.
std::string replace_invalid_utf8(std::string_view text);

// The text made safe for a key=value log field: every control character,
// blank, character above 0x7E and "=" becomes one "_" (one per character,
// however many bytes it takes).
std::string log_safe_text(std::string_view text);

// The number in decimal, or "none" when absent.
std::string optional_number_text(std::optional<std::uint64_t> value);

// The text's 7-bit ASCII characters in order; every other character dropped.
std::string ascii_only(std::string_view text);

}  // namespace quonet_core
