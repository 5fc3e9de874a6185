#pragma once
// A destination hash typed by the user: 32 hexadecimal characters. Each tool
// words the two ways it can be wrong in its own texts.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quonet_cli::tools {

struct DestinationHashTexts {
  // The text is not 32 bytes long, or with `decode_first` does not decode to
  // 16 bytes. A "{}" in it receives the length (in bytes of text, or bytes
  // decoded).
  std::string_view wrong_length;
  // Not 16 pairs of hexadecimal digits. A "{}" in it receives the decoder's
  // own message.
  std::string_view not_hex;
  // Decode first and judge the decoded length, instead of judging the text's
  // length before decoding: the two orders word "abc" differently.
  bool decode_first = false;
};

// qnpath's and qnprobe's texts.
inline constexpr DestinationHashTexts PATH_TOOL_HASH_TEXTS{
    "Destination length is invalid, must be 32 hexadecimal characters (16 bytes).",
    "Invalid destination entered. Check your input.",
};

// The text is judged by bytes: 32 bytes holding multi-byte characters pass
// the length test and fail the digit test.
std::expected<std::array<std::uint8_t, 16>, std::string> parse_destination_hash(std::string_view text,
                                                                                const DestinationHashTexts& texts);

}  // namespace quonet_cli::tools
