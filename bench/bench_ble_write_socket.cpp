// Bluetooth LE peripheral intake: 100,000 writes of 182 bytes (a 185-byte
// ATT MTU less its header) through one write socket, read by
// read_write_socket into the interface's event channel and taken off it by
// a consumer, beside a plain blocking recv loop over the same kind of socket
// in the same run. The plain loop is this machine's ceiling;
// `cost_vs_recv`, the ratio of the two times, is the figure to watch (the
// target is at most 3).

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "quonet_std/interfaces/ble/bluez/peripheral_io.h"

namespace {

namespace ble = quonet_std::interfaces::ble;

constexpr int WS_BENCH_MESSAGES = 100000;
constexpr std::size_t WS_BENCH_SIZE = 182;
constexpr std::uint64_t WS_BENCH_MTU = 185;

// A SEQPACKET pair with a writer thread sending every message on one end
// and then closing it; the other end is the caller's.
struct WsBenchFeed {
  int reader = -1;
  std::thread writer;

  WsBenchFeed() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    reader = pair[0];
    writer = std::thread([fd = pair[1]]() {
      std::vector<std::uint8_t> message(WS_BENCH_SIZE, 0x5a);
      for (int i = 0; i < WS_BENCH_MESSAGES; ++i) {
        message[0] = static_cast<std::uint8_t>(i);
        if (::send(fd, message.data(), message.size(), 0) != static_cast<ssize_t>(message.size())) std::abort();
      }
      ::close(fd);
    });
  }
  ~WsBenchFeed() { writer.join(); }
};

double ws_bench_plain_seconds() {
  WsBenchFeed feed;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buffer(WS_BENCH_MTU);
  int got = 0;
  while (::recv(feed.reader, buffer.data(), buffer.size(), 0) > 0) ++got;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(feed.reader);
  if (got != WS_BENCH_MESSAGES) std::abort();
  return std::chrono::duration<double>(elapsed).count();
}

asio::awaitable<void> ws_bench_consume(quonet_std::driver::QueueReceiver<ble::BleEvent> events, int& packets) {
  while (auto event = co_await events.receive()) {
    if (std::holds_alternative<ble::PeripheralData>(*event)) ++packets;
    if (std::holds_alternative<ble::PeripheralClosed>(*event)) break;
  }
}

double ws_bench_reader_seconds() {
  WsBenchFeed feed;
  asio::io_context io;
  auto [sender, receiver] = ble::make_ble_event_channel(io.get_executor());
  int packets = 0;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, ble::bluez::read_write_socket(feed.reader, std::move(sender), {1, 2, 3, 4, 5, 6}, WS_BENCH_MTU),
                 asio::detached);
  asio::co_spawn(io, ws_bench_consume(std::move(receiver), packets), asio::detached);
  io.run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (packets != WS_BENCH_MESSAGES) std::abort();
  return std::chrono::duration<double>(elapsed).count();
}

void BM_BleWriteSocketIntake(benchmark::State& state) {
  double reader = 0;
  double plain = 0;
  for (auto _ : state) {
    reader += ws_bench_reader_seconds();
    plain += ws_bench_plain_seconds();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["reader_msgs_per_s"] = WS_BENCH_MESSAGES * runs / reader;
  state.counters["recv_msgs_per_s"] = WS_BENCH_MESSAGES * runs / plain;
  state.counters["cost_vs_recv"] = reader / plain;
}

}  // namespace

BENCHMARK(BM_BleWriteSocketIntake)->Iterations(3)->Unit(benchmark::kMillisecond);
