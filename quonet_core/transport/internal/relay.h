#pragma once
// What happens to an accepted announce once its path is written: a pending
// discovery for its destination is answered, the per-destination rate limit
// decides whether it may travel on, its rebroadcast is scheduled in the
// announce table, it is cached for later path responses, passed to the local
// clients of a shared instance and reported to the node.

#include <cstdint>
#include <string_view>

#include "quonet_core/announce.h"
#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// An announce whose path update has been made, with what reception learned
// of it on the way.
struct AcceptedAnnounce {
  const Packet& packet;  // hops as counted on receipt
  ByteView raw;          // the frame as received, access code removed
  InterfaceId interface = 0;
  std::uint64_t now = 0;
  bool is_path_response = false;
  bool from_local = false;
  // A rebroadcast of it was pending and it improved nothing.
  bool rate_limited = false;
};

// Answers the destination's pending discovery, applies the rate limit,
// schedules the rebroadcast, caches the announce, passes it on to the local
// clients, counts it as accepted and reports AnnounceLearnedNotRelayed (when
// it goes nowhere), PathFound and AnnounceReceived, in that order.
void relay_announce(Transport& transport, const AcceptedAnnounce& accepted, AnnounceData announce);

// Whether the per-destination rate limit of the receiving interface blocks
// the rebroadcast of an announce for `destination` arriving at `now`; keeps
// the destination's rate entry up to date. Announces from local clients and
// interfaces without a rate target are never blocked.
bool announce_rate_blocked(Transport& transport, InterfaceId interface, const Hash16& destination, std::uint64_t now);

// The window of the first rebroadcast's jitter: 500 ms, or three frame
// airtimes of the slowest radio when that is longer.
std::uint64_t announce_jitter_window_ms(const Transport& transport);

// Repacks the announce as transported by this node (Header2, Routed, our
// transport id, the given hops) and sends a copy to every local client but
// the receiving interface. Nothing without local clients, above the hop
// limit, or when the frame does not unpack or pack.
void forward_announce_to_local_clients(Transport& transport, ByteView raw, std::uint8_t hops,
                                       InterfaceId receiving_interface);

}  // namespace quonet_core::transport
