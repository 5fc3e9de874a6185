// 500-byte packets written into a pty and taken from the inbound queue of a
// serial-line interface on its other end: HDLC frames to the radio-board
// serial interface, KISS data frames to a VNode I/O task and to a KISS TNC
// interface. Beside them a plain copy of the same bytes through the same
// pty with the same read size (all three read 1024 bytes at a time): the
// pty's own rate in this run is the limit the interfaces are held to.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "quonet_core/framing/hdlc.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/kiss/interface.h"
#include "quonet_std/interfaces/serial/serial_interface.h"
#include "quonet_std/interfaces/vnode/command.h"
#include "quonet_std/interfaces/vnode/io_task.h"

namespace {

namespace qs = quonet_std::interfaces::serial;
namespace vn = quonet_std::interfaces::vnode;
using quonet_core::Bytes;

constexpr std::size_t BENCH_PACKET = 500;
constexpr std::size_t BENCH_READ = 1024;
constexpr std::size_t PER_ROUND = 200;
// The raw copy reads as much at a time as the interfaces do.
static_assert(vn::VNODE_READ_BUFFER == BENCH_READ && quonet_std::interfaces::kiss::KISS_READ_BUFFER == BENCH_READ);

struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path = ::ttyname(slave);
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
};

Bytes bench_packet() {
  Bytes packet(BENCH_PACKET);
  // Every value once in a while, those the framings escape included.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  return packet;
}

Bytes framed_packet() {
  Bytes framed;
  quonet_core::framing::hdlc_frame(bench_packet(), framed);
  return framed;
}

Bytes kiss_framed_packet() { return vn::vnode_data_frame(bench_packet()); }

// Writes `count` copies into the master, waiting whenever the pty is full.
void write_frames(int fd, const Bytes& framed, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = 0;
    while (at < framed.size()) {
      const ssize_t n = ::write(fd, framed.data() + at, framed.size() - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
}

// Takes `PER_ROUND` frames per iteration from `inbound` while a thread
// writes them into the pty.
template <typename Receiver>
void measure_inbound(benchmark::State& state, const Pty& pty, const Bytes& framed, Receiver& inbound) {
  std::size_t frames = 0;
  for (auto _ : state) {
    std::thread writer([&] { write_frames(pty.master, framed, PER_ROUND); });
    std::size_t got = 0;
    while (got < PER_ROUND) {
      if (inbound.try_receive()) {
        ++got;
      } else {
        std::this_thread::yield();
      }
    }
    writer.join();
    frames += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * BENCH_PACKET));
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

void BM_SerialInterfaceInbound(benchmark::State& state) {
  Pty pty;
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  qs::SerialInterfaceSettings s;
  s.name = "serial_bench";
  s.port = pty.path;
  s.buffer_size = 256;
  auto entry = qs::spawn_serial_interface(ctx.get_executor(), s);
  if (!entry) throw std::runtime_error("spawn");
  // The duty-hold query marks the wait loop as running.
  {
    std::uint8_t buf[64];
    pollfd p{pty.master, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::read(pty.master, buf, sizeof buf) <= 0) throw std::runtime_error("no start");
  }
  measure_inbound(state, pty, framed_packet(), *entry->inbound);
  guard.reset();
  ctx.stop();
  runner.join();
}
BENCHMARK(BM_SerialInterfaceInbound)->UseRealTime()->MinTime(1.0);

void BM_VNodeIoInbound(benchmark::State& state) {
  Pty pty;
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  quonet_std::driver::InterfaceSettings queues;
  queues.name = "vnode_bench";
  queues.buffer_size = 64;
  queues.inbound_capacity = 256;
  auto made = quonet_std::interfaces::make_new_interface(std::move(queues), true);
  if (!made) throw std::runtime_error("queues");
  auto port = quonet_std::radio::open_serial_port(ctx.get_executor(), pty.path, {});
  if (!port) throw std::runtime_error("port");
  vn::VNodeIoSettings io;
  io.tx.name = "vnode_bench";
  io.tx.bandwidth = 125000;
  io.tx.spreading_factor = 7;
  io.tx.coding_rate = 5;
  io.jitter.slot_ms = 24;
  io.jitter.generator = 1;
  io.inbound = made->handle.inbound;
  io.stats = made->handle.stats;
  auto outbound = std::make_shared<quonet_std::interfaces::OutboundTake>(std::move(made->handle.outbound));
  asio::co_spawn(ctx, vn::run_vnode_io(*port, outbound, std::move(io)), asio::detached);
  std::thread runner([&] { ctx.run(); });
  measure_inbound(state, pty, kiss_framed_packet(), *made->entry.inbound);
  guard.reset();
  ctx.stop();
  runner.join();
}
BENCHMARK(BM_VNodeIoInbound)->UseRealTime()->MinTime(1.0);

void BM_KissInterfaceInbound(benchmark::State& state) {
  Pty pty;
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  quonet_std::interfaces::kiss::KissSettings s;
  s.name = "kiss_bench";
  s.port = pty.path;
  s.buffer_size = 256;
  auto entry = quonet_std::interfaces::kiss::new_kiss_interface(ctx.get_executor(), std::move(s));
  if (!entry) throw std::runtime_error("spawn");
  // Online once the TNC configuration is written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (entry->stats->online.load() == 0) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never online");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  measure_inbound(state, pty, kiss_framed_packet(), *entry->inbound);
  guard.reset();
  ctx.stop();
  runner.join();
}
BENCHMARK(BM_KissInterfaceInbound)->UseRealTime()->MinTime(1.0);

void BM_PtyRawCopy(benchmark::State& state, Bytes framed) {
  Pty pty;
  std::size_t frames = 0;
  for (auto _ : state) {
    std::thread writer([&] { write_frames(pty.master, framed, PER_ROUND); });
    std::size_t left = framed.size() * PER_ROUND;
    std::uint8_t buf[BENCH_READ];
    while (left > 0) {
      const ssize_t n = ::read(pty.slave, buf, std::min(sizeof buf, left));
      if (n > 0) left -= static_cast<std::size_t>(n);
    }
    writer.join();
    frames += PER_ROUND;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * BENCH_PACKET));
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK_CAPTURE(BM_PtyRawCopy, hdlc, framed_packet())->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_PtyRawCopy, kiss, kiss_framed_packet())->UseRealTime()->MinTime(1.0);

}  // namespace
