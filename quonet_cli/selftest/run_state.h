#pragma once
// What the self-test runner hands its phase groups: the options, the two
// running clients, the link sizing, the shared record and what the phases
// leave for the summary.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quonet_cli/selftest/link_profile.h"
#include "quonet_cli/selftest/loops.h"
#include "quonet_cli/selftest/runner.h"
#include "quonet_cli/selftest/stats.h"
#include "quonet_std/driver/node_handle.h"

namespace quonet_cli::selftest {

struct RunState {
  RunState(const SelftestOptions& run_options, Modes run_modes, LinkSizing sizing)
      : options(run_options), modes(run_modes), link_profile(std::move(sizing)) {}

  const SelftestOptions& options;
  Modes modes;
  LinkSizing link_profile;
  quonet_std::driver::VarimeshNode* node_a = nullptr;
  quonet_std::driver::VarimeshNode* node_b = nullptr;
  quonet_core::Hash16 dest_a{};
  quonet_core::Hash16 dest_b{};
  Instant started{};
  std::uint64_t interval_ms = 1000;
  std::uint8_t hops = 0;
  std::shared_ptr<SelftestStats> stats;
  std::shared_ptr<LinkIdSlot> link_id_a;
  std::vector<std::string> link_warnings;
  std::vector<std::string> packet_warnings;
  std::vector<Verdict> verdicts;
  // Left by the link phases for the summary.
  std::uint64_t window_final = 0;
  std::uint64_t window_max = 0;
  // Left by a ratchet exchange.
  std::optional<Verdict> ratchet_verdict;
};

// `from` plus `ms`, held at the clock's end instead of overflowing.
Instant saturating_after(Instant from, std::uint64_t ms);
// Sleeps until `until` (at once when it has passed).
asio::awaitable<void> sleep_until(Instant until);

// The milliseconds between two sends of one direction at `rate` per second.
std::uint64_t send_interval_ms(double rate);

// Phase 8 and its delivery wait.
asio::awaitable<void> run_packet_phase(RunState& run);

// How long packets still in flight are waited for: the priced budget, then
// a grace window whose arrivals count as late.
asio::awaitable<void> wait_delivery_budget(std::string_view label, std::chrono::milliseconds base,
                                           const LinkSizing& pricing, std::uint64_t expected,
                                           std::uint64_t frame_size, SelftestStats& stats);

// The results block; appends the verdicts of the groups that ran.
void print_results(RunState& run);

}  // namespace quonet_cli::selftest
