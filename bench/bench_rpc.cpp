// How long the RPC table replies hold the core lock: the transport tables
// over 10,000 paths and the interface statistics over 1,000 interfaces, each
// beside the bare listing copy in the same run. The stall threshold of the
// core watchdog is 250 ms; both replies must stay well inside a tenth of it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "quonet_core/clock.h"
#include "quonet_core/identity.h"
#include "quonet_core/node/node.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/query.h"
#include "quonet_std/rpc/dispatch.h"

namespace {

namespace qt = quonet_core::transport;
namespace rpc = quonet_std::rpc;

// Builds one populated node and times two kinds of table reply against it, in pairs of prepared
// and whole replies, with a plain copy of the same entries as the yardstick. The first benchmark
// to run builds the shared node, and the later ones reuse it, so table sizes and contents are the
// same for them all. Prepared replies and copies go through a helper that reports its own clock
// readings, while whole replies are timed by the library's loop. No core lock is taken here: the
// span between the two readings stands for the hold.
constexpr std::uint32_t RPC_BENCH_PATHS = 10'000;
constexpr quonet_core::InterfaceId RPC_BENCH_INTERFACES = 1'000;

struct RpcBenchNode {
  // Declared before the node, which is built from both the clock and the random source: members
  // are destroyed in reverse order, so these two outlive it.
  quonet_core::ManualClock clock{100'000, 1'800'000'000};
  quonet_core::SeededRandom random{3};
  std::unique_ptr<quonet_core::node::NodeCore> node;
  quonet_std::InterfaceStatsTable stats;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  RpcBenchNode() {
    qt::TransportConfig config;
    config.enable_transport = true;
    node = std::make_unique<quonet_core::node::NodeCore>(
        qt::Transport(config, clock, qt::new_embedded_storage(qt::StorageCaps::default_caps()),
                      quonet_core::generate_identity(random)),
        quonet_core::node::NodeSettings{}, random);
    qt::Transport& t = node->transport;
    // Held until the constructor returns, so it is released before a benchmark hands the same
    // table to a reply.
    auto map = quonet_std::lock_or_recover(stats);
    for (quonet_core::InterfaceId id = 1; id <= RPC_BENCH_INTERFACES; ++id) {
      t.register_interface(id, "tcp_client[10.0.0." + std::to_string(id) + "]");
      t.configure_announce_queue(id, 10'000 + id);
      t.interface_record(id).announce_arrivals = {90'000, 95'000, 99'000};
      auto block = std::make_shared<quonet_std::InterfaceStats>();
      block->online = 1;
      map.get()[id] = block;
    }
    for (std::uint32_t i = 0; i < RPC_BENCH_PATHS; ++i) {
      quonet_core::Hash16 hash{};
      // The index goes into the first four bytes, lowest first, so 258 gives 2, 1, 0, 0. Each path
      // thus has a distinct hash and none replaces another.
      for (int k = 0; k < 4; ++k) hash[k] = static_cast<std::uint8_t>(i >> (8 * k));
      qt::PathEntry entry;
      entry.expires = 900'000;
      // Ids start at 1, so index 999 lands on interface 1000 and index 1000 is back on 1: ten
      // paths for each interface.
      entry.interface = 1 + i % RPC_BENCH_INTERFACES;
      entry.hops = static_cast<std::uint8_t>(1 + i % 8);
      // Half the paths carry a next hop. Even indexes also give odd hop counts and odd interface
      // ids, so these properties vary together.
      if (i % 2 == 0) entry.next_hop = hash;
      t.storage.insert_path(hash, entry);
    }
  }
};

// The static local is built on the first call. Callers fetch it before their timing loop, which
// keeps the setup out of the results.
RpcBenchNode& rpc_bench_node() {
  static RpcBenchNode node;
  return node;
}

// The time between taking the core lock and releasing it, as the node
// dispatch spends it: the reply prepared, not yet made into its value nor
// freed.
template <typename Prepare>
void rpc_bench_hold_time(benchmark::State& state, Prepare prepare) {
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    // Declared outside the timed span's end, so its destructor runs after the second reading and
    // freeing the reply is not counted.
    auto prepared = prepare();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    benchmark::DoNotOptimize(prepared);
  }
}

void BM_TransportTablesUnderLock(benchmark::State& state) {
  RpcBenchNode& n = rpc_bench_node();
  const rpc::RpcRequest request{.kind = rpc::RpcRequestKind::GetTransportTables,
                                .rows = {rpc::TransportTable::PathTable}};
  rpc_bench_hold_time(state, [&] { return rpc::prepare_rpc_reply(*n.node, request, {.start_instant = n.start}); });
  state.counters["paths"] = RPC_BENCH_PATHS;
}

// The whole reply value, lock or no lock: what the connection spends.
void BM_TransportTablesWholeReply(benchmark::State& state) {
  RpcBenchNode& n = rpc_bench_node();
  const rpc::RpcRequest request{.kind = rpc::RpcRequestKind::GetTransportTables,
                                .rows = {rpc::TransportTable::PathTable}};
  for (auto _ : state) {
    // Destroyed at the end of each iteration inside the library's timing, so this figure includes
    // freeing the reply.
    auto reply = rpc::rpc_reply_value(*n.node, request, {.start_instant = n.start});
    benchmark::DoNotOptimize(reply);
  }
}

void BM_PathListingCopy(benchmark::State& state) {
  RpcBenchNode& n = rpc_bench_node();
  rpc_bench_hold_time(state, [&] { return qt::path_table_entries(n.node->transport); });
}

void BM_InterfaceStatsUnderLock(benchmark::State& state) {
  RpcBenchNode& n = rpc_bench_node();
  const rpc::RpcRequest request{.kind = rpc::RpcRequestKind::GetInterfaceStats};
  rpc_bench_hold_time(state, [&] {
    return rpc::prepare_rpc_reply(*n.node, request, {.start_instant = n.start, .stats = &n.stats});
  });
  state.counters["interfaces"] = RPC_BENCH_INTERFACES;
}

void BM_InterfaceStatsWholeReply(benchmark::State& state) {
  RpcBenchNode& n = rpc_bench_node();
  const rpc::RpcRequest request{.kind = rpc::RpcRequestKind::GetInterfaceStats};
  for (auto _ : state) {
    auto reply = rpc::rpc_reply_value(*n.node, request, {.start_instant = n.start, .stats = &n.stats});
    benchmark::DoNotOptimize(reply);
  }
}

void BM_InterfaceListingCopy(benchmark::State& state) {
  RpcBenchNode& n = rpc_bench_node();
  rpc_bench_hold_time(state, [&] { return qt::interface_entries(n.node->transport); });
}

}  // namespace

// Manual time is needed wherever the helper sets the iteration time; the whole replies set none
// and use wall time instead.
BENCHMARK(BM_TransportTablesUnderLock)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PathListingCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_TransportTablesWholeReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_InterfaceStatsUnderLock)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_InterfaceListingCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_InterfaceStatsWholeReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
