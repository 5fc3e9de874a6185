#include "quonet_core/hash.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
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

// The thread's one digest context serves SHA-256, SHA-512 and the copied
// prefix states one after another, as a packet's handling mixes them: every
// result in an interleaved run must be what hashlib gives for it alone.
TEST(Digest, InterleavedKindsAgreeWithHashlib) {
  enum class Kind { Sha256, Pieces, Sha512, Prefixed };
  const Kind steps[] = {Kind::Sha256, Kind::Sha256,   Kind::Sha512, Kind::Sha256, Kind::Prefixed, Kind::Sha256,
                        Kind::Pieces, Kind::Sha512,   Kind::Sha512, Kind::Prefixed, Kind::Pieces, Kind::Sha256};
  const Sha256OfPrefix of_prefix(Bytes(100, 0x5E));
  std::string input;
  std::string ours;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    Bytes data(i * 37 + 3);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + i);
    const ByteView view(data);
    switch (steps[i]) {
      case Kind::Sha256:
        input += "sha256 " + to_hex(data) + "\n";
        ours += to_hex(full_hash(data)) + "\n";
        break;
      case Kind::Pieces:
        input += "sha256 " + to_hex(data) + "\n";
        ours += to_hex(full_hash({view.first(data.size() / 2), view.subspan(data.size() / 2)})) + "\n";
        break;
      case Kind::Sha512:
        input += "sha512 " + to_hex(data) + "\n";
        ours += to_hex(sha512(data)) + "\n";
        break;
      case Kind::Prefixed:
        input += "sha256 " + to_hex(Bytes(100, 0x5E)) + to_hex(data) + "\n";
        ours += to_hex(of_prefix.with_suffix(data)) + "\n";
        break;
    }
  }
  auto r = quonet_test::run_python_code(
      "import hashlib, sys\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if not line: continue\n"
      "    kind, data = line.split()\n"
      "    print(hashlib.new(kind, bytes.fromhex(data)).hexdigest())\n",
      input);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ours, r.out);
}

// SHA-256 of inputs whose length falls on each side of where the padding
// needs a block of its own (55, 56, 64 bytes and multiples), in one piece,
// in pieces cut at several places (empty pieces included) and on a thread
// of its own, which hashes through a context it made itself.
TEST(Digest, Sha256AgreesWithHashlibAroundBlockEdges) {
  const std::size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4097};
  std::string input;
  std::string ours;
  std::string from_thread;
  for (std::size_t length : lengths) {
    Bytes data(length);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 13 + length);
    const ByteView view(data);
    input += to_hex(data) + "\n";
    const std::size_t cut = length / 3;
    const std::string whole = to_hex(full_hash(data));
    const std::string pieces =
        to_hex(full_hash({view.first(cut), ByteView(), view.subspan(cut, cut), view.subspan(2 * cut)}));
    EXPECT_EQ(whole, pieces) << length;
    ours += whole + "\n";
    std::thread([&] { from_thread += to_hex(full_hash(data)) + "\n"; }).join();
  }
  auto r = quonet_test::run_python_code(
      "import hashlib, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(hashlib.sha256(bytes.fromhex(line)).hexdigest())\n",
      input);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ours, r.out);
  EXPECT_EQ(from_thread, r.out);
}

}  // namespace
}  // namespace quonet_core
