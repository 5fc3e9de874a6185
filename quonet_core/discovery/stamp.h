#pragma once
// Proof-of-work stamps. A stamp is bound to some material through a workblock
// derived from it; its value is the number of leading zero bits of the
// SHA-256 of workblock and stamp, so finding a stamp of cost n takes about
// 2^n hashes while checking one takes a single hash.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_core/random.h"

namespace quonet_core::discovery {

inline constexpr std::size_t STAMP_SIZE = 32;
// A digest has 256 bits: no cost above that can be met.
inline constexpr std::uint32_t STAMP_MAX_COST = 256;
inline constexpr std::size_t STAMP_WORKBLOCK_BLOCK_SIZE = 256;

using Stamp = std::array<std::uint8_t, STAMP_SIZE>;

// stamp_generate was asked for a cost no stamp can meet.
struct StampError {
  std::uint32_t cost = 0;
  bool operator==(const StampError&) const = default;
};

std::string display_text(const StampError& e);
std::string debug_text(const StampError& e);

struct GeneratedStamp {
  Stamp stamp{};
  std::uint32_t value = 0;
};

// 256 bytes per round: HKDF-SHA256 of the material, salted with the SHA-256
// of the material followed by the MessagePack-encoded round number.
Bytes stamp_workblock(ByteView material, std::uint32_t rounds);

// Leading zero bits of SHA-256(workblock | stamp), 0 to 256.
std::uint32_t stamp_value(ByteView workblock, ByteView stamp);

// True when SHA-256(workblock | stamp), read as a big-endian number, is at most
// 2^(256 - cost). Cost 0 is always valid; a cost above 256 never is. A digest
// equal to the target passes with a value of cost - 1, so callers that need
// the full cost also check stamp_value.
bool stamp_valid(ByteView stamp, std::uint32_t cost, ByteView workblock);

// Draws 32-byte candidates from `random` until one is valid at `cost`; there
// is no bound on the number of tries (about 2^cost on average).
std::expected<GeneratedStamp, StampError> stamp_generate(ByteView material, std::uint32_t cost, std::uint32_t rounds,
                                                         RandomSource& random);

}  // namespace quonet_core::discovery
