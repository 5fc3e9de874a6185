#pragma once
// One line a second for what a peer can repeat at will (refused
// connections, refused peers, malformed requests): the rest are counted and
// the count is told with the next line, or in a line of its own once the
// window ends (take_due), so a flood costs a line or two a second and hides
// nothing. The caller passes the time; nothing here reads a clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quonet_core {

class ThinnedLog {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  explicit ThinnedLog(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // A time on the core's millisecond clock, for callers that count in it.
  static TimePoint at_ms(std::uint64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

  // The suffix to end this line with ("" or " (12 more since the last
  // report)") when it is to be written now; nothing when it is counted.
  std::optional<std::string> pass(TimePoint now) {
    const auto held = pass_count(now);
    if (!held) return std::nullopt;
    return suffix(*held);
  }

  // The same decision for a record that carries the count as a field of
  // its own: how many were held since the last one written, or nothing
  // when this one is counted.
  std::optional<std::uint64_t> pass_count(TimePoint now) {
    if (written_ && now - last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    return std::exchange(held_, 0);
  }

  // The count held since the last line written, taken away once that
  // line's window has ended; nothing while the window lasts or nothing is
  // held. The next line after it is written at once, as after a quiet spell.
  std::optional<std::uint64_t> take_due(TimePoint now) {
    if (held_ == 0 || (written_ && now - last_ < interval_)) return std::nullopt;
    return std::exchange(held_, 0);
  }

  // What is held now, taken away: for a stream that ends, so that its
  // last count is still told.
  std::uint64_t take_held() { return std::exchange(held_, 0); }

  std::uint64_t held() const { return held_; }

  // A line was written and its window lasts: the next is counted.
  bool counting(TimePoint now) const { return written_ && now - last_ < interval_; }

  // Nothing held and no window open: the line may be forgotten without
  // losing anything or letting a flood through.
  bool quiet(TimePoint now) const { return held_ == 0 && !counting(now); }

  static std::string suffix(std::uint64_t held) {
    if (held == 0) return std::string();
    return fmt::format(" ({} more since the last report)", held);
  }

  // The line of its own that tells a held count: "<what>: 12 more since
  // the last report".
  static std::string held_line(std::string_view what, std::uint64_t held) {
    return fmt::format("{}: {} more since the last report", what, held);
  }

 private:
  Clock::duration interval_;
  // When the last line was written, once one was (a flag rather than an
  // optional: g++ -O3 takes the optional's time for uninitialised).
  bool written_ = false;
  TimePoint last_{};
  std::uint64_t held_ = 0;
};

}  // namespace quonet_core
