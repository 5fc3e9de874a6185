#pragma once
// A destination hash typed on a tool's command line: 32 hexadecimal
// characters. Each tool words the two ways it can be wrong itself.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quonet_cli::tools {

struct DestinationHashTexts {
  // The text is no hexadecimal; "{}" is the decoder's message.
  std::string_view invalid_hex;
  // The text decodes to another length; "{}" is the number of bytes decoded.
  std::string_view wrong_length;
};

std::expected<std::array<std::uint8_t, 16>, std::string> parse_destination_hash(std::string_view text,
                                                                                const DestinationHashTexts& texts);

}  // namespace quonet_cli::tools
