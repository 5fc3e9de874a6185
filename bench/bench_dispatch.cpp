// Output dispatch of one batch (one 500-byte frame for one interface and one
// data event) beside its floor: a bare copy and try-send of the same frame
// and event onto the same kind of queues. Both cases drain their queues in
// the loop, so the ratio is dispatch's own cost over the queue work it must
// do anyway. The dispatch case runs with 1 and with 16 live interfaces.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <deque>
#include <memory>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/transport.h"
#include "quonet_std/driver/bounded_queue.h"
#include "quonet_std/driver/dispatch.h"
#include "quonet_std/driver/interface_queues.h"

namespace {

using namespace quonet_std::driver;
namespace ev = quonet_core::node::event;

struct BenchNode {
  asio::io_context io;
  quonet_core::ManualClock clock{1'000};
  quonet_core::SeededRandom random{1};
  SharedCore core;
  InterfaceEntries entries;
  std::deque<InterfaceHandle> handles;
  RetryQueues retries;
  quonet_core::transport::IfacTable ifac;
  CompletionMirror mirror;
  std::optional<EventDelivery> delivery;
  QueueReceiver<NodeEvent> control_rx;
  QueueReceiver<NodeEvent> data_rx;

  explicit BenchNode(int interfaces)
      : core(quonet_core::transport::Transport({}, clock,
                                               quonet_core::transport::new_embedded_storage(
                                                   quonet_core::transport::StorageCaps::compact_caps()),
                                               quonet_core::generate_identity(random)),
             quonet_core::node::NodeSettings{}, random) {
    auto [c, crx] = make_bounded_queue<NodeEvent>(io.get_executor(), 64);
    auto [d, drx] = make_bounded_queue<NodeEvent>(io.get_executor(), 64);
    control_rx = std::move(crx);
    data_rx = std::move(drx);
    delivery.emplace(c, d);
    for (int i = 1; i <= interfaces; ++i) {
      InterfaceSettings settings;
      settings.id = static_cast<quonet_core::InterfaceId>(i);
      settings.name = "if" + std::to_string(i);
      auto pair = make_interface_pair(io.get_executor(), settings);
      entries.list.push_back(std::move(pair.entry));
      handles.push_back(std::move(pair.handle));
    }
  }
};

void BM_DispatchNodeOutput(benchmark::State& state) {
  BenchNode node(static_cast<int>(state.range(0)));
  DispatchTargets targets{node.entries, &*node.delivery, node.core, node.retries, node.ifac, nullptr, nullptr,
                          nullptr,      node.mirror};
  const quonet_core::Bytes frame(500, 0x5a);
  for (auto _ : state) {
    NodeOutput batch;
    batch.actions.emplace_back(quonet_core::transport::SendPacketAction{1, frame, std::nullopt});
    batch.events.emplace_back(ev::PacketReceived{});
    dispatch_node_output(std::move(batch), targets);
    benchmark::DoNotOptimize(node.handles[0].outbound->try_receive());
    benchmark::DoNotOptimize(node.data_rx.try_receive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchNodeOutput)->Arg(1)->Arg(16);

void BM_BareCopyAndTrySend(benchmark::State& state) {
  asio::io_context io;
  auto [out, out_rx] = make_bounded_queue<OutboundFrame>(io.get_executor(), 64);
  auto [data, data_rx] = make_bounded_queue<NodeEvent>(io.get_executor(), 64);
  const quonet_core::Bytes frame(500, 0x5a);
  for (auto _ : state) {
    // The batch is built here too, as the dispatch case builds it.
    NodeOutput batch;
    batch.actions.emplace_back(quonet_core::transport::SendPacketAction{1, frame, std::nullopt});
    batch.events.emplace_back(ev::PacketReceived{});
    const auto& action = std::get<quonet_core::transport::SendPacketAction>(batch.actions[0]);
    out->try_send(OutboundFrame{quonet_core::Bytes(action.data.begin(), action.data.end()), true, std::nullopt});
    data->try_send(std::move(batch.events[0]));
    benchmark::DoNotOptimize(out_rx.try_receive());
    benchmark::DoNotOptimize(data_rx.try_receive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCopyAndTrySend);

}  // namespace
