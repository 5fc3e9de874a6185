#include "quonet_core/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace quonet_core::crypto {

namespace {

constexpr std::size_t HMAC_SHA256_SIZE = 32;

[[noreturn]] void hmac_abort(const char* what) {
  std::fprintf(stderr, "quonet: HMAC-SHA256 %s failed\n", what);
  std::abort();
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) hmac_abort("fetch");
    return m;
  }();
  return mac;
}

// The digest is bound once per thread. The context remembers the last key it
// was given (the tokens of one link all sign with one key): a call under the
// same key restarts from the keyed state instead of hashing the padded key
// again, two SHA-256 blocks of a short packet's few.
constexpr std::size_t HMAC_REMEMBERED_KEY_SIZE = 64;

struct HmacThreadContext {
  EVP_MAC_CTX* ctx = nullptr;
  std::array<std::uint8_t, HMAC_REMEMBERED_KEY_SIZE> key{};
  std::size_t key_size = 0;
  bool keyed = false;
  HmacThreadContext() {
    ctx = EVP_MAC_CTX_new(hmac_algorithm());
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) hmac_abort("context set-up");
  }
  ~HmacThreadContext() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_MAC_CTX_free(ctx);
  }

  bool holds(ByteView k) const {
    return keyed && k.size() == key_size && CRYPTO_memcmp(key.data(), k.data(), k.size()) == 0;
  }
};

}  // namespace

Hash32 hmac_sha256(ByteView key, ByteView data) {
  thread_local HmacThreadContext context;
  // A null key pointer makes OpenSSL reuse the previous call's key: that is
  // asked for only when the context holds exactly this key, and an empty key
  // still gets a real address.
  static constexpr std::uint8_t no_key = 0;
  const bool same_key = !key.empty() && context.holds(key);
  const std::uint8_t* key_bytes = same_key ? nullptr : key.empty() ? &no_key : key.data();
  const std::size_t key_size = same_key ? 0 : key.size();
  if (!same_key) {
    context.keyed = false;
    if (!key.empty() && key.size() <= context.key.size()) {
      std::memcpy(context.key.data(), key.data(), key.size());
      context.key_size = key.size();
    }
  }
  Hash32 tag{};
  std::size_t len = 0;
  if (EVP_MAC_init(context.ctx, key_bytes, key_size, nullptr) != 1 ||
      EVP_MAC_update(context.ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(context.ctx, tag.data(), &len, tag.size()) != 1 || len != HMAC_SHA256_SIZE) {
    hmac_abort("computation");
  }
  // Remembered only after a keyed run, and only keys that fit.
  if (!same_key) context.keyed = !key.empty() && key.size() <= context.key.size();
  return tag;
}

bool hmac_verify(ByteView key, ByteView data, ByteView tag) {
  if (tag.size() != HMAC_SHA256_SIZE) return false;
  const Hash32 expected = hmac_sha256(key, data);
  return constant_time_equal(expected, tag);
}

}  // namespace quonet_core::crypto
