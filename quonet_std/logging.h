#pragma once
// The process's logging: one sink behind the core's logging facade that
// feeds the console (spdlog, one logger per target) and, when
// QUONET_EVENT_LOG is set at set-up, the event log.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/log.h"

namespace quonet_std {

// The environment variable whose filter directives override the caller's.
inline constexpr std::string_view LOG_FILTER_VAR = "QUONET_LOG";

// Per-target levels: "info,quonet_core::pkt=debug". A directive is a level
// (the default), a target (every level) or target=level; the longest target
// that is a prefix of a record's target decides.
class LogFilter {
 public:
  static std::optional<LogFilter> parse(std::string_view directives);

  bool enabled(std::string_view target, quonet_core::log::Level level) const {
    if (static_cast<int>(level) > max_level_) return false;
    return static_cast<int>(level) <= level_for(target);
  }
  int level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int level;  // 0 = off, else a Level
  };
  std::vector<Directive> directives_;  // longest target first
  int default_level_ = static_cast<int>(quonet_core::log::Level::Error);
  int max_level_ = 0;
};

// Installs the process's logging once; later calls do nothing, and so does
// a call when a sink is already installed. `default_directive` applies when
// QUONET_LOG is unset or invalid.
void build_logging(std::string_view default_directive);

// Whether colour codes are written, from NO_COLOR's value (nullptr: unset)
// and whether standard output is a terminal: a pipe or a file gets none.
// A value that is not valid text counts as unset.
bool console_colour_from(const char* no_color, bool terminal = true);

// The log filter variable's value when it is set to valid text; a value
// that is not text counts as unset.
std::optional<std::string> log_filter_from_env();

}  // namespace quonet_std
