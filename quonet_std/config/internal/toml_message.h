#pragma once
// The messages of the TOML reading: the position line, the excerpt of the
// offending line, the caret line and the reason. Kept apart from the
// conversion so that the layout lives once and is tested on its own.

#include <cstdint>
#include <string>
#include <string_view>

namespace quonet_std::config::internal {

// A stretch of the document: lines and columns count from 1, columns in
// characters, the end is exclusive. Line 0 means the position is unknown.
struct TextSpan {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
};

// The whole message for a failure at `where`: position line, excerpt and
// carets, then the reason, each line ending in a line feed. Without a known
// position it is the reason followed by "in `{key_path}`". When
// `secret_span` is set the marked text is a secret and the excerpt shows ***
// in its place; values of passphrase and networkname keys on the excerpt line
// are always shown as ***.
std::string format_toml_message(std::string_view document, const TextSpan& where, std::string_view reason,
                                std::string_view key_path, bool secret_span);

// The message for an error of the TOML parser itself. Its redefinition
// errors become "duplicate key `{}` in table `{}`" (or "in document root")
// marked at the key; a number it names is marked from its first character.
std::string format_syntax_error(std::string_view document, std::string_view description, const TextSpan& where);

// Appends one key to a dotted key path, quoting it when it is no bare key.
void append_key(std::string& path, std::string_view key);

}  // namespace quonet_std::config::internal
