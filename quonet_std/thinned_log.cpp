/*
 * Holds back repeated log lines and later tells how many were held, through a periodic sweep or
 * when a line is destroyed. A swept line enters a process-wide list on construction and leaves it
 * on destruction; tell_held_counts walks that list. A keyed line owns one swept line per key and
 * one for the remaining sources, so its counts reach the log by the same route. Locks nest in one
 * direction, keyed state or shared set first, then the list, then a line's count.
 */
#include "quonet_std/thinned_log.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quonet_std {

namespace {

// The swept lines alive now. Their own mutex guards their counts; this one
// only the list, and neither is held while a line is written.
TrackedMutex<std::vector<SweptThinnedLog*>>& swept_lines() {
  // Built on first use from a swept line's constructor, so it is complete before that line is and,
  // for lines with static storage, destroyed after them.
  static TrackedMutex<std::vector<SweptThinnedLog*>> lines;
  return lines;
}

}  // namespace

SweptThinnedLog::SweptThinnedLog(std::string target, quonet_core::log::Level level, std::string what,
                                 Clock::duration interval)
    : target_(std::move(target)), level_(level), what_(std::move(what)), thin_(interval) {
  // Comes last, because the sweep may call take_due_line from another thread as soon as the
  // pointer is listed.
  lock_or_recover(swept_lines())->push_back(this);
}

SweptThinnedLog::~SweptThinnedLog() {
  {
    // The sweep uses the raw pointer under this mutex, so after the erase no sweep can still reach
    // the members about to go.
    auto lines = lock_or_recover(swept_lines());
    std::erase(*lines, this);
  }
  const std::uint64_t held = lock_or_recover(thin_)->take_held();
  if (held != 0) quonet_core::log::message(target_, level_, quonet_core::ThinnedLog::held_line(what_, held));
}

std::optional<std::string> SweptThinnedLog::pass(TimePoint now) { return lock_or_recover(thin_)->pass(now); }

std::optional<std::uint64_t> SweptThinnedLog::pass_count(TimePoint now) {
  return lock_or_recover(thin_)->pass_count(now);
}

// Hands the text back instead of writing it, since the sweep calls this with the list locked.
std::optional<std::string> SweptThinnedLog::take_due_line(TimePoint now) {
  const auto held = lock_or_recover(thin_)->take_due(now);
  if (!held) return std::nullopt;
  return quonet_core::ThinnedLog::held_line(what_, *held);
}

bool SweptThinnedLog::quiet(TimePoint now) { return lock_or_recover(thin_)->quiet(now); }

bool SweptThinnedLog::counting(TimePoint now) { return lock_or_recover(thin_)->counting(now); }

// others_ is built from the members, as the parameters have been moved from by then.
KeyedThinnedLog::KeyedThinnedLog(std::string target, quonet_core::log::Level level, std::string what,
                                 std::size_t max_keys, std::size_t budget)
    : target_(std::move(target)),
      level_(level),
      what_(std::move(what)),
      max_keys_(max_keys),
      budget_(budget),
      others_(target_, level_, what_ + " (other sources)", WINDOW) {}

KeyedThinnedLog::~KeyedThinnedLog() {
  // Each line tells what it still holds as it goes, with no lock held.
  Lines lines = std::move(lock_or_recover(state_)->lines);
}

// With a budget of 1, key A at 0 s opens the window and uses it up, B at 0.2 s goes to others_, A
// at 0.3 s is counted on its own line, and B at 1.0 s opens a new window and gets its own line.
std::optional<std::string> KeyedThinnedLog::pass(std::string_view key, TimePoint now) {
  // Declared first, so destroyed last: forgotten lines go once the lock is let go.
  std::vector<std::unique_ptr<SweptThinnedLog>> forgotten;
  {
    auto state = lock_or_recover(state_);
    Lines& lines = state->lines;
    auto at = lines.find(key);
    // Counted in the key's own window: nothing is written.
    if (at != lines.end() && at->second->counting(now)) return at->second->pass(now);
    if (!state->started || now - state->window_start >= WINDOW) {
      state->started = true;
      state->window_start = now;
      state->written = 0;
    }
    // Tested before the table is touched, so a flood of new keys past the budget neither scans it
    // nor allocates lines.
    if (state->written >= budget_) return others_.pass(now);
    if (at == lines.end() && lines.size() >= max_keys_) {
      for (auto it = lines.begin(); it != lines.end();) {
        if (!it->second->quiet(now)) {
          ++it;
          continue;
        }
        // Moved out before the erase, which would otherwise run the line's destructor under the
        // state's lock.
        forgotten.push_back(std::move(it->second));
        it = lines.erase(it);
      }
    }
    if (at == lines.end() && lines.size() < max_keys_) {
      auto line = std::make_unique<SweptThinnedLog>(target_, level_, fmt::format("{} ({})", what_, key), WINDOW);
      at = lines.emplace(std::string(key), std::move(line)).first;
    }
    // Reached when the table is full and no line was quiet, or when max_keys_ is 0.
    if (at == lines.end()) return others_.pass(now);
    ++state->written;
    return at->second->pass(now);
  }
}

namespace {

template <typename Line>
std::shared_ptr<Line> shared_line(TrackedMutex<std::map<std::string, std::shared_ptr<Line>, std::less<>>>& set,
                                  std::string_view target, quonet_core::log::Level level, std::string_view what) {
  auto lines = lock_or_recover(set);
  // The level is not part of the key: a later caller naming another level gets the line with the
  // first caller's.
  auto& line = (*lines)[fmt::format("{}\n{}", target, what)];
  if (!line) line = std::make_shared<Line>(std::string(target), level, std::string(what));
  return line;
}

}  // namespace

std::shared_ptr<KeyedThinnedLog> SharedThinnedLines::keyed(std::string_view target, quonet_core::log::Level level,
                                                           std::string_view what) {
  return shared_line(keyed_, target, level, what);
}

std::shared_ptr<SweptThinnedLog> SharedThinnedLines::swept(std::string_view target, quonet_core::log::Level level,
                                                           std::string_view what) {
  return shared_line(swept_, target, level, what);
}

void tell_held_counts(ThinnedLog::TimePoint now) {
  struct Due {
    std::string target;
    quonet_core::log::Level level;
    std::string line;
  };
  std::vector<Due> due;
  {
    auto lines = lock_or_recover(swept_lines());
    // No listed line can finish its destructor during this loop, since it must take the list's
    // mutex first. Target and text are copied because the line may be gone once the lock is
    // released.
    for (SweptThinnedLog* line : *lines) {
      if (auto text = line->take_due_line(now)) due.push_back({line->target(), line->level(), std::move(*text)});
    }
  }
  for (const Due& d : due) quonet_core::log::message(d.target, d.level, d.line);
}

}  // namespace quonet_std
