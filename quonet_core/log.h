#pragma once
// The core's logging facade. The core formats nothing and writes nothing
// unless a sink is installed and says the target and level are enabled; the
// runtime installs a sink that forwards to its logging set-up, tests install
// one that keeps the records.
//
// A record is either an operator event (an upper-case event name followed by
// key=value fields) or a plain sentence.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quonet_core::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Per-packet records (PKT_RX, PKT_TX, PKT_DROP, PKT_FORWARD, DEDUP_DROP).
inline constexpr std::string_view PKT = "quonet_core::pkt";
inline constexpr std::string_view TRANSPORT = "quonet_core::transport";
inline constexpr std::string_view LINK = "quonet_core::link";

struct Field {
  std::string_view key;
  std::string value;
};

struct Record {
  std::string_view target;
  Level level;
  std::string_view event;  // empty for a plain sentence
  std::span<const Field> fields;
  std::string_view message;  // the sentence, when there is no event
  // The call site, for diagnostics that name the caller.
  std::source_location where{};
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  // Whether a record carrying an event name would be taken. A sink that
  // keeps event records apart from the level filter (an event log) says yes
  // at levels that enabled() refuses.
  virtual bool event_enabled(std::string_view target, Level level) const { return enabled(target, level); }
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink (nullptr: nothing is logged). The caller
// keeps the sink alive while it is installed.
void set_sink(Sink* sink);
Sink* sink();

inline bool enabled(std::string_view target, Level level) {
  Sink* s = sink();
  return s != nullptr && s->enabled(target, level);
}

inline bool event_enabled(std::string_view target, Level level) {
  Sink* s = sink();
  return s != nullptr && s->event_enabled(target, level);
}

// Writes an event record when enabled. Callers that build costly fields of an
// event check event_enabled() first.
void event(std::string_view target, Level level, std::string_view name, std::initializer_list<Field> fields,
           std::source_location where = std::source_location::current());

// The same with fields gathered at run time.
void event_fields(std::string_view target, Level level, std::string_view name, std::span<const Field> fields,
                  std::source_location where = std::source_location::current());

void message(std::string_view target, Level level, std::string_view text,
             std::source_location where = std::source_location::current());

// A sentence that carries key=value fields beside its text.
void sentence(std::string_view target, Level level, std::string_view text, std::initializer_list<Field> fields,
              std::source_location where = std::source_location::current());

template <typename... Args>
void messagef(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(target, level)) return;
  message(target, level, fmt::format(format, std::forward<Args>(args)...));
}

// "NAME key=value key=value", or the sentence followed by its fields.
std::string format_record(const Record& record);

std::string_view level_name(Level level);

}  // namespace quonet_core::log
