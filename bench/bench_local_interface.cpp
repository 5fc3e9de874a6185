// 500-byte packets from a client node's local shared-instance interface to
// the daemon side's accepted connection, outbound queue to inbound queue,
// each end on a runtime thread of its own and a third thread feeding and
// draining the queues as the event loop would. Beside it, the machine's own
// limit in the same run: the same framed bytes written to a Unix socketpair
// in batches of up to 64 KiB and read back in 64 KiB reads. Both count
// frames as items; the interface case also reports CPU time per frame over
// all its threads.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bench/loop_stand_in.h"
#include "bench/plain_stream_copy.h"
#include "bench/thread_cpu_time.h"
#include "quonet_core/framing/hdlc.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "quonet_std/interfaces/local/interface.h"

namespace {

namespace qi = quonet_std::interfaces;
using quonet_core::Bytes;
using quonet_std::testing::RuntimeThread;

constexpr std::size_t packet_length = 500;
constexpr std::size_t frames_per_iteration = 2000;

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return rusage_seconds(usage);
}

Bytes bench_packet(bool flags) { return Bytes(packet_length, flags ? 0x7E : 0x5A); }

// A connected client and accepted connection, with the event loop's ends of
// their queues held here.
struct InterfacePair {
  RuntimeThread server_runtime;
  RuntimeThread client_runtime;
  RuntimeThread loop_runtime;
  qi::NewInterfaceSender new_interfaces;
  std::optional<quonet_std::driver::QueueReceiver<quonet_std::driver::InterfaceEntry>> new_interface_receiver;
  std::optional<quonet_std::driver::InterfaceEntry> client;
  std::optional<quonet_std::driver::InterfaceEntry> accepted;
  std::optional<LoopStandIn> loop;

  InterfacePair() {
    auto [sender, receiver] = quonet_std::driver::make_bounded_queue<quonet_std::driver::InterfaceEntry>(
        quonet_std::driver::long_lived_queue_executor(), quonet_std::driver::NEW_INTERFACE_CHANNEL_CAPACITY);
    new_interfaces = sender;
    new_interface_receiver.emplace(std::move(receiver));
    std::random_device rd;
    const std::string instance = "bench" + std::to_string(rd()) + std::to_string(rd());
    qi::local::LocalServerSettings server;
    server.instance_name = instance;
    server.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(100);
    server.new_interfaces = new_interfaces;
    server.id = 99;
    auto bound = server_runtime.call([&] { return qi::local::bind_local_server(server_runtime.executor(), server); });
    if (!bound) std::abort();

    qi::local::LocalClientSettings settings;
    settings.instance_name = instance;
    settings.id = 0;
    auto record =
        client_runtime.call([&] { return qi::local::start_local_client(client_runtime.executor(), settings); });
    if (!record) std::abort();
    client.emplace(std::move(*record));
    for (int i = 0; i < 5000 && !accepted; ++i) {
      if (auto r = new_interface_receiver->try_receive()) accepted.emplace(std::move(*r));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!accepted) std::abort();

    loop.emplace(loop_runtime, *client, *accepted);
  }

  ~InterfacePair() {
    // The event loop's end: the records go while the runtimes still run.
    loop.reset();
    client.reset();
    accepted.reset();
    new_interface_receiver.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

void BM_LocalInterfacePair(benchmark::State& state) {
  const bool flags = state.range(0) != 0;
  InterfacePair pair;
  const Bytes packet = bench_packet(flags);
  const double cpu_before = process_cpu_seconds();
  std::size_t frames = 0;
  for (auto _ : state) {
    pair.loop->move_frames(frames_per_iteration, packet);
    frames += frames_per_iteration;
  }
  const double cpu = process_cpu_seconds() - cpu_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["cpu_us_per_frame"] = frames ? cpu * 1e6 / static_cast<double>(frames) : 0;
}
BENCHMARK(BM_LocalInterfacePair)->Arg(0)->Arg(1)->ArgNames({"flags"})->UseRealTime()->MinTime(1.0);

// The same framed bytes over a plain Unix socketpair.
void BM_PlainSocketpairCopy(benchmark::State& state) {
  const bool flags = state.range(0) != 0;
  Bytes framed;
  quonet_core::framing::hdlc_frame(bench_packet(flags), framed);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  plain_stream_copy(state, fds[0], fds[1], framed, frames_per_iteration);
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_PlainSocketpairCopy)->Arg(0)->Arg(1)->ArgNames({"flags"})->UseRealTime()->MinTime(1.0);

}  // namespace
