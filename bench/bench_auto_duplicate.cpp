// The auto interface's duplicate check: one 500-byte data frame checked
// against a full ring of 48 recent frames, none of them a match (the whole
// ring is scanned and the oldest entry replaced), beside one SHA-256 of the
// same frame in the same run. `sha_per_check` is what a check costs in
// SHA-256s of the frame; the check itself hashes the frame once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "quonet_core/hash.h"
#include "quonet_std/interfaces/auto/peers.h"

namespace {

using quonet_core::Bytes;
using quonet_std::interfaces::auto_::AUTO_RECENT_FRAMES;
using quonet_std::interfaces::auto_::RecentFrames;

constexpr std::size_t DUP_FRAME_SIZE = 500;

double measured_sha256_rate() {
  const Bytes frame(DUP_FRAME_SIZE, 0x5A);
  constexpr int rounds = 200000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(quonet_core::full_hash(frame));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return rounds / took.count();
}

void BM_Sha256Frame(benchmark::State& state) {
  const Bytes frame(DUP_FRAME_SIZE, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(quonet_core::full_hash(frame));
  state.counters["sha256_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DuplicateCheckFullRing(benchmark::State& state) {
  const double sha_rate = measured_sha256_rate();
  RecentFrames ring;
  Bytes frame(DUP_FRAME_SIZE, 0x5A);
  std::uint64_t n = 0;
  // The same instant throughout: every entry stays inside the window.
  for (; n < AUTO_RECENT_FRAMES; ++n) {
    std::memcpy(frame.data(), &n, sizeof n);
    ring.is_duplicate_frame(frame, 1000);
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(frame.data(), &n, sizeof n);
    ++n;
    benchmark::DoNotOptimize(ring.is_duplicate_frame(frame, 1000));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double check_rate = static_cast<double>(state.iterations()) / took.count();
  state.counters["checks_per_s"] = check_rate;
  state.counters["sha256_per_s"] = sha_rate;
  state.counters["sha_per_check"] = sha_rate / check_rate;
}

}  // namespace

BENCHMARK(BM_Sha256Frame)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuplicateCheckFullRing)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
