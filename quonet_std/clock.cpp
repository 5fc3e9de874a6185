/*
 * Takes elapsed time from the steady clock and dates from the system clock, so changing the system
 * date does not disturb now_ms.
 */
#include "quonet_std/clock.h"

namespace quonet_std {

std::uint64_t SystemClock::now_ms() const {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::optional<std::uint64_t> SystemClock::unix_time_secs() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A time before 1970 is negative and would turn into a huge unsigned number. The cast below
  // drops the fraction, so 1999 ms gives 1 s.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::uint64_t> wall_unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

double wall_unix_secs_float() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

}  // namespace quonet_std
