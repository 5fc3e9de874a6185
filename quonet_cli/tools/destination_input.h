#pragma once
// A destination hash typed on a tool's command line: 32 hexadecimal digits.
// Each tool words the two ways it can be wrong in its own messages.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quonet_cli::tools {

struct DestinationHashTexts {
  // The text is not 32 bytes long; a "{}" in it is replaced by the length.
  std::string_view wrong_length;
  // 32 bytes, but not 16 pairs of hexadecimal digits.
  std::string_view not_hex;
};

std::expected<std::array<std::uint8_t, 16>, std::string> parse_destination_hash(std::string_view text,
                                                                                const DestinationHashTexts& texts);

}  // namespace quonet_cli::tools
