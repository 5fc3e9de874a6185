// Forwarding through the event loop: 500-byte data frames enter a routing
// node on one interface and leave on another, carried by the node's own
// runtime thread (inbound queue, packet hash, core call under the lock,
// dispatch to the outbound queue). Beside it, in the same run, the same
// frames through the core's own handle_packet without a runtime:
// `loop_per_core` is what the loop costs per frame in core forwards.
//
// The loop's core-lock holds are timed while it forwards (p50, p99, max in
// microseconds); the budget a processor hook may take is 5 ms, and a hold
// of 250 ms is a CORE_STALL, which the watchdog reports and `core_stalls`
// counts.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/identity.h"
#include "quonet_core/log.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_std/clock.h"
#include "quonet_std/driver/node_handle.h"
#include "quonet_std/iface/interface_queues.h"
#include "quonet_std/iface/queue_context.h"

namespace {

using namespace quonet_core;
using namespace quonet_std::driver;
using Steady = std::chrono::steady_clock;

constexpr std::size_t LOOP_BENCH_FRAME = 500;
constexpr std::uint32_t LOOP_BENCH_PATHS = 1000;
constexpr InterfaceId LOOP_BENCH_IN = 1;
constexpr InterfaceId LOOP_BENCH_OUT = 2;
constexpr std::int64_t LOOP_BENCH_FRAMES = 50000;
constexpr auto LOOP_BENCH_PAUSE = std::chrono::microseconds(100);

Hash16 loop_bench_key(std::uint32_t table, std::uint32_t i) {
  Hash16 h{};
  std::uint64_t x = (std::uint64_t{table} << 32 | i) * 0x9E3779B97F4A7C15ull;
  std::memcpy(h.data(), &x, sizeof x);
  std::memcpy(h.data() + 8, &i, sizeof i);
  return h;
}

std::vector<Hash16> loop_bench_paths(transport::Storage& storage, std::uint64_t now_ms) {
  std::vector<Hash16> destinations;
  for (std::uint32_t i = 0; i < LOOP_BENCH_PATHS; ++i) {
    transport::PathEntry path;
    path.random_blobs.assign(8, transport::RandomBlob{});
    path.expires = now_ms + 100'000'000;
    path.interface = LOOP_BENCH_OUT;
    path.next_hop = loop_bench_key(2, i);
    path.hops = 3;
    destinations.push_back(loop_bench_key(1, i));
    storage.insert_path(destinations.back(), path);
  }
  return destinations;
}

// Frame n: a new Header2 data frame for the node's transport id.
std::vector<Bytes> loop_bench_frames(const Hash16& transport_id, const std::vector<Hash16>& destinations,
                                     std::int64_t count) {
  Packet p;
  p.header_type = HeaderType::Header2;
  p.transport_type = TransportType::Routed;
  p.transport_id = transport_id;
  p.hops = 1;
  p.payload.assign(Bytes(LOOP_BENCH_FRAME - HEADER2_SIZE, 0x3C));
  const Bytes base = pack_packet(p).value();
  std::vector<Bytes> frames;
  frames.reserve(static_cast<std::size_t>(count));
  for (std::int64_t n = 0; n < count; ++n) {
    Bytes f = base;
    std::memcpy(f.data() + 18, destinations[static_cast<std::size_t>(n) % destinations.size()].data(), 16);
    std::memcpy(f.data() + HEADER2_SIZE, &n, sizeof n);
    frames.push_back(std::move(f));
  }
  return frames;
}

transport::TransportConfig loop_bench_config() {
  transport::TransportConfig config;
  config.enable_transport = true;
  return config;
}

// Seconds per frame of the core's own forward, hash included as the loop
// computes it.
double core_seconds_per_frame(std::int64_t count) {
  ManualClock clock(10'000'000);
  SeededRandom random(4);
  node::NodeCore core(transport::Transport(loop_bench_config(), clock,
                                           transport::new_embedded_storage(transport::StorageCaps::default_caps()),
                                           generate_identity(random)),
                      node::NodeSettings{}, random);
  core.transport.register_interface(LOOP_BENCH_IN, "in");
  core.transport.register_interface(LOOP_BENCH_OUT, "out");
  auto destinations = loop_bench_paths(core.transport.storage, clock.now_ms());
  auto frames = loop_bench_frames(core.transport.transport_id, destinations, count);
  std::uint64_t forwarded = 0;
  const auto start = Steady::now();
  for (const Bytes& f : frames) {
    node::ReceiveInfo info;
    info.frame_hash = packet_hash(f);
    node::NodeOutput out = core.handle_packet(LOOP_BENCH_IN, f, std::move(info));
    forwarded += out.actions.size();
    benchmark::DoNotOptimize(out);
  }
  const std::chrono::duration<double> took = Steady::now() - start;
  if (forwarded != frames.size()) return -1;
  return took.count() / static_cast<double>(count);
}

// Counts the core-stall watchdog's CORE_STALL records and lets nothing else
// through: the loop's own per-frame debug lines stay off.
class StallCounter final : public log::Sink {
 public:
  bool enabled(std::string_view, log::Level) const override { return false; }
  bool event_enabled(std::string_view target, log::Level) const override { return target == "quonet_std::driver"; }
  void write(const log::Record& record) override {
    if (record.event == "CORE_STALL") stalls.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> stalls{0};
};

struct LoopRun {
  double seconds_per_frame = -1;
  std::vector<std::uint64_t> holds_ns;
  std::int64_t lost = 0;
  std::uint64_t core_stalls = 0;
};

LoopRun loop_seconds_per_frame(std::int64_t count) {
  auto clock = std::make_shared<quonet_std::SystemClock>();
  transport::Transport transport(loop_bench_config(), *clock,
                                 transport::new_embedded_storage(transport::StorageCaps::default_caps()),
                                 generate_identity(system_random()));
  auto destinations = loop_bench_paths(transport.storage, clock->now_ms());
  auto frames = loop_bench_frames(transport.transport_id, destinations, count);
  auto holder =
      std::make_shared<NodeCoreHolder>(clock, nullptr, std::move(transport), node::NodeSettings{}, system_random());
  // Outlives the node, whose watchdog thread may still be writing to it.
  StallCounter stall_counter;
  NodeHandleSettings settings;
  settings.create_event_channels = false;
  VarimeshNode node(holder, settings);

  std::optional<InterfaceHandle> in;
  std::optional<InterfaceHandle> out;
  node.set_runtime_services(
      [&](ServicesContext& context) -> std::expected<std::vector<InterfaceEntry>, quonet_std::RuntimeError> {
        std::vector<InterfaceEntry> list;
        for (InterfaceId id : {LOOP_BENCH_IN, LOOP_BENCH_OUT}) {
          InterfaceSettings s;
          s.id = id;
          s.name = id == LOOP_BENCH_IN ? "in" : "out";
          // Room for the whole run: the figure is the forward, not the
          // back-pressure of a slower reader (a full queue would send
          // frames to the retry queue, which drops beyond its cap).
          s.buffer_size = static_cast<std::size_t>(LOOP_BENCH_FRAMES);
          s.inbound_capacity = 1024;
          auto pair = make_interface_pair(context.queue_executor, s);
          list.push_back(std::move(pair.entry));
          (id == LOOP_BENCH_IN ? in : out).emplace(std::move(pair.handle));
        }
        return list;
      });
  if (auto started = node.start_driver(); !started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().text().c_str());
    return {};
  }
  // Let the first tick pass before timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const std::int64_t enough = count - count / 1000;
  std::atomic<std::int64_t> received{0};
  std::atomic<bool> sink_stop{false};
  // The sink says when the frames that count have all come out: this thread
  // waits for that rather than spin beside the loop for a core.
  std::promise<void> arrived;
  std::future<void> arrival = arrived.get_future();
  // The writer and the reader stand in for interface tasks, which wait for
  // readiness rather than spin: one that spun on an empty or full queue
  // would contend for its lock with every take and put of the loop and so
  // bill the loop for the benchmark's own busy-waiting. The outbound queue
  // holds the whole run and the inbound one milliseconds of work, so these
  // pauses never leave the loop short of frames or room.
  std::thread sink([&]() {
    while (!sink_stop.load(std::memory_order_relaxed)) {
      if (out->outbound->try_receive()) {
        if (received.fetch_add(1, std::memory_order_relaxed) + 1 == enough) arrived.set_value();
      } else {
        std::this_thread::sleep_for(LOOP_BENCH_PAUSE);
      }
    }
  });
  log::Sink* previous_sink = log::sink();
  log::set_sink(&stall_counter);
  set_core_hold_recording(true);
  take_core_hold_samples();
  const auto start = Steady::now();
  const auto give_up = start + std::chrono::seconds(60);
  for (Bytes& f : frames) {
    while (in->inbound->try_send(std::move(f)) == TrySend::Full) std::this_thread::sleep_for(LOOP_BENCH_PAUSE);
  }
  // A few frames may be refused on the way (the figure counts them apart);
  // the run ends at the last one that is still coming.
  arrival.wait_until(give_up);
  const std::chrono::duration<double> took = Steady::now() - start;
  set_core_hold_recording(false);
  log::set_sink(previous_sink);
  LoopRun run;
  run.holds_ns = take_core_hold_samples();
  run.core_stalls = stall_counter.stalls.load();
  if (run.holds_ns.empty()) std::fprintf(stderr, "no core-lock hold was timed\n");
  if (received.load() < enough) {
    std::fprintf(stderr, "event loop forwarded %lld of %lld frames in %.1f s (%zu core-lock holds)\n",
                 static_cast<long long>(received.load()), static_cast<long long>(count), took.count(),
                 run.holds_ns.size());
    sink_stop.store(true);
    sink.join();
    return run;
  }
  // Frames still on their way get a tick to arrive before they count as lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sink_stop.store(true);
  sink.join();
  run.lost = count - received.load();
  run.seconds_per_frame = took.count() / static_cast<double>(enough);
  (void)node.stop_node();
  return run;
}

void BM_EventLoopForward(benchmark::State& state) {
  for (auto _ : state) {
    const double core = core_seconds_per_frame(LOOP_BENCH_FRAMES);
    LoopRun loop = loop_seconds_per_frame(LOOP_BENCH_FRAMES);
    if (core <= 0) {
      state.SkipWithError("the core did not forward every frame");
      return;
    }
    if (loop.seconds_per_frame <= 0 || loop.holds_ns.empty()) {
      state.SkipWithError("the event loop did not forward every frame");
      return;
    }
    std::sort(loop.holds_ns.begin(), loop.holds_ns.end());
    auto at = [&](double q) {
      return static_cast<double>(loop.holds_ns[static_cast<std::size_t>(q * (loop.holds_ns.size() - 1))]) / 1000.0;
    };
    state.counters["core_us_per_frame"] = core * 1e6;
    state.counters["loop_us_per_frame"] = loop.seconds_per_frame * 1e6;
    state.counters["loop_per_core"] = loop.seconds_per_frame / core;
    state.counters["frames_lost"] = static_cast<double>(loop.lost);
    state.counters["hold_p50_us"] = at(0.5);
    state.counters["hold_p99_us"] = at(0.99);
    state.counters["hold_max_us"] = at(1.0);
    state.counters["core_stalls"] = static_cast<double>(loop.core_stalls);
  }
}
BENCHMARK(BM_EventLoopForward)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
