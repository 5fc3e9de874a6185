#pragma once
// Received Data packets that the inbound front accepted: the two control
// destinations, plain broadcasts between local clients and the network,
// local delivery, and forwarding along an established link (link table) or
// along a known path (path table, with the transport header rewritten for
// the next hop).

#include <cstdint>
#include <expected>

#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// `packet` carries the hop count the inbound front set; `packet_hash` is the
// frame's packet hash and `truncated_hash` its first 16 bytes. The packet is
// taken over where it lies (moved into a delivery, or rewritten for the next
// hop): moving a packet copies its inline payload, half a kilobyte at an
// MTU's size, and the caller has no use for it afterwards. Fails only with
// the errors of the operation it hands the packet to.
std::expected<void, TransportError> handle_data_packet(Transport& transport, Packet& packet, InterfaceId interface,
                                                       const Hash32& packet_hash, const Hash16& truncated_hash);

// Forwards the packet along the destination's path, leaving a reverse entry
// for its proof; without a path the packet is dropped and a path solicited.
std::expected<void, TransportError> forward_via_path_table(Transport& transport, Packet packet, InterfaceId interface,
                                                           const Hash16& truncated_hash);

// The packet hash prefix of a packet, read from its truncated hash (the
// prefix is the first 8 bytes of either).
std::uint64_t packet_hash_prefix_of(const Hash16& truncated_hash);

}  // namespace quonet_core::transport
