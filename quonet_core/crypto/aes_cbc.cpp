#include "quonet_core/crypto/aes_cbc.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quonet_core/crypto/provider_dispatch.h"

namespace quonet_core::crypto {

namespace {

constexpr std::size_t AES_CBC_BLOCK_SIZE = 16;
constexpr std::size_t AES_CBC_KEY_SIZE = 32;
constexpr std::size_t AES_CBC_IV_SIZE = 16;

// OpenSSL refusing AES with valid lengths means the library itself is broken;
// there is no caller that could recover from that.
[[noreturn]] void aes_cbc_abort(const char* what) {
  std::fprintf(stderr, "quonet: AES-256-CBC %s failed\n", what);
  std::abort();
}

const EVP_CIPHER* aes_256_cbc_cipher() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (c == nullptr) aes_cbc_abort("fetch");
    return c;
  }();
  return cipher;
}

// A link's packets are short and each is its own operation: EVP's init
// with a new IV (which asks the context for its key and IV lengths through
// parameter look-ups) and its updates cost about as much as the cipher work
// on a request-sized packet. The provider EVP fetched for AES-256-CBC offers
// its init and update as plain functions; they are looked up once and run on
// contexts of this thread's own, so the cipher is the very code EVP would
// run. Where they cannot be found, EVP's path stays.
class ProviderAesCbc {
 public:
  ProviderAesCbc() {
    const OSSL_PROVIDER* provider = EVP_CIPHER_get0_provider(aes_256_cbc_cipher());
    if (provider == nullptr) return;
    for (const OSSL_DISPATCH* f = provider_implementation(provider, OSSL_OP_CIPHER, "AES-256-CBC");
         f != nullptr && f->function_id != 0; ++f) {
      if (f->function_id == OSSL_FUNC_CIPHER_NEWCTX) new_ = OSSL_FUNC_cipher_newctx(f);
      if (f->function_id == OSSL_FUNC_CIPHER_FREECTX) free_ = OSSL_FUNC_cipher_freectx(f);
      if (f->function_id == OSSL_FUNC_CIPHER_ENCRYPT_INIT) encrypt_init_ = OSSL_FUNC_cipher_encrypt_init(f);
      if (f->function_id == OSSL_FUNC_CIPHER_DECRYPT_INIT) decrypt_init_ = OSSL_FUNC_cipher_decrypt_init(f);
      if (f->function_id == OSSL_FUNC_CIPHER_UPDATE) update_ = OSSL_FUNC_cipher_update(f);
    }
    provider_context_ = OSSL_PROVIDER_get0_provider_ctx(provider);
  }
  // The fetched cipher holds the provider loaded for as long as these
  // functions may be called: neither is ever freed.
  ProviderAesCbc(const ProviderAesCbc&) = delete;
  ProviderAesCbc& operator=(const ProviderAesCbc&) = delete;

  bool usable() const {
    return new_ != nullptr && free_ != nullptr && encrypt_init_ != nullptr && decrypt_init_ != nullptr &&
           update_ != nullptr;
  }
  void* new_context() const { return new_(provider_context_); }
  void free_context(void* context) const { free_(context); }

  // A null key keeps the context's key schedule and sets only the IV. The
  // padding is switched off with the key and stays off.
  void init(void* context, const std::uint8_t* key, const std::uint8_t* iv, bool encrypt) const {
    unsigned int padding = 0;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding),
                                 OSSL_PARAM_construct_end()};
    const std::size_t key_size = key == nullptr ? 0 : AES_CBC_KEY_SIZE;
    const OSSL_PARAM* with = key == nullptr ? nullptr : params;
    const int ok = encrypt ? encrypt_init_(context, key, key_size, iv, AES_CBC_IV_SIZE, with)
                           : decrypt_init_(context, key, key_size, iv, AES_CBC_IV_SIZE, with);
    if (ok != 1) aes_cbc_abort("initialisation");
  }

  void blocks(void* context, const std::uint8_t* in, std::size_t len, std::uint8_t* out) const {
    if (len == 0) return;
    std::size_t written = 0;
    if (update_(context, out, &written, len, in, len) != 1 || written != len) aes_cbc_abort("update");
  }

 private:
  void* provider_context_ = nullptr;
  OSSL_FUNC_cipher_newctx_fn* new_ = nullptr;
  OSSL_FUNC_cipher_freectx_fn* free_ = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init_ = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init_ = nullptr;
  OSSL_FUNC_cipher_update_fn* update_ = nullptr;
};

const ProviderAesCbc& provider_aes_cbc() {
  static const ProviderAesCbc* provider = new ProviderAesCbc;
  return *provider;
}

// One context per direction and thread, each remembering the key it was
// last given: the packets of one link come under one key, and a context that
// already holds it needs only the new IV, not a new key schedule and padding
// set-up (most of a short packet's cipher time). The padding is ours: with
// OpenSSL's switched off, every update returns exactly the blocks it was
// given and decryption holds nothing back.
class AesCbcContext {
 public:
  explicit AesCbcContext(bool encrypt) : encrypt_(encrypt) {
    if (provider_aes_cbc().usable()) direct_ = provider_aes_cbc().new_context();
    if (direct_ == nullptr) evp_ = EVP_CIPHER_CTX_new();
  }
  ~AesCbcContext() {
    OPENSSL_cleanse(key_.data(), key_.size());
    if (direct_ != nullptr) provider_aes_cbc().free_context(direct_);
    EVP_CIPHER_CTX_free(evp_);
  }
  AesCbcContext(const AesCbcContext&) = delete;
  AesCbcContext& operator=(const AesCbcContext&) = delete;

  // Sets the context up for one operation under `key`, starting from `iv`.
  void begin(const std::uint8_t* key, const std::uint8_t* iv) {
    if (keyed_ && CRYPTO_memcmp(key_.data(), key, AES_CBC_KEY_SIZE) == 0) {
      restart(iv);
      return;
    }
    keyed_ = false;
    if (direct_ != nullptr) {
      provider_aes_cbc().init(direct_, key, iv, encrypt_);
    } else if (evp_ == nullptr ||
               EVP_CipherInit_ex2(evp_, aes_256_cbc_cipher(), key, iv, encrypt_ ? 1 : 0, nullptr) != 1 ||
               EVP_CIPHER_CTX_set_padding(evp_, 0) != 1) {
      aes_cbc_abort("initialisation");
    }
    std::memcpy(key_.data(), key, AES_CBC_KEY_SIZE);
    keyed_ = true;
  }

  // Same key, new chaining value: the key schedule is kept.
  void restart(const std::uint8_t* iv) {
    if (direct_ != nullptr) {
      provider_aes_cbc().init(direct_, nullptr, iv, encrypt_);
    } else if (EVP_CipherInit_ex2(evp_, nullptr, nullptr, iv, encrypt_ ? 1 : 0, nullptr) != 1) {
      aes_cbc_abort("initialisation");
    }
  }

  // Runs whole blocks through the context; `in` and `out` may be the same buffer.
  void blocks(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    if (direct_ != nullptr) {
      provider_aes_cbc().blocks(direct_, in, len, out);
      return;
    }
    // EVP counts in int; feed very large buffers in block-aligned pieces.
    constexpr std::size_t piece = std::size_t{1} << 30;
    while (len > 0) {
      std::size_t n = len < piece ? len : piece;
      int written = 0;
      if (EVP_CipherUpdate(evp_, out, &written, in, static_cast<int>(n)) != 1 ||
          static_cast<std::size_t>(written) != n) {
        aes_cbc_abort("update");
      }
      in += n;
      out += n;
      len -= n;
    }
  }

 private:
  bool encrypt_;
  void* direct_ = nullptr;
  EVP_CIPHER_CTX* evp_ = nullptr;
  std::array<std::uint8_t, AES_CBC_KEY_SIZE> key_{};
  bool keyed_ = false;
};

AesCbcContext& aes_cbc_context(bool encrypt) {
  thread_local AesCbcContext encryption(true);
  thread_local AesCbcContext decryption(false);
  return encrypt ? encryption : decryption;
}

}  // namespace

std::string_view debug_text(CipherError e) {
  switch (e) {
    case CipherError::InvalidKeyLength:
      return "InvalidKeyLength";
    case CipherError::InvalidIvLength:
      return "InvalidIvLength";
    case CipherError::BufferTooSmall:
      return "BufferTooSmall";
    case CipherError::InvalidData:
      return "InvalidData";
  }
  return "CipherError";
}

std::expected<std::size_t, CipherError> aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                        std::span<std::uint8_t> out) {
  if (key.size() != AES_CBC_KEY_SIZE) return std::unexpected(CipherError::InvalidKeyLength);
  if (iv.size() != AES_CBC_IV_SIZE) return std::unexpected(CipherError::InvalidIvLength);
  const std::size_t whole = plaintext.size() & ~(AES_CBC_BLOCK_SIZE - 1);
  const std::size_t total = whole + AES_CBC_BLOCK_SIZE;
  if (out.size() < total) return std::unexpected(CipherError::BufferTooSmall);

  // The last block is built aside before anything is written, so that the
  // plaintext may live in `out` itself.
  const std::size_t rest = plaintext.size() - whole;
  const auto pad = static_cast<std::uint8_t>(AES_CBC_BLOCK_SIZE - rest);
  std::array<std::uint8_t, AES_CBC_BLOCK_SIZE> last;
  if (rest > 0) std::memcpy(last.data(), plaintext.data() + whole, rest);
  std::memset(last.data() + rest, pad, pad);

  AesCbcContext& context = aes_cbc_context(true);
  context.begin(key.data(), iv.data());
  context.blocks(plaintext.data(), whole, out.data());
  context.blocks(last.data(), AES_CBC_BLOCK_SIZE, out.data() + whole);
  return total;
}

std::expected<std::size_t, CipherError> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext,
                                                        std::span<std::uint8_t> out) {
  if (key.size() != AES_CBC_KEY_SIZE) return std::unexpected(CipherError::InvalidKeyLength);
  if (iv.size() != AES_CBC_IV_SIZE) return std::unexpected(CipherError::InvalidIvLength);
  if (ciphertext.empty() || ciphertext.size() % AES_CBC_BLOCK_SIZE != 0) {
    return std::unexpected(CipherError::InvalidData);
  }
  if (out.size() < ciphertext.size()) return std::unexpected(CipherError::BufferTooSmall);

  // The last block decrypts on its own (its chaining value is the block before
  // it, or the IV), so the padding is judged before `out` is touched.
  const std::size_t head = ciphertext.size() - AES_CBC_BLOCK_SIZE;
  const std::uint8_t* chain = head == 0 ? iv.data() : ciphertext.data() + head - AES_CBC_BLOCK_SIZE;
  std::array<std::uint8_t, AES_CBC_BLOCK_SIZE> last;
  AesCbcContext& context = aes_cbc_context(false);
  context.begin(key.data(), chain);
  context.blocks(ciphertext.data() + head, AES_CBC_BLOCK_SIZE, last.data());

  // Only the last byte counts; the HMAC checked before this call is what
  // vouches for the rest. A zero pad byte strips nothing.
  const std::size_t pad = last[AES_CBC_BLOCK_SIZE - 1];
  if (pad > AES_CBC_BLOCK_SIZE || pad > ciphertext.size()) return std::unexpected(CipherError::InvalidData);

  if (head > 0) {
    context.restart(iv.data());
    context.blocks(ciphertext.data(), head, out.data());
  }
  std::memcpy(out.data() + head, last.data(), AES_CBC_BLOCK_SIZE);
  return ciphertext.size() - pad;
}

}  // namespace quonet_core::crypto
