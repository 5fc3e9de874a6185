#pragma once
// The core's one source of randomness. Every construction that draws random
// bytes (IVs, ephemeral keys, random hashes, tags) takes a RandomSource, so
// tests can replace it and check the output byte for byte.

#include <cstdint>
#include <span>

#include "quonet_core/bytes.h"

namespace quonet_core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  template <std::size_t N>
  std::array<std::uint8_t, N> bytes() {
    std::array<std::uint8_t, N> out{};
    fill(out);
    return out;
  }
  Bytes bytes(std::size_t n) {
    Bytes out(n);
    fill(out);
    return out;
  }
  // Uniform in [0, bound); bound 0 gives 0.
  std::uint64_t uniform(std::uint64_t bound);
};

// The operating system's generator through OpenSSL's RAND_bytes. A failure of
// the system generator cannot be recovered from and stops the program.
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// The process-wide system source.
RandomSource& system_random();

// A deterministic stream for tests and simulations: SHA-256 of the seed and a
// block counter, so runs with the same seed draw the same bytes.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed);
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t seed_;
  std::uint64_t counter_ = 0;
  std::array<std::uint8_t, 32> block_{};
  std::size_t used_ = 32;
};

// Replays fixed bytes in order, for vectors that name their random inputs.
// Drawing past the end is a test error and stops the program.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override;
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

}  // namespace quonet_core
