/*
 * Adapts how many missing parts a receiver asks for at once. After a completed round
 * update_resource_window counts it and hands the state to one of two rules: update_current grows
 * after a run of rounds and caps by the first-part rate, update_rated grows each round and caps by
 * the whole-round rate. A retried timeout goes to shrink_resource_window instead. Nothing is kept
 * between calls except what sits in the caller's ResourceWindow.
 */
#include "quonet_core/resource/window.h"

#include <string>

namespace quonet_core::resource {

namespace window_detail {

constexpr std::uint64_t GROWTH_PATIENCE = 4;  // extra rounds "current" waits beyond the window
constexpr std::uint64_t FAST_MAX = 75;
constexpr std::uint64_t MEDIUM_MAX = 10;
constexpr std::uint64_t SLOW_MAX = 4;
// "zorvathlike"/"adaptive": the minimum follows the window at this distance.
constexpr std::uint64_t FLEXIBILITY = 4;
constexpr std::uint64_t FAST_ROUNDS_NEEDED = 4;
constexpr std::uint64_t VERY_SLOW_ROUNDS_NEEDED = 2;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// With the default window of 4, growth comes on the eighth round (4 + 4), and the next step then
// needs nine. Growth runs before the caps, so a step past a slower cap is cut back in the same
// call. Rates from 15000 to 50000 leave the maximum as it was.
void update_current(ResourceWindow& s, std::uint64_t first_part_rate) {
  ++s.rounds_since_growth;
  // At or past, not only at: a window cut below the count must still grow.
  if (s.rounds_since_growth >= s.window + GROWTH_PATIENCE) {
    if (s.window < s.window_max) ++s.window;
    s.rounds_since_growth = 0;
  }
  if (first_part_rate > 50000) {
    s.window_max = FAST_MAX;
  } else if (first_part_rate < 1000) {
    s.window_max = SLOW_MAX;
    if (s.window > SLOW_MAX) s.window = SLOW_MAX;
  } else if (first_part_rate < 15000) {
    s.window_max = MEDIUM_MAX;
    if (s.window > MEDIUM_MAX) s.window = MEDIUM_MAX;
  }
}

// From window 4 and minimum 2, the first round gives 5 and leaves the minimum; the second gives 6,
// four above it, so the minimum becomes 3. Fast rounds add up without having to be consecutive,
// and a single one stops the very slow count for good. A lowered maximum stops growth here but
// does not cut the window.
void update_rated(ResourceWindow& s, std::uint64_t round_rate) {
  if (s.window < s.window_max) {
    ++s.window;
    if (s.window - s.window_min > FLEXIBILITY - 1) ++s.window_min;
  }
  if (round_rate > 6250 && s.fast_rounds < FAST_ROUNDS_NEEDED) {
    if (++s.fast_rounds == FAST_ROUNDS_NEEDED) s.window_max = FAST_MAX;
  } else if (round_rate < 250 && s.fast_rounds == 0 && s.very_slow_rounds < VERY_SLOW_ROUNDS_NEEDED) {
    if (++s.very_slow_rounds == VERY_SLOW_ROUNDS_NEEDED) s.window_max = SLOW_MAX;
  }
}

}  // namespace window_detail

std::optional<ResourceWindowPolicy> parse_window_policy(std::string_view text) {
  while (!text.empty() && window_detail::is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && window_detail::is_blank(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "current") return ResourceWindowPolicy::Current;
  if (lower == "zorvathlike") return ResourceWindowPolicy::Zorvathlike;
  if (lower == "adaptive") return ResourceWindowPolicy::Adaptive;
  return std::nullopt;
}

void update_resource_window(ResourceWindow& state, ResourceWindowPolicy policy, std::uint64_t first_part_rate,
                            std::uint64_t round_rate) {
  ++state.rounds;
  switch (policy) {
    case ResourceWindowPolicy::Current:
      window_detail::update_current(state, first_part_rate);
      break;
    case ResourceWindowPolicy::Zorvathlike:
    case ResourceWindowPolicy::Adaptive:
      window_detail::update_rated(state, round_rate);
      break;
  }
}

void shrink_resource_window(ResourceWindow& state, ResourceWindowPolicy policy) {
  if (policy == ResourceWindowPolicy::Current || state.window <= state.window_min) return;
  --state.window;
  if (policy != ResourceWindowPolicy::Zorvathlike) return;
  if (state.window_max > state.window_min) {
    // Window 4, maximum 10, minimum 2: the window drops to 3 and the maximum to 9, still six
    // above, so it drops once more to 8. The comparison before the subtraction keeps the unsigned
    // difference from wrapping.
    --state.window_max;
    // A maximum already below the window (cut by slow rounds) is not far above it.
    if (state.window_max > state.window && state.window_max - state.window >= 4) --state.window_max;
  }
}

}  // namespace quonet_core::resource
