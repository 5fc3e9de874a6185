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
  const std::size_t n = std::min(part.size(), LINK_ID_HASHED_SPAN);
  return truncated_hash(ByteView(part.data(), n));
}

}  // namespace quonet_core
