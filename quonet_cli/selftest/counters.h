#pragma once
// The self-test's judgement and counters: what its send loops and event
// tasks count, without the locks and signals around them (stats.h), so that
// the message check can be driven alone.

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>

namespace quonet_cli::selftest {

// PASS < WARN < FAIL: the worst of several is the largest.
enum class Verdict : std::uint8_t { Pass = 0, Warn = 1, Fail = 2 };

std::string_view display_text(Verdict verdict);
// PASS for an empty list.
Verdict worst_verdict(std::span<const Verdict> verdicts);

// Client A is index 0, client B index 1: the sender of a message for the
// sending-side counters, the receiver for the receiving-side ones.
enum class Side : std::uint8_t { A = 0, B = 1 };

using Pair = std::array<std::uint64_t, 2>;

inline std::uint64_t& at(Pair& pair, Side side) { return pair[static_cast<std::size_t>(side)]; }
inline std::uint64_t sum(const Pair& pair) { return pair[0] + pair[1]; }

// Everything behind the record's one mutex.
struct SelftestCounters {
  // By sending client.
  Pair link_sent{};
  Pair link_confirmed{};
  Pair link_send_failures{};
  Pair link_retransmits{};
  Pair packet_sent{};
  Pair packet_send_failures{};
  // By receiving side.
  Pair link_received{};
  Pair packet_received{};
  std::array<std::set<std::uint64_t>, 2> link_seen;
  std::array<std::set<std::uint64_t>, 2> packet_seen;
  Pair link_last_seq{};
  Pair packet_last_seq{};

  std::uint64_t link_corrupt = 0;
  std::uint64_t link_out_of_order = 0;
  std::uint64_t link_duplicates = 0;
  std::uint64_t packet_corrupt = 0;
  std::uint64_t packet_out_of_order = 0;
  std::uint64_t packet_duplicates = 0;
  std::uint64_t link_stale_events = 0;
  std::uint64_t link_recovered_events = 0;
  std::uint64_t late = 0;
  bool packet_phase_active = false;
  bool link_dead = false;
};

}  // namespace quonet_cli::selftest
