#pragma once
// Ingress burst control: per receiving interface, the arrival rate of
// announces and of path requests over a sliding window. While an interface is
// in an announce burst, announces for destinations without a path are held
// back instead of being processed, and the periodic job releases them one at
// a time, fewest hops first, once the rate has fallen.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/transport.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

// Arrivals older than this no longer count towards the rate.
inline constexpr std::uint64_t INGRESS_WINDOW_MS = 10000;
// Fewer samples than this give a rate of 0.
inline constexpr std::size_t INGRESS_MIN_SAMPLES = 3;
// An interface is young (lower thresholds) this long after registered_at.
inline constexpr std::uint64_t INGRESS_YOUNG_MS = 7200000;
// Burst thresholds in arrivals per second.
inline constexpr double ANNOUNCE_BURST_THRESHOLD_YOUNG = 3.0;
inline constexpr double ANNOUNCE_BURST_THRESHOLD = 10.0;
inline constexpr double PATH_REQUEST_BURST_THRESHOLD_YOUNG = 3.0;
inline constexpr double PATH_REQUEST_BURST_THRESHOLD = 8.0;
// A burst lasts at least this long once started.
inline constexpr std::uint64_t INGRESS_BURST_MIN_MS = 15000;
// Held announces of one interface are released at least this far apart.
inline constexpr std::uint64_t HELD_RELEASE_SPACING_MS = 5000;
inline constexpr std::size_t ARRIVAL_RING_SIZE = 48;
inline constexpr std::size_t MAX_HELD_ANNOUNCES = 256;
// Held announces with this many hops or more are never released.
inline constexpr std::uint8_t HELD_RELEASE_HOP_BOUND = 128;

// Appends `now` to a ring of arrival times, dropping the oldest sample first
// when the ring already holds ARRIVAL_RING_SIZE.
void record_arrival(TimeRing& ring, std::uint64_t now);

// The same on the interface's announce ring (created on first use): announce
// reception records every announce that passed the echo test.
void record_announce_arrival(Transport& transport, InterfaceId interface, std::uint64_t now);

// The same on the interface's path-request ring, for path-request handling.
void record_path_request_arrival(Transport& transport, InterfaceId interface, std::uint64_t now);

// Arrivals per second of a ring at `now`; 0 with fewer than 3 samples or when
// every sample is at or after `now`. Removes the oldest sample (one only) when
// it is older than the window, but counts it in this rate.
double arrival_rate(TimeRing& ring, std::uint64_t now);

// Whether ingress control is on for the interface; no setting counts as on.
bool ingress_control_enabled(const Transport& transport, InterfaceId interface);

// The announce burst test at now_ms: starts and ends the interface's announce
// burst. The call that ends a burst still answers true.
bool ingress_burst_active(Transport& transport, InterfaceId interface);

// The path-request burst test, the same way on the path-request ring.
bool path_request_burst_active(Transport& transport, InterfaceId interface);

// Holds an announce for a destination without a path. True when it is held
// (or a held copy with fewer hops stays); false when the interface already
// holds MAX_HELD_ANNOUNCES destinations, and then nothing is stored.
bool hold_announce(Transport& transport, InterfaceId interface, const Hash16& destination, ByteView raw,
                   std::uint8_t hops);

// A held announce whose turn has come, out of its interface's hold and
// parsed, with the hop count it was held with.
struct ReleasedAnnounce {
  InterfaceId interface = 0;
  Hash16 destination{};
  Packet packet;
  Bytes frame;
};

// Takes at most one held announce per interface, in interface order, for the
// caller to hand to announce reception (handle_released_announce). One that
// no longer parses is dropped here with a debug line.
std::vector<ReleasedAnnounce> release_held_announces(Transport& transport);

// The periodic ingress work: both burst tests for every interface that has an
// ingress state and ingress control on (so bursts end and rings shrink without
// traffic), then release_held_announces, whose announces it returns.
[[nodiscard]] std::vector<ReleasedAnnounce> run_ingress_jobs(Transport& transport);

}  // namespace quonet_core::transport
