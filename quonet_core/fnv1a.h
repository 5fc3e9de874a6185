#pragma once
// FNV-1a, 64-bit: a cheap, stable, non-cryptographic hash for spreading
// values (retry jitter, lattice slots) and for recognising content seen
// before. Never for anything a peer could exploit by choosing the input.

#include <cstdint>
#include <span>
#include <string_view>

namespace quonet_core {

class Fnv1a64 {
 public:
  static constexpr std::uint64_t OFFSET_BASIS = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t PRIME = 0x100000001b3ULL;

  constexpr Fnv1a64& byte(std::uint8_t b) {
    state_ = (state_ ^ b) * PRIME;
    return *this;
  }
  constexpr Fnv1a64& bytes(std::span<const std::uint8_t> data) {
    for (const std::uint8_t b : data) byte(b);
    return *this;
  }
  constexpr Fnv1a64& text(std::string_view data) {
    for (const char c : data) byte(static_cast<std::uint8_t>(c));
    return *this;
  }
  // The eight bytes of `value`, least significant first.
  constexpr Fnv1a64& u64_le(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  constexpr std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = OFFSET_BASIS;
};

constexpr std::uint64_t fnv1a64(std::span<const std::uint8_t> data) { return Fnv1a64{}.bytes(data).value(); }
constexpr std::uint64_t fnv1a64(std::string_view data) { return Fnv1a64{}.text(data).value(); }

}  // namespace quonet_core
