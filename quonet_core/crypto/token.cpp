/*
 * Builds and opens tokens, splitting one 64-byte key between signing and encryption. Encryption
 * lays IV, ciphertext and tag one after another in the caller's buffer, so the tag is computed
 * over bytes already in place. Decryption runs the other way and starts on the ciphertext only
 * once the tag has matched.
 */
#include "quonet_core/crypto/token.h"

#include <cstring>

#include "quonet_core/crypto/hmac.h"

namespace quonet_core::crypto {

namespace {

constexpr std::size_t TOKEN_SIGNING_KEY_SIZE = 32;

// Neither helper checks the length it slices, so callers compare the key with TOKEN_KEY_SIZE
// first.
ByteView token_signing_key(ByteView key) { return key.first(TOKEN_SIGNING_KEY_SIZE); }
ByteView token_encryption_key(ByteView key) { return key.subspan(TOKEN_SIGNING_KEY_SIZE); }

}  // namespace

std::expected<std::size_t, CipherError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                      std::span<std::uint8_t> out) {
  if (key.size() != TOKEN_KEY_SIZE) return std::unexpected(CipherError::InvalidKeyLength);
  if (iv.size() != TOKEN_IV_SIZE) return std::unexpected(CipherError::InvalidIvLength);
  // For 20 bytes of plaintext this is 16 + 64 = 80: 16 of IV, 32 of padded ciphertext and 32 of
  // tag. The AES step gets exactly the 32 in the middle.
  const std::size_t size = token_size(plaintext.size());
  if (out.size() < size) return std::unexpected(CipherError::BufferTooSmall);

  std::memcpy(out.data(), iv.data(), TOKEN_IV_SIZE);
  auto ciphertext_len =
      aes_cbc_encrypt(token_encryption_key(key), iv, plaintext, out.subspan(TOKEN_IV_SIZE, size - TOKEN_OVERHEAD));
  if (!ciphertext_len) return std::unexpected(ciphertext_len.error());
  const std::size_t signed_len = TOKEN_IV_SIZE + *ciphertext_len;
  const Hash32 tag = hmac_sha256(token_signing_key(key), ByteView(out.data(), signed_len));
  std::memcpy(out.data() + signed_len, tag.data(), TOKEN_MAC_SIZE);
  return signed_len + TOKEN_MAC_SIZE;
}

std::expected<Bytes, CipherError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  Bytes out(token_size(plaintext.size()));
  auto len = token_encrypt(key, iv, plaintext, std::span<std::uint8_t>(out));
  if (!len) return std::unexpected(len.error());
  out.resize(*len);
  return out;
}

std::expected<Bytes, CipherError> token_decrypt(ByteView key, ByteView token) {
  if (key.size() != TOKEN_KEY_SIZE) return std::unexpected(CipherError::InvalidKeyLength);
  if (token.size() < TOKEN_MIN_SIZE) return std::unexpected(CipherError::InvalidData);

  // The size check above keeps this subtraction and the next from wrapping: a 64-byte token has 32
  // signed bytes, 16 of them ciphertext.
  const std::size_t signed_len = token.size() - TOKEN_MAC_SIZE;
  if (!hmac_verify(token_signing_key(key), token.first(signed_len), token.subspan(signed_len))) {
    return std::unexpected(CipherError::InvalidData);
  }

  const ByteView ciphertext = token.subspan(TOKEN_IV_SIZE, signed_len - TOKEN_IV_SIZE);
  Bytes plaintext(ciphertext.size());
  auto len = aes_cbc_decrypt(token_encryption_key(key), token.first(TOKEN_IV_SIZE), ciphertext,
                             std::span<std::uint8_t>(plaintext));
  // Reported as the same error as a wrong tag, so the caller can't tell which step failed.
  if (!len) return std::unexpected(CipherError::InvalidData);
  plaintext.resize(*len);
  return plaintext;
}

}  // namespace quonet_core::crypto
