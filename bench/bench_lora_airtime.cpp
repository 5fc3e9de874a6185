// Pricing a 508-byte VNode frame in airtime, the way the send path does for
// every frame, beside two yardsticks measured in the same run: a lookup in a
// per-length table of precomputed times (the cheapest conceivable pricing)
// and one SHA-256 of the same frame (what forwarding already spends on it).
// The figure to watch is the ratio to the SHA-256; the target is at most a
// tenth of it.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/hash.h"
#include "quonet_std/radio/lora_airtime.h"

namespace {

namespace radio = quonet_std::radio;

constexpr std::size_t frame_length = radio::VNODE_HW_MTU;

// The settings vary a little per iteration so the compiler cannot fold the
// computation into a constant.
struct Setting {
  std::uint32_t bandwidth;
  std::uint8_t sf;
  std::uint8_t cr;
};
constexpr std::array<Setting, 4> settings = {{{125000, 7, 5}, {125000, 9, 5}, {250000, 12, 8}, {62500, 10, 6}}};

void BM_AirtimeSplit508(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Setting& s = settings[i++ & 3];
    std::size_t length = frame_length;
    benchmark::DoNotOptimize(length);
    const std::uint16_t preamble = 18;
    benchmark::DoNotOptimize(radio::lora_airtime_split_ms(length, s.bandwidth, s.sf, s.cr, preamble));
  }
}

void BM_AirtimeTableLookup(benchmark::State& state) {
  std::vector<std::array<std::uint64_t, frame_length + 1>> tables(settings.size());
  for (std::size_t k = 0; k < settings.size(); ++k) {
    for (std::size_t n = 0; n <= frame_length; ++n)
      tables[k][n] = radio::lora_airtime_split_ms(n, settings[k].bandwidth, settings[k].sf, settings[k].cr, 18);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    std::size_t length = frame_length;
    benchmark::DoNotOptimize(length);
    benchmark::DoNotOptimize(tables[i++ & 3][length]);
  }
}

void BM_Sha256Of508(benchmark::State& state) {
  quonet_core::Bytes frame(frame_length, 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    benchmark::DoNotOptimize(quonet_core::full_hash(frame));
  }
}

BENCHMARK(BM_AirtimeSplit508);
BENCHMARK(BM_AirtimeTableLookup);
BENCHMARK(BM_Sha256Of508);

}  // namespace
