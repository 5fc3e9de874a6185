#pragma once
// The system clocks behind the core's Clock: monotonic milliseconds since the
// node was built, and the wall clock.

#include <chrono>
#include <cstdint>
#include <optional>

#include "quonet_core/clock.h"

namespace quonet_std {

class SystemClock final : public quonet_core::Clock {
 public:
  // The clock starts now.
  SystemClock() : start_(std::chrono::steady_clock::now()) {}

  std::uint64_t now_ms() const override;
  std::optional<std::uint64_t> unix_time_secs() const override;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Wall-clock Unix milliseconds; none when the system clock reads before 1970.
std::optional<std::uint64_t> wall_unix_millis();

// Wall-clock Unix seconds with their fraction; 0 before 1970.
double wall_unix_secs_float();

}  // namespace quonet_std
