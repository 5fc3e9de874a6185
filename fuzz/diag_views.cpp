// The diagnostic bundle renders what a daemon answered over the RPC and what
// its event-log file holds. Beyond memory errors this checks what reaches the
// terminal: valid UTF-8 without a control character but the line feeds and
// without a bidirectional control, and that the event-log tail is the same
// however the text is cut into reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quonet_cli/diag.h"
#include "quonet_core/text.h"
#include "quonet_std/rpc/codec.h"

namespace {

void diag_views_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

void diag_views_check_terminal_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(text, pos);
    diag_views_fuzz_check(ch.valid);
    const char32_t c = ch.code_point;
    const bool bidi =
        c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    diag_views_fuzz_check(c == U'\n' || (c >= 0x20 && c < 0x7F) || (c > 0x9F && !bidi));
    pos += ch.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the read size of the event-log pass; the rest is
  // both an RPC reply and an event-log file.
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto reply = quonet_std::rpc::decode_rpc_value(quonet_core::ByteView(data + 1, size - 1))) {
    const auto& value = reply->first;
    diag_views_check_terminal_text(quonet_cli::interface_stats_summary(value));
    diag_views_check_terminal_text(quonet_cli::link_table_rows(value));
    diag_views_check_terminal_text(quonet_cli::render_json(value));
  }

  const std::string whole = quonet_cli::event_log_tail_of("events.log", content, content.size() + 1);
  diag_views_fuzz_check(quonet_cli::event_log_tail_of("events.log", content, piece) == whole);
  diag_views_check_terminal_text(whole);
  return 0;
}
