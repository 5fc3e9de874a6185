// Hashes typed on the tools' command lines and hex texts the daemon's RPC
// replies carry. Beyond memory errors this checks that only 32 digits make a
// hash, that decoding is exact (every byte reads back as its two digits),
// and that a hash and the hex decoder agree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quonet_cli/tools/destination_input.h"
#include "quonet_cli/tools/hex_decode.h"
#include "quonet_core/bytes.h"

namespace {

void destination_input_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace tools = quonet_cli::tools;

  auto decoded = tools::decode_hex(text);
  if (decoded) {
    destination_input_fuzz_check(decoded->size() * 2 == text.size());
    destination_input_fuzz_check(quonet_core::to_hex(*decoded) == lower_ascii(text));
  } else {
    destination_input_fuzz_check(decoded.error() == "hex string has odd length" ||
                                 decoded.error() == "invalid digit found in string");
  }

  auto hash = tools::parse_destination_hash(text, tools::PATH_TOOL_HASH_TEXTS);
  destination_input_fuzz_check(hash.has_value() == (size == 32 && decoded.has_value()));
  if (hash) {
    destination_input_fuzz_check(std::equal(hash->begin(), hash->end(), decoded->begin(), decoded->end()));
  } else {
    destination_input_fuzz_check(hash.error() == tools::PATH_TOOL_HASH_TEXTS.wrong_length ||
                                 hash.error() == tools::PATH_TOOL_HASH_TEXTS.not_hex);
  }
  return 0;
}
