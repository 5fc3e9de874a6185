#pragma once
// AES-256-CBC with PKCS7 padding, as the token cipher uses it.

#include <cstdint>
#include <expected>
#include <string_view>

#include "quonet_core/bytes.h"

namespace quonet_core::crypto {

enum class CipherError : std::uint8_t { InvalidKeyLength, InvalidIvLength, BufferTooSmall, InvalidData };

std::string_view debug_text(CipherError e);

// Pads with PKCS7 and encrypts; `out` must hold (length & ~15) + 16 bytes.
// Returns the ciphertext length.
std::expected<std::size_t, CipherError> aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                                        std::span<std::uint8_t> out);

// Decrypts and strips the padding by its last byte only; `out` must hold the
// whole ciphertext. Returns the plaintext length.
std::expected<std::size_t, CipherError> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext,
                                                        std::span<std::uint8_t> out);

}  // namespace quonet_core::crypto
