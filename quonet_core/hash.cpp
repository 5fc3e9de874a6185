#include "quonet_core/hash.h"

#include <openssl/core_dispatch.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>

#include "quonet_core/crypto/provider_dispatch.h"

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

// Every resource part is hashed on its own on both sides and every received
// frame once more: some 400 bytes each, of which EVP's init, update and final
// (their checks, engine look-ups and dispatch) cost about a fifth again of the
// hashing itself. The provider EVP fetched for SHA-256 offers those three as
// plain functions; they are looked up once and called on a context of this
// thread's, so the digest is computed by the very code EVP would run. Where
// they cannot be found, EVP's path stays.
class ProviderSha256 {
 public:
  ProviderSha256() {
    const OSSL_PROVIDER* provider = EVP_MD_get0_provider(sha256_md());
    const OSSL_DISPATCH* functions = crypto::provider_implementation(provider, OSSL_OP_DIGEST, "SHA256");
    if (functions == nullptr) return;
    for (const OSSL_DISPATCH* f = functions; f->function_id != 0; ++f) {
      if (f->function_id == OSSL_FUNC_DIGEST_NEWCTX) new_ = OSSL_FUNC_digest_newctx(f);
      if (f->function_id == OSSL_FUNC_DIGEST_FREECTX) free_ = OSSL_FUNC_digest_freectx(f);
      if (f->function_id == OSSL_FUNC_DIGEST_INIT) init_ = OSSL_FUNC_digest_init(f);
      if (f->function_id == OSSL_FUNC_DIGEST_UPDATE) update_ = OSSL_FUNC_digest_update(f);
      if (f->function_id == OSSL_FUNC_DIGEST_FINAL) final_ = OSSL_FUNC_digest_final(f);
    }
    provider_context_ = OSSL_PROVIDER_get0_provider_ctx(provider);
  }
  // The fetched digest holds the provider loaded for as long as these
  // functions may be called: neither is ever freed.
  ProviderSha256(const ProviderSha256&) = delete;
  ProviderSha256& operator=(const ProviderSha256&) = delete;

  bool usable() const {
    return new_ != nullptr && free_ != nullptr && init_ != nullptr && update_ != nullptr && final_ != nullptr;
  }
  void* new_context() const { return new_(provider_context_); }
  void free_context(void* context) const { free_(context); }

  bool hash(void* context, std::initializer_list<ByteView> pieces, Hash32& out) const {
    bool ok = init_(context, nullptr) == 1;
    for (ByteView piece : pieces) ok = ok && update_(context, piece.data(), piece.size()) == 1;
    std::size_t len = 0;
    return ok && final_(context, out.data(), &len, out.size()) == 1 && len == out.size();
  }

 private:
  void* provider_context_ = nullptr;
  OSSL_FUNC_digest_newctx_fn* new_ = nullptr;
  OSSL_FUNC_digest_freectx_fn* free_ = nullptr;
  OSSL_FUNC_digest_init_fn* init_ = nullptr;
  OSSL_FUNC_digest_update_fn* update_ = nullptr;
  OSSL_FUNC_digest_final_fn* final_ = nullptr;
};

const ProviderSha256& provider_sha256() {
  static const ProviderSha256* provider = new ProviderSha256;
  return *provider;
}

// This thread's context of the provider's SHA-256; none when the provider's
// functions are not at hand.
struct ProviderSha256Context {
  void* context = nullptr;
  ProviderSha256Context() {
    if (provider_sha256().usable()) context = provider_sha256().new_context();
  }
  ~ProviderSha256Context() {
    if (context != nullptr) provider_sha256().free_context(context);
  }
  ProviderSha256Context(const ProviderSha256Context&) = delete;
  ProviderSha256Context& operator=(const ProviderSha256Context&) = delete;
};

Hash32 sha256_of(std::initializer_list<ByteView> pieces) {
  thread_local ProviderSha256Context direct;
  if (direct.context == nullptr) return digest<32>(sha256_md(), pieces);
  Hash32 out{};
  if (!provider_sha256().hash(direct.context, pieces, out)) digest_failed();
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
Sha256OfPrefix::Sha256OfPrefix(Sha256OfPrefix&&) noexcept = default;
Sha256OfPrefix& Sha256OfPrefix::operator=(Sha256OfPrefix&&) noexcept = default;

void Sha256OfPrefix::update(ByteView more) {
  if (!more.empty() && EVP_DigestUpdate(state_->ctx, more.data(), more.size()) != 1) digest_failed();
}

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

Hash32 full_hash(ByteView data) { return sha256_of({data}); }

Hash32 full_hash(std::initializer_list<ByteView> pieces) { return sha256_of(pieces); }

Hash16 truncated_hash(ByteView data) {
  Hash32 full = full_hash(data);
  return to_array<16>(full);
}

std::array<std::uint8_t, 64> sha512(ByteView data) { return digest<64>(sha512_md(), {data}); }

}  // namespace quonet_core
