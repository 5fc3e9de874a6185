#pragma once
// Two corrections of the path table that other layers ask for: forgetting
// the paths that depended on a peer that went away, and moving a path to the
// hop count a validated proof showed.

#include <cstdint>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/transport/transport.h"
#include "quonet_core/transport/tunnel_synthesis.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

// Removes every path learned on `interface` that depended on `peer`: paths
// handed to it as via peer or through it as next hop, and direct paths whose
// cached announce was made by the peer's identity. Returns the destinations
// removed, in key order; reports no PathLost (the caller decides).
std::vector<Hash16> remove_paths_via_peer(Transport& transport, InterfaceId interface, const Hash16& peer);

// Moves the destination's path to `hops`, unless that would make a path
// through a next hop look like a direct neighbour (0 or 1 hops).
PathUpdateOutcome rebalance_path(Transport& transport, const Hash16& destination, std::uint8_t hops);

}  // namespace quonet_core::transport
