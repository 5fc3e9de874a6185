// Keys a peer chooses, against the hash indexes of the transport's tables.
// A peer picks the destination hashes of its path requests and grinds the
// packet hashes of its frames; with a hash it can compute, it builds keys
// that all share one probe run and every later lookup walks the run. The
// keys here are those a peer would compute against a fixed, unkeyed hash
// (every byte folded in by multiplying with the golden-ratio constant, and
// the duplicate cache placing a hash by its first bytes); with the
// process's secret key they must cost about what random keys cost.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "quonet_core/random.h"
#include "quonet_core/transport/bounded_map.h"
#include "quonet_core/transport/hash_set.h"
#include "quonet_core/transport/storage.h"

namespace quonet_core::transport {
namespace {

constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;

// The multiplicative inverse modulo 2^64 of an odd number (Newton's method).
constexpr std::uint64_t inverse_of(std::uint64_t odd) {
  std::uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
static_assert(GOLDEN * inverse_of(GOLDEN) == 1);

// 16-byte keys that an unkeyed multiply-and-fold hash maps to one value:
// the first word is free, the second is solved for so that the state after
// it is the same for every key.
std::vector<Hash16> colliding_keys(std::size_t count, RandomSource& random) {
  const std::uint64_t target_state = 0x0123456789abcdefull;
  const std::uint64_t before_last = target_state * inverse_of(GOLDEN);
  std::vector<Hash16> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t first = random.uniform(UINT64_MAX);
    const std::uint64_t state = (16 ^ first) * GOLDEN;
    const std::uint64_t second = state ^ before_last;
    Hash16 key;
    std::memcpy(key.data(), &first, 8);
    std::memcpy(key.data() + 8, &second, 8);
    keys.push_back(key);
  }
  return keys;
}

std::vector<Hash16> random_keys(std::size_t count, RandomSource& random) {
  std::vector<Hash16> keys(count);
  for (auto& key : keys) key = random.bytes<16>();
  return keys;
}

// Packet hashes ground so that their first three bytes are zero: with the
// slot taken from the first bytes, all of them start in one window of slots.
std::vector<Hash32> ground_packet_hashes(std::size_t count, RandomSource& random) {
  std::vector<Hash32> hashes(count);
  for (auto& hash : hashes) {
    hash = random.bytes<32>();
    hash[0] = hash[1] = hash[2] = 0;
  }
  return hashes;
}

std::vector<Hash32> random_packet_hashes(std::size_t count, RandomSource& random) {
  std::vector<Hash32> hashes(count);
  for (auto& hash : hashes) hash = random.bytes<32>();
  return hashes;
}

// The shortest of three runs, in seconds: the machine is shared, and the
// shortest run is the one least disturbed.
double shortest_run(const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Generous against noise, and with a few milliseconds to spare for runs
// so short that a busy machine's scheduling shows in them; without the
// secret key the crafted keys cost tens of times more.
constexpr double COST_BOUND = 4.0;
constexpr double COST_SLACK_SECS = 0.02;

TEST(HostileKeys, ComputedTableKeysNoLongerShareOneHash) {
  SeededRandom random(7);
  const auto keys = colliding_keys(4096, random);
  std::set<std::size_t> hashes;
  for (const auto& key : keys) hashes.insert(storage_detail::KeyHash{}(key));
  // Birthday collisions among 4096 random 64-bit values are practically nil.
  EXPECT_GE(hashes.size(), keys.size() - 1);
}

TEST(HostileKeys, PathRequestTimesOfChosenDestinationsCostAsRandomOnes) {
  constexpr std::size_t COUNT = 8192;
  SeededRandom random(11);
  const auto crafted = colliding_keys(COUNT, random);
  const auto plain = random_keys(COUNT, random);
  auto fill = [](const std::vector<Hash16>& keys) {
    return [&keys] {
      EmbeddedStorage storage = new_embedded_storage(StorageCaps::default_caps());
      std::uint64_t t = 0;
      for (const auto& key : keys) storage.insert_path_request_time(key, ++t);
      for (const auto& key : keys) ASSERT_TRUE(storage.get_path_request_time(key).has_value());
    };
  };
  const double crafted_secs = shortest_run(fill(crafted));
  const double plain_secs = shortest_run(fill(plain));
  EXPECT_LE(crafted_secs, COST_BOUND * plain_secs + COST_SLACK_SECS) << "crafted " << crafted_secs << " s, random " << plain_secs << " s";
}

TEST(HostileKeys, GroundPacketHashesCostAsRandomOnesInTheDuplicateCache) {
  constexpr std::size_t COUNT = 20000;
  SeededRandom random(13);
  const auto ground = ground_packet_hashes(COUNT, random);
  const auto plain = random_packet_hashes(COUNT, random);
  auto fill = [](const std::vector<Hash32>& hashes) {
    return [&hashes] {
      EmbeddedStorage storage = new_embedded_storage(StorageCaps::default_caps());
      for (const auto& hash : hashes) {
        if (!storage.has_packet_hash(hash)) storage.add_packet_hash(hash);
      }
      for (const auto& hash : hashes) ASSERT_TRUE(storage.has_packet_hash(hash));
    };
  };
  const double ground_secs = shortest_run(fill(ground));
  const double plain_secs = shortest_run(fill(plain));
  EXPECT_LE(ground_secs, COST_BOUND * plain_secs + COST_SLACK_SECS) << "ground " << ground_secs << " s, random " << plain_secs << " s";
}

}  // namespace
}  // namespace quonet_core::transport
