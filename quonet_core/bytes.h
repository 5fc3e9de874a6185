#pragma once
// Byte types shared by the whole core: owned buffers, borrowed views,
// fixed-size hashes and ids, and hexadecimal text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quonet_core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Destination hashes, identity hashes, link ids, transport ids, truncated packet hashes.
using Hash16 = std::array<std::uint8_t, 16>;
// Full SHA-256 hashes, packet hashes.
using Hash32 = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal of any bytes.
std::string to_hex(ByteView bytes);

// Parses hexadecimal text (either case, even length); none on anything else.
std::optional<Bytes> from_hex(std::string_view text);

// Copies exactly N bytes from the start of `bytes`; the caller checks the length.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(ByteView bytes) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = bytes[i];
  return out;
}

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Compares two byte strings without an early exit; different lengths are unequal.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace quonet_core
