// HMAC is computed on OpenSSL's own SHA-256 block code through its low-level
// SHA256_CTX interface, which OpenSSL 3 marks deprecated but still ships and
// runs the very code its provider runs. EVP_MAC re-enters the provider on
// every init, update and final and copies two digest contexts per message:
// on a 480-byte message that is half as much again as the nine blocks it has
// to hash. The deprecation warning is silenced in this file only, where using
// that interface is the point (by a pragma: in a unity build the header may
// have been read before any macro set here).

#include "quonet_core/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace quonet_core::crypto {

namespace {

constexpr std::size_t HMAC_SHA256_SIZE = 32;
constexpr std::size_t SHA256_BLOCK = 64;

// The key's two padded blocks already hashed: every message under the key
// starts from copies of these instead of hashing the padded key again, two
// SHA-256 blocks of a short packet's few.
struct KeyedStates {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

void key_states(ByteView key, KeyedStates& states) {
  std::array<std::uint8_t, SHA256_BLOCK> block{};
  if (key.size() > SHA256_BLOCK) {
    SHA256(key.data(), key.size(), block.data());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, SHA256_BLOCK> pad;
  for (std::size_t i = 0; i < SHA256_BLOCK; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&states.inner);
  SHA256_Update(&states.inner, pad.data(), pad.size());
  for (std::size_t i = 0; i < SHA256_BLOCK; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&states.outer);
  SHA256_Update(&states.outer, pad.data(), pad.size());
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

// The last key this thread signed with, and its states: the tokens of one
// link all sign with one key. Keys longer than this are keyed afresh on each
// call, which stays correct and costs only what it always did.
constexpr std::size_t HMAC_REMEMBERED_KEY_SIZE = 64;

struct HmacThreadContext {
  KeyedStates states{};
  std::array<std::uint8_t, HMAC_REMEMBERED_KEY_SIZE> key{};
  std::size_t key_size = 0;
  bool keyed = false;

  HmacThreadContext() = default;
  HmacThreadContext(const HmacThreadContext&) = delete;
  HmacThreadContext& operator=(const HmacThreadContext&) = delete;
  ~HmacThreadContext() { forget(); }

  bool holds(ByteView k) const {
    return keyed && k.size() == key_size && CRYPTO_memcmp(key.data(), k.data(), k.size()) == 0;
  }

  // The kept key and its states are secrets: wiped before they are replaced
  // and when the thread ends.
  void forget() {
    OPENSSL_cleanse(&states, sizeof states);
    OPENSSL_cleanse(key.data(), key.size());
    key_size = 0;
    keyed = false;
  }

  const KeyedStates& states_for(ByteView k) {
    if (holds(k)) return states;
    forget();
    key_states(k, states);
    if (k.size() <= key.size()) {
      if (!k.empty()) std::memcpy(key.data(), k.data(), k.size());
      key_size = k.size();
      keyed = true;
    }
    return states;
  }
};

}  // namespace

Hash32 hmac_sha256(ByteView key, ByteView data) {
  thread_local HmacThreadContext context;
  const KeyedStates& states = context.states_for(key);
  SHA256_CTX ctx = states.inner;
  std::array<std::uint8_t, HMAC_SHA256_SIZE> inner_hash;
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(inner_hash.data(), &ctx);
  ctx = states.outer;
  SHA256_Update(&ctx, inner_hash.data(), inner_hash.size());
  Hash32 tag{};
  SHA256_Final(tag.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(inner_hash.data(), inner_hash.size());
  return tag;
}

bool hmac_verify(ByteView key, ByteView data, ByteView tag) {
  if (tag.size() != HMAC_SHA256_SIZE) return false;
  const Hash32 expected = hmac_sha256(key, data);
  return constant_time_equal(expected, tag);
}

}  // namespace quonet_core::crypto

#pragma GCC diagnostic pop
