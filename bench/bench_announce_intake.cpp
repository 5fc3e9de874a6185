// Announce intake: announces accepted per second through the inbound front,
// each for a new destination with a valid signature that the caller has not
// prevalidated, beside this machine's Ed25519 verify rate measured in the
// same run (verify_signature of a fixed message with a ready key object).
// Every accepted announce costs one signature check, so the verify rate is
// the ceiling of intake; `of_verify` is the fraction of it that intake keeps.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/clock.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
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

VerifyInput verify_input() {
  SeededRandom random(4);
  VerifyInput in{generate_identity(random), Bytes(100, 0x3c), {}};
  in.signature = identity_sign(in.identity, in.message).value();
  return in;
}

// Verifications per second over a short timed run.
double measured_verify_rate(const VerifyInput& in) {
  constexpr int rounds = 4000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(verify_signature(in.identity, in.message, in.signature));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return rounds / took.count();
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
  const double verify_rate = measured_verify_rate(verify_input());

  ManualClock clock(1000, INTAKE_EMISSION);
  SeededRandom random(5);
  Transport transport(TransportConfig{}, clock, new_embedded_storage(StorageCaps::default_caps()),
                      generate_identity(random));
  transport.register_interface(INTAKE_INTERFACE, "bench");
  // A flood of new destinations would be held back by ingress burst control;
  // what is measured here is the intake path itself.
  set_ingress_control(transport, INTAKE_INTERFACE, false);

  std::size_t next = 0;
  for (auto _ : state) {
    auto result = inbound(transport, INTAKE_INTERFACE, frames[next++], std::nullopt, false);
    if (!result) state.SkipWithError("announce refused");
    // The node drains the outputs after every call.
    transport.events.clear();
    transport.pending_actions.clear();
  }
  if (transport.stats.announces_accepted != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("not every announce was accepted");
  }

  const auto accepted = static_cast<double>(state.iterations());
  state.counters["accepted_per_s"] = benchmark::Counter(accepted, benchmark::Counter::kIsRate);
  state.counters["verify_per_s"] = verify_rate;
  state.counters["of_verify"] = benchmark::Counter(accepted / verify_rate, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AnnounceIntake)->Iterations(INTAKE_ANNOUNCES)->Unit(benchmark::kMicrosecond)->UseRealTime();
