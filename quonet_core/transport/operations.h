#pragma once
// The operations the node and the driver call on the transport beyond its
// own methods, the jobs (jobs.h), the received-frame entry (inbound.h) and
// the queries (query.h). The steps behind them live in internal/.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/transport.h"
#include "quonet_core/transport/transport_error.h"
#include "quonet_core/transport/tunnel_synthesis.h"

namespace quonet_core::transport {

// Makes the node a leaf of the daemon it reaches over `interface`: the daemon
// routes for its host, so whatever the node was configured with, it no
// longer rebroadcasts, relays or forwards for others.
void attach_to_shared_instance(Transport& transport, InterfaceId interface);

// The emission time for an own announce built at core time `now` (ms): the
// wall clock when there is one (warning once when it is implausible), else
// the estimate carried forward, else the lower plausible bound + now/1000;
// never above MAX_EMISSION_TIME.
std::uint64_t check_wall_clock(Transport& transport, std::uint64_t now);

// Sends a signed synthesis on `interface`. No tunnel (and nothing sent) when
// the interface has no interface hash or the transport identity cannot sign;
// PacketError when the packet does not pack.
std::expected<std::optional<Hash32>, TransportError> synthesize_tunnel(Transport& transport, InterfaceId interface,
                                                                       const Hash16& random_hash);

// Removes expired tunnels and expired recorded paths; does nothing unless
// 60 s passed since the last run.
void expire_tunnels(Transport& transport);

// Asks for a path to `destination`, on `interface` or, without one, on every
// interface. At most one request per destination within 20 s; a path through
// an interface that is down is marked unresponsive first.
std::expected<void, TransportError> originate_path_request(Transport& transport, const Hash16& destination,
                                                           std::optional<InterfaceId> interface, const Hash16& tag);

// Signs `packet_hash` with `signer` and sends the explicit proof on
// `interface` with `via_peer`, or, without an interface, along the path to
// `destination`. NoPath when the identity cannot sign or there is no path.
std::expected<void, TransportError> prove_packet(Transport& transport, const Hash32& packet_hash,
                                                 const Hash16& destination, const Identity& signer,
                                                 std::optional<InterfaceId> interface, std::optional<Hash16> via_peer);

// Removes every path learned on `interface` that depended on `peer`: paths
// handed to it as via peer or through it as next hop, and direct paths whose
// cached announce was made by the peer's identity. Returns the destinations
// removed, in key order; reports no PathLost (the caller decides).
std::vector<Hash16> remove_paths_via_peer(Transport& transport, InterfaceId interface, const Hash16& peer);

// Moves the destination's path to `hops`, unless that would make a path
// through a next hop look like a direct neighbour (0 or 1 hops).
PathUpdateOutcome rebalance_path(Transport& transport, const Hash16& destination, std::uint8_t hops);

// After the node broadcast one of its own announces: schedules its single
// retry, 5000 ms plus jitter from now.
void schedule_own_announce_retries(Transport& transport, const Hash16& destination, ByteView packet);

// Offers the cached announces of known paths to a peer that just came up on
// `interface`. The number of announces sent or newly queued; 0 when the node
// does not route.
std::uint64_t reoffer_announces(Transport& transport, InterfaceId interface, const Hash16& peer);

// Called on every timer tick: re-broadcasts each pending discovery with a
// fresh random tag, at most every 5 s.
void retry_discovery_path_requests(Transport& transport, RandomSource& random);

}  // namespace quonet_core::transport
