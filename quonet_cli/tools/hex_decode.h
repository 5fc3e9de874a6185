#pragma once
// Strict hexadecimal text: what the tools read from their command lines and
// from the daemon's RPC replies.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quonet_cli::tools {

// One byte per pair of hexadecimal digits (either case), high digit first;
// the empty text is no bytes. An odd length is "hex string has odd length";
// any pair that is not two digits (a sign, a blank, a byte outside ASCII) is
// "invalid digit found in string".
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

}  // namespace quonet_cli::tools
