/*
 * Puts itself in place of the log's current sink and restores the earlier one when destroyed, so
 * overlapping captures must end in reverse order of their creation.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace quonet_test {

using quonet_core::log::Level;

LogCapture::LogCapture(Level max_level) : max_level_(max_level), previous_(quonet_core::log::sink()) {
  quonet_core::log::set_sink(this);
}

LogCapture::~LogCapture() { quonet_core::log::set_sink(previous_); }

bool LogCapture::enabled(std::string_view target, Level level) const {
  if (level > max_level_) return false;
  return std::find(disabled_.begin(), disabled_.end(), target) == disabled_.end();
}

// Level and target are not checked again here: filtering rests on enabled() being asked first. The
// views in the record are copied into owned strings, so a stored line does not depend on the
// record's lifetime.
void LogCapture::write(const quonet_core::log::Record& record) {
  Line line{std::string(record.target),
            record.level,
            std::string(record.event),
            record.event.empty() ? std::string(record.message) : quonet_core::log::format_record(record),
            {},
            std::string(record.label)};
  for (const auto& field : record.fields) line.fields.emplace_back(std::string(field.key), field.value);
  lines_.push_back(std::move(line));
}

std::vector<LogCapture::Line> LogCapture::events(std::string_view name) const {
  std::vector<Line> out;
  for (const auto& l : lines_) {
    if (l.event == name) out.push_back(l);
  }
  return out;
}

}  // namespace quonet_test
