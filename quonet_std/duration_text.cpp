#include "quonet_std/duration_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace quonet_std {

std::string compact_duration_text(std::chrono::nanoseconds duration) {
  // A negative span never comes from a monotonic clock; show it as zero
  // rather than wrap it into an absurd figure.
  const std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  struct Unit {
    std::uint64_t size;
    const char* suffix;
    int digits;  // digits of the fraction below the unit
  };
  static constexpr Unit UNITS[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
  for (const Unit& unit : UNITS) {
    if (ns < unit.size) continue;
    const std::uint64_t whole = ns / unit.size;
    std::uint64_t fraction = ns % unit.size;
    if (fraction == 0) return fmt::format("{}{}", whole, unit.suffix);
    int digits = unit.digits;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    return fmt::format("{}.{:0{}}{}", whole, fraction, digits, unit.suffix);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace quonet_std
