/*
 * Derives a link's id from its packed request and lays out the bytes a link proof signs. Both
 * results depend on exact byte positions, so signer and checker must cut and order the fields
 * alike.
 */
#include "quonet_core/link_id.h"

#include <algorithm>

#include "quonet_core/hash.h"
#include "quonet_core/packet.h"

namespace quonet_core {

namespace {
// Flags byte, destination hash (16), context (1), X25519 and Ed25519 keys (64).
constexpr std::size_t LINK_ID_HASHED_SPAN = 82;
}  // namespace

Hash16 link_id_from_request(ByteView packed_request) {
  Bytes part = hashable_part(packed_request);
  // A hashable part of 85 bytes loses its last 3 here; one shorter than 82 is hashed whole,
  // keeping the view inside the buffer.
  const std::size_t n = std::min(part.size(), LINK_ID_HASHED_SPAN);
  return truncated_hash(ByteView(part.data(), n));
}

}  // namespace quonet_core

namespace quonet_core::link {

std::string debug_text(const LinkId& id) { return "LinkId(" + to_hex(id.bytes) + ")"; }

Bytes link_proof_signed_data(const LinkId& link_id, const X25519Key& responder_x25519, const Ed25519Key& signing_key,
                             ByteView signalling) {
  Bytes data;
  data.reserve(link_id.bytes.size() + X25519_KEY_SIZE + ED25519_KEY_SIZE + LINK_SIGNALLING_SIZE);
  data.insert(data.end(), link_id.bytes.begin(), link_id.bytes.end());
  data.insert(data.end(), responder_x25519.begin(), responder_x25519.end());
  data.insert(data.end(), signing_key.begin(), signing_key.end());
  // Empty signalling adds nothing: the reserve above sets capacity, not length.
  data.insert(data.end(), signalling.begin(), signalling.end());
  return data;
}

}  // namespace quonet_core::link
