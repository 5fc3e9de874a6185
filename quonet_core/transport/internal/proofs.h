#pragma once
// Proofs in the transport. A received proof either confirms a packet this
// node sent (it matches one of the node's receipts), is for one of the
// node's destinations or links, or travels back towards the sender of the
// packet it proves: through the link table (link proofs and proofs of link
// traffic) or the reverse table (proofs of forwarded single packets). Link
// proofs passing through are checked against the signing key of the link's
// destination. Also here: sending the proof of a packet a local destination
// received.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/operations.h"
#include "quonet_core/transport/storage_types.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

// Explicit proof: the proven packet's hash (32) and the signature of it (64).
inline constexpr std::size_t EXPLICIT_PROOF_SIZE = 96;
// Implicit proof: the signature alone; the proof's destination hash is the
// proven packet's truncated hash.
inline constexpr std::size_t IMPLICIT_PROOF_SIZE = 64;
// Link proof: signature (64), the responder's link key (32), and in the
// longer form the 3 MTU signalling bytes.
inline constexpr std::size_t LINK_PROOF_SIZE = 96;
inline constexpr std::size_t SIGNALLED_LINK_PROOF_SIZE = 99;

// `packet` carries the hop count the inbound front set; `packet_hash` is the
// proof's own packet hash. Fails only when a forwarded proof cannot be packed.
std::expected<void, TransportError> handle_proof_packet(Transport& transport, Packet packet, InterfaceId interface,
                                                        const Hash32& packet_hash);

// A verifying identity for a stored Ed25519 public key; InvalidKeyMaterial
// when the bytes do not decode as a curve point.
std::expected<Identity, IdentityError> parse_proof_signing_key(const Ed25519Key& key);

// What the warnings about a link's hop counts say of the current path to the
// link's destination; every field is "none" without a path.
struct PathSummary {
  std::string path_hops_now;
  std::string path_age_ms;    // time since the path was last learned or refreshed
  std::string path_next_hop;  // "none" for a path without a next hop
  std::string path_iface;
};

PathSummary path_summary(const Transport& transport, const LinkEntry& entry, std::uint64_t now);

}  // namespace quonet_core::transport
