/*
 * Splits a dotted destination name into its parts and words probe results, with times and loss
 * both rounded by format_trimmed_decimal.
 */
#include "quonet_cli/tools/probe_text.h"

#include <fmt/format.h>

namespace quonet_cli::tools {

std::expected<FullName, std::string> parse_full_name(std::string_view full_name) {
  const std::size_t dot = full_name.find('.');
  // Without a dot, substr takes the whole text, so "app" is a name with no aspects.
  FullName name{std::string(full_name.substr(0, dot)), {}};
  if (name.app_name.empty()) return std::unexpected("Invalid destination name");
  if (dot == std::string_view::npos) return name;
  std::string_view rest = full_name.substr(dot + 1);
  // Each piece is added before the end is tested, so "app.b..c" gives "b", an empty aspect and
  // "c".
  for (;;) {
    const std::size_t next = rest.find('.');
    name.aspects.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return name;
}

std::string format_trimmed_decimal(int decimals, double value) {
  std::string text = fmt::format("{:.{}f}", value, decimals);
  // With no point in the text, as with 0 decimals, trimming would turn 100 into 1.
  if (text.find('.') == std::string::npos) return text;
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.push_back('0');
  return text;
}

std::string round_trip_text(double seconds) {
  // The unit is chosen before rounding, so 0.9999999 reads "1000.0 milliseconds".
  if (seconds >= 1.0) return format_trimmed_decimal(3, seconds) + " seconds";
  return format_trimmed_decimal(3, seconds * 1000.0) + " milliseconds";
}

double loss_percent(std::uint64_t sent, std::uint64_t received) {
  if (sent == 0) return 0.0;
  return (1.0 - static_cast<double>(received) / static_cast<double>(sent)) * 100.0;
}

std::string loss_summary_text(std::uint64_t sent, std::uint64_t received) {
  return fmt::format("Sent {}, received {}, packet loss {}%", sent, received,
                     format_trimmed_decimal(2, loss_percent(sent, received)));
}

}  // namespace quonet_cli::tools
