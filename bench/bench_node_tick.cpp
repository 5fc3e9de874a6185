// What the node's timer work costs as links add up: an idle tick
// (handle_timeout and next_deadline with nothing due) and the delivery of one
// link data packet (handle_packet), each on a node holding 1,000 Active links
// with channels against the same node holding 10. The figures are the ratios
// of the two, measured in the same run in alternating rounds (the fastest
// round of each counts): the targets are 2 for the tick and 1.5 for delivery.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/destination.h"
#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_core/link/link.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::node;

// Each node registers its own interface under this one number, so a frame taken from either node
// is handed to the other with the same id.
constexpr InterfaceId TICK_BENCH_IFACE = 1;
constexpr int TICK_BENCH_ROUNDS = 7;

// Takes the output by value so that each frame can be moved out of its action. The visitor needs
// every action type to have a `data` member; events in the output are dropped.
std::vector<Bytes> tick_bench_frames(NodeOutput out) {
  std::vector<Bytes> frames;
  for (auto& action : out.actions) frames.push_back(std::visit([](auto& a) { return std::move(a.data); }, action));
  return frames;
}

// Two nodes joined by `count` Active links, each with a channel that has
// carried one message and holds nothing in flight.
struct TickBench {
  // Both nodes run on this one clock, which moves only when advanced by hand. It and the random
  // sources are declared before the nodes, so they are destroyed after them.
  ManualClock clock{10'000'000, 1'800'000'000};
  SeededRandom random_a{11};
  SeededRandom random_b{12};
  std::unique_ptr<NodeCore> a;
  std::unique_ptr<NodeCore> b;
  std::vector<LinkId> ids;

  static transport::Transport make(const Clock& clock, RandomSource& random) {
    return transport::Transport({}, clock, transport::new_embedded_storage(transport::StorageCaps::default_caps()),
                                generate_identity(random));
  }

  // Carries frames back and forth until both sides fall silent.
  void exchange(std::vector<Bytes> to_b) {
    // One round is b answering a's frames, then a answering b's. The loop ends early once a has
    // nothing more to send, and the cap of 4 rounds stops an exchange that never falls silent.
    for (int round = 0; round < 4 && !to_b.empty(); ++round) {
      std::vector<Bytes> to_a;
      for (const Bytes& f : to_b) {
        auto frames = tick_bench_frames(b->handle_packet(TICK_BENCH_IFACE, f, {}));
        to_a.insert(to_a.end(), frames.begin(), frames.end());
      }
      to_b.clear();
      for (const Bytes& f : to_a) {
        auto frames = tick_bench_frames(a->handle_packet(TICK_BENCH_IFACE, f, {}));
        to_b.insert(to_b.end(), frames.begin(), frames.end());
      }
    }
  }

  explicit TickBench(std::size_t count) {
    a = std::make_unique<NodeCore>(make(clock, random_a), NodeSettings{}, random_a);
    b = std::make_unique<NodeCore>(make(clock, random_b), NodeSettings{}, random_b);
    a->transport.register_interface(TICK_BENCH_IFACE, "ab");
    b->transport.register_interface(TICK_BENCH_IFACE, "ba");
    auto d =
        create_destination(b->transport.identity, Direction::In, DestinationType::Single, "bench", {"tick"}).value();
    d.proof_strategy = PROVE_NONE;
    // The hash is copied out here because the next line moves the destination into b.
    const Hash16 destination = d.destination_hash;
    b->register_destination(std::move(d));
    for (std::size_t i = 0; i < count; ++i) {
      auto opened = a->initiate_link(destination, b->transport.identity.ed25519_public_key()).value();
      ids.push_back(opened.link_id);
      // Manual time passes between a link request and its handling, and successive links open at
      // different times: 1,000 links spread over 1,000 ms.
      clock.advance_ms(1);
      exchange(tick_bench_frames(std::move(opened.output)));
    }
    for (const LinkId& id : ids) {
      if (auto sent = a->send_on_link(id, Bytes{1, 2, 3})) exchange(tick_bench_frames(std::move(*sent)));
    }
    // Lets both nodes do whatever has come due after the setup and discards the output, so that
    // this work does not fall into the measured ticks.
    clock.advance_ms(50);
    a->handle_timeout();
    b->handle_timeout();
  }

  // Looks only at a's side of each link. An empty `tx_ring` means that the channel message sent
  // during setup is no longer outstanding.
  bool ready() const {
    return std::all_of(ids.begin(), ids.end(), [&](const LinkId& id) {
      auto it = a->links.find(id);
      return it != a->links.end() && it->second.status == LinkStatus::Active && it->second.channel &&
             it->second.channel->tx_ring.empty();
    });
  }
};

// Mean time of one call, loop overhead included. `work` receives the call's index, which the
// delivery benchmark uses to pick a frame.
template <typename Work>
double ns_per_call(Work&& work, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) work(i);
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / calls;
}

void BM_IdleTick(benchmark::State& state) {
  TickBench few(10);
  TickBench many(1000);
  if (!few.ready() || !many.ready()) {
    state.SkipWithError("links not established");
    return;
  }
  // The clock stands still while these calls run, so every tick sees the same time and no new
  // deadline is reached.
  auto idle_tick = [](TickBench& bench) {
    return [&bench](int) {
      NodeOutput out = bench.a->handle_timeout();
      benchmark::DoNotOptimize(out);
      benchmark::DoNotOptimize(bench.a->next_deadline());
    };
  };
  // Larger than any real round, so the first measurement always replaces it.
  double few_ns = 1e18;
  double many_ns = 1e18;
  for (int round = 0; round < TICK_BENCH_ROUNDS; ++round) {
    few_ns = std::min(few_ns, ns_per_call(idle_tick(few), 5000));
    many_ns = std::min(many_ns, ns_per_call(idle_tick(many), 5000));
  }
  // Times only the large node and checks that its ticks really are idle; the ratio comes from the
  // rounds above.
  for (auto _ : state) {
    NodeOutput out = many.a->handle_timeout();
    if (!out.actions.empty() || !out.events.empty()) state.SkipWithError("the tick found work");
    benchmark::DoNotOptimize(many.a->next_deadline());
  }
  state.counters["tick_ns_10_links"] = few_ns;
  state.counters["tick_ns_1000_links"] = many_ns;
  state.counters["ratio_1000_vs_10"] = many_ns / few_ns;
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);

void BM_LinkDataAmongLinks(benchmark::State& state) {
  TickBench few(10);
  TickBench many(1000);
  if (!few.ready() || !many.ready()) {
    state.SkipWithError("links not established");
    return;
  }
  // One link's data packets, each with its own IV, as the peer would send them.
  constexpr int FRAMES = 20000;
  // Builds 20,000 * (7 + 1) = 160,000 frames before any timing, so encryption is not measured:
  // 140,000 for the rounds and 20,000 for the benchmark loop. All belong to the middle link, index
  // 5 of 10 or 500 of 1,000.
  auto frames_for = [](TickBench& bench) {
    const link::Link& sender = bench.a->links.at(bench.ids[bench.ids.size() / 2]);
    std::vector<std::pair<Bytes, Hash32>> frames;
    const Bytes plaintext(200, 0x61);
    for (int i = 0; i < FRAMES * (TICK_BENCH_ROUNDS + 1); ++i) {
      Bytes frame = link::build_link_data_packet(sender, plaintext, PacketContext::None, bench.random_a).value();
      // Hashed before the frame is moved into the vector.
      const Hash32 hash = packet_hash(frame);
      frames.emplace_back(std::move(frame), hash);
    }
    return frames;
  };
  const auto few_frames = frames_for(few);
  const auto many_frames = frames_for(many);
  // `offset` gives each round its own block of frames: round 2 delivers 40,000 to 59,999, so no
  // round repeats a frame of another.
  auto deliver = [](TickBench& bench, const std::vector<std::pair<Bytes, Hash32>>& frames, int offset) {
    return [&bench, &frames, offset](int i) {
      ReceiveInfo info;
      info.frame_hash = frames[offset + i].second;
      NodeOutput out = bench.b->handle_packet(TICK_BENCH_IFACE, frames[offset + i].first, std::move(info));
      benchmark::DoNotOptimize(out);
    };
  };
  double few_ns = 1e18;
  double many_ns = 1e18;
  for (int round = 0; round < TICK_BENCH_ROUNDS; ++round) {
    few_ns = std::min(few_ns, ns_per_call(deliver(few, few_frames, round * FRAMES), FRAMES));
    many_ns = std::min(many_ns, ns_per_call(deliver(many, many_frames, round * FRAMES), FRAMES));
  }
  // The first frame the rounds left unused, 140,000. The index returns here on reaching 160,000,
  // which keeps it inside the vector however many iterations the library runs.
  std::size_t n = static_cast<std::size_t>(TICK_BENCH_ROUNDS) * FRAMES;
  for (auto _ : state) {
    if (n == many_frames.size()) n = static_cast<std::size_t>(TICK_BENCH_ROUNDS) * FRAMES;
    ReceiveInfo info;
    info.frame_hash = many_frames[n].second;
    NodeOutput out = many.b->handle_packet(TICK_BENCH_IFACE, many_frames[n].first, std::move(info));
    ++n;
    benchmark::DoNotOptimize(out);
  }
  state.counters["deliver_ns_10_links"] = few_ns;
  state.counters["deliver_ns_1000_links"] = many_ns;
  state.counters["ratio_1000_vs_10"] = many_ns / few_ns;
}
BENCHMARK(BM_LinkDataAmongLinks)->Unit(benchmark::kMicrosecond);

}  // namespace
