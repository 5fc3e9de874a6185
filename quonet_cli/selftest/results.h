#pragma once
// The verdicts of the self-test's link and single-packet groups, from the
// figures of one snapshot of the shared record.

#include <cstdint>
#include <string>
#include <vector>

#include "quonet_cli/selftest/counters.h"

namespace quonet_cli::selftest {

struct RunState;

struct LinkFigures {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t failures = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t stale = 0;
  std::uint64_t recovered = 0;
};

struct PacketFigures {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t late = 0;
  std::uint64_t failures = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t duplicates = 0;
};

LinkFigures link_figures(const SelftestCounters& counters);
PacketFigures packet_figures(const SelftestCounters& counters);

Verdict judge_link(const LinkFigures& figures, const std::vector<std::string>& warnings);
Verdict judge_packet(const PacketFigures& figures, const std::vector<std::string>& warnings);

// The whole block as printed; appends the verdicts of the groups that ran
// (and the warnings the figures give) to `run`.
std::string results_block(RunState& run);

}  // namespace quonet_cli::selftest
