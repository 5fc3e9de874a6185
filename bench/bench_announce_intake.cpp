// Announce intake: announces accepted per second through the inbound front,
// each for a new destination with a valid signature that the caller has not
// prevalidated, beside this machine's Ed25519 verify rate measured in the
// same run (verify_signature of a fixed message with a ready key object).
// Every accepted announce costs one signature check, so the verify rate is
// the ceiling of intake; `of_verify` is the fraction of it that intake keeps.
// `of_own_verify_cpu` is the same fraction (in processor time) against a
// verify of the intake's own signatures, each under its own ready key
// object: a new key and message on every check cost something no intake can
// avoid, so what that ratio leaves out is the intake's own work (key import,
// decoding, tables). `of_raw_verify_cpu` sets intake against the very call
// it makes, verify_ed25519 of its own signatures under their raw keys (key
// import included): what that ratio leaves out is the intake's decoding,
// hashing and tables alone. The raw-key call skips EVP's per-key set-up that
// a key object's verify still pays, so it may be faster than the ceiling.
//
// BM_AnnounceFloodLockHold: 50,000 announces, each for a new destination,
// through the node's handle_packet on a transport node at its default caps,
// as the runtime hands them over (signature checked and packet hash taken
// before it takes the core lock). Each call is the time the core lock is
// held for that frame: `hold_max_us` and `hold_p99_us` are the figures a
// flood must keep low, tables filling and evicting included.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/thread_cpu_time.h"
#include "quonet_core/announce.h"
#include "quonet_core/clock.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/inbound.h"
#include "quonet_core/transport/query.h"

namespace {

using namespace quonet_core;
using namespace quonet_core::transport;

// Each announce is taken once, so a destination is new every time.
constexpr std::size_t INTAKE_ANNOUNCES = 8192;
constexpr std::uint64_t INTAKE_EMISSION = 1'800'000'000;
constexpr InterfaceId INTAKE_INTERFACE = 1;

const std::vector<Bytes>& intake_frames() {
  static const std::vector<Bytes> frames = [] {
    SeededRandom random(3);
    std::vector<Bytes> out;
    out.reserve(INTAKE_ANNOUNCES);
    const Bytes app_data{'b', 'e', 'n', 'c', 'h'};
    for (std::size_t i = 0; i < INTAKE_ANNOUNCES; ++i) {
      Destination d =
          create_destination(generate_identity(random), Direction::In, DestinationType::Single, "bench", {"intake"})
              .value();
      out.push_back(pack_packet(build_announce(d, ByteView(app_data), random, 0, INTAKE_EMISSION).value()).value());
    }
    return out;
  }();
  return frames;
}

struct VerifyInput {
  Identity identity;
  Bytes message;
  Signature signature{};
};

// The intake's own signatures, each with its signed bytes and a ready key
// object, for the second reference.
struct OwnSignatures {
  std::vector<Identity> keys;
  std::vector<Bytes> signed_data;
  std::vector<Signature> signatures;
};

const OwnSignatures& own_signatures() {
  static const OwnSignatures own = [] {
    OwnSignatures out;
    for (const Bytes& frame : intake_frames()) {
      const AnnounceData data = parse_announce(unpack_packet(frame).value()).value();
      out.keys.push_back(identity_from_announce(data).value());
      out.signed_data.push_back(announce_signed_data(data.destination_hash, data.public_key, data.name_hash,
                                                     data.random_hash, data.ratchet_public_key, data.app_data));
      out.signatures.push_back(data.signature);
    }
    return out;
  }();
  return own;
}

VerifyInput verify_input() {
  SeededRandom random(4);
  VerifyInput in{generate_identity(random), Bytes(100, 0x3c), {}};
  in.signature = identity_sign(in.identity, in.message).value();
  return in;
}

// Time spent on both clocks, summed over the blocks of a run.
struct Spent {
  double wall = 0;
  double cpu = 0;
};

struct Stamp {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = thread_cpu_seconds();

  void add_to(Spent& spent) const {
    spent.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    spent.cpu += thread_cpu_seconds() - cpu;
  }
};

constexpr int REFERENCE_BLOCK = 64;

// One block of each reference: the fixed message under one key, and the
// intake's own signatures from `own_at` on, each under its own key object and
// then under its raw key.
void verify_block(const VerifyInput& fixed, const OwnSignatures& own, std::size_t& own_at, Spent& fixed_spent,
                  Spent& own_spent, Spent& raw_spent) {
  const Stamp fixed_start;
  for (int i = 0; i < REFERENCE_BLOCK; ++i) {
    benchmark::DoNotOptimize(verify_signature(fixed.identity, fixed.message, fixed.signature));
  }
  fixed_start.add_to(fixed_spent);
  const std::size_t block_at = own_at;
  const Stamp own_start;
  for (int i = 0; i < REFERENCE_BLOCK; ++i, own_at = (own_at + 1) % own.keys.size()) {
    benchmark::DoNotOptimize(verify_signature(own.keys[own_at], own.signed_data[own_at], own.signatures[own_at]));
  }
  own_start.add_to(own_spent);
  const Stamp raw_start;
  for (std::size_t i = 0, at = block_at; i < REFERENCE_BLOCK; ++i, at = (at + 1) % own.keys.size()) {
    benchmark::DoNotOptimize(
        verify_ed25519(own.keys[at].ed25519_public_key(), own.signed_data[at], own.signatures[at]));
  }
  raw_start.add_to(raw_spent);
}

void BM_Ed25519Verify(benchmark::State& state) {
  const VerifyInput in = verify_input();
  for (auto _ : state) {
    const bool ok = verify_signature(in.identity, in.message, in.signature);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["verify_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AnnounceIntake(benchmark::State& state) {
  const std::vector<Bytes>& frames = intake_frames();
  const VerifyInput verify = verify_input();
  const OwnSignatures& own = own_signatures();

  ManualClock clock(1000, INTAKE_EMISSION);
  SeededRandom random(5);
  Transport transport(TransportConfig{}, clock, new_embedded_storage(StorageCaps::default_caps()),
                      generate_identity(random));
  transport.register_interface(INTAKE_INTERFACE, "bench");
  // A flood of new destinations would be held back by ingress burst control;
  // what is measured here is the intake path itself.
  set_ingress_control(transport, INTAKE_INTERFACE, false);

  // The references are taken in short blocks between the intake's blocks
  // and after the last, so that a change of the machine's speed during the
  // run weighs on both sides alike.
  constexpr std::size_t INTAKE_BLOCK = 256;
  Spent intake_spent, fixed_spent, own_spent, raw_spent;
  std::size_t reference_blocks = 0;
  std::size_t own_at = 0;
  std::size_t next = 0;
  Stamp block_start;
  for (auto _ : state) {
    if (next % INTAKE_BLOCK == 0) {
      state.PauseTiming();
      verify_block(verify, own, own_at, fixed_spent, own_spent, raw_spent);
      ++reference_blocks;
      state.ResumeTiming();
      block_start = Stamp();
    }
    auto result = inbound(transport, INTAKE_INTERFACE, frames[next++], std::nullopt, false);
    if (!result) state.SkipWithError("announce refused");
    // The node drains the outputs after every call.
    transport.events.clear();
    transport.pending_actions.clear();
    if (next % INTAKE_BLOCK == 0) block_start.add_to(intake_spent);
  }
  if (next % INTAKE_BLOCK != 0) block_start.add_to(intake_spent);
  verify_block(verify, own, own_at, fixed_spent, own_spent, raw_spent);
  ++reference_blocks;
  if (transport.stats.announces_accepted != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("not every announce was accepted");
  }

  const auto accepted = static_cast<double>(state.iterations());
  const auto verified = static_cast<double>(reference_blocks * REFERENCE_BLOCK);
  const double verify_rate = verified / fixed_spent.wall;
  state.counters["accepted_per_s"] = benchmark::Counter(accepted, benchmark::Counter::kIsRate);
  state.counters["verify_per_s"] = verify_rate;
  state.counters["of_verify"] = accepted / intake_spent.wall / verify_rate;
  // The same in processor time: steadier beside other work on the machine.
  state.counters["of_verify_cpu"] = accepted / intake_spent.cpu / (verified / fixed_spent.cpu);
  state.counters["own_verify_per_s"] = verified / own_spent.wall;
  state.counters["of_own_verify_cpu"] = accepted / intake_spent.cpu / (verified / own_spent.cpu);
  state.counters["of_raw_verify_cpu"] = accepted / intake_spent.cpu / (verified / raw_spent.cpu);
}

constexpr std::size_t FLOOD_ANNOUNCES = 50000;
constexpr double FLOOD_HOLD_MAX_US = 2000;
constexpr double FLOOD_HOLD_P99_US = 50;

// One identity announcing 50,000 destinations (one aspect each): every frame
// is a new destination, and signing one key 50,000 times keeps the set-up
// short.
const std::vector<Bytes>& flood_frames() {
  static const std::vector<Bytes> frames = [] {
    SeededRandom random(6);
    const Identity identity = generate_identity(random);
    const Bytes app_data{'f', 'l', 'o', 'o', 'd'};
    std::vector<Bytes> out;
    out.reserve(FLOOD_ANNOUNCES);
    for (std::size_t i = 0; i < FLOOD_ANNOUNCES; ++i) {
      Destination d =
          create_destination(identity, Direction::In, DestinationType::Single, "bench", {"flood", std::to_string(i)})
              .value();
      out.push_back(pack_packet(build_announce(d, ByteView(app_data), random, 0, INTAKE_EMISSION).value()).value());
    }
    return out;
  }();
  return frames;
}

void BM_AnnounceFloodLockHold(benchmark::State& state) {
  const std::vector<Bytes>& frames = flood_frames();
  std::vector<double> holds_us;
  std::vector<double> holds_cpu_us;
  holds_us.reserve(FLOOD_ANNOUNCES);
  holds_cpu_us.reserve(FLOOD_ANNOUNCES);
  for (auto _ : state) {
    state.PauseTiming();
    ManualClock clock(1000, INTAKE_EMISSION);
    SeededRandom random(7);
    TransportConfig config;
    config.enable_transport = true;
    auto node = std::make_unique<node::NodeCore>(
        Transport(config, clock, new_embedded_storage(StorageCaps::default_caps()), generate_identity(random)),
        node::NodeSettings{}, random);
    node->transport.register_interface(INTAKE_INTERFACE, "flood");
    set_ingress_control(node->transport, INTAKE_INTERFACE, false);
    holds_us.clear();
    holds_cpu_us.clear();
    state.ResumeTiming();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // About a thousand announces a second.
      clock.advance_ms(1);
      node::ReceiveInfo info;
      info.frame_hash = packet_hash(frames[i]);
      info.announce_verified = true;
      const double cpu_start = thread_cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      node::NodeOutput out = node->handle_packet(INTAKE_INTERFACE, frames[i], std::move(info));
      const std::chrono::duration<double, std::micro> held = std::chrono::steady_clock::now() - start;
      holds_us.push_back(held.count());
      holds_cpu_us.push_back((thread_cpu_seconds() - cpu_start) * 1e6);
      benchmark::DoNotOptimize(out);
    }
    if (node->transport.stats.announces_accepted != FLOOD_ANNOUNCES) {
      state.SkipWithError("not every announce was accepted");
      return;
    }
  }
  std::sort(holds_us.begin(), holds_us.end());
  std::sort(holds_cpu_us.begin(), holds_cpu_us.end());
  const double max = holds_us.back();
  const double p99 = holds_us[holds_us.size() * 99 / 100];
  state.counters["hold_max_us"] = max;
  state.counters["hold_p99_us"] = p99;
  state.counters["hold_median_us"] = holds_us[holds_us.size() / 2];
  state.counters["holds_over_1ms"] =
      static_cast<double>(holds_us.end() - std::upper_bound(holds_us.begin(), holds_us.end(), 1000.0));
  // The same in this thread's processor time: on a busy machine the wall
  // figures also count the times the scheduler took the processor away.
  state.counters["hold_cpu_max_us"] = holds_cpu_us.back();
  state.counters["hold_cpu_p99_us"] = holds_cpu_us[holds_cpu_us.size() * 99 / 100];
  if (max >= FLOOD_HOLD_MAX_US || p99 >= FLOOD_HOLD_P99_US) {
    std::fprintf(stderr,
                 "announce flood: core lock held %.0f us at most, %.1f us at the 99th percentile (processor time: "
                 "%.0f us, %.1f us)\n",
                 max, p99, holds_cpu_us.back(), holds_cpu_us[holds_cpu_us.size() * 99 / 100]);
  }
}

}  // namespace

BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AnnounceIntake)->Iterations(INTAKE_ANNOUNCES)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AnnounceFloodLockHold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
