// The SAM bridge's reply lines come from a local process that may be any
// program listening on the bridge port, and stored keys from a file. Beyond
// memory errors this checks that the line reader never holds more than its
// limit, that every parsed reply has two words free of white space, that a
// text passing the command-field check stays one field of a line, and that
// the key decoders keep their length rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quonet_std/interfaces/i2p/sam.h"
#include "quonet_std/text_render.h"

namespace {

namespace i2p = quonet_std::interfaces::i2p;

void sam_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

void sam_fuzz_reply(std::string_view line) {
  auto reply = i2p::parse_sam_reply(line);
  if (!reply) return;
  sam_fuzz_check(!reply->topic.empty() && !reply->action.empty());
  sam_fuzz_check(quonet_std::trim_white_space(reply->topic) == reply->topic);
  sam_fuzz_check(i2p::sam_result_ok(*reply) == (i2p::sam_result_text(*reply) == "OK"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  i2p::SamLineReader reader;
  for (std::size_t i = 0; i < size; ++i) {
    auto outcome = reader.push(data[i]);
    sam_fuzz_check(reader.buffered() <= i2p::SAM_LINE_LIMIT);
    if (outcome && *outcome) sam_fuzz_reply(**outcome);
  }

  // A field that passes the check is one word of the line, whole.
  if (i2p::check_sam_field(text, "fuzz") && text.find('=') == std::string_view::npos && !text.empty()) {
    auto reply = i2p::parse_sam_reply("STREAM STATUS X=" + std::string(text));
    sam_fuzz_check(reply.has_value() && reply->fields.size() == 1 && *reply->field("X") == text);
  }

  auto decoded = i2p::decode_i2p_base64(text);
  if (decoded) {
    std::size_t symbols = 0;
    for (char c : text) symbols += c != '=';
    sam_fuzz_check(decoded->size() == symbols * 6 / 8);
    auto destination = i2p::destination_from_private_key(text);
    if (destination) {
      sam_fuzz_check(destination->size() >= i2p::I2P_DESTINATION_FIXED_SIZE && destination->size() <= decoded->size());
    }
    sam_fuzz_check(i2p::i2p_b32_address(*decoded).size() == i2p::I2P_B32_ADDRESS_LENGTH);
  }
  return 0;
}
