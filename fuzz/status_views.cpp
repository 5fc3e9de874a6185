// The status views render replies that a daemon or, through remote status, a
// node elsewhere on the network sent. Beyond memory errors this checks what
// reaches the terminal: valid UTF-8 without a control character but the line
// feeds and tabs, and without a bidirectional control, whatever texts the
// reply holds; and that the JSON text reads back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quonet_cli/status/discovered.h"
#include "quonet_cli/status/identities.h"
#include "quonet_cli/status/json_output.h"
#include "quonet_cli/status/report.h"
#include "quonet_core/text.h"

namespace {

void status_views_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_terminal_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const quonet_core::Utf8Char ch = quonet_core::next_utf8_char(text, pos);
    status_views_fuzz_check(ch.valid);
    const char32_t c = ch.code_point;
    const bool bidi =
        c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    // Tabs stay where they indent a configuration entry's lines.
    status_views_fuzz_check(c == U'\n' || c == U'\t' || (c >= 0x20 && c < 0x7F) || (c > 0x9F && !bidi));
    pos += ch.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the options, the rest is the reply.
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto reply = nlohmann::json::parse(text, nullptr, false);
  if (reply.is_discarded()) return 0;

  quonet_cli::status::DisplayOptions options;
  options.all = flags & 1;
  options.announce_stats = flags & 2;
  options.pr_stats = flags & 4;
  options.link_stats = flags & 8;
  options.burst = flags & 16;
  options.totals = flags & 32;
  options.reverse = flags & 64;
  if (flags & 128) options.sort.emplace("traffic");
  if (flags & 16) options.filter.emplace("i");
  const double now = 1'700'000'000.0;

  check_terminal_text(quonet_cli::status::render_report(reply, flags, options, now));
  check_terminal_text(quonet_cli::status::render_discovered(reply, flags & 1, options.filter, now));
  check_terminal_text(quonet_cli::status::render_identities(reply, now));

  const std::string document = quonet_cli::status::json_text(reply);
  check_terminal_text(document);
  const auto back = nlohmann::json::parse(document, nullptr, false);
  status_views_fuzz_check(!back.is_discarded());
  return 0;
}
