#include "quonet_core/crypto/hmac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/python.h"

namespace quonet_core::crypto {
namespace {

Bytes hmac_hex(std::string_view text) { return from_hex(text).value(); }
Bytes hmac_text(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Rfc4231Case {
  const char* name;
  Bytes key;
  Bytes data;
  const char* tag;  // test case 5 publishes only the first 16 bytes
};

TEST(Hmac, Rfc4231) {
  const std::string long_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  const Rfc4231Case cases[] = {
      {"1", Bytes(20, 0x0b), hmac_text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", hmac_text("Jefe"), hmac_text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", hmac_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", Bytes(20, 0x0c), hmac_text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", Bytes(131, 0xaa), hmac_text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Bytes(131, 0xaa), hmac_text(long_data),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const Bytes published = hmac_hex(c.tag);
    const Hash32 tag = hmac_sha256(c.key, c.data);
    EXPECT_EQ(to_hex(ByteView(tag).first(published.size())), c.tag) << "case " << c.name;
    // A truncated tag is never accepted: the check wants all 32 bytes.
    EXPECT_EQ(hmac_verify(c.key, c.data, published), published.size() == 32) << "case " << c.name;
  }
}

TEST(Hmac, VerifyWantsExactlyTheWholeTag) {
  const Bytes key(32, 0x17), data = hmac_text("payload");
  const Hash32 tag = hmac_sha256(key, data);
  EXPECT_TRUE(hmac_verify(key, data, tag));

  EXPECT_FALSE(hmac_verify(key, data, ByteView(tag).first(31)));
  Bytes longer(tag.begin(), tag.end());
  longer.push_back(0);
  EXPECT_FALSE(hmac_verify(key, data, longer));
  EXPECT_FALSE(hmac_verify(key, data, {}));
  for (std::size_t i : {0u, 15u, 31u}) {
    Hash32 changed = tag;
    changed[i] ^= 0x01;
    EXPECT_FALSE(hmac_verify(key, data, changed)) << i;
  }
  EXPECT_FALSE(hmac_verify(Bytes(32, 0x18), data, tag));
  EXPECT_FALSE(hmac_verify(key, hmac_text("payloae"), tag));
}

// Empty keys and data, and keys around the 64-byte block, in an order where a
// call that silently kept the previous key would show.
TEST(Hmac, EdgeKeysAgreeWithPython) {
  const std::vector<std::pair<Bytes, Bytes>> inputs = {
      {Bytes(32, 0x01), hmac_text("abc")}, {Bytes{}, hmac_text("abc")}, {Bytes(32, 0x01), Bytes{}},
      {Bytes{}, Bytes{}},                  {Bytes(64, 0x02), Bytes(1, 0)}, {Bytes(65, 0x02), Bytes(1, 0)},
  };
  std::string input;
  for (const auto& [key, data] : inputs) input += (key.empty() ? "-" : to_hex(key)) + " " +
                                                  (data.empty() ? "-" : to_hex(data)) + "\n";
  auto r = quonet_test::run_python_code(
      "import hashlib, hmac, sys\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if not line: continue\n"
      "    k, d = (b'' if f == '-' else bytes.fromhex(f) for f in line.split())\n"
      "    print(hmac.new(k, d, hashlib.sha256).hexdigest())\n",
      input);
  ASSERT_EQ(r.status, 0);
  std::string ours;
  for (const auto& [key, data] : inputs) ours += to_hex(hmac_sha256(key, data)) + "\n";
  EXPECT_EQ(ours, r.out);
}

// Every message length up to past a thousand bytes under keys on both sides
// of the 64-byte block, the keys prefixes of one another and taken longest
// first on odd lengths, shortest first on even ones: each call changes the
// key except the repeats on odd lengths, so a kept key state that leaked
// into the next key's call, or one that was not kept, would show.
TEST(Hmac, EveryLengthUnderChangingKeysAgreesWithPython) {
  constexpr std::size_t MAX_LENGTH = 1100;
  const std::vector<std::size_t> key_lengths = {0, 1, 31, 32, 63, 64, 65, 200};
  Bytes master(200), message(MAX_LENGTH);
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 101 + (i >> 8));
  std::string ours;
  for (std::size_t n = 0; n <= MAX_LENGTH; ++n) {
    for (std::size_t k = 0; k < key_lengths.size(); ++k) {
      const std::size_t at = n % 2 == 0 ? k : key_lengths.size() - 1 - k;
      const ByteView key = ByteView(master).first(key_lengths[at]);
      const ByteView data = ByteView(message).first(n);
      ours += to_hex(hmac_sha256(key, data)) + "\n";
      if (n % 2 == 1) ours += to_hex(hmac_sha256(key, data)) + "\n";
    }
  }
  auto r = quonet_test::run_python_code(
      "import hashlib, hmac, sys\n"
      "master, message = (bytes.fromhex(f) for f in sys.stdin.read().split())\n"
      "lengths = [0, 1, 31, 32, 63, 64, 65, 200]\n"
      "out = []\n"
      "for n in range(len(message) + 1):\n"
      "    for k in range(len(lengths)):\n"
      "        at = k if n % 2 == 0 else len(lengths) - 1 - k\n"
      "        tag = hmac.new(master[:lengths[at]], message[:n], hashlib.sha256).hexdigest()\n"
      "        out += [tag] * (2 if n % 2 else 1)\n"
      "print('\\n'.join(out))\n",
      to_hex(master) + " " + to_hex(message) + "\n");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(ours == r.out) << "the first difference is at byte " << std::ranges::mismatch(ours, r.out).in1 - ours.begin();
}

}  // namespace
}  // namespace quonet_core::crypto
