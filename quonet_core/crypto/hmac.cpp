#include "quonet_core/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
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

// The digest is bound once per thread; every call only sets its key.
struct HmacThreadContext {
  EVP_MAC_CTX* ctx = nullptr;
  HmacThreadContext() {
    ctx = EVP_MAC_CTX_new(hmac_algorithm());
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) hmac_abort("context set-up");
  }
  ~HmacThreadContext() { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

Hash32 hmac_sha256(ByteView key, ByteView data) {
  thread_local HmacThreadContext context;
  // A null key pointer would make OpenSSL reuse the previous call's key, so an
  // empty key still gets a real address.
  static constexpr std::uint8_t no_key = 0;
  const std::uint8_t* key_bytes = key.empty() ? &no_key : key.data();
  Hash32 tag{};
  std::size_t len = 0;
  if (EVP_MAC_init(context.ctx, key_bytes, key.size(), nullptr) != 1 ||
      EVP_MAC_update(context.ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(context.ctx, tag.data(), &len, tag.size()) != 1 || len != HMAC_SHA256_SIZE) {
    hmac_abort("computation");
  }
  return tag;
}

bool hmac_verify(ByteView key, ByteView data, ByteView tag) {
  if (tag.size() != HMAC_SHA256_SIZE) return false;
  const Hash32 expected = hmac_sha256(key, data);
  return constant_time_equal(expected, tag);
}

}  // namespace quonet_core::crypto
