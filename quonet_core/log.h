#pragma once
// The core's logging facade. The core formats nothing and writes nothing
// unless a sink is installed and says the target and level are enabled; the
// runtime installs a sink that forwards to its logging set-up, tests install
// one that keeps the records.
//
// A record is either an operator event (an upper-case event name followed by
// key=value fields) or a plain sentence.

#include <array>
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
  // The label of the node that wrote the record; empty for records written
  // through the process-wide functions below.
  std::string_view label = {};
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

// A node's logger: the process-wide sink seen through the node's label and
// level. Several nodes in one process (the simulator, a tool running client
// nodes, the driver's tests) each keep one, so their records tell them apart.
// Arguments of messagef are formatted only when the record is enabled; pass
// hashes through hex() to have them formatted only then too.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::string label, Level level = Level::Trace) : label_(std::move(label)), level_(level) {}

  const std::string& label() const { return label_; }
  void set_label(std::string label) { label_ = std::move(label); }
  // The most verbose level this node writes, whatever the sink would take.
  Level level() const { return level_; }
  void set_level(Level level) { level_ = level; }

  bool enabled(std::string_view target, Level level) const {
    if (level > level_) return false;
    Sink* s = sink();
    return s != nullptr && s->enabled(target, level);
  }

  // Event records go to the sink whatever this node's level: the event log
  // takes them at every level while it is installed.
  bool event_enabled(std::string_view target, Level level) const {
    Sink* s = sink();
    return s != nullptr && s->event_enabled(target, level);
  }

  void event(std::string_view target, Level level, std::string_view name, std::initializer_list<Field> fields,
             std::source_location where = std::source_location::current()) const {
    event_fields(target, level, name, std::span<const Field>(fields.begin(), fields.size()), where);
  }
  void event_fields(std::string_view target, Level level, std::string_view name, std::span<const Field> fields,
                    std::source_location where = std::source_location::current()) const {
    if (!event_enabled(target, level)) return;
    write_enabled(target, level, name, fields, {}, where);
  }
  void message(std::string_view target, Level level, std::string_view text,
               std::source_location where = std::source_location::current()) const {
    if (!enabled(target, level)) return;
    write_enabled(target, level, {}, {}, text, where);
  }
  void sentence(std::string_view target, Level level, std::string_view text, std::initializer_list<Field> fields,
                std::source_location where = std::source_location::current()) const {
    if (!enabled(target, level)) return;
    write_enabled(target, level, {}, std::span<const Field>(fields.begin(), fields.size()), text, where);
  }
  template <typename... Args>
  void messagef(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled(target, level)) return;
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    write_enabled(target, level, {}, {}, text, std::source_location::current());
  }

 private:
  void write_enabled(std::string_view target, Level level, std::string_view event, std::span<const Field> fields,
                     std::string_view text, std::source_location where) const {
    Sink* s = sink();
    if (s != nullptr) s->write(Record{target, level, event, fields, text, where, label_});
  }

  std::string label_;
  Level level_ = Level::Trace;
};

// A byte array shown as lower-case hex, formatted only when the record that
// names it is written.
struct HexView {
  std::span<const std::uint8_t> bytes;
};
template <std::size_t N>
HexView hex(const std::array<std::uint8_t, N>& bytes) {
  return HexView{bytes};
}

// "NAME key=value key=value", or the sentence followed by its fields.
std::string format_record(const Record& record);

std::string_view level_name(Level level);

}  // namespace quonet_core::log

template <>
struct fmt::formatter<quonet_core::log::HexView> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const quonet_core::log::HexView& h, Context& ctx) const {
    auto out = ctx.out();
    for (std::uint8_t b : h.bytes) out = fmt::format_to(out, "{:02x}", b);
    return out;
  }
};
