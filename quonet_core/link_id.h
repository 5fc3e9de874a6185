#pragma once
// The id of a link, taken from the link request that opened it.

#include "quonet_core/bytes.h"

namespace quonet_core {

// First 16 bytes of SHA-256 over the packed request's hashable part cut to its
// first 82 bytes, so that the MTU signalling bytes at the end of a link
// request payload, which relays may rewrite, never change the id.
Hash16 link_id_from_request(ByteView packed_request);

}  // namespace quonet_core
