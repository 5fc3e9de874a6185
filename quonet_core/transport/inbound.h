#pragma once
// The inbound front: the transport's entry point for one received frame. It
// checks the interface access code, parses the packet, counts the hop,
// applies the header and destination-type rules, suppresses duplicates and
// hands the packet to its handler by packet type. Every refusal is a counted
// drop and a success; only a frame that does not parse, and the errors of
// the handlers, come back as errors.

#include <cstdint>
#include <expected>
#include <optional>

#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// `frame` is what the interface delivered, access code still applied.
// `precomputed_hash` is the frame's packet hash when the caller computed it
// before taking the core lock; `announce_prevalidated` that the caller found
// it to be a valid announce. Both describe the frame as received, so neither
// is used once an access code has been removed.
std::expected<void, TransportError> inbound(Transport& transport, InterfaceId interface, ByteView frame,
                                            std::optional<Hash32> precomputed_hash = std::nullopt,
                                            bool announce_prevalidated = false);

}  // namespace quonet_core::transport
