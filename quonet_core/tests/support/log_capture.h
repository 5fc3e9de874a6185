#pragma once
// A log sink for tests: installs itself for its lifetime and keeps every
// record of the enabled targets as text.

#include <string>
#include <vector>

#include "quonet_core/log.h"

namespace quonet_test {

class LogCapture final : public quonet_core::log::Sink {
 public:
  struct Line {
    std::string target;
    quonet_core::log::Level level;
    std::string event;
    // "NAME key=value ..." for an event; the sentence alone for a sentence,
    // whose fields are kept apart below.
    std::string text;
    std::vector<std::pair<std::string, std::string>> fields;
    // The label of the node's logger that wrote it; empty for process-wide records.
    std::string label;
  };

  // Captures every target at every level up to `max_level`.
  explicit LogCapture(quonet_core::log::Level max_level = quonet_core::log::Level::Trace);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool enabled(std::string_view target, quonet_core::log::Level level) const override;
  void write(const quonet_core::log::Record& record) override;

  // Turns one target off (the per-packet target, typically).
  void disable(std::string target) { disabled_.push_back(std::move(target)); }

  const std::vector<Line>& lines() const { return lines_; }
  std::vector<Line> events(std::string_view name) const;
  void clear() { lines_.clear(); }

 private:
  quonet_core::log::Level max_level_;
  quonet_core::log::Sink* previous_;
  std::vector<std::string> disabled_;
  std::vector<Line> lines_;
};

}  // namespace quonet_test
