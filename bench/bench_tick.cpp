// The periodic tick with nothing due: one run_jobs and one next_deadline_ms
// over full tables, at 1,000 and at 30,000 paths, with reverse, link,
// announce-table, announce-cache and receipt entries in proportion. Every
// step works from time indexes, so the two sizes should cost about the same.

#include <benchmark/benchmark.h>

#include <cstring>

#include "quonet_core/clock.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/jobs.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::transport;

constexpr std::uint64_t TICK_START_MS = 10'000'000;
// Far enough ahead that nothing falls due while the benchmark runs.
constexpr std::uint64_t TICK_FAR_MS = 100'000'000;

Hash16 tick_key(std::uint32_t table, std::uint32_t i) {
  // Spread over the key space, as real hashes are.
  Hash16 h{};
  std::uint64_t x = (std::uint64_t{table} << 32 | i) * 0x9E3779B97F4A7C15ull;
  std::memcpy(h.data(), &x, sizeof x);
  std::memcpy(h.data() + 8, &i, sizeof i);
  return h;
}

void fill_tables(Transport& t, std::uint32_t paths) {
  const std::uint64_t now = TICK_START_MS;
  for (std::uint32_t i = 0; i < paths; ++i) {
    PathEntry p;
    p.expires = now + TICK_FAR_MS + i;
    p.interface = 1 + i % 4;
    p.hops = static_cast<std::uint8_t>(1 + i % 8);
    t.storage.insert_path(tick_key(1, i), p);
    // Cached announces of known paths are never culled.
    t.storage.insert_cached_announce(tick_key(1, i), Bytes(180, 0x5A));
    t.storage.insert_reverse_entry(tick_key(2, i), ReverseEntry{now - 1000, 1, 2});
  }
  for (std::uint32_t i = 0; i < paths / 4; ++i) {
    LinkEntry l;
    l.destination_hash = tick_key(1, i);
    l.timestamp = now;
    l.validated = i % 2 == 0;
    l.proof_timeout = now + TICK_FAR_MS;
    t.storage.insert_link_entry(tick_key(3, i), l);

    AnnounceEntry a;
    a.retransmit_timeout = now + TICK_FAR_MS + i;
    a.packet = Bytes(180, 0x5A);
    a.timestamp = now;
    a.receiving_interface = 1;
    a.hops = 2;
    t.storage.insert_announce_entry(tick_key(1, i), a);
  }
  for (std::uint32_t i = 0; i < paths / 30; ++i) {
    Receipt r;
    r.sent_at = now;
    r.timeout = TICK_FAR_MS;
    t.storage.insert_receipt(tick_key(4, i), r);
  }
}

void BM_IdleTick(benchmark::State& state) {
  const auto paths = static_cast<std::uint32_t>(state.range(0));
  ManualClock clock(TICK_START_MS);
  SeededRandom random(7);
  TransportConfig config;
  config.enable_transport = true;
  Transport transport(config, clock, new_embedded_storage(StorageCaps::default_caps()), generate_identity(random));
  for (InterfaceId id = 1; id <= 4; ++id) transport.register_interface(id, "bench");
  transport.configure_announce_queue(4, 1200);
  fill_tables(transport, paths);
  // The first run writes the status records; the measured ones have nothing to do.
  run_jobs(transport);
  transport.events.clear();
  transport.pending_actions.clear();

  for (auto _ : state) {
    run_jobs(transport);
    benchmark::DoNotOptimize(next_deadline_ms(transport));
  }
  if (!transport.events.empty() || !transport.pending_actions.empty()) state.SkipWithError("something fell due");
  state.counters["paths"] = paths;
}

}  // namespace

BENCHMARK(BM_IdleTick)->Arg(1000)->Arg(30000)->Unit(benchmark::kNanosecond);
