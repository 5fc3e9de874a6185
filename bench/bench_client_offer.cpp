// A client program's resource offer does its heavy part with the core
// released: while a 64 MiB offer is made (snapshot, compression and
// encryption of the first segment, commit), a second thread asks has_path
// every millisecond, as a tool's path wait does, and records how long it
// waited for the core lock. Beside it, in the same run, the same poll while
// the same off-lock work runs with no offer committed. `offer_over_idle` is the worst wait
// during the offers over the worst idle wait; the target is at most 2.
// `offer_lock_held_us` times the offer's locked steps on their own, and
// `longest_lock_hold_us` the longest of them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/client_node_support.h"
#include "quonet_core/identity.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/assembly/client.h"

namespace {

using namespace quonet_std::driver;
using namespace quonet_std::assembly;
using namespace std::chrono_literals;
using quonet_core::Bytes;
using quonet_core::Hash16;

constexpr std::size_t OFFER_SIZE = 64u << 20;
constexpr int OFFER_ROUNDS = 4;

// An Active link with its key, as a finished handshake leaves it; its
// advertisements go nowhere, which the offer does not wait for.
LinkId install_active_link(VarimeshNode& node) {
  LinkId id;
  id.bytes.fill(0x4C);
  auto core = lock_or_recover(*node.core());
  quonet_core::link::Link link;
  link.link_id = id;
  link.destination_hash.fill(0x44);
  link.initiator = true;
  link.status = quonet_core::LinkStatus::Active;
  link.token_key = quonet_core::system_random().bytes<quonet_core::link::LINK_TOKEN_KEY_SIZE>();
  link.established_at_s = core->transport.clock.now_ms() / 1000;
  link.last_inbound_s = *link.established_at_s;
  link.has_inbound = true;
  core->links.insert_or_assign(id, std::move(link));
  return id;
}

double micros(std::chrono::nanoseconds ns) { return std::chrono::duration<double, std::micro>(ns).count(); }

struct PollWaits {
  std::chrono::nanoseconds worst{0};
  // Every wait, for a percentile that one preempted poll does not decide.
  std::vector<std::chrono::nanoseconds> all;
  // Polls that waited longer than 100 us, and all of them.
  std::uint64_t slow = 0;
  std::uint64_t polls = 0;
};

// The waits for the core lock of a has_path poll every millisecond, from
// now until `stop` is set.
PollWaits poll_waits(VarimeshNode& node, const std::atomic<bool>& stop) {
  Hash16 destination{};
  destination.fill(0x5D);
  PollWaits waits;
  while (!stop.load()) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(has_path(node, destination));
    const auto waited = std::chrono::steady_clock::now() - start;
    waits.worst = std::max(waits.worst, std::chrono::duration_cast<std::chrono::nanoseconds>(waited));
    waits.slow += waited > 100us;
    waits.all.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(waited));
    ++waits.polls;
    std::this_thread::sleep_for(1ms);
  }
  return waits;
}

double percentile_us(std::vector<std::chrono::nanoseconds> waits, double share) {
  if (waits.empty()) return 0;
  const auto at = waits.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(waits.size() - 1));
  std::nth_element(waits.begin(), at, waits.end());
  return micros(*at);
}

void BM_PathPollDuringOffer(benchmark::State& state) {
  quonet_core::log::set_sink(nullptr);
  auto node = quonet_bench::bench_client_node();
  if (!node->start_driver()) {
    state.SkipWithError("node did not start");
    return;
  }
  const LinkId link = install_active_link(*node);
  // Half text, half noise, so that compression has work to do.
  Bytes data(OFFER_SIZE);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 61 + 'a');
  for (std::size_t i = 0; i < data.size(); i += 2) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);

  std::optional<quonet_core::node::NodeCore::ResourceOfferSnapshot> control_snapshot;
  if (auto taken = lock_or_recover(*node->core())->prepare_resource_offer(link)) control_snapshot = *taken;
  asio::io_context program;
  double idle_us = 0, offer_us = 0, offer_ms = 0, idle_slow = 0, offer_slow = 0, idle_p999 = 0, offer_p999 = 0;
  double stored = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    PollWaits idle, during;
    std::thread poller([&] { during = poll_waits(*node, stop); });
    std::chrono::duration<double, std::milli> took{0};
    bool offered = true;
    for (int round = 0; round < OFFER_ROUNDS && offered; ++round) {
      const std::uint64_t stored_before = node->segment_ahead().segments_stored();
      const auto start = std::chrono::steady_clock::now();
      auto done =
          asio::co_spawn(program, send_resource_with_metadata(*node, link, data, std::nullopt, true), asio::use_future);
      program.run();
      program.restart();
      took += std::chrono::steady_clock::now() - start;
      offered = done.get().has_value();
      // The node's worker builds segment 2 and stores it, as it does for
      // every offer of several segments; the round ends once it has, so
      // that one build at a time runs in both phases.
      const auto given_up = std::chrono::steady_clock::now() + 5s;
      while (offered && node->segment_ahead().segments_stored() == stored_before &&
             std::chrono::steady_clock::now() < given_up) {
        std::this_thread::sleep_for(1ms);
      }
      // Free the link's outgoing slot for the next round; the 64 MiB go
      // after the lock is released, as the poll would otherwise wait for it.
      std::optional<quonet_core::resource::OutgoingResource> resource;
      std::optional<quonet_core::resource::ResourceSource> source;
      std::vector<quonet_core::link::SegmentAhead> ahead;
      {
        auto core = lock_or_recover(*node->core());
        quonet_core::link::Link& held = core->links.at(link);
        resource = std::move(held.outgoing_resource);
        source = std::move(held.resource_source);
        ahead = std::move(held.segments_ahead);
        quonet_core::link::set_outgoing_resource(held, std::nullopt);
      }
    }
    stop = true;
    poller.join();
    // As many polls again while this thread does the same off-lock work
    // (copy, compression, encryption of segments 1 and 2, freeing) without
    // ever taking the core, so that both worst cases come from samples of
    // one size under one CPU and memory load, and their ratio shows only
    // the lock's share.
    stop = false;
    std::thread idle_poller([&] { idle = poll_waits(*node, stop); });
    for (int round = 0; round < OFFER_ROUNDS && control_snapshot; ++round) {
      auto built = quonet_core::node::NodeCore::build_resource_offer(*control_snapshot, data, std::nullopt, true,
                                                                     quonet_core::system_random());
      if (!built || !built->source) continue;
      quonet_core::node::NodeCore::SegmentAheadJob job;
      job.link_id = link;
      job.source = *built->source;
      job.params.mtu = control_snapshot->mtu;
      job.params.token_key = control_snapshot->token_key;
      job.params.active = control_snapshot->active;
      job.now_ms = control_snapshot->now_ms;
      benchmark::DoNotOptimize(quonet_core::node::NodeCore::build_segment_ahead(job, quonet_core::system_random()));
    }
    stop = true;
    idle_poller.join();
    if (!offered) state.SkipWithError("an offer was refused");
    idle_us = micros(idle.worst);
    offer_us = micros(during.worst);
    idle_p999 = percentile_us(idle.all, 0.999);
    offer_p999 = percentile_us(during.all, 0.999);
    idle_slow = static_cast<double>(idle.slow) / static_cast<double>(std::max<std::uint64_t>(idle.polls, 1));
    offer_slow = static_cast<double>(during.slow) / static_cast<double>(std::max<std::uint64_t>(during.polls, 1));
    offer_ms = took.count() / OFFER_ROUNDS;
    stored = static_cast<double>(node->segment_ahead().segments_stored());
  }
  // The offer's steps under the lock as the client takes them (snapshot,
  // install, drain), timed on their own: their sum, and the longest one, the
  // most a poll can have to wait for.
  using Micros = std::chrono::duration<double, std::micro>;
  double held_us = 0, prepare_us = 0, longest_us = 0;
  for (int round = 0; round < OFFER_ROUNDS; ++round) {
    std::optional<quonet_core::node::NodeCore::ResourceOfferSnapshot> snapshot;
    Micros held{0};
    auto timed = [&](auto&& step) {
      auto core = lock_or_recover(*node->core());
      const auto start = std::chrono::steady_clock::now();
      step(*core);
      const Micros took = std::chrono::steady_clock::now() - start;
      held += took;
      longest_us = std::max(longest_us, took.count());
      return took.count();
    };
    const double prepared = timed([&](quonet_core::node::NodeCore& core) {
      if (auto taken = core.prepare_resource_offer(link)) snapshot = *taken;
    });
    prepare_us = std::max(prepare_us, prepared);
    if (!snapshot) break;
    auto built = quonet_core::node::NodeCore::build_resource_offer(*snapshot, data, std::nullopt, true,
                                                                   quonet_core::system_random());
    if (!built) break;
    bool installed = false;
    timed([&](quonet_core::node::NodeCore& core) { installed = core.install_resource_offer(*built).has_value(); });
    if (!installed) break;
    timed([&](quonet_core::node::NodeCore& core) { benchmark::DoNotOptimize(core.take_transport_output()); });
    std::optional<quonet_core::resource::OutgoingResource> resource;
    std::optional<quonet_core::resource::ResourceSource> source;
    {
      auto core = lock_or_recover(*node->core());
      quonet_core::link::Link& holding = core->links.at(link);
      resource = std::move(holding.outgoing_resource);
      source = std::move(holding.resource_source);
      quonet_core::link::set_outgoing_resource(holding, std::nullopt);
    }
    held_us = std::max(held_us, held.count());
  }
  state.counters["offer_lock_held_us"] = held_us;
  state.counters["longest_lock_hold_us"] = longest_us;
  state.counters["prepare_lock_held_us"] = prepare_us;
  state.counters["idle_worst_wait_us"] = idle_us;
  state.counters["offer_worst_wait_us"] = offer_us;
  state.counters["offer_over_idle"] = idle_us > 0 ? offer_us / idle_us : 0;
  state.counters["p999_offer_over_idle"] = idle_p999 > 0 ? offer_p999 / idle_p999 : 0;
  state.counters["ms_per_offer"] = offer_ms;
  // Segments the node's worker built ahead and stored: one per offer.
  state.counters["segments_ahead"] = stored;
  // The share of polls that waited over 100 us: scheduling noise shows in
  // both phases alike, a lock held long only during the offers.
  state.counters["idle_slow_share"] = idle_slow;
  state.counters["offer_slow_share"] = offer_slow;
  (void)node->stop_node();
}

}  // namespace

BENCHMARK(BM_PathPollDuringOffer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
