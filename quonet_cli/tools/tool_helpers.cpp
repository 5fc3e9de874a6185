/*
 * Reads ports and hex from text, refusing the whole input at the first bad character, and picks
 * the log style from the environment. parse_hex_text takes its pairs from parse_hex_pair, so it
 * accepts "+a" where decode_hex does not.
 */
#include "quonet_cli/tools/tool_helpers.h"

#include <cstdlib>

#include "quonet_core/text.h"
#include "quonet_std/logging.h"

namespace quonet_cli::tools {

std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
  // Five digits make at most 99999, so the sum cannot overflow before the range test. Leading
  // zeros count: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {

constexpr const char* tool_hex_digit_error = "invalid digit found in string";

// Plain range tests do not depend on the locale, and a negative char falls through to -1.
int tool_hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::uint8_t, std::string> parse_hex_pair(std::string_view text, std::size_t pos) {
  // Testing `pos` first keeps the subtraction from wrapping round.
  if (pos >= text.size() || text.size() - pos < 2) return std::unexpected(tool_hex_digit_error);
  const char first = text[pos];
  const char second = text[pos + 1];
  const int low = tool_hex_digit_value(second);
  if (low < 0) return std::unexpected(tool_hex_digit_error);
  // Comes before `first` is read as a digit, which would reject the sign: "+f" is 15.
  if (first == '+') return static_cast<std::uint8_t>(low);
  const int high = tool_hex_digit_value(first);
  if (high < 0) return std::unexpected(tool_hex_digit_error);
  return static_cast<std::uint8_t>(high * 16 + low);
}

std::expected<quonet_core::Bytes, std::string> parse_hex_text(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("odd length hex string");
  quonet_core::Bytes out;
  out.reserve(text.size() / 2);
  // The length is even here, so no pair is cut short: "+a1f" gives 10 and 31.
  for (std::size_t pos = 0; pos < text.size(); pos += 2) {
    auto byte = parse_hex_pair(text, pos);
    if (!byte) return std::unexpected(std::move(byte.error()));
    out.push_back(*byte);
  }
  return out;
}

LogStyle log_style_from_env() {
  LogStyle style;
  // An unset variable arrives as a null pointer, which console_colour_from must accept.
  style.ansi_colour = quonet_std::console_colour_from(std::getenv("NO_COLOR"));
  return style;
}

}  // namespace quonet_cli::tools
