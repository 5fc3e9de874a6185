#pragma once
// Announce reception: every announce the inbound front accepts, and every
// announce that ingress burst control releases later, is refused, held,
// judged against the current path and, when accepted, handed to the relay
// steps. Refusals are successes; only announces that do not parse or do not
// validate come back as errors.

#include <expected>

#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/internal/ingress.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// `packet.hops` has already been counted on receipt; `raw` is the frame as
// received, after the interface access code was removed. `from_held` is set
// by the release of held announces; `announce_prevalidated` when the caller
// already verified the destination hash and the signature. Writes ANN_SLOW
// when the call takes 100 ms or more.
std::expected<void, TransportError> handle_announce(Transport& transport, const Packet& packet, InterfaceId interface,
                                                    ByteView raw, bool from_held, bool announce_prevalidated);

// Reception of an announce that ingress control held back and has now
// released (from_held, not prevalidated), with its debug line.
void handle_released_announce(Transport& transport, const ReleasedAnnounce& announce);

// The steps themselves, without the timing.
std::expected<void, TransportError> process_announce(Transport& transport, const Packet& packet, InterfaceId interface,
                                                     ByteView raw, bool from_held, bool announce_prevalidated);

}  // namespace quonet_core::transport
