/*
 * Checks hkdf_sha256 in both its forms, the one that returns the derived bytes and the one that
 * fills a caller's span. Fixed vectors come first, then the limits on output length, then a run of
 * mixed calls compared with Python's cryptography package. Absent and empty salt or info stay
 * distinct up to the call, because both must be accepted and give the same output.
 */
#include "quonet_core/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "support/python.h"

namespace quonet_core::crypto {
namespace {

// The cast keeps the low byte, so a range may run up to 0xff: first 0xb0 with count 80 ends
// exactly there.
Bytes hkdf_range(int first, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(first + i));
  return out;
}

struct Rfc5869Case {
  const char* name;
  Bytes ikm;
  std::optional<Bytes> salt;
  std::optional<Bytes> info;
  const char* okm;
};

// The view borrows the caller's bytes, so the optional passed in must outlive the derivation.
std::optional<ByteView> hkdf_view(const std::optional<Bytes>& b) {
  return b ? std::optional<ByteView>(*b) : std::nullopt;
}

TEST(Hkdf, Rfc5869) {
  // HMAC pads a short key with zeros to its block, so an absent salt, an empty one and 32 zero
  // bytes must all give this output.
  const char* case3 = "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
  const Rfc5869Case cases[] = {
      {"1", Bytes(22, 0x0b), hkdf_range(0x00, 13), hkdf_range(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", hkdf_range(0x00, 80), hkdf_range(0x60, 80), hkdf_range(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32"
       "75600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3 (empty salt and info)", Bytes(22, 0x0b), Bytes{}, Bytes{}, case3},
      {"3 (absent salt and info)", Bytes(22, 0x0b), std::nullopt, std::nullopt, case3},
      {"3 (zero salt)", Bytes(22, 0x0b), Bytes(32, 0), std::nullopt, case3},
  };
  for (const auto& c : cases) {
    // Two hex digits stand for one byte, so case 3's 84 digits ask for 42 bytes.
    const std::size_t length = std::string_view(c.okm).size() / 2;
    auto okm = hkdf_sha256(c.ikm, hkdf_view(c.salt), hkdf_view(c.info), length);
    ASSERT_TRUE(okm) << c.name;
    EXPECT_EQ(to_hex(*okm), c.okm) << c.name;
  }
}

TEST(Hkdf, RefusesEmptyAndOverlongOutput) {
  const Bytes ikm(32, 7);
  EXPECT_EQ(hkdf_sha256(ikm, std::nullopt, std::nullopt, 0), std::nullopt);
  // HKDF allows at most 255 blocks of 32 bytes, which is 8160; one byte more must be refused.
  EXPECT_EQ(hkdf_sha256(ikm, std::nullopt, std::nullopt, 8161), std::nullopt);
  EXPECT_EQ(hkdf_sha256(ikm, std::nullopt, std::nullopt, 8160).value().size(), 8160u);

  // The 0xEE fill shows that a refused call leaves the caller's buffer untouched.
  Bytes out(8161, 0xEE);
  EXPECT_FALSE(hkdf_sha256(ikm, std::nullopt, std::nullopt, std::span<std::uint8_t>(out)));
  EXPECT_EQ(out, Bytes(8161, 0xEE));
  EXPECT_FALSE(hkdf_sha256(ikm, std::nullopt, std::nullopt, std::span<std::uint8_t>()));

  // The longest output is a prefix-extension of a shorter one.
  Bytes longest(8160);
  ASSERT_TRUE(hkdf_sha256(ikm, std::nullopt, std::nullopt, std::span<std::uint8_t>(longest)));
  EXPECT_EQ(Bytes(longest.begin(), longest.begin() + 64), hkdf_sha256(ikm, std::nullopt, std::nullopt, 64));
}

// A run of derivations in an order where a leftover info or salt from the
// previous call would change the result, checked against Python's HKDF.
TEST(Hkdf, SequenceAgreesWithPython) {
  struct Call {
    Bytes ikm;
    std::optional<Bytes> salt, info;
    std::size_t length;
  };
  // The second call drops only the info and the third drops the salt; length 33 needs one byte of
  // a second block.
  const std::vector<Call> calls = {
      {Bytes(32, 1), hkdf_range(0, 16), hkdf_range(0x40, 5), 64},
      {Bytes(32, 1), hkdf_range(0, 16), std::nullopt, 64},
      {Bytes(32, 1), std::nullopt, hkdf_range(0x40, 7), 64},
      {Bytes(32, 1), std::nullopt, hkdf_range(0x50, 3), 64},
      {Bytes(32, 1), Bytes{}, Bytes{}, 64},
      {Bytes{}, std::nullopt, std::nullopt, 33},
      {Bytes(8, 9), Bytes(64, 3), Bytes(3000, 0x61), 100},
      {Bytes(8, 9), Bytes(64, 3), std::nullopt, 8160},
      {Bytes(16, 4), std::nullopt, std::nullopt, 1},
  };
  // Markers keep each line at four fields for Python's split, and keep absent apart from empty.
  auto field = [](const std::optional<Bytes>& b) {
    if (!b) return std::string("none");
    return b->empty() ? std::string("-") : to_hex(*b);
  };
  std::string input, ours;
  for (const auto& c : calls) {
    input += field(c.ikm) + " " + field(c.salt) + " " + field(c.info) + " " + std::to_string(c.length) + "\n";
    ours += to_hex(hkdf_sha256(c.ikm, hkdf_view(c.salt), hkdf_view(c.info), c.length).value()) + "\n";
  }
  auto r = quonet_test::run_python_code(
      "import sys\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "def value(f):\n"
      "    return None if f == 'none' else b'' if f == '-' else bytes.fromhex(f)\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if not line: continue\n"
      "    ikm, salt, info, length = line.split()\n"
      "    salt = value(salt) or bytes(32)\n"
      "    hkdf = HKDF(hashes.SHA256(), int(length), salt, value(info))\n"
      "    print(hkdf.derive(value(ikm) or b'').hex())\n",
      input);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ours, r.out);
}

}  // namespace
}  // namespace quonet_core::crypto
