/*
 * Measures how fast announces and path requests arrive on each interface, switches burst states on
 * and off from those rates, and keeps announces aside until the flow has eased. Arrival times go
 * into bounded rings in the interface's record; the burst tests read the rate from them, and
 * reading also trims them. The announce test sets release_at when a burst starts, and the release
 * waits for that time as well as for a lower rate. The periodic job tests before it releases, so a
 * burst found in that pass already delays the release.
 */
#include "quonet_core/transport/internal/ingress.h"

#include <optional>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_core/text.h"

namespace quonet_core::transport {

namespace ingress_detail {

// The subtraction saturates, so a registered_at later than now gives age 0 and counts as young. At
// exactly 7200000 ms the interface is no longer young.
bool young_interface(std::uint64_t now, std::uint64_t registered_at) {
  return saturating_sub(now, registered_at) < INGRESS_YOUNG_MS;
}

// When the record has no state yet, registered_at becomes the time of this call, and the lower
// thresholds apply for two hours from there.
IngressState& state_for(Transport& transport, InterfaceId interface, std::uint64_t now) {
  InterfaceRecord& record = transport.interface_record(interface);
  if (!record.ingress) record.ingress = IngressState{.registered_at = now};
  return *record.ingress;
}

// The rate of the interface's ring and the number of samples left after the
// rate's own pruning; no record counts as an empty ring.
struct RingRate {
  double rate = 0.0;
  std::size_t remaining = 0;
};

RingRate ring_rate(Transport& transport, TimeRing InterfaceRecord::*ring_of, InterfaceId interface,
                   std::uint64_t now) {
  InterfaceRecord* record = transport.find_interface(interface);
  if (record == nullptr) return {};
  TimeRing& ring = record->*ring_of;
  const double rate = arrival_rate(ring, now);
  return {rate, ring.size()};
}

}  // namespace ingress_detail

void record_arrival(TimeRing& ring, std::uint64_t now) {
  if (ring.size() >= ARRIVAL_RING_SIZE) ring.pop_front();
  ring.push_back(now);
}

void record_announce_arrival(Transport& transport, InterfaceId interface, std::uint64_t now) {
  record_arrival(transport.interface_record(interface).announce_arrivals, now);
}

void record_path_request_arrival(Transport& transport, InterfaceId interface, std::uint64_t now) {
  record_arrival(transport.interface_record(interface).path_request_arrivals, now);
}

double arrival_rate(TimeRing& ring, std::uint64_t now) {
  const std::size_t samples = ring.size();
  if (samples < INGRESS_MIN_SAMPLES) return 0.0;
  const std::uint64_t oldest = ring.front();
  const std::uint64_t age = saturating_sub(now, oldest);
  // One sample per evaluation is enough to keep the window moving: the ring
  // is bounded and evaluated at every announce and every tick.
  if (age > INGRESS_WINDOW_MS) ring.pop_front();
  // An oldest sample at or after now has age 0, and the division below would be by zero.
  if (now <= oldest) return 0.0;
  // Three samples with the oldest 500 ms ago give 3 / 0.5 = 6 per second, enough to start an
  // announce burst on a young interface (above 3) but not on an older one (above 10).
  return static_cast<double>(samples) / (static_cast<double>(age) / 1000.0);
}

bool ingress_control_enabled(const Transport& transport, InterfaceId interface) {
  const InterfaceRecord* record = transport.find_interface(interface);
  return record == nullptr || record->ingress_control.value_or(true);
}

bool ingress_burst_active(Transport& transport, InterfaceId interface) {
  const std::uint64_t now = transport.clock.now_ms();
  const auto [rate, remaining] = ingress_detail::ring_rate(transport, &InterfaceRecord::announce_arrivals, interface, now);
  const bool many = remaining > 5;
  IngressState& state = ingress_detail::state_for(transport, interface, now);
  const double threshold = ingress_detail::young_interface(now, state.registered_at) ? ANNOUNCE_BURST_THRESHOLD_YOUNG
                                                                                     : ANNOUNCE_BURST_THRESHOLD;
  if (!state.burst_active) {
    // Starting needs a rate strictly above the threshold, while a running burst goes on at the
    // threshold itself: at exactly 10 per second an older interface stays in whichever state it is
    // in.
    if (rate > threshold) {
      state.burst_activated = now;
      // Held announces wait for this time too: a burst starting at 100000 sets release_at to
      // 115000, and release_one lets nothing out until now is past it.
      state.release_at = saturating_add(now, INGRESS_BURST_MIN_MS);
      state.burst_active = true;
      return true;
    }
    return false;
  }
  if (rate >= threshold) return true;
  if (now > saturating_add(state.burst_activated, INGRESS_BURST_MIN_MS) && many) {
    state.burst_active = false;
  }
  return true;
}

bool path_request_burst_active(Transport& transport, InterfaceId interface) {
  const std::uint64_t now = transport.clock.now_ms();
  const double rate = ingress_detail::ring_rate(transport, &InterfaceRecord::path_request_arrivals, interface, now).rate;
  IngressState& state = ingress_detail::state_for(transport, interface, now);
  const double threshold = ingress_detail::young_interface(now, state.registered_at)
                               ? PATH_REQUEST_BURST_THRESHOLD_YOUNG
                               : PATH_REQUEST_BURST_THRESHOLD;
  if (!state.pr_burst_active) {
    if (rate > threshold) {
      // Unlike the announce test, this leaves release_at alone, so a path-request burst does not
      // itself push back held announces.
      state.pr_burst_activated = now;
      state.pr_burst_active = true;
      return true;
    }
    return false;
  }
  if (rate >= threshold) return true;
  if (now > saturating_add(state.pr_burst_activated, INGRESS_BURST_MIN_MS)) {
    state.pr_burst_active = false;
  }
  return true;
}

bool hold_announce(Transport& transport, InterfaceId interface, const Hash16& destination, ByteView raw,
                   std::uint8_t hops) {
  auto& held = transport.interface_record(interface).held;
  // A destination already held is handled before the capacity check, so a full hold can still take
  // a better copy. Equal hops replace the frame too, so the newest of equally near copies is kept.
  if (auto it = held.find(destination); it != held.end()) {
    if (it->second.hops >= hops) {
      it->second.frame.assign(raw.begin(), raw.end());
      it->second.hops = hops;
    }
    return true;
  }
  if (held.size() >= MAX_HELD_ANNOUNCES) return false;
  held.emplace(destination, HeldAnnounce{Bytes(raw.begin(), raw.end()), hops});
  return true;
}

namespace ingress_detail {

// One interface's turn of the release: at most one held announce.
std::optional<ReleasedAnnounce> release_one(Transport& transport, InterfaceId interface) {
  InterfaceRecord* record = transport.find_interface(interface);
  if (record == nullptr) return std::nullopt;
  auto& held = record->held;
  const std::uint64_t now = transport.clock.now_ms();
  if (held.empty()) return std::nullopt;

  std::optional<IngressState>& state = record->ingress;
  // Without a state the interface is treated as young, so the stricter limit of 3 per second
  // applies, and release_at counts as 0.
  const double threshold = !state || young_interface(now, state->registered_at) ? ANNOUNCE_BURST_THRESHOLD_YOUNG
                                                                                : ANNOUNCE_BURST_THRESHOLD;
  if (now <= (state ? state->release_at : 0)) return std::nullopt;
  // A rate above zero implies enough samples and an oldest sample in the past.
  if (ring_rate(transport, &InterfaceRecord::announce_arrivals, interface, now).rate >= threshold) return std::nullopt;

  auto chosen = held.end();
  for (auto candidate = held.begin(); candidate != held.end(); ++candidate) {
    if (candidate->second.hops >= HELD_RELEASE_HOP_BOUND) continue;
    if (chosen == held.end() || candidate->second.hops < chosen->second.hops) chosen = candidate;
  }
  if (chosen == held.end()) return std::nullopt;

  // The spacing starts once an announce is chosen, before it is parsed, so one that fails to parse
  // uses up this turn as well.
  if (state) state->release_at = saturating_add(now, HELD_RELEASE_SPACING_MS);

  const Hash16 destination = chosen->first;
  HeldAnnounce announce = std::move(chosen->second);
  held.erase(chosen);

  auto packet = unpack_packet(announce.frame);
  if (!packet) {
    transport.logger.sentence(log::TRANSPORT, log::Level::Debug,
                              fmt::format("Dropped unparseable held announce: {}", display_text(packet.error())),
                              {{"dest", to_hex(destination)}});
    return std::nullopt;
  }
  // Parsing yields the hop count written in the frame; the count stored with the hold replaces it.
  packet->hops = announce.hops;
  return ReleasedAnnounce{interface, destination, std::move(*packet), std::move(announce.frame)};
}

}  // namespace ingress_detail

std::vector<ReleasedAnnounce> release_held_announces(Transport& transport) {
  std::vector<ReleasedAnnounce> released;
  for (auto& [interface, record] : transport.interfaces) {
    if (record.held.empty()) continue;
    if (auto announce = ingress_detail::release_one(transport, interface)) released.push_back(std::move(*announce));
  }
  return released;
}

std::vector<ReleasedAnnounce> run_ingress_jobs(Transport& transport) {
  for (const auto& [interface, record] : transport.interfaces) {
    // Interfaces with control switched off skip the burst tests but still take part in the release
    // below, so announces held earlier can leave.
    if (!record.ingress || !ingress_control_enabled(transport, interface)) continue;
    ingress_burst_active(transport, interface);
    path_request_burst_active(transport, interface);
  }
  return release_held_announces(transport);
}

}  // namespace quonet_core::transport
