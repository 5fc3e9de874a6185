#include "quonet_core/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python.h"

namespace quonet_core {
namespace {

// A prefix hashed once must give, for every suffix and in any order of use,
// what hashing the whole string gives: prefixes around SHA-256's 64-byte
// block (so the copied state carries a partly filled block), an empty one,
// and one of a resource segment's size; suffixes empty, short and a block
// long. Python's hashlib hashes the joined strings.
TEST(Sha256OfPrefix, EverySuffixAgreesWithHashlibOverTheJoinedString) {
  const std::vector<std::size_t> prefix_sizes = {0, 1, 55, 56, 63, 64, 65, 127, 2u << 20};
  const std::vector<Bytes> suffixes = {Bytes{}, Bytes(32, 0xA5), Bytes(1, 0x00), Bytes(64, 0x3C), Bytes(32, 0xA5)};
  std::string input;
  std::string ours;
  for (std::size_t size : prefix_sizes) {
    Bytes prefix(size);
    for (std::size_t i = 0; i < size; ++i) prefix[i] = static_cast<std::uint8_t>(i * 131 + size);
    const Sha256OfPrefix of_prefix(prefix);
    for (const Bytes& suffix : suffixes) {
      input += std::to_string(size) + " " + (suffix.empty() ? "-" : to_hex(suffix)) + "\n";
      ours += to_hex(of_prefix.with_suffix(suffix)) + "\n";
    }
  }
  auto r = quonet_test::run_python_code(
      "import hashlib, sys\n"
      "prefixes = {}\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if not line: continue\n"
      "    n, s = line.split()\n"
      "    n = int(n)\n"
      "    if n not in prefixes: prefixes[n] = bytes((i * 131 + n) % 256 for i in range(n))\n"
      "    prefix = prefixes[n]\n"
      "    suffix = b'' if s == '-' else bytes.fromhex(s)\n"
      "    print(hashlib.sha256(prefix + suffix).hexdigest())\n",
      input);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ours, r.out);
}

}  // namespace
}  // namespace quonet_core
