#include "quonet_cli/tools/hex_decode.h"

namespace quonet_cli::tools {

namespace {

int strict_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("hex string has odd length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t pos = 0; pos < text.size(); pos += 2) {
    const int high = strict_hex_digit(text[pos]);
    const int low = strict_hex_digit(text[pos + 1]);
    if (high < 0 || low < 0) return std::unexpected("invalid digit found in string");
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

}  // namespace quonet_cli::tools
