#pragma once
// What happens to an accepted announce once its path is written: it is
// cached for later path responses, passed to the local clients of a shared
// instance and reported to the node.

#include <cstdint>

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
  bool rate_limited = false;
};

// Caches the announce, passes it on to the local clients, counts it as
// accepted and reports PathFound, then AnnounceReceived.
void relay_announce(Transport& transport, const AcceptedAnnounce& accepted, AnnounceData announce);

// Repacks the announce as transported by this node (Header2, Routed, our
// transport id, the given hops) and sends a copy to every local client but
// the receiving interface. Nothing without local clients, above the hop
// limit, or when the frame does not unpack or pack.
void forward_announce_to_local_clients(Transport& transport, ByteView raw, std::uint8_t hops,
                                       InterfaceId receiving_interface);

}  // namespace quonet_core::transport
