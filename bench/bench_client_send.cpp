// A client program's single packet: PacketSender send on a running node that
// is not attached to a daemon (so no RPC call), from the program's own
// runtime: the core lock, send_packet (encryption to the destination's
// identity, packing, routing, the receipt) and the hand-over to the event
// loop. The node has a path to the destination over a memory link to a
// second node, which drops what it cannot deliver.
//
// Beside it, in the same run, the primitives a packet cannot do without:
// X25519 key generation and agreement, HKDF to the token key, the token
// encryption of the payload and one SHA-256 of the packet.
// `baseline_per_send` is how many of those fit in one send; the target is at
// most 1.5.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "bench/client_node_support.h"
#include "quonet_core/crypto/token.h"
#include "quonet_core/hash.h"
#include "quonet_core/identity.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/assembly/client.h"
#include "quonet_std/iface/testing/memory_link.h"

namespace {

using namespace quonet_std::driver;
using namespace quonet_std::assembly;
using quonet_core::Bytes;
using quonet_core::Hash16;

constexpr std::size_t CLIENT_SEND_PAYLOAD = 200;
constexpr int CLIENT_SEND_COUNT = 20000;

InterfaceSettings client_send_side(VarimeshNode& node, std::string name) {
  InterfaceSettings s;
  s.id = node.next_interface_id()->fetch_add(1);
  s.name = std::move(name);
  s.hw_mtu = 16384;
  return s;
}

double client_send_rate(auto&& work, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) work(i);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return rounds / took.count();
}

asio::awaitable<int> client_send_all(PacketSender& sender, const Bytes& payload, int count) {
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    if (co_await sender.send(payload)) ++sent;
  }
  co_return sent;
}

void BM_ClientPacketSend(benchmark::State& state) {
  // Nothing is logged: a sink's cost is not the send's.
  quonet_core::log::set_sink(nullptr);
  auto sender_node = quonet_bench::bench_client_node(4096);
  auto peer_node = quonet_bench::bench_client_node(4096);
  if (!sender_node->start_driver() || !peer_node->start_driver()) {
    state.SkipWithError("nodes did not start");
    return;
  }
  MemoryLink link = make_memory_link(*sender_node->node_executor(), client_send_side(*sender_node, "to-peer"),
                                     *peer_node->node_executor(), client_send_side(*peer_node, "to-sender"));
  const quonet_core::InterfaceId via = link.a.interface_id;
  sender_node->send_new_interface(std::move(link.a));
  peer_node->send_new_interface(std::move(link.b));
  while (lock_or_recover(*sender_node->core())->transport.find_interface(via) == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // What an announce of the destination would have taught the sender.
  const quonet_core::Identity target = quonet_core::generate_identity(quonet_core::system_random());
  Hash16 destination{};
  destination.fill(0x5D);
  {
    auto core = lock_or_recover(*sender_node->core());
    quonet_core::transport::KnownIdentity known;
    std::copy(target.x25519_public_key().begin(), target.x25519_public_key().end(), known.public_key.begin());
    std::copy(target.ed25519_public_key().begin(), target.ed25519_public_key().end(), known.public_key.begin() + 32);
    core->transport.storage.insert_known_identity(destination, known);
    quonet_core::transport::PathEntry path;
    path.interface = via;
    path.hops = 1;
    path.expires = core->transport.clock.now_ms() + 86'400'000;
    core->transport.storage.insert_path(destination, path);
  }

  const Bytes payload(CLIENT_SEND_PAYLOAD, 0x42);
  quonet_core::RandomSource& random = quonet_core::system_random();
  Bytes packet(19 + 32 + 16 + payload.size() / 16 * 16 + 16 + 32, 0x17);
  const double baseline_rate = client_send_rate(
      [&](int) {
        const auto ephemeral = random.bytes<32>();
        const auto iv = random.bytes<16>();
        benchmark::DoNotOptimize(quonet_core::x25519_public_from_private(ephemeral));
        std::array<std::uint8_t, 64> key{};
        benchmark::DoNotOptimize(quonet_core::x25519_token_key(ephemeral, target.x25519_public_key(), target.hash(), key));
        benchmark::DoNotOptimize(quonet_core::crypto::token_encrypt(key, iv, payload));
        benchmark::DoNotOptimize(quonet_core::full_hash(packet));
      },
      CLIENT_SEND_COUNT / 4);

  PacketSender sender = new_sender(*sender_node, destination);
  asio::io_context program;
  double rate = 0;
  for (auto _ : state) {
    auto done = asio::co_spawn(program, client_send_all(sender, payload, CLIENT_SEND_COUNT), asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    program.run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    program.restart();
    if (done.get() != CLIENT_SEND_COUNT) state.SkipWithError("a send was refused");
    rate = CLIENT_SEND_COUNT / took.count();
  }
  state.counters["sends_per_s"] = rate;
  state.counters["baseline_per_s"] = baseline_rate;
  state.counters["baseline_per_send"] = baseline_rate / rate;
  (void)sender_node->stop_node();
  (void)peer_node->stop_node();
}

}  // namespace

BENCHMARK(BM_ClientPacketSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
