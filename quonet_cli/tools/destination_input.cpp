/*
 * Turns typed hexadecimal into a 16-byte hash, with the order of the checks chosen by the caller's
 * texts.
 */
#include "quonet_cli/tools/destination_input.h"

#include <algorithm>

#include <fmt/format.h>

#include "quonet_cli/tools/hex_decode.h"

namespace quonet_cli::tools {

std::expected<std::array<std::uint8_t, 16>, std::string> parse_destination_hash(std::string_view text,
                                                                                const DestinationHashTexts& texts) {
  std::array<std::uint8_t, 16> hash{};
  // "abc" stops here as wrong_length with 3; with decode_first it reaches the decoder and fails as
  // not_hex.
  if (!texts.decode_first && text.size() != hash.size() * 2) {
    return std::unexpected(fmt::format(fmt::runtime(texts.wrong_length), text.size()));
  }
  auto bytes = decode_hex(text);
  if (!bytes) return std::unexpected(fmt::format(fmt::runtime(texts.not_hex), bytes.error()));
  // Reached with a wrong size only under decode_first; it keeps the copy below inside `hash`.
  if (bytes->size() != hash.size()) {
    return std::unexpected(fmt::format(fmt::runtime(texts.wrong_length), bytes->size()));
  }
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

}  // namespace quonet_cli::tools
