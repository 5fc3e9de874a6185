// 500-byte packets through a TCP interface pair on loopback: from the
// client's outbound queue to the accepted connection's inbound queue, the
// client and the server each on a runtime thread of its own and a third
// thread feeding and draining the queues as the event loop would. Beside it,
// the machine's own limit in the same run: the same framed buffers written
// to a loopback socket in batches of up to 64 KiB and read back in 64 KiB
// reads.
// Both count frames as items; the interface case also reports CPU time per
// frame over all its threads. The "flags" variants send packets made only of
// 0x7E, which the framing doubles.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "bench/loop_stand_in.h"
#include "bench/plain_stream_copy.h"
#include "bench/thread_cpu_time.h"
#include "quonet_core/framing/hdlc.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "quonet_std/interfaces/tcp/client.h"
#include "quonet_std/interfaces/tcp/server.h"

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
    qi::tcp::TcpServerSettings server;
    server.name = "bench";
    server.listen_address = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    server.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(100);
    server.new_interfaces = new_interfaces;
    server.buffer_size = 256;
    auto bound = server_runtime.call([&] { return qi::tcp::bind_tcp_server(server_runtime.executor(), server); });
    if (!bound) std::abort();

    qi::tcp::TcpClientSettings settings;
    settings.name = "tcp_client_0";
    settings.target = *bound;
    settings.buffer_size = 256;
    auto record = client_runtime.call([&] { return qi::tcp::spawn_tcp_client(client_runtime.executor(), settings); });
    if (!record) std::abort();
    client.emplace(std::move(*record));
    for (int i = 0; i < 5000 && !accepted; ++i) {
      if (auto r = new_interface_receiver->try_receive()) accepted.emplace(std::move(*r));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!accepted) std::abort();
    client->flags->wait_ready();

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

void BM_TcpInterfacePair(benchmark::State& state) {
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
BENCHMARK(BM_TcpInterfacePair)->Arg(0)->Arg(1)->ArgNames({"flags"})->UseRealTime()->MinTime(1.0);

// The same framed buffers over a plain loopback connection.
void BM_PlainLoopbackCopy(benchmark::State& state) {
  const bool flags = state.range(0) != 0;
  Bytes framed;
  quonet_core::framing::hdlc_frame(bench_packet(flags), framed);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const int reader = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  // As the interface's own connections: the last segment of a batch does
  // not wait for the acknowledgement of the one before.
  const int one = 1;
  ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  plain_stream_copy(state, writer, reader, framed, frames_per_iteration);
  ::close(writer);
  ::close(reader);
}
BENCHMARK(BM_PlainLoopbackCopy)->Arg(0)->Arg(1)->ArgNames({"flags"})->UseRealTime()->MinTime(1.0);

}  // namespace
