#pragma once
// Per-interface figures the status reply reads that no other listing gives:
// the ingress burst record, the count of announces it holds back, and the
// four rings of recent announce and path-request times. Each runs under the
// core lock.

#include <cstdint>
#include <optional>

#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

enum class InterfaceEventRing : std::uint8_t { AnnouncesIn, AnnouncesOut, PathRequestsIn, PathRequestsOut };

// The burst hold state, none when the interface has no record.
std::optional<IngressState> interface_burst_record(const Transport& transport, InterfaceId interface);
// Announces held back by burst control on the interface; 0 without any.
std::uint64_t interface_held_announce_count(const Transport& transport, InterfaceId interface);
// The ring, or null when the interface has none. Mutable: the status reply
// trims a stale oldest time.
TimeRing* interface_event_ring(Transport& transport, InterfaceId interface, InterfaceEventRing ring);
// Empties every interface's queue of waiting announces; each queue keeps its
// bitrate and pacing settings.
void clear_queued_announces(Transport& transport);

}  // namespace quonet_core::transport
