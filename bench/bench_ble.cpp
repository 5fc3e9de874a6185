// Bluetooth LE fragmentation: one 500-byte packet cut at a link MTU and
// rebuilt by a link's reassembler, beside a plain 500-byte copy measured in
// the same run. The copy is this machine's ceiling; `copies_per_packet`, the
// ratio of the two, is the figure to watch. At MTU 23 the packet takes 34
// fragments, at 517 one. Both sides are timed in thread CPU time, so a busy
// machine that preempts the long loop more than the short one does not skew
// the ratio.

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>

#include "quonet_core/framing/ble.h"

namespace {

using quonet_core::Bytes;
using namespace quonet_core::framing;

constexpr std::size_t BLE_BENCH_PACKET = 500;
constexpr int BLE_BENCH_COPIES = 2000000;

Bytes ble_bench_packet() {
  Bytes p(BLE_BENCH_PACKET);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return p;
}

double ble_bench_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double ble_bench_copy_ns(const Bytes& packet) {
  Bytes out(packet.size());
  const double start = ble_bench_cpu_ns();
  for (int i = 0; i < BLE_BENCH_COPIES; ++i) {
    std::memcpy(out.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  return (ble_bench_cpu_ns() - start) / BLE_BENCH_COPIES;
}

void BM_BleFragmentReassemble(benchmark::State& state) {
  const auto mtu = static_cast<std::size_t>(state.range(0));
  const Bytes packet = ble_bench_packet();
  const double copy_ns = ble_bench_copy_ns(packet);

  BleFragmentList fragments;
  BleReassembler reassembler;
  BleRxBudget budget;
  std::uint64_t now = 0;
  const double start = ble_bench_cpu_ns();
  for (auto _ : state) {
    if (!ble_fragment_into(packet, mtu, fragments)) state.SkipWithError("cannot cut");
    BleOutcome outcome;
    for (std::size_t k = 0; k < fragments.size(); ++k) outcome = ble_reassemble(reassembler, fragments[k], ++now, &budget);
    if (outcome.kind != BleOutcomeKind::Complete || outcome.packet.size() != packet.size()) {
      state.SkipWithError("not rebuilt");
    }
    benchmark::DoNotOptimize(outcome.packet.data());
  }
  const double packet_ns = (ble_bench_cpu_ns() - start) / static_cast<double>(state.iterations());
  state.counters["fragments"] = static_cast<double>(fragments.size());
  state.counters["packet_ns"] = packet_ns;
  state.counters["copy_ns"] = copy_ns;
  state.counters["copies_per_packet"] = packet_ns / copy_ns;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

}  // namespace

BENCHMARK(BM_BleFragmentReassemble)->Arg(23)->Arg(517);
