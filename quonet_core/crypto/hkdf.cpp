#include "quonet_core/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace quonet_core::crypto {

namespace {

[[noreturn]] void hkdf_abort(const char* what) {
  std::fprintf(stderr, "quonet: HKDF-SHA256 %s failed\n", what);
  std::abort();
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) hkdf_abort("fetch");
    return k;
  }();
  return kdf;
}

// OpenSSL's HKDF context remembers the info of the previous derivation when a
// call leaves it out, and an empty info cannot be passed at all. So the
// context is reset (losing its digest) whenever a call without info follows
// one with info; calls without info, the only ones the system makes today, run
// on a context that never held any.
class HkdfThreadContext {
 public:
  HkdfThreadContext() : ctx_(EVP_KDF_CTX_new(hkdf_algorithm())) {
    if (ctx_ == nullptr) hkdf_abort("context allocation");
    bind_digest();
  }
  ~HkdfThreadContext() { EVP_KDF_CTX_free(ctx_); }
  HkdfThreadContext(const HkdfThreadContext&) = delete;
  HkdfThreadContext& operator=(const HkdfThreadContext&) = delete;

  EVP_KDF_CTX* for_derivation(bool with_info) {
    if (holds_info_ && !with_info) {
      EVP_KDF_CTX_reset(ctx_);
      bind_digest();
    }
    holds_info_ = with_info;
    return ctx_;
  }

 private:
  void bind_digest() {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_KDF_CTX_set_params(ctx_, params) != 1) hkdf_abort("digest set-up");
  }

  EVP_KDF_CTX* ctx_;
  bool holds_info_ = false;
};

}  // namespace

bool hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, std::optional<ByteView> info,
                 std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > HKDF_SHA256_MAX_OUTPUT) return false;

  // An empty HMAC key is the same key as 32 zero bytes, so an empty salt is
  // passed as the absent one; the salt is always set, never left over.
  static constexpr std::array<std::uint8_t, 32> zero_salt{};
  ByteView salt_bytes = salt && !salt->empty() ? *salt : ByteView(zero_salt);
  // OpenSSL needs a real address even for empty input key material.
  static constexpr std::uint8_t no_ikm = 0;
  const std::uint8_t* ikm_bytes = ikm.empty() ? &no_ikm : ikm.data();
  const bool with_info = info && !info->empty();

  OSSL_PARAM params[4];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm_bytes),
                                                  ikm.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt_bytes.data()), salt_bytes.size());
  if (with_info) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info->data()), info->size());
  }
  params[n] = OSSL_PARAM_construct_end();

  thread_local HkdfThreadContext context;
  if (EVP_KDF_derive(context.for_derivation(with_info), out.data(), out.size(), params) != 1) {
    hkdf_abort("derivation");
  }
  return true;
}

std::optional<Bytes> hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, std::optional<ByteView> info,
                                 std::size_t length) {
  if (length == 0 || length > HKDF_SHA256_MAX_OUTPUT) return std::nullopt;
  Bytes out(length);
  if (!hkdf_sha256(ikm, salt, info, std::span<std::uint8_t>(out))) return std::nullopt;
  return out;
}

}  // namespace quonet_core::crypto
