#pragma once
// Thinned lines in the runtime: the core's ThinnedLog on the steady clock,
// and SweptThinnedLog, whose held count the process's periodic sweep
// (tell_held_counts) writes once its window ends, whoever owns the line:
// an accept loop that waits for its next connection never has to wake for
// it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_core/log.h"
#include "quonet_core/thinned_log.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std {

class ThinnedLog : public quonet_core::ThinnedLog {
 public:
  using quonet_core::ThinnedLog::ThinnedLog;

  std::optional<std::string> pass(TimePoint now = Clock::now()) { return quonet_core::ThinnedLog::pass(now); }
  std::optional<std::uint64_t> pass_count(TimePoint now = Clock::now()) {
    return quonet_core::ThinnedLog::pass_count(now);
  }
  std::optional<std::uint64_t> take_due(TimePoint now = Clock::now()) { return quonet_core::ThinnedLog::take_due(now); }
};

// A thinned log line that registers itself with the process's sweep. Its
// held count is written under `target` at `level` as
// "<what>: N more since the last report" when the sweep finds its window
// over, and when the line is destroyed. Safe to pass from any thread.
class SweptThinnedLog {
 public:
  using Clock = ThinnedLog::Clock;
  using TimePoint = ThinnedLog::TimePoint;

  SweptThinnedLog(std::string target, quonet_core::log::Level level, std::string what,
                  Clock::duration interval = std::chrono::seconds(1));
  ~SweptThinnedLog();
  SweptThinnedLog(const SweptThinnedLog&) = delete;
  SweptThinnedLog& operator=(const SweptThinnedLog&) = delete;

  std::optional<std::string> pass(TimePoint now = Clock::now());
  std::optional<std::uint64_t> pass_count(TimePoint now = Clock::now());

  // The held count's own line when its window is over, taken away; what
  // the sweep writes. For the sweep and tests.
  std::optional<std::string> take_due_line(TimePoint now);

  // Nothing held and its window over (ThinnedLog::quiet).
  bool quiet(TimePoint now);
  // Its window lasts: the next pass is counted (ThinnedLog::counting).
  bool counting(TimePoint now);

  const std::string& target() const { return target_; }
  quonet_core::log::Level level() const { return level_; }

 private:
  std::string target_;
  quonet_core::log::Level level_;
  std::string what_;
  TrackedMutex<quonet_core::ThinnedLog> thin_;
};

// Swept lines told apart by a key, such as the address a connection came
// from, so that one peer's flood does not hold back the line of another.
// A flood from many addresses (an IPv6 /64 is plenty) must not fill the log
// either: all keys together write at most `budget` lines a window, and past
// that every source shares the "<what> (other sources)" line until the
// window ends. A key whose own window lasts only counts, which costs no
// budget. At most `max_keys` keys have a line of their own: a new key takes
// the place of one that is quiet (its own window over, nothing held), and
// when none is it shares the other sources' line too. A key's held count is
// told as "<what> (<key>): N more since the last report".
class KeyedThinnedLog {
 public:
  using Clock = SweptThinnedLog::Clock;
  using TimePoint = SweptThinnedLog::TimePoint;

  // One source's line a second, a second's lines for all: the budget's
  // window is a line's own.
  static constexpr Clock::duration WINDOW = std::chrono::seconds(1);

  KeyedThinnedLog(std::string target, quonet_core::log::Level level, std::string what, std::size_t max_keys = 64,
                  std::size_t budget = 1);
  ~KeyedThinnedLog();
  KeyedThinnedLog(const KeyedThinnedLog&) = delete;
  KeyedThinnedLog& operator=(const KeyedThinnedLog&) = delete;

  // The suffix to end the line with when it is to be written now; nothing
  // when it is counted.
  std::optional<std::string> pass(std::string_view key, TimePoint now = Clock::now());

 private:
  using Lines = std::map<std::string, std::unique_ptr<SweptThinnedLog>, std::less<>>;

  struct State {
    Lines lines;
    // The budget's window: when it began, once a line was written, and the
    // lines of keys written in it.
    bool started = false;
    TimePoint window_start{};
    std::size_t written = 0;
  };

  std::string target_;
  quonet_core::log::Level level_;
  std::string what_;
  std::size_t max_keys_;
  std::size_t budget_;
  TrackedMutex<State> state_;
  SweptThinnedLog others_;
};

// The thinned lines that every interface of one kind in a node writes, such
// as the "Accepted connection" of each TCP server: one line for them all,
// so that the number of servers an operator configures does not multiply
// what a flood can write. One set a node start, handed to every builder;
// a line is made the first time it is asked for, and is the same line
// for every caller that names the same target and text.
class SharedThinnedLines {
 public:
  std::shared_ptr<KeyedThinnedLog> keyed(std::string_view target, quonet_core::log::Level level, std::string_view what);
  std::shared_ptr<SweptThinnedLog> swept(std::string_view target, quonet_core::log::Level level, std::string_view what);

 private:
  template <typename Line>
  using Lines = std::map<std::string, std::shared_ptr<Line>, std::less<>>;
  TrackedMutex<Lines<KeyedThinnedLog>> keyed_;
  TrackedMutex<Lines<SweptThinnedLog>> swept_;
};

// Writes the held count of every swept line whose window is over. The
// daemon's event loop calls it on its node tick; any long-running program
// with swept lines calls it about once a second.
void tell_held_counts(ThinnedLog::TimePoint now = ThinnedLog::Clock::now());

}  // namespace quonet_std
