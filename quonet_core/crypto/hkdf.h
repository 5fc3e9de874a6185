#pragma once
// HKDF-SHA256 (RFC 5869) as the system calls it.

#include <optional>

#include "quonet_core/bytes.h"

namespace quonet_core::crypto {

// Fills `out` with key material. An absent salt is 32 zero bytes, an absent
// info is empty. Returns false only when the output is longer than HKDF-SHA256
// can produce (255 * 32 bytes) or empty.
[[nodiscard]] bool hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, std::optional<ByteView> info,
                               std::span<std::uint8_t> out);

// The same, returning a fresh buffer of `length` bytes; none when too long.
std::optional<Bytes> hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, std::optional<ByteView> info,
                                 std::size_t length);

inline constexpr std::size_t HKDF_SHA256_MAX_OUTPUT = 255 * 32;

}  // namespace quonet_core::crypto
