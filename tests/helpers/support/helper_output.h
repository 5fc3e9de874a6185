#pragma once
// What the helper programs share: their log on standard error, one record a
// line, and JSON lines on standard output from any thread.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_core/log.h"

namespace quonet_helpers {

// "LEVEL target: message", records up to `most_verbose`.
class StderrLogSink final : public quonet_core::log::Sink {
 public:
  explicit StderrLogSink(quonet_core::log::Level most_verbose = quonet_core::log::Level::Trace)
      : most_verbose_(most_verbose) {}
  bool enabled(std::string_view, quonet_core::log::Level level) const override { return level <= most_verbose_; }
  void write(const quonet_core::log::Record& record) override {
    namespace log = quonet_core::log;
    const std::string line =
        fmt::format("{} {}: {}\n", log::level_name(record.level), record.target, log::format_record(record));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  quonet_core::log::Level most_verbose_;
};

// One JSON value a line; lines from different threads never interleave.
inline void print_json_line(const nlohmann::json& line) {
  static std::mutex out_mutex;
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << std::endl;
}

}  // namespace quonet_helpers
