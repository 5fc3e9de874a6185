#pragma once
// Tunnels: a peer that reconnects keeps the paths this node learned through
// it. A signed synthesis binds the tunnel (id = SHA-256 of the peer's public
// key and its interface hash) to the receiving interface; while bound, every
// path learned on that interface is recorded in the tunnel, and a later
// synthesis of the same tunnel restores the recorded paths on its interface.

#include <cstdint>
#include <expected>
#include <optional>

#include "quonet_core/bytes.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/operations.h"
#include "quonet_core/transport/storage_types.h"
#include "quonet_core/transport/transport.h"
#include "quonet_core/transport/transport_error.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

// How long a tunnel, and each path recorded in it, lives without renewal.
inline constexpr std::uint64_t TUNNEL_LIFETIME_MS = 28800000;
// Expiry of tunnels runs at most this often.
inline constexpr std::uint64_t TUNNEL_EXPIRY_INTERVAL_MS = 60000;

// The tunnel step of data handling: `packet` is a Data packet addressed to
// `tunnel_synthesize_destination`, received on `interface`. Invalid syntheses
// change nothing.
void receive_tunnel_synthesis(Transport& transport, const Packet& packet, InterfaceId interface);

// Records the path just stored for `destination` in the tunnel bound to
// `interface`, if any. The path update calls it after each path insertion.
void associate_tunnel_path(Transport& transport, InterfaceId interface, const Hash16& destination,
                           const PathEntry& entry, std::uint64_t now_ms);

}  // namespace quonet_core::transport
