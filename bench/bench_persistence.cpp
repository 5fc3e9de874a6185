// Persistence with full tables: 100,001 packet hashes and 50,000 known
// destinations, each with a cached announce whose app data the snapshot
// parses.
//
// BM_SnapshotUnderLock is what the node thread pays: the snapshot of the
// dirty tables taken under the core lock (here whole, in one hold), between
// two flushes with a few changes, and once with every identity changed
// since the last flush. Its share of the 250 ms core-stall threshold should
// stay below a fifth. bench_flush_lock measures the holds of the flush as
// the node runs it.
//
// BM_SaveBesidePlainWrite is the save on the blocking worker (refresh the
// records from the snapshot, read and merge the file on disk, encode, write,
// sync, rename, sync the directory) beside a plain write and fsync of the
// same bytes in the same run: at most 4 times.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "quonet_core/announce.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_std/storage/file_storage.h"

namespace {

using namespace quonet_std::storage;
using quonet_core::Bytes;
using quonet_core::Hash16;
using quonet_core::Hash32;

constexpr std::uint32_t PERSIST_DESTINATIONS = 50000;
constexpr std::uint32_t PERSIST_HASHES = 100001;
constexpr double CORE_STALL_MS = 250.0;

Hash16 persist_key(std::uint32_t i) {
  Hash16 h{};
  std::uint64_t x = (std::uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(h.data(), &x, sizeof x);
  std::memcpy(h.data() + 8, &i, sizeof i);
  return h;
}

Hash32 persist_hash(std::uint32_t i) {
  Hash32 h{};
  const Hash16 k = persist_key(i ^ 0x5A5A5A5Au);
  std::memcpy(h.data(), k.data(), 16);
  std::memcpy(h.data() + 16, k.data(), 16);
  return h;
}

struct PersistFixture {
  std::filesystem::path dir;
  FileStorage::Opened opened;

  static std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quonet-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }

  PersistFixture()
      : dir(make_dir()),
        opened(FileStorage::open(dir / "storage", quonet_core::transport::StorageCaps::default_caps()).value()) {
    quonet_core::SeededRandom random(11);
    auto destination = quonet_core::create_destination(quonet_core::generate_identity(random),
                                                       quonet_core::Direction::In,
                                                       quonet_core::DestinationType::Single, "quonet", {"bench"})
                           .value();
    const Bytes app(24, 0x61);
    const Bytes announce = quonet_core::pack_packet(
                               quonet_core::build_announce(destination, quonet_core::ByteView(app), random, 0, 1).value())
                               .value();
    quonet_core::transport::KnownIdentity known;
    known.public_key = quonet_core::get_public_key(*destination.identity);
    for (std::uint32_t i = 0; i < PERSIST_DESTINATIONS; ++i) {
      opened.tables.insert_cached_announce(persist_key(i), announce);
      opened.tables.insert_known_identity(persist_key(i), known);
    }
    for (std::uint32_t i = 0; i < PERSIST_HASHES; ++i) opened.tables.add_packet_hash(persist_hash(i));
  }

  ~PersistFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // A change to each table, as traffic makes between two flushes.
  void dirty() {
    quonet_core::transport::KnownIdentity known = *opened.tables.get_known_identity(persist_key(0));
    opened.tables.insert_known_identity(persist_key(0), known);
    // The newest hash is in the current generation: no rotation.
    opened.tables.add_packet_hash(persist_hash(PERSIST_HASHES - 1));
  }
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void plain_write(const std::filesystem::path& path, const Bytes& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

// The save and its completion, as the worker and the loop run them.
void complete(PersistFixture& f, StorageSnapshot snapshot) {
  f.opened.persistence->clear_after_save(f.opened.tables, save_storage_tables(std::move(snapshot)));
}

void BM_SnapshotUnderLock(benchmark::State& state) {
  PersistFixture f;
  complete(f, *f.opened.persistence->snapshot_dirty_tables(f.opened.tables));
  // The worst case first: every destination announced again since the last
  // flush, so every cached announce is parsed for its app data.
  for (std::uint32_t i = 0; i < PERSIST_DESTINATIONS; ++i) {
    quonet_core::transport::KnownIdentity known = *f.opened.tables.get_known_identity(persist_key(i));
    f.opened.tables.insert_known_identity(persist_key(i), known);
  }
  auto start = std::chrono::steady_clock::now();
  auto first = f.opened.persistence->snapshot_dirty_tables(f.opened.tables);
  const double first_ms = ms_since(start);
  complete(f, std::move(*first));

  double total_ms = 0;
  for (auto _ : state) {
    f.dirty();
    start = std::chrono::steady_clock::now();
    auto snapshot = f.opened.persistence->snapshot_dirty_tables(f.opened.tables);
    total_ms += ms_since(start);
    if (!snapshot || snapshot->core_identities->identities.size() != PERSIST_DESTINATIONS ||
        snapshot->packet_hashes->size() != PERSIST_HASHES) {
      state.SkipWithError("snapshot does not hold the full tables");
      break;
    }
    complete(f, std::move(*snapshot));
  }
  const double per = total_ms / static_cast<double>(state.iterations());
  state.counters["snapshot_ms"] = per;
  state.counters["share_of_stall_threshold"] = per / CORE_STALL_MS;
  state.counters["all_changed_snapshot_ms"] = first_ms;
  state.counters["all_changed_share"] = first_ms / CORE_STALL_MS;
}

void BM_SaveBesidePlainWrite(benchmark::State& state) {
  PersistFixture f;
  f.dirty();
  StorageSnapshot snapshot = *f.opened.persistence->snapshot_dirty_tables(f.opened.tables);
  // The file on disk is full already: every save reads and merges it.
  save_storage_tables(snapshot);
  const Bytes known_bytes = encode_known_destinations(refresh_known_destinations(snapshot));
  const Bytes hash_bytes = encode_packet_hashlist(*snapshot.packet_hashes);

  double save_ms = 0;
  double plain_ms = 0;
  for (auto _ : state) {
    StorageSnapshot copy = snapshot;
    auto start = std::chrono::steady_clock::now();
    StorageSaveResult result = save_storage_tables(std::move(copy));
    save_ms += ms_since(start);
    if (!result.known_destinations.written || !result.packet_hashes.written) state.SkipWithError("save failed");

    start = std::chrono::steady_clock::now();
    plain_write(f.dir / "plain_known", known_bytes);
    plain_write(f.dir / "plain_hashes", hash_bytes);
    plain_ms += ms_since(start);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = save_ms / n;
  state.counters["plain_write_fsync_ms"] = plain_ms / n;
  state.counters["save_over_plain"] = save_ms / plain_ms;
  state.counters["bytes"] = static_cast<double>(known_bytes.size() + hash_bytes.size());
}

}  // namespace

BENCHMARK(BM_SnapshotUnderLock)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_SaveBesidePlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
