#pragma once
// Link requests that the inbound front accepted.

#include <expected>

#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// Not handled yet: every link request is accepted and left alone.
std::expected<void, TransportError> handle_link_request(Transport& transport, const Packet& packet,
                                                        InterfaceId interface, ByteView frame,
                                                        const Hash32& packet_hash);

}  // namespace quonet_core::transport
