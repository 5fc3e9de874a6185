#pragma once
// qnprobe's texts that do not need a node: the destination's dotted name,
// the round trip and the loss summary.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quonet_cli::tools {

struct FullName {
  std::string app_name;
  std::vector<std::string> aspects;

  bool operator==(const FullName&) const = default;
};

// "app.aspect1.aspect2": the application name before the first dot, the
// aspects split at every later dot (a trailing dot gives an empty aspect).
// An empty application name is "Invalid destination name".
std::expected<FullName, std::string> parse_full_name(std::string_view full_name);

// Fixed notation with `decimals` digits, rounded, then trailing zeros
// dropped down to one digit after the point: 12.300 is 12.3, 250.000 is
// 250.0.
std::string format_trimmed_decimal(int decimals, double value);

// "1.5 seconds" from one second on, else "12.3 milliseconds".
std::string round_trip_text(double seconds);

// A loss of 0 when nothing was sent.
double loss_percent(std::uint64_t sent, std::uint64_t received);

// "Sent {}, received {}, packet loss {}%".
std::string loss_summary_text(std::uint64_t sent, std::uint64_t received);

}  // namespace quonet_cli::tools
