/*
 * Checks AES-256-CBC encryption and decryption into caller-supplied buffers. Known NIST blocks and
 * a padding block computed in Python give an outside reference, and round trips cover lengths
 * around the block size. Further cases pin the order in which bad arguments are reported, that a
 * refused call leaves the output untouched, and that only the last byte decides how much padding
 * is removed. The last larger test switches keys on several threads at once.
 */
#include "quonet_core/crypto/aes_cbc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/python.h"

namespace quonet_core::crypto {
namespace {

Bytes aes_hex(std::string_view text) { return from_hex(text).value(); }

// NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt) and F.2.6 (CBC-AES256.Decrypt).
const Bytes nist_key = aes_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes nist_iv = aes_hex("000102030405060708090a0b0c0d0e0f");
const Bytes nist_plaintext = aes_hex(
    "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710");
const Bytes nist_ciphertext = aes_hex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6" "9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461" "b2eb05e2c39be9fcda6c19078c6a9d1b");

// The block a full padding block (16 x 0x10) encrypts to after the last NIST
// block, computed by Python's AES so the padded decryption has an outside source.
Bytes nist_padding_block() {
  // CBC encrypts a block after XOR with the previous ciphertext block. Doing that XOR by hand and
  // encrypting the one block with ECB gives the same result, so the script needs neither the
  // earlier blocks nor any padding code.
  auto r = quonet_test::run_python_code(
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "key = bytes.fromhex('603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4')\n"
      "last = bytes.fromhex('b2eb05e2c39be9fcda6c19078c6a9d1b')\n"
      "block = bytes(b ^ 0x10 for b in last)\n"
      "print(Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(block).hex())\n");
  EXPECT_EQ(r.status, 0);
  return aes_hex(quonet_test::trimmed(r.out));
}

// The plaintext is 64 bytes, a whole number of blocks, so padding adds a full block of sixteen
// 0x10 bytes and the result is 80 bytes. The first 64 must match NIST and the last 16 must match
// the Python block.
TEST(AesCbc, NistVectorsWithOurPadding) {
  Bytes out(nist_plaintext.size() + 16);
  auto len = aes_cbc_encrypt(nist_key, nist_iv, nist_plaintext, out);
  ASSERT_TRUE(len);
  ASSERT_EQ(*len, 80u);
  EXPECT_EQ(to_hex(ByteView(out).first(64)), to_hex(nist_ciphertext));
  const Bytes padding_block = nist_padding_block();
  EXPECT_EQ(to_hex(ByteView(out).subspan(64)), to_hex(padding_block));

  Bytes ciphertext = nist_ciphertext;
  ciphertext.insert(ciphertext.end(), padding_block.begin(), padding_block.end());
  Bytes plain(ciphertext.size());
  auto plain_len = aes_cbc_decrypt(nist_key, nist_iv, ciphertext, plain);
  ASSERT_TRUE(plain_len);
  ASSERT_EQ(*plain_len, 64u);
  EXPECT_EQ(to_hex(ByteView(plain).first(64)), to_hex(nist_plaintext));

  // Every prefix of NIST blocks decrypts on its own, whatever block happens to
  // carry the last byte.
  for (std::size_t blocks = 1; blocks <= 4; ++blocks) {
    // These ciphertexts carry no padding block, so the last plaintext byte is read as a padding
    // length. The first three prefixes end in 0x2a, 0x51 and 0xef, all above 16, and must fail.
    // The fourth ends in 0x10 and is accepted. The comparison covers the whole buffer and not just
    // the reported length, because the decrypted bytes stay there even where they count as
    // padding.
    Bytes part(nist_ciphertext.begin(), nist_ciphertext.begin() + 16 * blocks);
    Bytes back(part.size());
    auto n = aes_cbc_decrypt(nist_key, nist_iv, part, back);
    const std::uint8_t last = nist_plaintext[16 * blocks - 1];
    if (last > 16) {
      EXPECT_EQ(n, std::unexpected(CipherError::InvalidData)) << blocks;
    } else {
      ASSERT_TRUE(n) << blocks;
      EXPECT_EQ(to_hex(back), to_hex(ByteView(nist_plaintext).first(16 * blocks))) << blocks;
    }
  }
}

TEST(AesCbc, PaddedLengthAndExactBuffer) {
  const Bytes key(32, 0x42), iv(16, 0x24);
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i + 1);
    // Rounds down to a block boundary and adds one block, so there is at least one byte of
    // padding: 0 and 15 give 16, 16 gives 32, 100 gives 96 + 16 = 112. One byte less must be
    // refused and exactly this much must be enough.
    const std::size_t expected = (size & ~std::size_t{15}) + 16;
    Bytes short_out(expected - 1);
    EXPECT_EQ(aes_cbc_encrypt(key, iv, plain, short_out), std::unexpected(CipherError::BufferTooSmall)) << size;

    Bytes out(expected);
    ASSERT_EQ(aes_cbc_encrypt(key, iv, plain, out), expected) << size;
    Bytes back(expected);
    ASSERT_EQ(aes_cbc_decrypt(key, iv, out, back), size) << size;
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(size)), plain) << size;
  }
}

// Input and output share one buffer here, with 37 bytes of plaintext growing to 48. The reference
// is made first in a separate buffer, since the in-place call overwrites its own input.
TEST(AesCbc, EncryptsInPlace) {
  const Bytes key(32, 0x01), iv(16, 0x02);
  Bytes plain(37);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(3 * i);
  Bytes expected(48);
  ASSERT_TRUE(aes_cbc_encrypt(key, iv, plain, expected));

  Bytes buffer = plain;
  buffer.resize(48);
  ASSERT_EQ(aes_cbc_encrypt(key, iv, ByteView(buffer).first(plain.size()), buffer), 48u);
  EXPECT_EQ(buffer, expected);
}

struct AesCheckCase {
  const char* name;
  std::size_t key, iv, input, out;
  CipherError error;
};

// Several rows break more than one rule at once, and the error must come from the earliest check:
// key length, then IV length, then buffer size. The row "key 33 before iv" also has a bad IV and
// no buffer, yet must report the key.
TEST(AesCbc, EncryptChecksRunInOrderAndWriteNothing) {
  const AesCheckCase cases[] = {
      {"key 31", 31, 16, 16, 32, CipherError::InvalidKeyLength},
      {"key 33 before iv", 33, 15, 16, 0, CipherError::InvalidKeyLength},
      {"key 64", 64, 16, 16, 32, CipherError::InvalidKeyLength},
      {"iv 15 before buffer", 32, 15, 16, 0, CipherError::InvalidIvLength},
      {"iv 17", 32, 17, 16, 32, CipherError::InvalidIvLength},
      {"buffer one short", 32, 16, 16, 31, CipherError::BufferTooSmall},
      {"empty plaintext, buffer 15", 32, 16, 0, 15, CipherError::BufferTooSmall},
  };
  for (const auto& c : cases) {
    Bytes key(c.key, 1), iv(c.iv, 2), plain(c.input, 3), out(c.out, 0xEE);
    EXPECT_EQ(aes_cbc_encrypt(key, iv, plain, out), std::unexpected(c.error)) << c.name;
    // The buffer starts as 0xEE throughout, so a single byte written before the refusal would
    // show.
    EXPECT_EQ(out, Bytes(c.out, 0xEE)) << c.name;
  }
}

// The order is key, IV, ciphertext length, buffer size. The last row shows that the buffer must
// have room for the whole ciphertext, 32 bytes here, even though the unpadded plaintext may be
// shorter.
TEST(AesCbc, DecryptChecksRunInOrderAndWriteNothing) {
  const AesCheckCase cases[] = {
      {"key 31", 31, 16, 16, 16, CipherError::InvalidKeyLength},
      {"key 0 before iv", 0, 0, 16, 16, CipherError::InvalidKeyLength},
      {"iv 15 before data", 32, 15, 17, 16, CipherError::InvalidIvLength},
      {"empty ciphertext", 32, 16, 0, 16, CipherError::InvalidData},
      {"17 bytes before buffer", 32, 16, 17, 0, CipherError::InvalidData},
      {"31 bytes", 32, 16, 31, 32, CipherError::InvalidData},
      {"buffer one short", 32, 16, 32, 31, CipherError::BufferTooSmall},
  };
  for (const auto& c : cases) {
    Bytes key(c.key, 1), iv(c.iv, 2), cipher(c.input, 3), out(c.out, 0xEE);
    EXPECT_EQ(aes_cbc_decrypt(key, iv, cipher, out), std::unexpected(c.error)) << c.name;
    EXPECT_EQ(out, Bytes(c.out, 0xEE)) << c.name;
  }
}

// CBC without padding of exactly `plain`: the ciphertext of a padded
// encryption, less its padding block.
Bytes raw_cbc(ByteView key, ByteView iv, ByteView plain) {
  // Works only when the plaintext is a multiple of 16 bytes: then the padding fills a block of its
  // own, and cutting the result back to the plaintext size removes exactly that block.
  Bytes out(plain.size() + 16);
  EXPECT_TRUE(aes_cbc_encrypt(key, iv, plain, out));
  out.resize(plain.size());
  return out;
}

TEST(AesCbc, UnpaddingReadsTheLastByteOnly) {
  const Bytes key(32, 0x5A), iv(16, 0xA5);
  struct Case {
    std::size_t size;
    std::uint8_t last;
    std::optional<std::size_t> expected;  // none: InvalidData
  };
  // A last byte of 0 removes nothing, 0x01 removes one byte of 32, and 0x10 removes a whole block,
  // which leaves an empty plaintext when there was only one. From 0x11 on the value exceeds a
  // block and is refused.
  const Case cases[] = {
      {32, 0x00, 32},           {32, 0x01, 31},           {32, 0x10, 16},
      {32, 0x11, std::nullopt}, {32, 0xFF, std::nullopt}, {16, 0x10, 0},
      {16, 0x11, std::nullopt},
  };
  for (const auto& c : cases) {
    // The other bytes are not padding-shaped: they must not be compared.
    Bytes plain(c.size, 0x99);
    plain.back() = c.last;
    Bytes cipher = raw_cbc(key, iv, plain);
    Bytes out(c.size, 0xEE);
    auto len = aes_cbc_decrypt(key, iv, cipher, out);
    if (c.expected) {
      ASSERT_EQ(len, *c.expected) << c.size << " " << int(c.last);
      // The buffer holds the decrypted blocks in full, including the bytes the returned length
      // leaves out.
      EXPECT_EQ(out, plain);
    } else {
      EXPECT_EQ(len, std::unexpected(CipherError::InvalidData)) << c.size << " " << int(c.last);
      EXPECT_EQ(out, Bytes(c.size, 0xEE)) << "bad padding must leave the buffer alone";
    }
  }
}

// Each thread keeps its own keyed contexts: threads that switch between the
// NIST key and another one, encrypting and decrypting in turn, each get the
// NIST blocks right every time.
TEST(AesCbc, ThreadsSwitchingKeysKeepTheNistVectors) {
  const Bytes other_key(32, 0x5C), other_iv(16, 0xC5);
  // Failures are collected as text, not asserted inside the threads. Each run gets a vector of its
  // own, so no lock is needed; the vectors are read after both joins.
  auto run = [&](std::vector<std::string>& failures) {
    for (int round = 0; round < 20; ++round) {
      Bytes scratch(48);
      // 40 bytes pad to 48, which fills the scratch buffer exactly. This call puts the other key
      // in use right before the NIST one in each round.
      if (!aes_cbc_encrypt(other_key, other_iv, Bytes(40, static_cast<std::uint8_t>(round)), scratch)) {
        failures.push_back("other key, round " + std::to_string(round));
      }
      Bytes out(nist_plaintext.size() + 16);
      if (!aes_cbc_encrypt(nist_key, nist_iv, nist_plaintext, out) ||
          to_hex(ByteView(out).first(64)) != to_hex(nist_ciphertext)) {
        failures.push_back("encrypt, round " + std::to_string(round));
      }
      Bytes back(out.size());
      if (aes_cbc_decrypt(nist_key, nist_iv, out, back) != nist_plaintext.size() ||
          to_hex(ByteView(back).first(64)) != to_hex(nist_plaintext)) {
        failures.push_back("decrypt, round " + std::to_string(round));
      }
    }
  };
  std::vector<std::string> failures[3];
  std::thread first(run, std::ref(failures[0]));
  std::thread second(run, std::ref(failures[1]));
  run(failures[2]);
  first.join();
  second.join();
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
}

TEST(AesCbc, DebugNames) {
  EXPECT_EQ(debug_text(CipherError::InvalidKeyLength), "InvalidKeyLength");
  EXPECT_EQ(debug_text(CipherError::InvalidIvLength), "InvalidIvLength");
  EXPECT_EQ(debug_text(CipherError::BufferTooSmall), "BufferTooSmall");
  EXPECT_EQ(debug_text(CipherError::InvalidData), "InvalidData");
}

}  // namespace
}  // namespace quonet_core::crypto
