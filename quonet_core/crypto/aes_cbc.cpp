#include "quonet_core/crypto/aes_cbc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// One context per direction and thread, each remembering the key it was
// last given: the packets of one link come under one key, and a context that
// already holds it needs only the new IV, not a new key schedule and padding
// set-up (most of a short packet's cipher time).
struct AesCbcThreadContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, AES_CBC_KEY_SIZE> key{};
  bool keyed = false;
  ~AesCbcThreadContext() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_CTX_free(ctx);
  }
};

// Sets the thread's context up for one operation. The padding is ours: with
// OpenSSL's switched off, every update returns exactly the blocks it was given
// and decryption holds nothing back.
EVP_CIPHER_CTX* aes_cbc_begin(const std::uint8_t* key, const std::uint8_t* iv, bool encrypt) {
  thread_local AesCbcThreadContext encryption;
  thread_local AesCbcThreadContext decryption;
  AesCbcThreadContext& context = encrypt ? encryption : decryption;
  EVP_CIPHER_CTX* ctx = context.ctx;
  if (ctx == nullptr) aes_cbc_abort("context allocation");
  if (context.keyed && CRYPTO_memcmp(context.key.data(), key, AES_CBC_KEY_SIZE) == 0) {
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) != 1) {
      aes_cbc_abort("initialisation");
    }
    return ctx;
  }
  context.keyed = false;
  if (EVP_CipherInit_ex2(ctx, aes_256_cbc_cipher(), key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    aes_cbc_abort("initialisation");
  }
  std::memcpy(context.key.data(), key, AES_CBC_KEY_SIZE);
  context.keyed = true;
  return ctx;
}

// Runs whole blocks through the context; `in` and `out` may be the same buffer.
void aes_cbc_blocks(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  // EVP counts in int; feed very large buffers in block-aligned pieces.
  constexpr std::size_t piece = std::size_t{1} << 30;
  while (len > 0) {
    std::size_t n = len < piece ? len : piece;
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      aes_cbc_abort("update");
    }
    in += n;
    out += n;
    len -= n;
  }
}

}  // namespace

std::string_view debug_text(CipherError e) {
  switch (e) {
    case CipherError::InvalidKeyLength: return "InvalidKeyLength";
    case CipherError::InvalidIvLength: return "InvalidIvLength";
    case CipherError::BufferTooSmall: return "BufferTooSmall";
    case CipherError::InvalidData: return "InvalidData";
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

  EVP_CIPHER_CTX* ctx = aes_cbc_begin(key.data(), iv.data(), true);
  aes_cbc_blocks(ctx, plaintext.data(), whole, out.data());
  aes_cbc_blocks(ctx, last.data(), AES_CBC_BLOCK_SIZE, out.data() + whole);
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
  EVP_CIPHER_CTX* ctx = aes_cbc_begin(key.data(), chain, false);
  aes_cbc_blocks(ctx, ciphertext.data() + head, AES_CBC_BLOCK_SIZE, last.data());

  // Only the last byte counts; the HMAC checked before this call is what
  // vouches for the rest. A zero pad byte strips nothing.
  const std::size_t pad = last[AES_CBC_BLOCK_SIZE - 1];
  if (pad > AES_CBC_BLOCK_SIZE || pad > ciphertext.size()) return std::unexpected(CipherError::InvalidData);

  if (head > 0) {
    // Same key, new chaining value: OpenSSL keeps the key schedule.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), 0, nullptr) != 1) aes_cbc_abort("initialisation");
    aes_cbc_blocks(ctx, ciphertext.data(), head, out.data());
  }
  std::memcpy(out.data() + head, last.data(), AES_CBC_BLOCK_SIZE);
  return ciphertext.size() - pad;
}

}  // namespace quonet_core::crypto
