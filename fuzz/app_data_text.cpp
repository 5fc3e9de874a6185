// Announce application data, which any peer chooses, read into the text the
// interactive session shows. Beyond memory errors this checks that the
// MessagePack walk never reads past its input, that every text it finds is
// UTF-8, and that the terminal form holds no control character.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "quonet_cli/qnstest/app_data_text.h"
#include "quonet_core/text.h"
#include "quonet_std/text_render.h"

namespace {

void app_data_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

bool holds_controls(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  // U+0080-U+009F are C2 80 .. C2 9F; the bidirectional controls D8 9C
  // (U+061C), E2 80 8E-8F, E2 80 AA-AE and E2 81 A6-A9.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(text[i + 1]);
    if (a == 0xC2 && b >= 0x80 && b <= 0x9F) return true;
    if (a == 0xD8 && b == 0x9C) return true;
    if (a == 0xE2 && i + 2 < text.size()) {
      const auto c = static_cast<unsigned char>(text[i + 2]);
      if (b == 0x80 && (c == 0x8E || c == 0x8F)) return true;
      if (b == 0x80 && c >= 0xAA && c <= 0xAE) return true;
      if (b == 0x81 && c >= 0xA6 && c <= 0xA9) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qt = quonet_cli::qnstest;
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto rest = qt::skip_msgpack_value(bytes)) {
    app_data_fuzz_check(rest->size() < size && rest->data() + rest->size() == data + size);
  }
  if (auto text = qt::msgpack_text_at(bytes)) {
    app_data_fuzz_check(quonet_core::valid_utf8(text->first));
    app_data_fuzz_check(text->second.size() + text->first.size() < size);
  }
  if (auto longest = qt::longest_msgpack_text(bytes)) {
    app_data_fuzz_check(!longest->empty() && longest->size() < size && quonet_core::valid_utf8(*longest));
  }
  const std::string text = qt::app_data_text(bytes);
  app_data_fuzz_check(text.size() <= size && quonet_core::valid_utf8(text));
  const std::string shown = quonet_std::terminal_text(text);
  app_data_fuzz_check(quonet_core::valid_utf8(shown) && !holds_controls(shown));
  app_data_fuzz_check(!holds_controls(quonet_std::terminal_text(bytes)));
  return 0;
}
