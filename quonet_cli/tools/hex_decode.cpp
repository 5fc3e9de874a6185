/*
 * Wraps the core hex reader, testing the length first so that an odd one gets its own message
 * instead of the bad-digit one.
 */
#include "quonet_cli/tools/hex_decode.h"

#include "quonet_core/bytes.h"

namespace quonet_cli::tools {

std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("hex string has odd length");
  auto bytes = quonet_core::from_hex(text);
  if (!bytes) return std::unexpected("invalid digit found in string");
  return std::move(*bytes);
}

}  // namespace quonet_cli::tools
