#pragma once
// Unsigned arithmetic that stops at the largest value instead of wrapping:
// deadlines built from a time and a configured span must never come out
// earlier than the time they start from, whatever the span.

#include <cstdint>
#include <limits>

namespace quonet_core {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// a - b, or 0 when b is larger: the age at `now` of a time that may lie ahead.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace quonet_core
