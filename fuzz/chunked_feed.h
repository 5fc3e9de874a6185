#pragma once
// Feeds a stream to a deframer in pseudo-random chunks (0 to 69 bytes), the
// way reads from a socket or serial port cut it, so a target can compare the
// result with the stream fed whole. The chunking depends only on the seed.

#include <algorithm>
#include <cstdint>

#include "quonet_core/bytes.h"

template <typename Push>
void feed_in_chunks(quonet_core::ByteView stream, std::uint32_t seed, Push&& push) {
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t at = 0; at < stream.size();) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t n = std::min<std::size_t>(state % 70, stream.size() - at);
    push(stream.subspan(at, n));
    at += n;
  }
}
