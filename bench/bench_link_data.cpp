// Plain data on an Active link through the node: handle_packet of a full
// link frame (the link MDU of plaintext at MTU 500, a 499-byte frame) for a
// destination that proves nothing (0x21), with its packet hash computed per
// frame as the runtime does before it takes the core lock.
//
// It stands beside one token decryption of the same payload with the link's
// key plus one SHA-256 over the frame, measured in the same run:
// `baseline_per_delivery` is how many of those fit in one delivery. Every
// frame is new (its own IV), so none is a duplicate.

#include <benchmark/benchmark.h>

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

constexpr InterfaceId LINK_BENCH_IFACE = 1;
constexpr std::int64_t LINK_BENCH_FRAMES = 60000;

std::vector<Bytes> link_bench_frames(const NodeOutput& out) {
  std::vector<Bytes> frames;
  for (const auto& action : out.actions) frames.push_back(std::visit([](const auto& a) { return a.data; }, action));
  return frames;
}

// Two nodes with one Active link between them, made by a real handshake.
struct LinkBench {
  ManualClock clock{10'000'000, 1'800'000'000};
  SeededRandom random_a{7};
  SeededRandom random_b{8};
  std::unique_ptr<NodeCore> a;
  std::unique_ptr<NodeCore> b;
  LinkId link_id;

  static transport::Transport make(const Clock& clock, RandomSource& random) {
    return transport::Transport({}, clock, transport::new_embedded_storage(transport::StorageCaps::default_caps()),
                                generate_identity(random));
  }

  LinkBench() {
    a = std::make_unique<NodeCore>(make(clock, random_a), NodeSettings{}, random_a);
    b = std::make_unique<NodeCore>(make(clock, random_b), NodeSettings{}, random_b);
    a->transport.register_interface(LINK_BENCH_IFACE, "ab");
    b->transport.register_interface(LINK_BENCH_IFACE, "ba");
    auto d =
        create_destination(b->transport.identity, Direction::In, DestinationType::Single, "bench", {"link"}).value();
    d.proof_strategy = PROVE_NONE;
    const Hash16 destination = d.destination_hash;
    b->register_destination(std::move(d));

    auto opened = a->initiate_link(destination, b->transport.identity.ed25519_public_key()).value();
    link_id = opened.link_id;
    std::vector<Bytes> to_b = link_bench_frames(opened.output);
    for (int round = 0; round < 4 && !to_b.empty(); ++round) {
      std::vector<Bytes> to_a;
      for (const Bytes& f : to_b) {
        auto frames = link_bench_frames(b->handle_packet(LINK_BENCH_IFACE, f, {}));
        to_a.insert(to_a.end(), frames.begin(), frames.end());
      }
      to_b.clear();
      clock.advance_ms(30);
      for (const Bytes& f : to_a) {
        auto frames = link_bench_frames(a->handle_packet(LINK_BENCH_IFACE, f, {}));
        to_b.insert(to_b.end(), frames.begin(), frames.end());
      }
    }
  }

  bool active() const {
    auto it = b->links.find(link_id);
    return it != b->links.end() && it->second.status == LinkStatus::Active;
  }
};

double link_bench_rate(auto&& work, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) work(i);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return rounds / took.count();
}

void BM_LinkDataDeliver(benchmark::State& state) {
  LinkBench bench;
  if (!bench.active()) {
    state.SkipWithError("link not established");
    return;
  }
  const link::Link& sender = bench.a->links.at(bench.link_id);
  const Bytes plaintext(link::link_mdu(500), 0x61);
  std::vector<Bytes> frames;
  std::vector<Hash32> hashes;
  frames.reserve(LINK_BENCH_FRAMES);
  hashes.reserve(LINK_BENCH_FRAMES);
  for (std::int64_t i = 0; i < LINK_BENCH_FRAMES; ++i) {
    frames.push_back(link::build_link_data_packet(sender, plaintext, PacketContext::None, bench.random_a).value());
    hashes.push_back(packet_hash(frames.back()));
  }

  // One token decryption of the payload and one SHA-256 over the frame.
  const link::Link& receiver = bench.b->links.at(bench.link_id);
  const ByteView token = ByteView(frames[0]).subspan(HEADER1_SIZE);
  Bytes out(token.size());
  const double baseline_rate = link_bench_rate(
      [&](int) {
        benchmark::DoNotOptimize(link::link_decrypt(receiver, token, out));
        benchmark::DoNotOptimize(full_hash(frames[0]));
      },
      50000);

  std::size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ReceiveInfo info;
    info.frame_hash = hashes[n];
    NodeOutput result = bench.b->handle_packet(LINK_BENCH_IFACE, frames[n], std::move(info));
    ++n;
    if (result.events.size() != 1 || !std::holds_alternative<event::LinkDataReceived>(result.events[0])) {
      state.SkipWithError("not delivered");
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double rate = static_cast<double>(state.iterations()) / took.count();
  state.counters["frame_bytes"] = static_cast<double>(frames[0].size());
  state.counters["delivered_per_s"] = rate;
  state.counters["baseline_per_s"] = baseline_rate;
  state.counters["baseline_per_delivery"] = baseline_rate / rate;
}

}  // namespace

BENCHMARK(BM_LinkDataDeliver)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(LINK_BENCH_FRAMES);
