/*
 * Turns a filter text into per-target levels and installs one process-wide sink for the core's
 * logging facade. build_logging picks the filter, creates the ProcessLogSink and registers it. In
 * ProcessLogSink::write the level filter decides about the console alone, LogSafeRecord escapes
 * the texts where needed, and ConsoleLog passes the finished line to the spdlog logger of the
 * record's target. Those loggers share one sink, and a lock guards their map because several
 * threads may log at once.
 */
#include "quonet_std/logging.h"

#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "quonet_core/text.h"
#include "quonet_std/event_log.h"
#include "quonet_std/sync_ext.h"
#include "quonet_std/text_render.h"

namespace quonet_std {

namespace {

// Reads a level word in any letter case as 0 to 5, the scale on which LogFilter compares a
// record's Level. For a part without '=', nullopt makes LogFilter::parse try the text as a target.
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

std::atomic<bool> logging_built{false};

}  // namespace

LogSafeRecord::LogSafeRecord(const quonet_core::log::Record& record) : record_(record) {
  const auto clean = [](std::string_view text) { return find_steering(text) == std::string_view::npos; };
  const bool message_clean = clean(record.message);
  // Stops at the first field value that needs escaping; reaching fields.size() means there is
  // none. The fields before it have been checked, so the loop below leaves their values as they
  // are.
  std::size_t dirty_field = 0;
  while (dirty_field < record.fields.size() && clean(record.fields[dirty_field].value)) ++dirty_field;
  if (message_clean && dirty_field == record.fields.size()) return;
  if (!message_clean) {
    message_ = escape_steering(record.message);
    record_.message = message_;
  }
  if (dirty_field < record.fields.size()) {
    fields_.assign(record.fields.begin(), record.fields.end());
    for (std::size_t i = dirty_field; i < fields_.size(); ++i) fields_[i].value = escape_steering(fields_[i].value);
    record_.fields = fields_;
  }
}

ConsoleLog::ConsoleLog(bool colour, std::FILE* out)
    : sink_(std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
          out, colour ? spdlog::color_mode::always : spdlog::color_mode::never)) {
  // %n prints the logger's name, which is why each target needs a logger of its own. %^ and %$
  // limit the colour to the level, %5l pads "info" to five columns, and the literal Z is right
  // only because the formatter is set to UTC.
  sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                   spdlog::pattern_time_type::utc));
}

ConsoleLog::~ConsoleLog() = default;

void ConsoleLog::write(std::string_view target, quonet_core::log::Level level, std::string_view line) {
  // The line goes in as an argument, so braces in it are not read as format fields.
  logger(target)->log(spdlog_level(level), "{}", line);
}

std::shared_ptr<spdlog::logger> ConsoleLog::logger(std::string_view target) {
  // The lock covers both the search and the insertion, so two threads cannot create two loggers
  // for one target.
  auto loggers = lock_or_recover(loggers_);
  if (auto it = loggers->find(target); it != loggers->end()) return it->second;
  auto created = std::make_shared<spdlog::logger>(std::string(target), sink_);
  // A new spdlog logger starts at info and would drop debug and trace lines that LogFilter has let
  // through.
  created->set_level(spdlog::level::trace);
  loggers->emplace(std::string(target), created);
  return created;
}

ProcessLogSink::ProcessLogSink(LogFilter filter, bool colour, std::optional<EventLogLayer> event_layer,
                               std::FILE* console)
    : filter_(std::move(filter)), console_(colour, console), event_layer_(std::move(event_layer)) {}

void ProcessLogSink::write(const quonet_core::log::Record& record) {
  // event_enabled accepts every level once there is an event layer, so the console filter has to
  // be checked again here.
  const bool to_console = filter_.enabled(record.target, record.level);
  const bool to_event_log = event_layer_ && !record.event.empty();
  if (!to_console && !to_event_log) return;
  const LogSafeRecord safe(record);
  if (to_console) console_.write(record.target, record.level, quonet_core::log::format_record(safe.record()));
  if (to_event_log) event_layer_->on_event(safe.record());
}

// One malformed part rejects the whole text: "info,a=loud" gives nullopt, not a filter with just
// the info default. Empty parts, as in "info,,a=debug", are skipped.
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
        // Level words win over targets here, so a target called "debug" can only be given as
        // "debug=trace". Of several bare levels the last one counts.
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
  // level_for takes the first match, so longer targets must come first: with "a=info,a::b=trace",
  // the target "a::b::c" gets trace. The sort is stable, so of two directives for the same target
  // the earlier one wins.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The highest level that any target can reach lets enabled() refuse a record without scanning
  // the directives. For "info,a=debug" it is 4, so a trace record is turned away at once.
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
  // The value itself is not interpreted: NO_COLOR=0 turns colour off just as 1 does, while an
  // empty value leaves it on.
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
  // An unparsable variable leaves the filter empty, just like an unset one, so the caller's
  // default is tried next and "info" last.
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
