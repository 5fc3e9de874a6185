#include "quonet_cli/tools/destination_input.h"

#include <fmt/format.h>

namespace quonet_cli::tools {

namespace {

int destination_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::array<std::uint8_t, 16>, std::string> parse_destination_hash(std::string_view text,
                                                                                const DestinationHashTexts& texts) {
  std::array<std::uint8_t, 16> hash{};
  if (text.size() != hash.size() * 2)
    return std::unexpected(fmt::format(fmt::runtime(texts.wrong_length), text.size()));
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const int high = destination_digit(text[2 * i]);
    const int low = destination_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(std::string(texts.not_hex));
    hash[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return hash;
}

}  // namespace quonet_cli::tools
