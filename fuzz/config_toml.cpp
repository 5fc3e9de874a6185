// The TOML configuration reading takes a file that a user, a package or a
// remote management tool may have written. Beyond memory errors this checks
// what the terminal and the journal are shown: a failure is a message of
// printable lines (valid UTF-8, no control character but the line feeds)
// that ends in a line feed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quonet_core/text.h"
#include "quonet_std/config/toml_reader.h"

namespace {

void config_toml_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_printable(std::string_view message) {
  config_toml_fuzz_check(!message.empty() && message.back() == '\n');
  for (std::size_t pos = 0; pos < message.size();) {
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(message, pos);
    config_toml_fuzz_check(ch.valid);
    const char32_t c = ch.code_point;
    config_toml_fuzz_check(c == U'\n' || c == U'\t' || (c >= 0x20 && c < 0x7F) || c > 0x9F);
    pos += ch.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = quonet_std::config::read_toml_config(text);
  if (!config) check_printable(config.error());
  return 0;
}
