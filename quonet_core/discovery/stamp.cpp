/*
 * Expands some material into a workblock and finds or checks 32-byte stamps whose SHA-256 together
 * with it is small enough for a cost. Both sides need the same material and round count, since any
 * difference in the workblock changes the digest. stamp_generate builds the workblock once and
 * tests random candidates against it; a checker rebuilds it and calls stamp_valid or stamp_value.
 */
#include "quonet_core/discovery/stamp.h"

#include <bit>

#include "quonet_core/crypto/hkdf.h"
#include "quonet_core/hash.h"
#include "quonet_core/msgpack.h"

namespace quonet_core::discovery {

namespace {

Hash32 stamp_digest(ByteView workblock, ByteView stamp) { return full_hash({workblock, stamp}); }

}  // namespace

std::string display_text(const StampError& e) {
  return "stamp cost " + std::to_string(e.cost) + " is above " + std::to_string(STAMP_MAX_COST);
}

std::string debug_text(const StampError& e) { return "CostTooHigh { cost: " + std::to_string(e.cost) + " }"; }

Bytes stamp_workblock(ByteView material, std::uint32_t rounds) {
  Bytes workblock(static_cast<std::size_t>(rounds) * STAMP_WORKBLOCK_BLOCK_SIZE);
  Bytes salt_input;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    salt_input.assign(material.begin(), material.end());
    // The round number gives each 256-byte block its own salt; the assign above first drops the
    // previous round's suffix.
    msgpack::write_uint(salt_input, round);
    const Hash32 salt = full_hash(salt_input);
    const std::span<std::uint8_t> block(workblock.data() + std::size_t{round} * STAMP_WORKBLOCK_BLOCK_SIZE,
                                        STAMP_WORKBLOCK_BLOCK_SIZE);
    // 256 bytes is far below HKDF-SHA256's limit, so the derivation cannot fail.
    [[maybe_unused]] const bool derived = crypto::hkdf_sha256(material, ByteView(salt), std::nullopt, block);
  }
  return workblock;
}

std::uint32_t stamp_value(ByteView workblock, ByteView stamp) {
  const Hash32 digest = stamp_digest(workblock, stamp);
  std::uint32_t zeros = 0;
  // Zero bytes add 8 each and the first other byte ends the count: a digest starting 00 00 1f
  // gives 8 + 8 + 3 = 19.
  for (const std::uint8_t byte : digest) {
    if (byte != 0) return zeros + static_cast<std::uint32_t>(std::countl_zero(byte));
    zeros += 8;
  }
  return zeros;
}

bool stamp_valid(ByteView stamp, std::uint32_t cost, ByteView workblock) {
  if (cost == 0) return true;
  if (cost > STAMP_MAX_COST) return false;
  const Hash32 digest = stamp_digest(workblock, stamp);
  // The target 2^(256 - cost) as 32 big-endian bytes.
  Hash32 target{};
  // Cost 0 must have returned by now, as bit 256 would index outside the array. Cost 10 gives bit
  // 246, so target[1] becomes 0x40.
  const std::uint32_t bit = STAMP_MAX_COST - cost;
  target[31 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (digest[i] != target[i]) return digest[i] < target[i];
  }
  return true;
}

std::expected<GeneratedStamp, StampError> stamp_generate(ByteView material, std::uint32_t cost, std::uint32_t rounds,
                                                         RandomSource& random) {
  // No candidate passes above the maximum, so without this check the loop below would never end.
  if (cost > STAMP_MAX_COST) return std::unexpected(StampError{cost});
  const Bytes workblock = stamp_workblock(material, rounds);
  GeneratedStamp out;
  do {
    random.fill(out.stamp);
  } while (!stamp_valid(out.stamp, cost, workblock));
  out.value = stamp_value(workblock, out.stamp);
  return out;
}

}  // namespace quonet_core::discovery
