#pragma once
// The token: AES-256-CBC with PKCS7 padding, then HMAC-SHA256 over the IV and
// the ciphertext. Key bytes 0-31 sign, bytes 32-63 encrypt.
//
//   IV (16) | ciphertext (16 * n) | HMAC (32)

#include <expected>

#include "quonet_core/bytes.h"
#include "quonet_core/crypto/aes_cbc.h"

namespace quonet_core::crypto {

inline constexpr std::size_t TOKEN_KEY_SIZE = 64;
inline constexpr std::size_t TOKEN_IV_SIZE = 16;
inline constexpr std::size_t TOKEN_MAC_SIZE = 32;
inline constexpr std::size_t TOKEN_OVERHEAD = TOKEN_IV_SIZE + TOKEN_MAC_SIZE;  // plus padding
inline constexpr std::size_t TOKEN_MIN_SIZE = 64;

// Length of the token of a plaintext of `plaintext_len` bytes.
constexpr std::size_t token_size(std::size_t plaintext_len) { return (plaintext_len & ~std::size_t{15}) + 64; }

// Writes the token into `out` (at least token_size(plaintext) bytes) and
// returns its length.
std::expected<std::size_t, CipherError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                      std::span<std::uint8_t> out);
std::expected<Bytes, CipherError> token_encrypt(ByteView key, ByteView iv, ByteView plaintext);

// The decryption sequence every receiver runs: at least 64 bytes, the HMAC
// checked in constant time first, and only then the AES step. Any failure is
// InvalidData (or a key length error).
std::expected<Bytes, CipherError> token_decrypt(ByteView key, ByteView token);

}  // namespace quonet_core::crypto
