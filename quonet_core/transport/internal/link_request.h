#pragma once
// Link requests that the inbound front accepted: delivered to the node when
// they are for one of its destinations; otherwise, when this node is the
// designated hop (or the request comes from or goes to a local client), the
// link-table entry that will carry the link's proof and traffic is created
// and the request is forwarded, its signalled link MTU clamped to what the
// next hop can carry.

#include <cstdint>
#include <expected>

#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// A link request waits this long for its proof at each hop it has to cross
// (both ways), plus a fixed margin.
inline constexpr std::uint64_t LINK_PROOF_TIMEOUT_PER_HOP_MS = 6000;
inline constexpr std::uint64_t LINK_PROOF_TIMEOUT_MARGIN_MS = 12000;
// The wait never exceeds that of an eight-hop round trip, whatever hop count
// a request claims: a request that claims a hundred hops would otherwise hold
// its entry for twelve minutes.
inline constexpr std::uint64_t LINK_PROOF_TIMEOUT_MAX_MS = LINK_PROOF_TIMEOUT_PER_HOP_MS * 8 + LINK_PROOF_TIMEOUT_MARGIN_MS;

// `packet` carries the hop count the inbound front set; `frame` is the
// request as received (access code removed), which the link id is taken
// from; `packet_hash` its packet hash. Fails only when the forwarded request
// cannot be packed, after the tables were updated.
std::expected<void, TransportError> handle_link_request(Transport& transport, Packet packet, InterfaceId interface,
                                                        ByteView frame, const Hash32& packet_hash);

}  // namespace quonet_core::transport
