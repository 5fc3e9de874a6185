#pragma once
// HMAC-SHA256 and its constant-time check.

#include "quonet_core/bytes.h"

namespace quonet_core::crypto {

Hash32 hmac_sha256(ByteView key, ByteView data);

// True only for a 32-byte tag equal to hmac_sha256(key, data); the comparison
// takes the same time wherever the tags differ.
bool hmac_verify(ByteView key, ByteView data, ByteView tag);

}  // namespace quonet_core::crypto
