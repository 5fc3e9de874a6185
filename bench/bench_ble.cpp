// Bluetooth LE fragmentation: one 500-byte packet cut at a link MTU and
// rebuilt by a link's reassembler, beside a plain 500-byte copy measured in
// the same run. The copy is this machine's ceiling; `copies_per_packet`, the
// ratio of the two, is the figure to watch. At MTU 23 the packet takes 34
// fragments, at 517 one. Both sides are timed in thread CPU time, so a busy
// machine that preempts the long loop more than the short one does not skew
// the ratio.
//
// The same packet also goes from one session core to another through the
// in-memory radio (plan, fragments, intake, reassembly, delivery), beside
// fragment + reassemble alone in the same run: `over_fragment_reassemble`
// is what the session adds, to be kept at most 2. `cut_and_channel_ns` is
// the part of it no session can shed: the packet cut into a batch and
// handed from the interface task to the connection's task through a
// command channel, which hands an earlier batch's buffers back. The three
// are timed in alternating blocks of the same packets.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "quonet_core/framing/ble.h"
#include "quonet_core/log.h"
#include "quonet_std/interfaces/ble/testing/radio.h"

namespace {

using quonet_core::Bytes;
using namespace quonet_core::framing;

constexpr std::size_t BLE_BENCH_PACKET = 500;
constexpr int BLE_BENCH_COPIES = 2000000;

Bytes ble_bench_packet() {
  Bytes p(BLE_BENCH_PACKET);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return p;
}

double ble_bench_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double ble_bench_copy_ns(const Bytes& packet) {
  Bytes out(packet.size());
  const double start = ble_bench_cpu_ns();
  for (int i = 0; i < BLE_BENCH_COPIES; ++i) {
    std::memcpy(out.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  return (ble_bench_cpu_ns() - start) / BLE_BENCH_COPIES;
}

// One link's cutting and rebuilding of a packet, kept from one call to the
// next so that its rounds can be taken in blocks between the session's.
//
// Each round cuts into the next of as many lists as the session's batches
// go round in (the command channel's ring and the plan's own): a copy is
// much slower where its source and destination sit close modulo a page,
// and a single list would make the figure a lottery of where the heap put
// it, which the session's batches average over.
class BleBenchAlone {
 public:
  // Cuts and rebuilds `packet` `rounds` more times; false when a packet does
  // not come back whole.
  bool run(const Bytes& packet, std::size_t mtu, std::int64_t rounds) {
    const double start = ble_bench_cpu_ns();
    for (std::int64_t i = 0; i < rounds; ++i) {
      BleFragmentList& fragments = lists_[next_];
      next_ = next_ + 1 == lists_.size() ? 0 : next_ + 1;
      if (!ble_fragment_into(packet, mtu, fragments)) return false;
      BleOutcome outcome;
      for (std::size_t k = 0; k < fragments.size(); ++k)
        outcome = ble_reassemble(reassembler_, fragments[k], ++now_, &budget_);
      if (outcome.kind != BleOutcomeKind::Complete || outcome.packet.size() != packet.size()) return false;
      benchmark::DoNotOptimize(outcome.packet.data());
    }
    ns_ += ble_bench_cpu_ns() - start;
    rounds_ += rounds;
    return true;
  }
  // CPU nanoseconds per packet so far.
  double packet_ns() const { return rounds_ > 0 ? ns_ / static_cast<double>(rounds_) : 0; }
  std::size_t fragment_count() const { return lists_.front().size(); }

 private:
  std::array<BleFragmentList, quonet_std::interfaces::ble::BLE_COMMAND_CAPACITY + 1> lists_;
  std::size_t next_ = 0;
  BleReassembler reassembler_;
  BleRxBudget budget_;
  std::uint64_t now_ = 0;
  double ns_ = 0;
  std::int64_t rounds_ = 0;
};

// What one packet's crossing between two tasks costs alone: the packet cut
// into a batch and passed through a command channel, each side keeping the
// batch the channel hands back, as the session and the connection's task
// do. Kept between calls like BleBenchAlone.
class BleBenchChannel {
 public:
  BleBenchChannel() : channel_(quonet_std::interfaces::ble::make_ble_command_channel(io_.get_executor())) {}
  bool run(const Bytes& packet, std::size_t mtu, std::int64_t rounds) {
    auto& [sender, receiver] = channel_;
    const double start = ble_bench_cpu_ns();
    for (std::int64_t i = 0; i < rounds; ++i) {
      if (!ble_fragment_into(packet, mtu, batch_)) return false;
      if (sender.try_send(std::move(batch_)) != quonet_std::driver::TrySend::Sent) return false;
      if (!receiver.try_receive(got_)) return false;
      benchmark::DoNotOptimize(got_.bytes().data());
    }
    ns_ += ble_bench_cpu_ns() - start;
    rounds_ += rounds;
    return true;
  }
  double packet_ns() const { return rounds_ > 0 ? ns_ / static_cast<double>(rounds_) : 0; }

 private:
  asio::io_context io_;
  std::pair<quonet_std::interfaces::ble::BleCommandSender, quonet_std::interfaces::ble::BleCommandReceiver> channel_;
  BleFragmentList batch_;
  BleFragmentList got_;
  double ns_ = 0;
  std::int64_t rounds_ = 0;
};

void BM_BleFragmentReassemble(benchmark::State& state) {
  const auto mtu = static_cast<std::size_t>(state.range(0));
  const Bytes packet = ble_bench_packet();
  const double copy_ns = ble_bench_copy_ns(packet);
  BleBenchAlone alone;
  for (auto _ : state) {
    if (!alone.run(packet, mtu, 1000)) {
      state.SkipWithError("not rebuilt");
      break;
    }
  }
  const double packet_ns = alone.packet_ns();
  state.counters["fragments"] = static_cast<double>(alone.fragment_count());
  state.counters["packet_ns"] = packet_ns;
  state.counters["copy_ns"] = copy_ns;
  state.counters["copies_per_packet"] = packet_ns / copy_ns;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1000 * packet.size()));
}

void BM_BleRadioPacket(benchmark::State& state) {
  using namespace quonet_std::interfaces::ble::testing;
  const auto mtu = static_cast<std::size_t>(state.range(0));
  const Bytes packet = ble_bench_packet();
  quonet_core::log::set_sink(nullptr);
  Radio radio(mtu, quonet_core::Hash16{0x0A, 0xAA, 0x01}, quonet_core::Hash16{0x0B, 0xBB, 0x02});
  link_up(radio);
  if (radio.nodes[0].core->links.links.size() != 1 || radio.nodes[1].core->links.links.size() != 1) {
    state.SkipWithError("the link did not come up");
    return;
  }
  // A daemon at its usual level formats none of the per-packet records.
  radio.timeline.recording = false;
  Node& from = radio.nodes[0];
  Node& to = radio.nodes[1];
  std::int64_t sent = 0;
  // The session's packets are timed in blocks, each followed by as many
  // rounds of the two figures beside it: on a shared machine whose speed
  // drifts over a run, every figure then sees the same stretches of it,
  // and their ratio holds where figures timed one after the other do not.
  constexpr std::int64_t block = 1024;
  BleBenchAlone alone;
  BleBenchChannel channel;
  double session_ns = 0;
  bool figures_ok = true;
  // Every packet takes the interface task's paths without a coroutine
  // first; only what they decline goes to a coroutine, which the link that
  // is up never needs. The loop itself stays out of a coroutine frame, whose
  // every variable would be a load and a store in memory.
  auto send_slow = [&](bool outbound_taken) -> asio::awaitable<void> {
    if (!outbound_taken) co_await from.core->on_outbound(packet, std::nullopt);
    co_await radio.exchange();
  };
  double block_start = ble_bench_cpu_ns();
  for (auto _ : state) {
    const bool taken = from.core->try_outbound(packet, std::nullopt);
    if (!taken || !radio.settle()) radio.run(send_slow(taken));
    // Every packet's length, and every 1024th whole: the comparison alone
    // would cost a third of what is timed at the large MTU.
    if (to.delivered.size() != 1 || to.delivered.front().size() != packet.size() ||
        (sent % 1024 == 0 && to.delivered.front() != packet)) {
      state.SkipWithError("the packet did not arrive whole");
      break;
    }
    to.delivered.clear();
    if (++sent % block == 0) {
      session_ns += ble_bench_cpu_ns() - block_start;
      figures_ok = figures_ok && alone.run(packet, mtu, block) && channel.run(packet, mtu, block);
      block_start = ble_bench_cpu_ns();
    }
  }
  session_ns += ble_bench_cpu_ns() - block_start;
  // A run too short for one block still gets figures beside it.
  if (sent < block) figures_ok = figures_ok && alone.run(packet, mtu, block) && channel.run(packet, mtu, block);
  if (!figures_ok) state.SkipWithError("the packet was not rebuilt alone");
  const double packet_ns = session_ns / static_cast<double>(std::max<std::int64_t>(sent, 1));
  const double alone_ns = alone.packet_ns();
  const double channel_ns = channel.packet_ns();
  state.counters["packet_ns"] = packet_ns;
  state.counters["fragment_reassemble_ns"] = alone_ns;
  // The channel's share of packet_ns, for reading the ratio below.
  state.counters["cut_and_channel_ns"] = channel_ns;
  state.counters["over_fragment_reassemble"] = alone_ns > 0 ? packet_ns / alone_ns : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(sent) * static_cast<std::int64_t>(packet.size()));
}

}  // namespace

BENCHMARK(BM_BleFragmentReassemble)->Arg(23)->Arg(517);
BENCHMARK(BM_BleRadioPacket)->Arg(23)->Arg(517);
