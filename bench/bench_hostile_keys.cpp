// Keys a peer chooses, against a routing node with full tables. A path
// request names a destination of the sender's choice; on a gateway
// interface each unknown one is filed under that destination in the
// path-request times and the pending discovery requests. A peer that can
// compute keys sharing one hash would fill both tables with them, and every
// later request would walk them all. The keys here are those it would
// compute against a fixed, unkeyed multiply-and-fold hash.
//
// BM_PathRequestKeys runs two nodes side by side in one run, one filled
// with such keys and fed more of them, one filled with random keys and fed
// random ones, and reports the cost of one inbound request of each kind and
// their ratio, `colliding_over_random`, whose target is at most 2.
//
// BM_DuplicateCacheKeys does the same for the duplicate cache: packet hashes
// ground so that their first three bytes are zero, against random ones.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/identity.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/inbound.h"
#include "quonet_core/transport/storage.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::transport;

constexpr InterfaceId KEYS_IN = 1;
constexpr InterfaceId KEYS_OUT = 2;
constexpr std::uint64_t KEYS_START_MS = 10'000'000;
constexpr double KEYS_TARGET_RATIO = 2.0;

constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;

constexpr std::uint64_t inverse_of(std::uint64_t odd) {
  std::uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

// The n-th of a stream of 16-byte keys that a fixed hash (state = (state ^
// word) * GOLDEN per 8-byte word, starting from the length) maps to one
// value; or, unless `colliding`, a key spread as a real hash is.
Hash16 chosen_key(bool colliding, std::uint64_t n) {
  Hash16 key;
  const std::uint64_t first = (n + 1) * 0xD6E8FEB86659FD93ull;
  std::uint64_t second;
  if (colliding) {
    second = ((16 ^ first) * GOLDEN) ^ (0x0123456789abcdefull * inverse_of(GOLDEN));
  } else {
    second = (n + 7) * 0xA0761D6478BD642Full;
    second ^= second >> 29;
  }
  std::memcpy(key.data(), &first, 8);
  std::memcpy(key.data() + 8, &second, 8);
  return key;
}

struct KeyedNode {
  ManualClock clock{KEYS_START_MS};
  SeededRandom random{17};
  Transport transport;
  bool colliding;
  std::uint64_t next = 0;
  Bytes frame;

  explicit KeyedNode(bool colliding_keys)
      : transport(routing(), clock, new_embedded_storage(StorageCaps::default_caps()), generate_identity(random)),
        colliding(colliding_keys) {
    InterfaceSettings gateway;
    gateway.mode = static_cast<std::uint8_t>(InterfaceMode::Gateway);
    transport.register_interface(KEYS_IN, "gateway", gateway);
    transport.register_interface(KEYS_OUT, "uplink");
    transport.set_interface_peer_count(KEYS_OUT, 1);
    // The flood is measured without the burst limit that would otherwise
    // stop discovery for a while.
    transport.interface_record(KEYS_IN).ingress_control = false;
    // The tables as the peer's earlier requests left them: full.
    const std::uint64_t cap = StorageCaps::default_caps().paths;
    for (; next < cap; ++next) {
      const Hash16 key = chosen_key(colliding, next);
      transport.storage.insert_path_request_time(key, KEYS_START_MS);
      transport.storage.insert_discovery_path_request(key, DiscoveryPathRequest{KEYS_IN, KEYS_START_MS + 1'000'000});
    }
    Packet p;
    p.destination_type = DestinationType::Plain;
    p.packet_type = PacketType::Data;
    p.destination_hash = transport.path_request_destination;
    p.payload.assign(Bytes(32, 0));
    frame = pack_packet(p).value();
  }

  static TransportConfig routing() {
    TransportConfig config;
    config.enable_transport = true;
    return config;
  }

  // One request for the next key, with a tag of its own; the time it took.
  std::chrono::nanoseconds request() {
    const Hash16 key = chosen_key(colliding, next);
    std::memcpy(frame.data() + 19, key.data(), 16);
    std::memcpy(frame.data() + 35, &next, sizeof next);
    ++next;
    const auto start = std::chrono::steady_clock::now();
    auto result = inbound(transport, KEYS_IN, frame);
    const auto took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(result);
    transport.events.clear();
    transport.pending_actions.clear();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  }
};

void BM_PathRequestKeys(benchmark::State& state) {
  KeyedNode crafted(true);
  KeyedNode plain(false);
  std::chrono::nanoseconds crafted_ns{0}, plain_ns{0};
  for (auto _ : state) {
    crafted_ns += crafted.request();
    plain_ns += plain.request();
  }
  if (crafted.transport.storage.get_discovery_path_request(chosen_key(true, crafted.next - 1)) == nullptr ||
      plain.transport.storage.get_discovery_path_request(chosen_key(false, plain.next - 1)) == nullptr) {
    state.SkipWithError("the requests were not filed");
  }
  const double n = static_cast<double>(state.iterations());
  const double ratio = static_cast<double>(crafted_ns.count()) / static_cast<double>(plain_ns.count());
  state.counters["colliding_ns"] = static_cast<double>(crafted_ns.count()) / n;
  state.counters["random_ns"] = static_cast<double>(plain_ns.count()) / n;
  state.counters["colliding_over_random"] = ratio;
  if (ratio > KEYS_TARGET_RATIO) state.SkipWithError("colliding keys cost more than twice random ones");
}
BENCHMARK(BM_PathRequestKeys)->Iterations(20000);

void BM_DuplicateCacheKeys(benchmark::State& state) {
  SeededRandom random(23);
  std::optional<Storage> ground_storage(new_embedded_storage(StorageCaps::default_caps()));
  std::optional<Storage> plain_storage(new_embedded_storage(StorageCaps::default_caps()));
  std::chrono::nanoseconds ground_ns{0}, plain_ns{0};
  auto add = [](Storage& storage, const Hash32& hash) {
    const auto start = std::chrono::steady_clock::now();
    if (!storage.has_packet_hash(hash)) storage.add_packet_hash(hash);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  };
  for (auto _ : state) {
    Hash32 ground = random.bytes<32>();
    ground[0] = ground[1] = ground[2] = 0;
    ground_ns += add(*ground_storage, ground);
    plain_ns += add(*plain_storage, random.bytes<32>());
  }
  const double n = static_cast<double>(state.iterations());
  const double ratio = static_cast<double>(ground_ns.count()) / static_cast<double>(plain_ns.count());
  state.counters["ground_ns"] = static_cast<double>(ground_ns.count()) / n;
  state.counters["random_ns"] = static_cast<double>(plain_ns.count()) / n;
  state.counters["ground_over_random"] = ratio;
  if (ratio > KEYS_TARGET_RATIO) state.SkipWithError("ground hashes cost more than twice random ones");
}
BENCHMARK(BM_DuplicateCacheKeys)->Iterations(200000);

}  // namespace
