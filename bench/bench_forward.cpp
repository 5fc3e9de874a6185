// Forwarding: 500-byte data frames relayed per second through the inbound
// front of a routing node with full tables (30,000 paths, default caps),
// each frame new (so none is a duplicate) and addressed to the node's
// transport id for one of the known destinations, beside this machine's
// SHA-256 rate over the same frame size measured in the same run. A relayed
// frame is hashed once (duplicate check and reverse entry); `sha_per_forward`
// is what the whole forward costs in SHA-256s of the frame, and the run is
// marked failed above FORWARD_TARGET_SHA (the tables' indexes are keyed per
// process, so their cost must stay within it too). `sha_per_forward_cpu` is
// the same ratio in this thread's processor time, which the machine's other
// work moves less. The SHA-256 rate is taken both right before and right
// after the forwarding run and the two are pooled: the machine's speed
// drifts within a run, and one reference taken on one side of it carries
// that drift into the ratio; `sha_per_forward_before` is the ratio against
// the reference before alone, and `sha_rate_after_over_before` the drift
// itself. The unit is OpenSSL's SHA-256 through its public interface, used
// as well as that interface allows (the digest fetched once, one context
// restarted for every frame). The node's own `full_hash` calls the
// provider's functions directly and is faster on a frame than that; a unit
// that sped up with the code under test would read every gain in hashing as
// a loss in forwarding. `full_hash_per_forward` is the ratio to `full_hash`,
// pooled alike. The duplicate cache is full and in huge pages (collapsed
// on request, not left to the kernel's background pass) before the timing
// starts; `huge_page_MiB` shows what the kernel granted. BM_ForwardStorageOps
// times the table operations of a forward on their own.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/inbound.h"
#include "bench/thread_cpu_time.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::transport;

constexpr std::uint32_t FORWARD_PATHS = 30000;
constexpr std::size_t FORWARD_FRAME_SIZE = 500;
constexpr InterfaceId FORWARD_IN = 1;
constexpr InterfaceId FORWARD_OUT = 2;
constexpr std::uint64_t FORWARD_START_MS = 10'000'000;
constexpr std::uint64_t FORWARD_FRAMES_PER_MS = 100;
// A forward costs at most this many SHA-256 computations of its frame.
constexpr double FORWARD_TARGET_SHA = 4.0;
// The measured run lasts at least this long.
constexpr double FORWARD_MIN_SECS = 2.0;
// Frames of the fixed-length run: twice the reverse table's default cap.
constexpr benchmark::IterationCount FORWARD_FIXED_FRAMES = 400000;

Hash16 forward_key(std::uint32_t table, std::uint32_t i) {
  // Spread over the key space, as real hashes are.
  Hash16 h{};
  std::uint64_t x = (std::uint64_t{table} << 32 | i) * 0x9E3779B97F4A7C15ull;
  std::memcpy(h.data(), &x, sizeof x);
  std::memcpy(h.data() + 8, &i, sizeof i);
  return h;
}

// The routing node's path table: FORWARD_PATHS destinations three hops away
// through the outbound interface. Returns the destinations.
std::vector<Hash16> fill_forward_paths(Storage& storage) {
  std::vector<Hash16> destinations;
  destinations.reserve(FORWARD_PATHS);
  for (std::uint32_t i = 0; i < FORWARD_PATHS; ++i) {
    PathEntry path;
    path.random_blobs.assign(8, RandomBlob{});
    path.expires = FORWARD_START_MS + 100'000'000;
    path.interface = FORWARD_OUT;
    path.next_hop = forward_key(2, i);
    path.hops = 3;
    destinations.push_back(forward_key(1, i));
    storage.insert_path(destinations.back(), path);
  }
  return destinations;
}

// A Header2 data frame for this node's transport id, 500 bytes long. The
// destination (offset 18) and the first payload bytes (offset 35) are
// rewritten for every frame.
Bytes forward_template(const Hash16& transport_id) {
  Packet p;
  p.header_type = HeaderType::Header2;
  p.transport_type = TransportType::Routed;
  p.transport_id = transport_id;
  p.hops = 1;
  p.payload.assign(Bytes(FORWARD_FRAME_SIZE - HEADER2_SIZE, 0x3C));
  return pack_packet(p).value();
}

void next_frame(Bytes& frame, const std::vector<Hash16>& destinations, std::uint64_t n) {
  std::memcpy(frame.data() + 18, destinations[n % destinations.size()].data(), 16);
  std::memcpy(frame.data() + HEADER2_SIZE, &n, sizeof n);
}

// SHA-256 computations of a 500-byte frame timed over a short run, in
// wall-clock and in processor time.
struct Sha256Timing {
  double rounds = 0;
  double secs = 0;
  double cpu_secs = 0;

  double per_s() const { return rounds / secs; }
  double per_cpu_s() const { return rounds / cpu_secs; }
  // Both runs as one: each weighs by the time it took.
  Sha256Timing pooled(const Sha256Timing& other) const {
    return {rounds + other.rounds, secs + other.secs, cpu_secs + other.cpu_secs};
  }
};

// OpenSSL's SHA-256 at its best through EVP: fetched once, and a context
// that already holds the digest restarted rather than set up again.
class EvpSha256 {
 public:
  EvpSha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~EvpSha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  EvpSha256(const EvpSha256&) = delete;
  EvpSha256& operator=(const EvpSha256&) = delete;

  bool usable() const { return md_ != nullptr && ctx_ != nullptr; }
  Hash32 operator()(ByteView data) {
    Hash32 out{};
    unsigned int len = 0;
    const bool ok = EVP_DigestInit_ex2(ctx_, started_ ? nullptr : md_, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size();
    if (!ok) {
      std::fputs("bench_forward: SHA-256 through EVP failed\n", stderr);
      std::abort();
    }
    started_ = true;
    return out;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
  bool started_ = false;
};

template <typename Hasher>
Sha256Timing timed_sha256_run(Hasher&& hash) {
  const Bytes frame(FORWARD_FRAME_SIZE, 0x5A);
  constexpr int rounds = 200000;
  const double cpu_start = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(hash(frame));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {rounds, took.count(), thread_cpu_seconds() - cpu_start};
}

Hash32 own_full_hash(ByteView data) { return full_hash(data); }

// Anonymous memory of this process in transparent huge pages, in MiB.
double huge_page_mib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == "AnonHugePages:") {
      double kib = 0;
      rollup >> kib;
      return kib / 1024;
    }
  }
  return 0;
}

void BM_Sha256Frame(benchmark::State& state) {
  const Bytes frame(FORWARD_FRAME_SIZE, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(full_hash(frame));
  state.counters["sha256_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ForwardData(benchmark::State& state) {
  EvpSha256 evp_sha256;
  if (!evp_sha256.usable()) {
    state.SkipWithError("OpenSSL has no SHA-256");
    return;
  }
  const Sha256Timing sha_before = timed_sha256_run(evp_sha256);
  const Sha256Timing own_before = timed_sha256_run(own_full_hash);

  ManualClock clock(FORWARD_START_MS);
  SeededRandom random(9);
  TransportConfig config;
  config.enable_transport = true;
  Transport transport(config, clock, new_embedded_storage(StorageCaps::default_caps()), generate_identity(random));
  transport.register_interface(FORWARD_IN, "in");
  transport.register_interface(FORWARD_OUT, "out");
  const std::vector<Hash16> destinations = fill_forward_paths(transport.storage);

  // A busy node's duplicate cache is full: both generations at their size.
  for (std::uint64_t i = 0; i < StorageCaps::default_caps().packet_cache; ++i) {
    Hash32 hash{};
    const Hash16 half = forward_key(6, static_cast<std::uint32_t>(i));
    std::memcpy(hash.data(), half.data(), 16);
    std::memcpy(hash.data() + 16, half.data(), 16);
    transport.storage.add_packet_hash(hash);
  }
  // Every lookup lands on a random slot of those arrays: the figure is taken
  // with them in huge pages, as a node that has run for a while has them,
  // rather than whenever the kernel's background collapse gets to them.
  transport.storage.collapse_packet_cache_pages();

  Bytes frame = forward_template(transport.transport_id);
  std::uint64_t n = 0;
  const double cpu_start = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Time moves on as it would at about 100,000 frames a second; the
    // tables' time indexes see real, mostly increasing times.
    if (n % FORWARD_FRAMES_PER_MS == 0) clock.advance_ms(1);
    next_frame(frame, destinations, n++);
    auto result = inbound(transport, FORWARD_IN, frame);
    if (!result) state.SkipWithError("forward failed");
    // The node drains the outputs after every call.
    transport.events.clear();
    transport.pending_actions.clear();
  }
  if (transport.stats.packets_forwarded != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("not every frame was forwarded");
  }

  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double cpu_took = thread_cpu_seconds() - cpu_start;
  const Sha256Timing sha_after = timed_sha256_run(evp_sha256);
  const Sha256Timing own_after = timed_sha256_run(own_full_hash);
  const Sha256Timing sha = sha_before.pooled(sha_after);
  const double sha_rate = sha.per_s();
  const double forward_rate = static_cast<double>(state.iterations()) / took.count();
  state.counters["forwarded_per_s"] = forward_rate;
  state.counters["sha256_per_s"] = sha_rate;
  state.counters["sha_per_forward"] = sha_rate / forward_rate;
  state.counters["full_hash_per_forward"] = own_before.pooled(own_after).per_s() / forward_rate;
  state.counters["sha_per_forward_before"] = sha_before.per_s() / forward_rate;
  state.counters["sha_rate_after_over_before"] = sha_after.per_s() / sha_before.per_s();
  // The same in processor time: steadier beside other work on the machine.
  state.counters["sha_per_forward_cpu"] = sha.per_cpu_s() * cpu_took / static_cast<double>(state.iterations());
  state.counters["huge_page_MiB"] = huge_page_mib();
  // Google Benchmark sizes the run by first running the loop once, then ten
  // times and so on, and reports only the run that lasts the minimum time.
  // The one forward of the first run right after the setup pays for cold
  // caches and first-touch page faults, so only a run of the reported length
  // is held to the target. A miss is a counter and a log line, not an error:
  // this library version crashes computing the aggregates of repetitions
  // of which only some ended in an error.
  const bool over_target = took.count() >= FORWARD_MIN_SECS && sha_rate / forward_rate > FORWARD_TARGET_SHA;
  state.counters["over_target"] = over_target ? 1 : 0;
  if (over_target) {
    std::fprintf(stderr, "forward: %.2f SHA-256 per forward (%.2f in processor time, %.0f forwarded/s), target %.1f\n",
                 sha_rate / forward_rate, sha.per_cpu_s() * cpu_took / static_cast<double>(state.iterations()),
                 forward_rate, FORWARD_TARGET_SHA);
  }
}

// The storage operations one forward makes, alone, on the same tables: the
// duplicate check and record, the path lookup, the path refresh in place and the new reverse entry (the reverse table
// full at its default cap of 200,000, so each insert also evicts). Their sum beside BM_ForwardData shows how much of a
// forward is the tables'.
void BM_ForwardStorageOps(benchmark::State& state) {
  const auto part = static_cast<int>(state.range(0));
  ManualClock clock(FORWARD_START_MS);
  Storage storage = new_embedded_storage(StorageCaps::default_caps());
  const std::vector<Hash16> destinations = fill_forward_paths(storage);
  if (part == 3) {
    for (std::uint32_t i = 0; i < StorageCaps::default_caps().reverse_table; ++i) {
      storage.insert_reverse_entry(forward_key(3, i), ReverseEntry{clock.now_ms(), FORWARD_IN, FORWARD_OUT});
    }
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (n % FORWARD_FRAMES_PER_MS == 0) clock.advance_ms(1);
    ++n;
    const Hash16& destination = destinations[n % destinations.size()];
    switch (part) {
      case 0: {
        // Any well-spread 32 bytes do; hashing is timed by BM_Sha256Frame.
        Hash32 hash{};
        const Hash16 half = forward_key(5, static_cast<std::uint32_t>(n));
        std::memcpy(hash.data(), half.data(), 16);
        std::memcpy(hash.data() + 16, half.data(), 16);
        benchmark::DoNotOptimize(storage.has_packet_hash(hash));
        storage.add_packet_hash(hash);
        break;
      }
      case 1:
        benchmark::DoNotOptimize(storage.get_path(destination));
        break;
      case 2:
        storage.refresh_path_expiry(destination, clock.now_ms() + 604800000);
        break;
      case 3:
        storage.insert_reverse_entry(forward_key(4, static_cast<std::uint32_t>(n)),
                                     ReverseEntry{clock.now_ms(), FORWARD_IN, FORWARD_OUT});
        break;
    }
  }
  static constexpr const char* names[] = {"packet_hash_cache", "get_path", "refresh_path", "insert_reverse_entry"};
  state.SetLabel(names[part]);
}

// The duplicate cache at its default cap, full, taking a million more
// hashes: two generation rotations. Each rotation empties a generation of
// 32 MiB of slots; `max_insert_us` is the slowest single record, which
// must stay far below what clearing the whole generation at once costs.
// Taken in this thread's processor time, so that a busy machine's
// preemptions do not count as the insert's own cost. `max_fill_insert_cpu_us`
// is the slowest record while the empty cache fills (untimed): each doubling
// of a generation drains and lets go of its old array.
void BM_PacketCacheRotation(benchmark::State& state) {
  const std::uint64_t cap = StorageCaps::default_caps().packet_cache;
  double max_us = 0;
  double max_fill_us = 0;
  std::uint64_t over_100us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Storage storage = new_embedded_storage(StorageCaps::default_caps());
    std::uint32_t n = 0;
    auto hash_of = [](std::uint32_t i) {
      Hash32 hash{};
      const Hash16 half = forward_key(7, i);
      std::memcpy(hash.data(), half.data(), 16);
      std::memcpy(hash.data() + 16, half.data(), 16);
      return hash;
    };
    for (; n < cap; ++n) {
      const Hash32 hash = hash_of(n);
      const double start = thread_cpu_seconds();
      storage.add_packet_hash(hash);
      max_fill_us = std::max(max_fill_us, (thread_cpu_seconds() - start) * 1e6);
    }
    storage.collapse_packet_cache_pages();
    state.ResumeTiming();
    for (const std::uint32_t end = n + static_cast<std::uint32_t>(cap); n < end; ++n) {
      const Hash32 hash = hash_of(n);
      const double start = thread_cpu_seconds();
      if (!storage.has_packet_hash(hash)) storage.add_packet_hash(hash);
      const double took_us = (thread_cpu_seconds() - start) * 1e6;
      max_us = std::max(max_us, took_us);
      if (took_us > 100) ++over_100us;
    }
  }
  state.counters["max_insert_cpu_us"] = max_us;
  state.counters["max_fill_insert_cpu_us"] = max_fill_us;
  state.counters["inserts_over_100us"] = static_cast<double>(over_100us);
}

}  // namespace

BENCHMARK(BM_Sha256Frame)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ForwardData)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(FORWARD_MIN_SECS);
// The same forward over a fixed number of frames, for instruction and
// cache-miss counts under a simulator (valgrind's callgrind), where a timed
// run would be sized by the simulator's slowdown: enough frames that the
// reverse table is full and evicting for most of them.
BENCHMARK(BM_ForwardData)
    ->Name("BM_ForwardDataFixed")
    ->Iterations(FORWARD_FIXED_FRAMES)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ForwardStorageOps)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PacketCacheRotation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
