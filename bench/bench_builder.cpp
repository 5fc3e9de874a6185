// The node builder over a storage directory holding 50,000 known
// destinations, beside 50,000 identity_from_public_key calls on the same
// keys in the same run: the load checks every stored key once, so building
// should cost little more than those checks.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/driver/builder.h"
#include "quonet_std/storage/storage_files.h"

namespace {

using quonet_core::Bytes;
using quonet_core::Hash16;

// Also the number of checks in the key benchmark, so the two times compare directly.
constexpr std::uint32_t BUILDER_DESTINATIONS = 50000;
// Distinct valid keys, cycled over the records.
constexpr std::uint32_t BUILDER_KEYS = 256;

// Writes one known-destinations file into a fresh temporary directory and keeps the keys, so that
// the baseline checks the same ones.
struct BuilderFixture {
  std::filesystem::path dir;
  std::vector<quonet_core::IdentityKey> keys;

  BuilderFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quonet-bench-builder-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    // A fixed seed gives the same keys on every run.
    quonet_core::SeededRandom random(5);
    for (std::uint32_t i = 0; i < BUILDER_KEYS; ++i) {
      keys.push_back(quonet_core::get_public_key(quonet_core::generate_identity(random)));
    }
    quonet_std::storage::KnownDestinationMap records;
    for (std::uint32_t i = 0; i < BUILDER_DESTINATIONS; ++i) {
      Hash16 hash{};
      // Multiplying by an odd constant modulo 2^64 maps distinct indexes to distinct values, so no
      // two records share a hash: index 0 gives the constant itself, index 1 gives
      // 0x3C6EF372FE94F82A.
      const std::uint64_t x = (std::uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull;
      std::memcpy(hash.data(), &x, sizeof x);
      std::memcpy(hash.data() + 8, &i, sizeof i);
      quonet_std::storage::KnownDestinationRecord record;
      record.time = 1.7e9 + i;
      record.packet_hash = Bytes(32, 0);
      // 50,000 records over 256 keys: the first 80 keys serve 196 records each, the others 195.
      record.public_key = keys[i % BUILDER_KEYS];
      records.emplace(hash, std::move(record));
    }
    std::filesystem::create_directories(dir / "storage");
    const Bytes encoded = quonet_std::storage::encode_known_destinations(records);
    // The stream is flushed and closed when the constructor ends, before a build reads the file.
    std::ofstream out(dir / "storage" / quonet_std::storage::KNOWN_DESTINATIONS_FILE, std::ios::binary);
    out.write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
  }

  ~BuilderFixture() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Built on the first call and shared by both benchmarks until the program exits. Each fetches it
// before its timing loop, so the set-up is not measured.
BuilderFixture& builder_fixture() {
  static BuilderFixture fixture;
  return fixture;
}

void BM_IdentityFromPublicKey50k(benchmark::State& state) {
  const auto& keys = builder_fixture().keys;
  for (auto _ : state) {
    std::size_t valid = 0;
    for (std::uint32_t i = 0; i < BUILDER_DESTINATIONS; ++i) {
      // Each valid key adds 1; checking the sum afterwards also keeps the calls from being
      // optimised away.
      valid += quonet_core::identity_from_public_key(quonet_core::ByteView(keys[i % BUILDER_KEYS])).has_value();
    }
    if (valid != BUILDER_DESTINATIONS) state.SkipWithError("a key failed");
  }
}

void BM_BuildDriver50k(benchmark::State& state) {
  BuilderFixture& fixture = builder_fixture();
  // Each iteration builds a new node from the same directory, and the result is destroyed inside
  // the loop, so its teardown counts too.
  for (auto _ : state) {
    quonet_std::driver::NodeBuilder builder;
    builder.storage_dir = fixture.dir / "storage";
    builder.create_event_channels = false;
    auto built = quonet_std::driver::build_driver(std::move(builder));
    if (!built) state.SkipWithError(built.error().text().c_str());
    benchmark::DoNotOptimize(built);
  }
}

}  // namespace

// Wall time, so that disk waits and work on other threads would count as well.
BENCHMARK(BM_IdentityFromPublicKey50k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BuildDriver50k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
