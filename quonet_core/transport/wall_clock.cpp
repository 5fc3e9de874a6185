#include "quonet_core/transport/internal/wall_clock.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"

namespace quonet_core::transport {

namespace wall_clock_detail {

// The time without a wall clock: the estimate carried forward to `now`, or
// the lower plausible bound plus the core time.
std::uint64_t estimated_secs(const Transport& transport, std::uint64_t now) {
  if (transport.wall_clock.estimate) {
    const WallEstimate& estimate = *transport.wall_clock.estimate;
    const std::uint64_t elapsed = now > estimate.taken_at_ms ? now - estimate.taken_at_ms : 0;
    return saturating_add(estimate.seconds, elapsed / 1000);
  }
  return PLAUSIBLE_WALL_MIN_SECS + now / 1000;
}

}  // namespace wall_clock_detail

bool plausible_wall_secs(std::uint64_t secs) {
  return secs >= PLAUSIBLE_WALL_MIN_SECS && secs <= PLAUSIBLE_WALL_MAX_SECS;
}

std::uint64_t emission_secs(const RandomHash& random_hash) {
  return latest_emission_time(std::span<const RandomHash>(&random_hash, 1));
}

std::uint64_t check_wall_clock(Transport& transport, std::uint64_t now) {
  const std::optional<std::uint64_t> wall = transport.clock.unix_time_secs();
  if (!transport.wall_clock.warned && wall && !plausible_wall_secs(*wall)) {
    transport.wall_clock.warned = true;
    transport.logger.sentence(
        log::TRANSPORT, log::Level::Warn,
        "This node's wall clock is implausible (dead RTC, restored snapshot, or missing NTP?). Announces "
        "carry it verbatim and will degrade this node's entries in peers' path tables until the system "
        "clock is fixed",
        {{"wall_unix_secs", std::to_string(*wall)}});
  }
  const std::uint64_t secs = wall ? *wall : wall_clock_detail::estimated_secs(transport, now);
  return std::min(secs, MAX_EMISSION_TIME);
}

void update_wall_estimate(Transport& transport, std::uint64_t emission, std::uint64_t now) {
  if (transport.clock.unix_time_secs() || !plausible_wall_secs(emission)) return;
  const std::optional<std::uint64_t> wall = transport.clock.unix_time_secs();
  const std::uint64_t current = wall ? *wall : wall_clock_detail::estimated_secs(transport, now);
  if (current >= emission) return;
  const std::optional<std::uint64_t> reread = transport.clock.unix_time_secs();
  const bool hard = !reread || !plausible_wall_secs(*reread);
  // The first estimate jumps straight to what the network says; later ones
  // move at most a day per announce, so one far-future announce cannot drag
  // the node's clock along.
  const std::uint64_t seconds = hard && transport.wall_clock.state == WallEstimateState::Unset
                                    ? emission
                                    : std::min(saturating_add(current, WALL_ESTIMATE_MAX_STEP_SECS), emission);
  transport.wall_clock.estimate = WallEstimate{seconds, now};
  transport.wall_clock.state = WallEstimateState::Estimated;
}

}  // namespace quonet_core::transport
