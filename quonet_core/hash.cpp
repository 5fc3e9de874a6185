#include "quonet_core/hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace quonet_core {

namespace {

// Fetched once: the implicit lookup of EVP_sha256() costs more than hashing a
// small packet.
const EVP_MD* fetched_md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    std::fprintf(stderr, "quonet: OpenSSL has no %s\n", name);
    std::abort();
  }
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched_md("SHA256");
  return md;
}

const EVP_MD* sha512_md() {
  static const EVP_MD* md = fetched_md("SHA512");
  return md;
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest the context was last started with by digest() below; none
  // after anything else has used it.
  const EVP_MD* started = nullptr;
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

DigestContext& thread_digest() {
  thread_local DigestContext context;
  return context;
}

EVP_MD_CTX* thread_context() {
  DigestContext& context = thread_digest();
  context.started = nullptr;
  return context.ctx;
}

[[noreturn]] void digest_failed() {
  std::fputs("quonet: message digest failed\n", stderr);
  std::abort();
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<ByteView> pieces) {
  std::array<std::uint8_t, N> out{};
  DigestContext& context = thread_digest();
  EVP_MD_CTX* ctx = context.ctx;
  // Restarting the digest the context already holds skips the provider's
  // context being freed and made again, a fifth of hashing a short packet.
  bool ok = EVP_DigestInit_ex2(ctx, context.started == md ? nullptr : md, nullptr) == 1;
  context.started = ok ? md : nullptr;
  for (ByteView piece : pieces) ok = ok && EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == N;
  if (!ok) digest_failed();
  return out;
}

}  // namespace

struct Sha256OfPrefix::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256OfPrefix::Sha256OfPrefix(ByteView prefix) : state_(std::make_unique<Context>()) {
  EVP_MD_CTX* ctx = state_->ctx;
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, prefix.data(), prefix.size()) != 1) {
    digest_failed();
  }
}

Sha256OfPrefix::~Sha256OfPrefix() = default;

Hash32 Sha256OfPrefix::with_suffix(ByteView suffix) const {
  // The prefix's state is copied, so it serves every suffix.
  Hash32 out{};
  EVP_MD_CTX* ctx = thread_context();
  unsigned int len = 0;
  if (EVP_MD_CTX_copy_ex(ctx, state_->ctx) != 1 || EVP_DigestUpdate(ctx, suffix.data(), suffix.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
    digest_failed();
  }
  return out;
}

Hash32 full_hash(ByteView data) { return digest<32>(sha256_md(), {data}); }

Hash32 full_hash(std::initializer_list<ByteView> pieces) { return digest<32>(sha256_md(), pieces); }

Hash16 truncated_hash(ByteView data) {
  Hash32 full = full_hash(data);
  return to_array<16>(full);
}

std::array<std::uint8_t, 64> sha512(ByteView data) { return digest<64>(sha512_md(), {data}); }

}  // namespace quonet_core
