#pragma once
// How a receiving resource sizes its part requests: the window (missing parts
// asked for per request) grows after completed rounds, its maximum follows the
// measured rates, and a timeout may shrink it, all by the node's policy.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quonet_core::resource {

enum class ResourceWindowPolicy : std::uint8_t { Current = 0, Zorvathlike = 1, Adaptive = 2 };

// "current", "zorvathlike" or "adaptive", in any case and with surrounding
// white space; none for anything else, the empty text included.
std::optional<ResourceWindowPolicy> parse_window_policy(std::string_view text);

struct ResourceWindow {
  std::uint64_t window = 4;
  std::uint64_t window_max = 10;
  std::uint64_t window_min = 2;
  std::uint64_t rounds_since_growth = 0;  // "current" only
  std::uint64_t rounds = 0;               // every completed round, under every policy
  std::uint64_t fast_rounds = 0;
  std::uint64_t very_slow_rounds = 0;

  friend bool operator==(const ResourceWindow&, const ResourceWindow&) = default;
};

// Adapts the window after a completed round. Rates in bytes per second:
// `first_part_rate` from the wait for the round's first part, `round_rate`
// from the whole round.
void update_resource_window(ResourceWindow& state, ResourceWindowPolicy policy, std::uint64_t first_part_rate,
                            std::uint64_t round_rate);

// Shrinks the window after a timeout that is retried.
void shrink_resource_window(ResourceWindow& state, ResourceWindowPolicy policy);

}  // namespace quonet_core::resource
