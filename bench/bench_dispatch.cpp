// Output dispatch beside its floor: one node output batch holding one
// 500-byte frame for one interface and one data event, carried through
// dispatch_node_output (retries, egress, budgets, mirror, delivery), beside
// a bare copy of the same frame and event try-sent into the same kind of
// queues. Both cases drain their queues inside the timed loop, so they
// compare directly. The dispatch case is run with 1 and with 16 registered
// interfaces (the frame still goes to one of them).

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <deque>
#include <memory>
#include <optional>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/transport.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/driver/dispatch.h"
#include "quonet_std/iface/interface_queues.h"

namespace {

using namespace quonet_std::driver;
using quonet_core::Bytes;
using quonet_core::ManualClock;
namespace ev = quonet_core::node::event;
namespace tp = quonet_core::transport;

constexpr std::size_t frame_size = 500;

Bytes bench_frame() {
  Bytes frame(frame_size);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  return frame;
}

NodeEvent bench_event() {
  quonet_core::Hash16 destination{};
  destination[0] = 0x5a;
  return ev::PacketReceived{destination, Bytes(64, 0x11), 1};
}

// A node, its mirror and delivery channels, and `interfaces` fake entries
// whose task ends are kept for draining.
struct DispatchBench {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000);
  quonet_core::SeededRandom random{7};
  SharedCore core;
  InterfaceEntries entries;
  std::deque<InterfaceHandle> handles;
  RetryQueues retries;
  tp::IfacTable ifac;
  CompletionMirror mirror;
  std::optional<EventDelivery> delivery;
  QueueReceiver<NodeEvent> control_rx;
  QueueReceiver<NodeEvent> data_rx;

  explicit DispatchBench(std::size_t interfaces)
      : core(tp::Transport({}, *clock, tp::new_embedded_storage(tp::StorageCaps::compact_caps()),
                           quonet_core::generate_identity(random)),
             quonet_core::node::NodeSettings{}, random) {
    auto [control, crx] = make_bounded_queue<NodeEvent>(io.get_executor(), 64);
    auto [data, drx] = make_bounded_queue<NodeEvent>(io.get_executor(), 64);
    control_rx = std::move(crx);
    data_rx = std::move(drx);
    delivery.emplace(control, data);
    for (std::size_t i = 1; i <= interfaces; ++i) {
      InterfaceSettings settings;
      settings.id = static_cast<InterfaceId>(i);
      settings.name = "if" + std::to_string(i);
      // Known to the core, as every interface in the loop's list is: the
      // budgets written on each dispatch are part of its cost.
      quonet_std::lock_or_recover(core)->transport.register_interface(settings.id, settings.name);
      auto pair = make_interface_pair(io.get_executor(), settings, nullptr, clock);
      entries.list.push_back(std::move(pair.entry));
      handles.push_back(std::move(pair.handle));
    }
  }
};

void BM_DispatchOneFrameOneEvent(benchmark::State& state) {
  DispatchBench b(static_cast<std::size_t>(state.range(0)));
  const Bytes frame = bench_frame();
  const NodeEvent event = bench_event();
  DispatchTargets targets{b.entries, &*b.delivery, b.core, b.retries, b.ifac, nullptr, nullptr, nullptr, b.mirror};
  InterfaceHandle& target = b.handles.front();
  std::size_t delivered = 0;
  for (auto _ : state) {
    NodeOutput batch;
    batch.actions.emplace_back(tp::SendPacketAction{1, frame, std::nullopt});
    batch.events.push_back(event);
    dispatch_node_output(std::move(batch), targets);
    while (auto out = target.outbound->try_receive()) delivered += out->frame.size();
    while (auto e = b.data_rx.try_receive()) ++delivered;
  }
  if (delivered != state.iterations() * (frame_size + 1)) state.SkipWithError("frames or events went missing");
  state.SetItemsProcessed(state.iterations());
}

// The floor: the same frame and event copied and try-sent into one outbound
// queue and one data channel of the same kind, then taken out again.
void BM_BareCopyAndTrySend(benchmark::State& state) {
  asio::io_context io;
  auto [outbound, outbound_rx] = make_bounded_queue<OutboundFrame>(io.get_executor(), 64);
  auto [data, data_rx] = make_bounded_queue<NodeEvent>(io.get_executor(), 64);
  const Bytes frame = bench_frame();
  const NodeEvent event = bench_event();
  std::size_t delivered = 0;
  for (auto _ : state) {
    outbound->try_send(OutboundFrame{frame, true, std::nullopt});
    data->try_send(NodeEvent(event));
    while (auto out = outbound_rx.try_receive()) delivered += out->frame.size();
    while (auto e = data_rx.try_receive()) ++delivered;
  }
  if (delivered != state.iterations() * (frame_size + 1)) state.SkipWithError("frames or events went missing");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BareCopyAndTrySend);
BENCHMARK(BM_DispatchOneFrameOneEvent)->Arg(1)->Arg(16);
