#pragma once
// Unsigned arithmetic that stops at the largest value instead of wrapping:
// deadlines built from a time and a configured span must never come out
// earlier than the time they start from, whatever the span.

#include <concepts>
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

// A double as an integer of type To, truncated toward zero and held inside
// To's range: a plain cast of a value out of range is undefined, and numbers
// read from replies of other nodes may be anything. Not-a-number is 0.
template <std::integral To>
constexpr To saturating_cast(double value) {
  if (value != value) return 0;
  // To's largest value plus one is a power of two, so exact as a double.
  constexpr double above_max = 2.0 * static_cast<double>(std::numeric_limits<To>::max() / 2 + 1);
  constexpr double min = static_cast<double>(std::numeric_limits<To>::min());
  if (value >= above_max) return std::numeric_limits<To>::max();
  if (value <= min) return std::numeric_limits<To>::min();
  return static_cast<To>(value);
}

}  // namespace quonet_core
