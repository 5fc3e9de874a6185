#include "quonet_core/crypto/token.h"

#include <gtest/gtest.h>

#include "quonet_core/crypto/hmac.h"
#include "support/python.h"

namespace quonet_core::crypto {
namespace {

Bytes token_pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + 31 * i);
  return out;
}

// Signing half and encryption half differ, so a swapped key split shows.
const Bytes token_key = token_pattern(64, 0x10);
const Bytes token_iv = token_pattern(16, 0xC0);

std::string token_field(ByteView b) { return b.empty() ? "-" : to_hex(b); }

TEST(Token, SizesAndLayout) {
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 64}, {1, 64}, {15, 64}, {16, 80}, {17, 80}, {32, 96}};
  for (auto [plain_len, token_len] : sizes) {
    EXPECT_EQ(token_size(plain_len), token_len) << plain_len;
    auto token = token_encrypt(token_key, token_iv, token_pattern(plain_len, 1));
    ASSERT_TRUE(token) << plain_len;
    ASSERT_EQ(token->size(), token_len) << plain_len;
    EXPECT_EQ(Bytes(token->begin(), token->begin() + 16), token_iv);
    EXPECT_TRUE(hmac_verify(ByteView(token_key).first(32), ByteView(*token).first(token_len - 32),
                            ByteView(*token).last(32)));
  }
}

TEST(Token, RoundTripsThroughTheCallerBuffer) {
  for (std::size_t size : {0u, 15u, 16u, 17u, 500u}) {
    const Bytes plain = token_pattern(size, 7);
    Bytes out(token_size(size) + 5, 0xEE);
    auto len = token_encrypt(token_key, token_iv, plain, out);
    ASSERT_EQ(len, token_size(size));
    EXPECT_EQ(out.back(), 0xEE) << "wrote past the token";
    EXPECT_EQ(token_decrypt(token_key, ByteView(out).first(*len)), plain) << size;
  }
}

// Tokens made here open in Python and Python's tokens open here; the oracle
// knows nothing but the layout.
TEST(Token, InteroperatesWithPython) {
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 31, 32, 33, 100, 1000};
  std::string ours, plains, python_input;
  std::vector<Bytes> ivs;
  for (std::size_t size : sizes) {
    const Bytes plain = token_pattern(size, static_cast<std::uint8_t>(size));
    const Bytes iv = token_pattern(16, static_cast<std::uint8_t>(size + 99));
    ours += to_hex(token_encrypt(token_key, iv, plain).value()) + "\n";
    plains += token_field(plain) + "\n";
    python_input += to_hex(iv) + " " + token_field(plain) + "\n";
  }

  auto opened = quonet_test::run_python("token_oracle.py", {"decrypt", to_hex(token_key)}, ours);
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(opened.out, plains);

  auto made = quonet_test::run_python("token_oracle.py", {"encrypt", to_hex(token_key)}, python_input);
  ASSERT_EQ(made.status, 0);
  EXPECT_EQ(made.out, ours) << "same key, IV and plaintext must give the same token";
  std::size_t start = 0, i = 0;
  for (std::size_t end; (end = made.out.find('\n', start)) != std::string::npos; start = end + 1, ++i) {
    const Bytes token = from_hex(std::string_view(made.out).substr(start, end - start)).value();
    auto plain = token_decrypt(token_key, token);
    ASSERT_TRUE(plain) << sizes[i];
    EXPECT_EQ(*plain, token_pattern(sizes[i], static_cast<std::uint8_t>(sizes[i])));
  }
  EXPECT_EQ(i, std::size(sizes));
}

// Keys alternate as the packets of several links do, in both directions: each
// token must be the one Python makes under its own key, open under that key,
// and not open to its plaintext under any other. The third key shares the
// first one's signing half, so only its cipher half tells them apart.
TEST(Token, AlternatingKeysAgreeWithPython) {
  Bytes split_twin = token_key;
  split_twin[40] ^= 0x01;
  const Bytes keys[] = {token_key, token_pattern(64, 0x55), split_twin};
  const std::size_t order[] = {0, 1, 0, 0, 2, 1, 2, 0, 2, 2};
  std::string ours[std::size(keys)], python_input[std::size(keys)];
  for (std::size_t i = 0; i < std::size(order); ++i) {
    const std::size_t k = order[i];
    const Bytes plain = token_pattern(40 + i, static_cast<std::uint8_t>(i));
    const Bytes iv = token_pattern(16, static_cast<std::uint8_t>(0x80 + i));
    const Bytes token = token_encrypt(keys[k], iv, plain).value();
    for (std::size_t other = 0; other < std::size(keys); ++other) {
      const auto opened = token_decrypt(keys[other], token);
      if (other == k) {
        EXPECT_EQ(opened, plain) << i;
      } else {
        EXPECT_TRUE(!opened || *opened != plain) << i << " opened under key " << other;
      }
    }
    ours[k] += to_hex(token) + "\n";
    python_input[k] += to_hex(iv) + " " + token_field(plain) + "\n";
  }
  for (std::size_t k = 0; k < std::size(keys); ++k) {
    auto made = quonet_test::run_python("token_oracle.py", {"encrypt", to_hex(keys[k])}, python_input[k]);
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(made.out, ours[k]) << "key " << k;
  }
}

TEST(Token, AnyChangedByteIsRefused) {
  const Bytes token = token_encrypt(token_key, token_iv, token_pattern(20, 3)).value();
  for (std::size_t i = 0; i < token.size(); ++i) {
    Bytes changed = token;
    changed[i] ^= 0x80;
    EXPECT_EQ(token_decrypt(token_key, changed), std::unexpected(CipherError::InvalidData)) << i;
  }
  Bytes other_key = token_key;
  other_key[0] ^= 1;
  EXPECT_EQ(token_decrypt(other_key, token), std::unexpected(CipherError::InvalidData));
  other_key = token_key;
  other_key[63] ^= 1;
  EXPECT_NE(token_decrypt(other_key, token), token_pattern(20, 3));
}

// Signed with the right key, yet not a valid ciphertext: the AES step still
// refuses it, and as the same error.
Bytes signed_token(ByteView iv_and_ciphertext) {
  Bytes token(iv_and_ciphertext.begin(), iv_and_ciphertext.end());
  const Hash32 tag = hmac_sha256(ByteView(token_key).first(32), token);
  token.insert(token.end(), tag.begin(), tag.end());
  return token;
}

TEST(Token, ShortOrMalformedTokensAreInvalidData) {
  const Bytes good = token_encrypt(token_key, token_iv, token_pattern(40, 5)).value();
  EXPECT_EQ(token_decrypt(token_key, {}), std::unexpected(CipherError::InvalidData));
  EXPECT_EQ(token_decrypt(token_key, ByteView(good).first(63)), std::unexpected(CipherError::InvalidData));
  // 64 bytes that are the first 64 of a longer token: wrong tag.
  EXPECT_EQ(token_decrypt(token_key, ByteView(good).first(64)), std::unexpected(CipherError::InvalidData));

  // A correct tag over a ciphertext that is not whole blocks.
  EXPECT_EQ(token_decrypt(token_key, signed_token(token_pattern(33, 1))), std::unexpected(CipherError::InvalidData));
  // A correct tag over a block whose last byte is no padding (0x11).
  Bytes padded_wrong(32, 0);
  Bytes raw(48);
  Bytes plain(16, 0x11);
  ASSERT_TRUE(aes_cbc_encrypt(ByteView(token_key).subspan(32), token_iv, plain, raw));
  std::copy(token_iv.begin(), token_iv.end(), padded_wrong.begin());
  std::copy(raw.begin(), raw.begin() + 16, padded_wrong.begin() + 16);
  EXPECT_EQ(token_decrypt(token_key, signed_token(padded_wrong)), std::unexpected(CipherError::InvalidData));
}

TEST(Token, ArgumentErrors) {
  const Bytes plain = token_pattern(16, 1);
  for (std::size_t key_len : {0u, 32u, 63u, 65u}) {
    const Bytes key(key_len, 1);
    EXPECT_EQ(token_encrypt(key, token_iv, plain), std::unexpected(CipherError::InvalidKeyLength)) << key_len;
    EXPECT_EQ(token_decrypt(key, Bytes(80, 0)), std::unexpected(CipherError::InvalidKeyLength)) << key_len;
  }
  EXPECT_EQ(token_encrypt(token_key, Bytes(15, 0), plain), std::unexpected(CipherError::InvalidIvLength));
  EXPECT_EQ(token_encrypt(Bytes(63, 0), Bytes(15, 0), plain), std::unexpected(CipherError::InvalidKeyLength));

  Bytes out(79, 0xEE);
  EXPECT_EQ(token_encrypt(token_key, token_iv, plain, out), std::unexpected(CipherError::BufferTooSmall));
  EXPECT_EQ(out, Bytes(79, 0xEE));
}

}  // namespace
}  // namespace quonet_core::crypto
