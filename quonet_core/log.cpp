/*
 * Passes records from the free functions to one process-wide sink, after asking it whether it
 * takes the target and level. The sink pointer is shared by all threads, while the logger that
 * supplies a record's label is set per thread and per scope. Records hold views of the caller's
 * text and fields, so a sink that keeps them after write returns must copy them.
 */
#include "quonet_core/log.h"

#include "quonet_core/log_thread.h"

namespace quonet_core::log {

namespace {
std::atomic<Sink*> installed_sink{nullptr};
thread_local const Logger* current_thread_logger = nullptr;

// The label of the node this thread works for, if any.
std::string_view thread_label() {
  // The returned view points into the logger's own label, so that logger must outlive the scope
  // that installed it.
  const Logger* node = current_thread_logger;
  return node != nullptr ? std::string_view(node->label()) : std::string_view();
}
}  // namespace

const Logger* thread_logger() { return current_thread_logger; }

// Remembering the previous logger lets scopes nest: B opened inside A gives way to A again. Scopes
// must end in reverse order, on the thread that opened them.
ThreadNodeLogger::ThreadNodeLogger(const Logger* logger) : previous_(current_thread_logger) {
  current_thread_logger = logger;
}

ThreadNodeLogger::~ThreadNodeLogger() { current_thread_logger = previous_; }

// Release here pairs with acquire in sink(), so a thread that sees the pointer also sees the sink
// fully built.
void set_sink(Sink* s) { installed_sink.store(s, std::memory_order_release); }

Sink* sink() { return installed_sink.load(std::memory_order_acquire); }

void event(std::string_view target, Level level, std::string_view name, std::initializer_list<Field> fields,
           std::source_location where) {
  // Loaded once, so the check and the write use the same sink even if another is installed in
  // between.
  Sink* s = sink();
  if (s == nullptr || !s->event_enabled(target, level)) return;
  s->write(
      Record{target, level, name, std::span<const Field>(fields.begin(), fields.size()), {}, where, thread_label()});
}

void event_fields(std::string_view target, Level level, std::string_view name, std::span<const Field> fields,
                  std::source_location where) {
  Sink* s = sink();
  if (s == nullptr || !s->event_enabled(target, level)) return;
  s->write(Record{target, level, name, fields, {}, where, thread_label()});
}

void message(std::string_view target, Level level, std::string_view text, std::source_location where) {
  Sink* s = sink();
  if (s == nullptr || !s->enabled(target, level)) return;
  s->write(Record{target, level, {}, {}, text, where, thread_label()});
}

void sentence(std::string_view target, Level level, std::string_view text, std::initializer_list<Field> fields,
              std::source_location where) {
  Sink* s = sink();
  if (s == nullptr || !s->enabled(target, level)) return;
  s->write(Record{target, level, {}, std::span<const Field>(fields.begin(), fields.size()), text, where,
                  thread_label()});
}

// The event name wins over the message when both are set. Event PKT_RX with field hash=ab gives
// "PKT_RX hash=ab"; values are appended unquoted.
std::string format_record(const Record& record) {
  std::string out(record.event.empty() ? record.message : record.event);
  for (const Field& f : record.fields) {
    out += ' ';
    out += f.key;
    out += '=';
    out += f.value;
  }
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only by a value outside the enumerators, such as a cast 0.
  return "?";
}

}  // namespace quonet_core::log
