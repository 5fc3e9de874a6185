// Local delivery through the node: handle_packet of a 403-byte Data frame
// for a registered single destination, with its packet hash computed per
// frame as the runtime does before it takes the core lock.
//
// BM_NodeDeliverPrecomputed gives the node a precomputed delivery (the
// runtime decrypted the payload outside the lock) and stands beside one
// SHA-256 over the frame, measured in the same run: `sha_per_delivery`.
// BM_NodeDeliverDecrypt lets the node decrypt and stands beside one X25519
// agreement, HKDF and token decryption of the same payload:
// `decrypt_per_delivery`. Every frame is new, so none is a duplicate.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/destination.h"
#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::node;

constexpr InterfaceId NODE_BENCH_IN = 1;
// 288 bytes of plaintext seal into 384 bytes: a 403-byte frame.
constexpr std::size_t NODE_BENCH_PLAINTEXT = 288;
constexpr std::int64_t NODE_BENCH_SEALED_FRAMES = 16384;
constexpr std::int64_t NODE_BENCH_PLAIN_FRAMES = 200000;

struct NodeBench {
  ManualClock clock{10'000'000, 1'800'000'000};
  SeededRandom random{5};
  Identity owner = generate_identity(random);
  Destination destination =
      create_destination(owner, Direction::In, DestinationType::Single, "bench", {"node"}).value();
  std::unique_ptr<NodeCore> node;

  NodeBench() {
    node = std::make_unique<NodeCore>(
        transport::Transport({}, clock, transport::new_embedded_storage(transport::StorageCaps::default_caps()),
                             generate_identity(random)),
        NodeSettings{}, random);
    node->transport.register_interface(NODE_BENCH_IN, "in");
    node->register_destination(destination);
  }

  Bytes frame(ByteView payload) const {
    Packet p;
    p.destination_hash = destination.destination_hash;
    p.payload.assign(payload);
    return pack_packet(p).value();
  }

  Bytes sealed_frame() {
    return frame(encrypt_for_destination(destination, Bytes(NODE_BENCH_PLAINTEXT, 0x61), random).value());
  }

  bool delivered(const NodeOutput& out) const {
    return out.events.size() == 1 && std::holds_alternative<event::PacketReceived>(out.events[0]);
  }
};

double node_bench_rate(auto&& work, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) work(i);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return rounds / took.count();
}

void BM_NodeDeliverPrecomputed(benchmark::State& state) {
  NodeBench bench;
  Bytes frame = bench.sealed_frame();
  const double sha_rate = node_bench_rate([&](int) { benchmark::DoNotOptimize(full_hash(frame)); }, 200000);
  const Bytes plaintext(NODE_BENCH_PLAINTEXT, 0x61);
  // New frames (the node does not decrypt them) with their packet hashes,
  // made before the clock starts: the runtime hashes outside the lock.
  std::vector<Bytes> frames;
  std::vector<Hash32> hashes;
  frames.reserve(NODE_BENCH_PLAIN_FRAMES);
  hashes.reserve(NODE_BENCH_PLAIN_FRAMES);
  for (std::uint64_t i = 0; i < NODE_BENCH_PLAIN_FRAMES; ++i) {
    std::memcpy(frame.data() + HEADER1_SIZE, &i, sizeof i);
    frames.push_back(frame);
    hashes.push_back(packet_hash(frame));
  }
  std::size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ReceiveInfo info;
    info.frame_hash = hashes[n];
    info.precomputed_delivery = PrecomputedDelivery{plaintext, bench.destination.destination_hash, false};
    NodeOutput out = bench.node->handle_packet(NODE_BENCH_IN, frames[n], std::move(info));
    ++n;
    if (!bench.delivered(out)) state.SkipWithError("not delivered");
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double rate = static_cast<double>(state.iterations()) / took.count();
  state.counters["delivered_per_s"] = rate;
  state.counters["sha256_per_s"] = sha_rate;
  state.counters["sha_per_delivery"] = sha_rate / rate;
}

void BM_NodeDeliverDecrypt(benchmark::State& state) {
  NodeBench bench;
  std::vector<Bytes> frames;
  frames.reserve(NODE_BENCH_SEALED_FRAMES);
  for (std::int64_t i = 0; i < NODE_BENCH_SEALED_FRAMES; ++i) frames.push_back(bench.sealed_frame());

  // One X25519 agreement (with the identity's kept key object), HKDF and
  // token decryption of the same payload.
  const ByteView payload = ByteView(frames[0]).subspan(HEADER1_SIZE);
  const double decrypt_rate =
      node_bench_rate([&](int) { benchmark::DoNotOptimize(identity_decrypt(bench.owner, payload)); }, 5000);

  std::size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Hash32> hashes;
  for (const Bytes& frame : frames) hashes.push_back(packet_hash(frame));
  for (auto _ : state) {
    const Bytes& frame = frames[n];
    ReceiveInfo info;
    info.frame_hash = hashes[n++];
    NodeOutput out = bench.node->handle_packet(NODE_BENCH_IN, frame, std::move(info));
    if (!bench.delivered(out)) state.SkipWithError("not delivered");
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double rate = static_cast<double>(state.iterations()) / took.count();
  state.counters["delivered_per_s"] = rate;
  state.counters["decrypt_per_s"] = decrypt_rate;
  state.counters["decrypt_per_delivery"] = decrypt_rate / rate;
}

}  // namespace

BENCHMARK(BM_NodeDeliverPrecomputed)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(NODE_BENCH_PLAIN_FRAMES);
BENCHMARK(BM_NodeDeliverDecrypt)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(NODE_BENCH_SEALED_FRAMES);
