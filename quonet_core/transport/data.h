#pragma once
// Received Data packets that the inbound front accepted.

#include <expected>

#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// Delivers a packet for one of the node's destinations (or, for a Link
// packet, one of its links) as PacketDelivered; anything else is left alone
// until forwarding exists.
std::expected<void, TransportError> handle_data_packet(Transport& transport, Packet packet, InterfaceId interface,
                                                       const Hash32& packet_hash, const Hash16& truncated_hash);

}  // namespace quonet_core::transport
