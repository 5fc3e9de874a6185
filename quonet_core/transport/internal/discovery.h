#pragma once
// Discovery path requests: when a routing node cannot answer a path request
// itself it asks the rest of the network on the requester's behalf and
// remembers who asked, so that the announce that answers can be sent back to
// every requester as a path response. Unanswered discoveries are repeated
// every 5 s until they lapse after 30 s. Also here: re-origination of a
// request towards interfaces with peers when the known path is down or
// unresponsive, and the path solicitation of a relay that has a packet to
// forward but no path for it.

#include <cstdint>
#include <expected>

#include "quonet_core/bytes.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/operations.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// A discovery is answered and retried only this long after it began.
inline constexpr std::uint64_t DISCOVERY_TIMEOUT_MS = 30000;
// The retry job runs at most this often while discoveries are pending.
inline constexpr std::uint64_t DISCOVERY_RETRY_INTERVAL_MS = 5000;

// Adds `interface` as a further requester of the destination's pending
// discovery, unless it is the one that started it.
void add_discovery_requester(Transport& transport, const Hash16& destination, InterfaceId interface);

// The number of interfaces waiting for the destination's discovery.
std::uint64_t discovery_requester_count(const Transport& transport, const Hash16& destination);

// Called by announce handling for every accepted announce while the node
// routes for others, with the announce frame as received and its hop count:
// a pending discovery for the destination is answered (when it has not lapsed)
// with a path response on each requesting interface, once, and forgotten.
void answer_discovery_path_request(Transport& transport, const Hash16& destination, std::uint8_t hops, ByteView frame);

// Asks the interfaces with peers (other than the requester's, local clients
// and interfaces that are down) for a destination whose path is down or
// unresponsive, or unknown. Fails only when the request cannot be packed.
std::expected<void, TransportError> reoriginate_path_request(Transport& transport, const Hash16& destination,
                                                             InterfaceId requesting_interface);

// A routing node that has a packet to forward but no path asks for one on
// every interface (at most once per destination in 20 s). Never fails.
void solicit_relay_path(Transport& transport, const Hash16& destination, InterfaceId receiving_interface);

}  // namespace quonet_core::transport
