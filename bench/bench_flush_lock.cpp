// How long a storage flush holds the core lock on a relay that knows many
// destinations: 100,000 known identities with cached announces, 50,000
// paths with their states, 100,000 reverse entries and 100,000 packet
// hashes, the file on disk full already.
//
// BM_PeriodicFlushCoreHold runs the event loop's flush (snapshot under the
// lock, save on a thread of its own, completion under the lock) after N of
// the identities were announced again since the last flush; 100,000 is
// every one of them. BM_FinalSaveCoreHold runs the node stop's save by the
// same steps on the calling thread. Each reports the longest single hold of
// the lock (`longest_hold_ms`, the figure the forwarding path waits for;
// at most 10 ms), the whole flush's time beside it, and the longest hold of
// the first flush after the start, which finds every identity new.
//
// The program uses only the flush's public steps, so the same file builds
// against an older tree: run both binaries in one session to compare.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_std/storage/file_storage.h"
#include "quonet_std/storage/storage_flush.h"

namespace {

using namespace quonet_std::storage;
using quonet_core::Bytes;
using quonet_core::Hash16;
using quonet_core::Hash32;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t KNOWN = 100000;
constexpr std::uint32_t PATHS = 50000;
constexpr std::uint32_t REVERSE = 100000;
constexpr std::uint32_t HASHES = 100000;
constexpr double HOLD_TARGET_MS = 10.0;

Hash16 key_of(std::uint32_t i, std::uint32_t salt) {
  Hash16 h{};
  std::uint64_t x = (std::uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{salt} << 40);
  std::memcpy(h.data(), &x, sizeof x);
  std::memcpy(h.data() + 8, &i, sizeof i);
  std::memcpy(h.data() + 12, &salt, sizeof salt);
  return h;
}

Hash32 hash_of(std::uint32_t i) {
  Hash32 h{};
  const Hash16 k = key_of(i, 7);
  std::memcpy(h.data(), k.data(), 16);
  std::memcpy(h.data() + 16, k.data(), 16);
  return h;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The storage behind a lock whose every hold is timed.
struct RelayTables {
  std::filesystem::path dir;
  FileStorage::Opened opened;
  quonet_core::transport::KnownIdentity identity;
  std::mutex lock;
  double longest_hold_ms = 0;
  std::uint32_t next_hash = HASHES;

  static std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quonet-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }

  static quonet_core::transport::StorageCaps caps() {
    quonet_core::transport::StorageCaps caps = quonet_core::transport::StorageCaps::default_caps();
    caps.known_identities = KNOWN;
    caps.destinations = KNOWN;
    caps.paths = PATHS;
    return caps;
  }

  RelayTables() : dir(make_dir()), opened(FileStorage::open(dir / "storage", caps()).value()) {
    quonet_core::SeededRandom random(11);
    auto destination =
        quonet_core::create_destination(quonet_core::generate_identity(random), quonet_core::Direction::In,
                                        quonet_core::DestinationType::Single, "quonet", {"bench"})
            .value();
    const Bytes app(24, 0x61);
    const Bytes announce =
        quonet_core::pack_packet(
            quonet_core::build_announce(destination, quonet_core::ByteView(app), random, 0, 1).value())
            .value();
    identity.public_key = quonet_core::get_public_key(*destination.identity);
    auto& tables = opened.tables;
    for (std::uint32_t i = 0; i < KNOWN; ++i) {
      tables.insert_cached_announce(key_of(i, 0), announce);
      tables.insert_known_identity(key_of(i, 0), identity);
    }
    for (std::uint32_t i = 0; i < PATHS; ++i) {
      quonet_core::transport::PathEntry path;
      path.expires = std::uint64_t{1} << 40;
      path.hops = static_cast<std::uint8_t>(1 + i % 8);
      path.next_hop = key_of(i, 1);
      path.random_blobs.push_back({});
      tables.insert_path(key_of(i, 0), path);
      tables.set_path_state(key_of(i, 0), quonet_core::transport::PathState::Responsive);
    }
    for (std::uint32_t i = 0; i < REVERSE; ++i) {
      quonet_core::transport::ReverseEntry entry;
      entry.timestamp = i;
      tables.insert_reverse_entry(key_of(i, 2), entry);
    }
    for (std::uint32_t i = 0; i < HASHES; ++i) tables.add_packet_hash(hash_of(i));
  }

  ~RelayTables() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  UnderCoreLock under_lock() {
    return [this](const StorageStep& step) {
      std::lock_guard<std::mutex> held(lock);
      const auto start = Clock::now();
      step(*opened.persistence, opened.tables);
      longest_hold_ms = std::max(longest_hold_ms, ms_between(start, Clock::now()));
    };
  }

  // What traffic changes between two flushes: `announced` identities heard
  // again (their cached announces parsed for app data) and a few packets.
  void traffic(std::uint32_t announced) {
    std::lock_guard<std::mutex> held(lock);
    for (std::uint32_t i = 0; i < announced; ++i) opened.tables.insert_known_identity(key_of(i, 0), identity);
    for (int i = 0; i < 100; ++i) opened.tables.add_packet_hash(hash_of(next_hash++));
  }

  std::size_t records_on_disk() const {
    auto records = read_known_destinations(dir / "storage" / KNOWN_DESTINATIONS_FILE);
    return records ? records->size() : 0;
  }
};

void run_flushes(benchmark::State& state, bool final_save) {
  RelayTables relay;
  // The first flush writes the full file; every later one merges with it.
  // It finds every identity new and its buffers not yet grown.
  if (!flush_storage_now(relay.under_lock()) || relay.records_on_disk() != KNOWN) {
    state.SkipWithError("the first flush did not write every known destination");
    return;
  }
  const double first_hold_ms = relay.longest_hold_ms;
  const auto announced = static_cast<std::uint32_t>(state.range(0));
  double longest_ms = 0;
  double flush_ms = 0;
  bool saved = true;
  for (auto _ : state) {
    relay.traffic(announced);
    relay.longest_hold_ms = 0;
    const auto start = Clock::now();
    if (final_save) {
      saved = flush_storage_now(relay.under_lock()) && saved;
    } else {
      auto job =
          begin_storage_flush(relay.under_lock(), [](std::function<void()> save) { std::thread(save).detach(); });
      auto result = job ? complete_storage_flush(relay.under_lock(), std::move(*job)) : std::nullopt;
      saved = result && result->all_written() && saved;
    }
    flush_ms += ms_between(start, Clock::now());
    longest_ms = std::max(longest_ms, relay.longest_hold_ms);
  }
  if (!saved || relay.records_on_disk() != KNOWN) state.SkipWithError("a flush failed");
  state.counters["longest_hold_ms"] = longest_ms;
  state.counters["hold_over_target"] = longest_ms / HOLD_TARGET_MS;
  state.counters["flush_ms"] = flush_ms / static_cast<double>(state.iterations());
  state.counters["first_flush_hold_ms"] = first_hold_ms;
}

void BM_PeriodicFlushCoreHold(benchmark::State& state) { run_flushes(state, false); }
void BM_FinalSaveCoreHold(benchmark::State& state) { run_flushes(state, true); }

}  // namespace

BENCHMARK(BM_PeriodicFlushCoreHold)
    ->ArgName("announced")
    ->Arg(1000)
    ->Arg(KNOWN)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_FinalSaveCoreHold)
    ->ArgName("announced")
    ->Arg(1000)
    ->Arg(KNOWN)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
