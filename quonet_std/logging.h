#pragma once
// The process's logging: one sink behind the core's logging facade that
// feeds the console (spdlog, one logger per target) and, when
// QUONET_EVENT_LOG is set at set-up, the event log.

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/log.h"
#include "quonet_std/event_log.h"
#include "quonet_std/sync_ext.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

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

// A record whose texts are fit for a log: where the message or a field
// value holds what steers a terminal, a copy with those texts escaped
// (escape_for_log); otherwise the record itself, for one pass over its texts.
class LogSafeRecord {
 public:
  explicit LogSafeRecord(const quonet_core::log::Record& record);
  LogSafeRecord(const LogSafeRecord&) = delete;
  LogSafeRecord& operator=(const LogSafeRecord&) = delete;
  const quonet_core::log::Record& record() const { return record_; }

 private:
  quonet_core::log::Record record_;
  std::string message_;
  std::vector<quonet_core::log::Field> fields_;
};

// The console layer: one spdlog logger per target on one colour sink, in
// the layout "time level target: text".
class ConsoleLog {
 public:
  explicit ConsoleLog(bool colour, std::FILE* out = stdout);
  ~ConsoleLog();
  ConsoleLog(const ConsoleLog&) = delete;
  ConsoleLog& operator=(const ConsoleLog&) = delete;
  // Writes the line as it is.
  void write(std::string_view target, quonet_core::log::Level level, std::string_view line);

 private:
  using LoggerMap = std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>;
  std::shared_ptr<spdlog::logger> logger(std::string_view target);
  std::shared_ptr<spdlog::sinks::sink> sink_;
  TrackedMutex<LoggerMap> loggers_;
};

// The sink behind the core's facade: the console filtered by the level
// filter, event records to the event-log layer at every level. Every record
// passes LogSafeRecord first, so text from the network reaches neither raw.
class ProcessLogSink final : public quonet_core::log::Sink {
 public:
  ProcessLogSink(LogFilter filter, bool colour, std::optional<EventLogLayer> event_layer, std::FILE* console = stdout);

  bool enabled(std::string_view target, quonet_core::log::Level level) const override {
    return filter_.enabled(target, level);
  }
  bool event_enabled(std::string_view target, quonet_core::log::Level level) const override {
    return event_layer_.has_value() || filter_.enabled(target, level);
  }
  void write(const quonet_core::log::Record& record) override;

 private:
  LogFilter filter_;
  ConsoleLog console_;
  std::optional<EventLogLayer> event_layer_;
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
