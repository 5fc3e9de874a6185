#include "quonet_std/thinned_log.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quonet_std {

namespace {

// The swept lines alive now. Their own mutex guards their counts; this one
// only the list, and neither is held while a line is written.
TrackedMutex<std::vector<SweptThinnedLog*>>& swept_lines() {
  static TrackedMutex<std::vector<SweptThinnedLog*>> lines;
  return lines;
}

}  // namespace

SweptThinnedLog::SweptThinnedLog(std::string target, quonet_core::log::Level level, std::string what,
                                 Clock::duration interval)
    : target_(std::move(target)), level_(level), what_(std::move(what)), thin_(interval) {
  lock_or_recover(swept_lines())->push_back(this);
}

SweptThinnedLog::~SweptThinnedLog() {
  {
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

std::optional<std::string> SweptThinnedLog::take_due_line(TimePoint now) {
  const auto held = lock_or_recover(thin_)->take_due(now);
  if (!held) return std::nullopt;
  return quonet_core::ThinnedLog::held_line(what_, *held);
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
    for (SweptThinnedLog* line : *lines) {
      if (auto text = line->take_due_line(now)) due.push_back({line->target(), line->level(), std::move(*text)});
    }
  }
  for (const Due& d : due) quonet_core::log::message(d.target, d.level, d.line);
}

}  // namespace quonet_std
