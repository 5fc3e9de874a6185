// Checking one received self-test message beside one SHA-256 of the same
// text, in the same run: the check splits, parses, hashes the rebuilt body
// once and books the sequence number, and should cost a small multiple of the
// hash (the target is at most 4 times).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "quonet_cli/selftest/message.h"
#include "quonet_core/hash.h"

namespace {

namespace st = quonet_cli::selftest;

constexpr std::size_t SELFTEST_BENCH_MESSAGES = 4096;

const std::vector<std::vector<std::uint8_t>>& selftest_bench_messages() {
  static const auto messages = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < SELFTEST_BENCH_MESSAGES; ++i) {
      const std::string text = st::selftest_message(st::LINK_KIND, st::LABEL_AB, 1'000'000 + i, 120'000 + 250 * i);
      out.emplace_back(text.begin(), text.end());
    }
    return out;
  }();
  return messages;
}

// Both in turn within each iteration, so that a noisy neighbour weighs on
// both alike; the counter is the check's time over the hash's.
void BM_SelftestCheckOverSha256(benchmark::State& state) {
  const auto& messages = selftest_bench_messages();
  st::SelftestCounters counters;
  std::size_t next = 0;
  std::chrono::duration<double> check{0}, hash{0};
  for (auto _ : state) {
    if (next == messages.size()) {
      // A fresh receiver, so that every check books a new sequence number.
      counters = st::SelftestCounters{};
      next = 0;
    }
    const auto& message = messages[next++];
    const auto begin = std::chrono::steady_clock::now();
    st::check_selftest_message(counters, message, st::Side::B);
    const auto middle = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(quonet_core::full_hash(message));
    const auto end = std::chrono::steady_clock::now();
    check += middle - begin;
    hash += end - middle;
  }
  benchmark::DoNotOptimize(counters.link_received[1]);
  state.counters["check_over_sha256"] = check.count() / hash.count();
}

}  // namespace

BENCHMARK(BM_SelftestCheckOverSha256);
