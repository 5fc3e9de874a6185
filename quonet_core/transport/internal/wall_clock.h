#pragma once
// Wall-clock plausibility and the emission time of own announces. Announces
// are ordered by their emission time, so a node with a dead RTC, a restored
// snapshot or no time synchronisation would lose against older announces in
// its peers' path tables. The transport warns once about an implausible clock
// and, on a system without any wall clock, estimates the time from the
// emission times of received announces.

#include <cstdint>

#include "quonet_core/announce.h"
#include "quonet_core/transport/operations.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// The plausible wall-clock range, seconds since the Unix epoch, both included.
inline constexpr std::uint64_t PLAUSIBLE_WALL_MIN_SECS = 1791397216;
inline constexpr std::uint64_t PLAUSIBLE_WALL_MAX_SECS = 7258118400;
// How far one received announce may move an established estimate.
inline constexpr std::uint64_t WALL_ESTIMATE_MAX_STEP_SECS = 86400;

bool plausible_wall_secs(std::uint64_t secs);

// The emission time carried in an announce's random hash (bytes 5-9, 40-bit
// big-endian seconds).
std::uint64_t emission_secs(const RandomHash& random_hash);

// Learns from the emission time of a received, validated announce at core
// time `now` (ms). Only on a system without a wall clock, and only from
// plausible emissions: the first sets the estimate, later ones move it
// forward by at most one day each.
void update_wall_estimate(Transport& transport, std::uint64_t emission, std::uint64_t now);

}  // namespace quonet_core::transport
