#pragma once
// The memory census: the node's own estimate of its tables beside what the
// kernel reports for the process, with the difference broken down by the
// sources the process can see. It only reads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quonet_std {

struct AllocatorTotals {
  std::uint64_t arena = 0;
  std::uint64_t ordblks = 0;
  std::uint64_t hblks = 0;
  std::uint64_t hblkhd = 0;
  std::uint64_t uordblks = 0;
  std::uint64_t fordblks = 0;
  std::uint64_t keepcost = 0;
};

// Everything the census reads, so that it can be built from given texts.
struct CensusInputs {
  std::string diagnostic;              // the node's memory diagnostic
  std::string event_log_line;          // "event_log_sink: ...\n"
  std::optional<std::string> statm;    // /proc/self/statm
  std::optional<std::string> status;   // /proc/self/status
  std::optional<std::string> maps;     // /proc/self/maps
  std::optional<AllocatorTotals> allocator;
};

// "event_log_sink: inactive\n" unless the process's event log is queued.
std::string event_log_census_line();

std::string build_memory_census(const CensusInputs& inputs);

// The census of this process; `diagnostic` produces the node's memory
// diagnostic (under the core lock, for as long as it runs).
std::string memory_census(const std::function<std::string()>& diagnostic);

}  // namespace quonet_std
