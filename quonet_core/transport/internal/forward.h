#pragma once
// The last step of every forward: the hop limit, then the send. The steps
// that forward (data, link requests, proofs, relayed broadcasts) end here,
// on the send side, and never go back into the inbound front.

#include <cstdint>
#include <expected>
#include <optional>

#include "quonet_core/packet.h"
#include "quonet_core/transport/transport.h"
#include "quonet_core/transport/transport_error.h"

namespace quonet_core::transport {

// The hop limit every forwarded packet passes: `packet` (already rewritten by
// the caller) goes out on `out_interface` when its hop count is within
// max_hops capped at 127, else it is dropped as forward-max-hops.
std::expected<void, TransportError> check_forward_hops(Transport& transport, InterfaceId out_interface,
                                                       InterfaceId in_interface, const Packet& packet,
                                                       std::uint64_t packet_hash_prefix,
                                                       std::optional<Hash16> via_peer);

// The hop limit of forwarding: max_hops capped at 127.
std::uint8_t forward_hop_limit(const Transport& transport);

}  // namespace quonet_core::transport
