#pragma once
// The core's only time source. The runtime supplies the system clocks; tests
// and the simulator drive a manual clock.

#include <cstdint>
#include <optional>

namespace quonet_core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of a monotonic clock since the clock was created; never
  // decreases.
  virtual std::uint64_t now_ms() const = 0;
  // Wall-clock seconds since the Unix epoch; none when the system clock reads
  // before the epoch.
  virtual std::optional<std::uint64_t> unix_time_secs() const = 0;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t now_ms = 0, std::optional<std::uint64_t> unix_secs = std::nullopt)
      : now_ms_(now_ms), unix_secs_(unix_secs) {}

  std::uint64_t now_ms() const override { return now_ms_; }
  std::optional<std::uint64_t> unix_time_secs() const override { return unix_secs_; }

  void set_ms(std::uint64_t ms) { now_ms_ = ms; }
  void advance_ms(std::uint64_t ms) { now_ms_ += ms; }
  void set_unix_secs(std::optional<std::uint64_t> secs) { unix_secs_ = secs; }

 private:
  std::uint64_t now_ms_;
  std::optional<std::uint64_t> unix_secs_;
};

}  // namespace quonet_core
