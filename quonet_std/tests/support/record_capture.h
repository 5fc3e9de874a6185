#pragma once
// A thread-safe log sink for the runtime's tests: installs itself for its
// lifetime and keeps every record it is given.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quonet_core/log.h"

namespace quonet_std_test {

class RecordCapture final : public quonet_core::log::Sink {
 public:
  struct Entry {
    std::string target;
    quonet_core::log::Level level;
    std::string event;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // The label of the node that wrote it; empty for a record of no node.
    std::string label;
    std::string field(std::string_view key) const;
  };

  RecordCapture();
  ~RecordCapture() override;
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  bool enabled(std::string_view target, quonet_core::log::Level level) const override;
  void write(const quonet_core::log::Record& record) override;

  std::vector<Entry> entries() const;
  std::vector<Entry> events(std::string_view name) const;
  std::vector<Entry> messages_containing(std::string_view text) const;

 private:
  quonet_core::log::Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace quonet_std_test
