/*
 * Supplies random bytes from the system, from a seeded hash stream or from a fixed list, all
 * through fill(), on which uniform() builds its bounded numbers. The seeded and fixed sources keep
 * a position, so their output depends on the order of draws.
 */
#include "quonet_core/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quonet_core/hash.h"

namespace quonet_core {

std::uint64_t RandomSource::uniform(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Rejection sampling keeps the result unbiased for every bound.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  // The limit is a multiple of the bound, so each remainder is equally likely. For bound 10 the
  // top five values, and UINT64_MAX itself, are drawn again.
  for (;;) {
    auto b = bytes<8>();
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    if (v < limit) return v % bound;
  }
}

void SystemRandom::fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("quonet: the system random generator failed\n", stderr);
    std::abort();
  }
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

SeededRandom::SeededRandom(std::uint64_t seed) : seed_(seed) {}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  for (auto& byte : out) {
    // Unused block bytes carry over to the next call, so two draws of 8 equal one of 16.
    if (used_ == block_.size()) {
      std::array<std::uint8_t, 16> input{};
      for (int i = 0; i < 8; ++i) {
        input[i] = static_cast<std::uint8_t>(seed_ >> (56 - 8 * i));
        input[8 + i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
      }
      ++counter_;
      block_ = full_hash(input);
      used_ = 0;
    }
    byte = block_[used_++];
  }
}

void FixedRandom::fill(std::span<std::uint8_t> out) {
  if (out.size() > remaining()) {
    std::fputs("quonet: FixedRandom drawn past its end\n", stderr);
    std::abort();
  }
  std::memcpy(out.data(), bytes_.data() + pos_, out.size());
  pos_ += out.size();
}

}  // namespace quonet_core
