#pragma once
// Proof packets that the inbound front accepted.

#include <expected>

#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// Not handled yet: every proof is accepted and left alone.
std::expected<void, TransportError> handle_proof_packet(Transport& transport, const Packet& packet,
                                                        InterfaceId interface, const Hash32& packet_hash);

}  // namespace quonet_core::transport
