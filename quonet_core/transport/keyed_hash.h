#pragma once
// The hash behind every index that a peer can feed. Table keys are
// destination hashes, link ids and packet hashes that a sender chooses, or
// grinds for a few tries each, so a fixed hash function lets one peer compute
// keys that all land in one probe run and turn each lookup into a walk of the
// whole table. Each process draws its own secret key at first use; without
// it, a sender cannot tell which keys collide here.
//
// The mixing step is the 64x64->128-bit multiply folded to 64 bits: each key
// word enters only after being combined with a secret word, so the outputs
// are unpredictable without the key, at the cost of one multiply per 16
// bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quonet_core::transport {

struct HashKey {
  std::array<std::uint64_t, 4> words{};
};

// Drawn once from the system generator.
HashKey draw_hash_key();

inline const HashKey& process_hash_key() {
  static const HashKey key = draw_hash_key();
  return key;
}

inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Every byte of `bytes` takes part.
template <std::size_t N>
std::uint64_t keyed_hash(const HashKey& key, const std::array<std::uint8_t, N>& bytes) {
  const auto& k = key.words;
  std::uint64_t h = k[0] ^ N;
  std::size_t i = 0;
  for (; i + 16 <= N; i += 16) {
    h = fold_multiply(load_word(bytes.data() + i) ^ k[1] ^ h, load_word(bytes.data() + i + 8) ^ k[2]);
  }
  if (i < N) {
    std::uint64_t tail[2] = {0, 0};
    std::memcpy(tail, bytes.data() + i, N - i);
    h = fold_multiply(tail[0] ^ k[1] ^ h, tail[1] ^ k[2]);
  }
  return fold_multiply(h ^ k[3], k[0] | 1);
}

}  // namespace quonet_core::transport
