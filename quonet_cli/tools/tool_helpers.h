#pragma once
// Small helpers that the client programs share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"

namespace quonet_cli::tools {

// The byte written by the two characters at `pos` and `pos + 1` of `text`:
// two hexadecimal digits (either case), or a "+" and one digit for that
// digit's value. Anything else, non-ASCII bytes and a pair running past the
// end included, is "invalid digit found in string".
std::expected<std::uint8_t, std::string> parse_hex_pair(std::string_view text, std::size_t pos);

// A port as the relay addresses write it: one to five decimal digits, no
// sign, at most 65535.
std::optional<std::uint16_t> parse_port_digits(std::string_view text);

// Hex text of any length: "odd length hex string", or the first pair's error.
std::expected<quonet_core::Bytes, std::string> parse_hex_text(std::string_view text);

// How the client programs' log lines look. They go to standard output with a
// timestamp, the level and the target, without thread ids, thread names or
// source locations; only the colour depends on the environment.
struct LogStyle {
  bool ansi_colour = true;
  bool show_timestamp = true;
  bool show_level = true;
  bool show_target = true;
  bool show_thread_ids = false;
  bool show_thread_names = false;
  bool show_source_location = false;

  bool operator==(const LogStyle&) const = default;
};

// Colour is off when NO_COLOR holds a non-empty value that is valid UTF-8.
LogStyle log_style_from_env();

}  // namespace quonet_cli::tools
