#pragma once
// One warning a second for what a peer can repeat at will (refused
// connections, refused peers): the rest are counted and the count is told
// with the next warning, so a flood costs a line a second and hides nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quonet_std {

class ThinnedLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThinnedLog(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // The suffix to end this warning with ("" or " (12 more since the last
  // report)") when it is to be written now; nothing when it is counted.
  std::optional<std::string> pass(Clock::time_point now = Clock::now()) {
    const auto held = pass_count(now);
    if (!held) return std::nullopt;
    return suffix(*held);
  }

  // The same decision for a record that carries the count as a field of
  // its own: how many were held since the last one written, or nothing
  // when this one is counted.
  std::optional<std::uint64_t> pass_count(Clock::time_point now = Clock::now()) {
    if (last_ && now - *last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    const std::uint64_t held = held_;
    held_ = 0;
    return held;
  }

  // What is held now, taken away: for a stream that ends, so that its
  // last count is still told.
  std::uint64_t take_held() { return std::exchange(held_, 0); }

  static std::string suffix(std::uint64_t held) {
    if (held == 0) return std::string();
    return fmt::format(" ({} more since the last report)", held);
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace quonet_std
