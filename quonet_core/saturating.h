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

// A float converted toward zero to an unsigned integer, stopping at the
// type's largest value: a reading from a device or a configured percentage
// can be anything, and a plain cast of an out-of-range float is undefined.
// NaN and values below 1 give 0.
template <std::unsigned_integral T>
constexpr T saturating_from_float(double value) {
  if (!(value >= 1.0)) return 0;
  constexpr double largest = static_cast<double>(std::numeric_limits<T>::max());
  if (value >= largest) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

}  // namespace quonet_core
