#include "quonet_std/logging.h"

#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "quonet_core/text.h"
#include "quonet_std/event_log.h"
#include "quonet_std/sync_ext.h"
#include "quonet_std/text_render.h"

namespace quonet_std {

namespace {

std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn" || lower == "warning") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

// Filter texts are trimmed of spaces and tabs only.
constexpr std::string_view FILTER_BLANKS = " \t";

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

spdlog::level::level_enum spdlog_level(quonet_core::log::Level level) {
  switch (level) {
    case quonet_core::log::Level::Error: return spdlog::level::err;
    case quonet_core::log::Level::Warn: return spdlog::level::warn;
    case quonet_core::log::Level::Info: return spdlog::level::info;
    case quonet_core::log::Level::Debug: return spdlog::level::debug;
    case quonet_core::log::Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

using LoggerMap = std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>;

// The sink behind the core's facade: console filtered by the level filter,
// event records to the event-log layer at every level.
class ProcessLogSink final : public quonet_core::log::Sink {
 public:
  ProcessLogSink(LogFilter filter, bool colour, std::optional<EventLogLayer> event_layer)
      : filter_(std::move(filter)),
        console_(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                              : spdlog::color_mode::never)),
        event_layer_(std::move(event_layer)) {
    console_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                       spdlog::pattern_time_type::utc));
  }

  bool enabled(std::string_view target, quonet_core::log::Level level) const override {
    return filter_.enabled(target, level);
  }

  bool event_enabled(std::string_view target, quonet_core::log::Level level) const override {
    return event_layer_.has_value() || filter_.enabled(target, level);
  }

  void write(const quonet_core::log::Record& record) override {
    if (filter_.enabled(record.target, record.level)) {
      logger(record.target)->log(spdlog_level(record.level), "{}", quonet_core::log::format_record(record));
    }
    if (event_layer_ && !record.event.empty()) event_layer_->on_event(record);
  }

 private:
  std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto loggers = lock_or_recover(loggers_);
    if (auto it = loggers->find(target); it != loggers->end()) return it->second;
    auto created = std::make_shared<spdlog::logger>(std::string(target), console_);
    created->set_level(spdlog::level::trace);
    loggers->emplace(std::string(target), created);
    return created;
  }

  LogFilter filter_;
  std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> console_;
  std::optional<EventLogLayer> event_layer_;
  TrackedMutex<LoggerMap> loggers_;
};

std::atomic<bool> logging_built{false};

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  std::optional<int> default_level;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = trim_blanks(text.substr(0, comma), FILTER_BLANKS);
    if (!part.empty()) {
      any = true;
      if (const auto eq = part.find('='); eq != std::string_view::npos) {
        const std::string_view target = trim_blanks(part.substr(0, eq), FILTER_BLANKS);
        const auto level = parse_level(trim_blanks(part.substr(eq + 1), FILTER_BLANKS));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives_.push_back(Directive{std::string(target), *level});
      } else if (const auto level = parse_level(part)) {
        default_level = *level;
      } else if (valid_target(part)) {
        filter.directives_.push_back(Directive{std::string(part), 5});
      } else {
        return std::nullopt;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  if (default_level) filter.default_level_ = *default_level;
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.max_level_ = filter.default_level_;
  for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

int LogFilter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return d.level;
  }
  return default_level_;
}

bool console_colour_from(const char* no_color, bool terminal) {
  if (!terminal) return false;
  return no_color == nullptr || no_color[0] == '\0' || !quonet_core::valid_utf8(no_color);
}

std::optional<std::string> log_filter_from_env() {
  const char* value = std::getenv(std::string(LOG_FILTER_VAR).c_str());
  if (value == nullptr || !quonet_core::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void build_logging(std::string_view default_directive) {
  if (logging_built.exchange(true)) return;
  if (quonet_core::log::sink() != nullptr) return;
  std::optional<LogFilter> filter;
  if (const auto env = log_filter_from_env()) filter = LogFilter::parse(*env);
  if (!filter) filter = LogFilter::parse(default_directive);
  if (!filter) filter = LogFilter::parse("info");
  std::optional<EventLogLayer> layer;
  if (std::getenv("QUONET_EVENT_LOG") != nullptr) layer.emplace(std::chrono::steady_clock::now());
  // Lives as long as the process: threads log until the very end.
  static auto* sink = new ProcessLogSink(std::move(*filter), console_colour_from(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1),
                                         std::move(layer));
  quonet_core::log::set_sink(sink);
}

}  // namespace quonet_std
