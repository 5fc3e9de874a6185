#pragma once
// The event log: one plain-text line per log record that carries an event
// name, in a fixed key=value layout, written beside the console log.
//
// The logging set-up installs the layer when QUONET_EVENT_LOG is set; the
// file is opened by the first event record. Lines go through a bounded queue
// to the writer thread "quonet-eventlog", or, with QUONET_EVENT_LOG_SYNC set
// to anything but "0", are written by the thread that logs them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "quonet_core/log.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std {

inline constexpr std::size_t EVENT_LOG_QUEUE_CAP = 8192;
inline constexpr std::size_t EVENT_LOG_LINE_ESTIMATE = 96;

// ---- Field values -------------------------------------------------------

// The value texts of the line format, by the value's type.
inline std::string event_value(bool v) { return v ? "true" : "false"; }
inline std::string event_value(std::string_view v) { return std::string(v); }
inline std::string event_value(const char* v) { return std::string(v); }
inline std::string event_value(const std::string& v) { return v; }
// Shortest text that reads back as the same value; integral values without
// a fraction.
std::string event_value(double v);
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string event_value(T v) {
  return fmt::format("{}", v);
}
template <typename T>
std::string event_value(const std::optional<T>& v) {
  return v ? event_value(*v) : std::string("None");
}

// The value text of any other value from its diagnostic text: "Some(x)"
// becomes "x", then one pair of surrounding double quotes is removed.
std::string event_debug_value(std::string_view diagnostic_text);

enum class FieldProblem : std::uint8_t { Whitespace, Equals, NonPrintable };
std::string_view field_problem_word(FieldProblem problem);

// Rewrites every character outside "!".."~", and every "=", as one "_";
// returns the problem of the first such character, if any.
std::optional<FieldProblem> sanitize_event_value(std::string& value);

// Interface names legitimately hold blanks and brackets: sanitised silently.
bool is_interface_field(std::string_view name);

// "file.cpp:42" from the call site; "?" without a file or line.
std::string caller_text(const std::source_location& where);

// The label of QUONET_EVENT_NODE's value (nullptr: unset): "local" when
// unset or not valid text, else sanitised.
std::string event_node_label_from(const char* value);
// The process's label, read once at first use.
const std::string& event_node_label();

// ---- Lines ----------------------------------------------------------------

struct EventLine {
  std::string record_type;
  std::string line;  // without its line feed
  std::vector<std::string> violations;
  // Sorted names of the record's fields (`node` included when it had one);
  // they point into the record.
  std::vector<std::string_view> field_names;
};

// Builds the line of an event record and its field-violation lines; the
// field names are gathered only when asked for (the schema check needs them).
EventLine build_event_line(const quonet_core::log::Record& record, std::string_view node_label, std::uint64_t t,
                           bool with_field_names = true);

// ---- Schema (capture buffers only) ----------------------------------------

struct EventSchemaRow {
  std::string_view record_type;
  std::vector<std::string_view> fields;
};

std::span<const EventSchemaRow> event_schema();

// The EVENT_SCHEMA_VIOLATION line for a record, or none.
std::optional<std::string> schema_violation(const EventLine& line, std::span<const EventSchemaRow> extra_rows,
                                            std::string_view caller, std::uint64_t t);

// An in-process copy of every line, checked against the schema.
class EventLogCapture {
 public:
  explicit EventLogCapture(std::vector<EventSchemaRow> extra_rows = {}) : extra_rows_(std::move(extra_rows)) {}
  std::vector<std::string> lines() const;
  void append(std::string line);
  std::span<const EventSchemaRow> extra_rows() const { return extra_rows_; }

 private:
  std::vector<EventSchemaRow> extra_rows_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

using EventLogCaptureRegistry = TrackedMutex<std::vector<std::shared_ptr<EventLogCapture>>>;
// The process-wide registry, created on first use.
EventLogCaptureRegistry& event_log_captures();
void register_event_log_capture(std::shared_ptr<EventLogCapture> capture);
void unregister_event_log_capture(const std::shared_ptr<EventLogCapture>& capture);

// ---- Queued writing ----------------------------------------------------------

struct EventLogCounters {
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> dropped{0};
};

// Whether a batch write of `write_ms` at `now_ms` earns EVENT_LOG_WRITE_SLOW,
// given the time of the last one (none yet: measured from the time base).
bool write_slow_due(std::uint64_t write_ms, std::uint64_t now_ms, std::optional<std::uint64_t> last_report_ms);

// A bounded many-producer queue of lines towards one writer of a file.
class EventLogQueue {
 public:
  using TimeBase = std::chrono::steady_clock::time_point;
  EventLogQueue(int fd, std::string node_label, TimeBase time_base);
  ~EventLogQueue();
  EventLogQueue(const EventLogQueue&) = delete;
  EventLogQueue& operator=(const EventLogQueue&) = delete;

  // Never waits: a full queue drops the line and counts it.
  void push(std::uint64_t t, std::string line);

  // Takes what is waiting (at most one batch) and writes it with one write;
  // returns the number of lines taken. Called by the writer thread only.
  std::size_t write_batch();
  // Waits up to `timeout` for a line; true when one is waiting.
  bool wait_for_line(std::chrono::milliseconds timeout);
  // The writer thread's loop; never returns.
  [[noreturn]] void run_writer();

  EventLogCounters& counters() { return counters_; }
  std::uint64_t now_ms() const;

 private:
  struct Cell {
    std::atomic<std::size_t> sequence;
    std::uint64_t t = 0;
    std::string line;
  };
  bool try_pop(std::uint64_t& t, std::string& line);

  int fd_;
  std::string node_label_;
  TimeBase time_base_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::size_t dequeue_pos_ = 0;
  alignas(64) EventLogCounters counters_;
  std::atomic<bool> writer_sleeping_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  // Writer-only state.
  std::vector<std::uint64_t> batch_times_;
  std::vector<std::string> batch_lines_;
  std::string buffer_;
  std::uint64_t dropped_reported_ = 0;
  std::optional<std::uint64_t> last_slow_report_;
};

// ---- The process-wide sink and layer ------------------------------------

enum class EventLogSinkKind : std::uint8_t { Disabled, Blocking, Queued };

// The kind of the process's sink; Disabled until the first event record.
std::optional<EventLogSinkKind> event_log_sink_kind();
// The counters of the process's sink when it is Queued, else null.
const EventLogCounters* event_log_counters();

// Hands every event record to the process's sink (created by the first
// one) and copies it to the registered captures. `out`, when given, takes
// the lines instead of the process's sink (tests).
class EventLogLayer {
 public:
  using TimeBase = std::chrono::steady_clock::time_point;
  using LineOutput = std::function<void(std::uint64_t t, std::string line)>;
  explicit EventLogLayer(TimeBase time_base, LineOutput out = nullptr);

  void on_event(const quonet_core::log::Record& record);
  std::uint64_t now_ms() const;

 private:
  TimeBase time_base_;
  LineOutput out_;
  EventLogCaptureRegistry& captures_;
};

}  // namespace quonet_std
