// 500-byte packets in HDLC frames written into a pty and taken from the
// radio-board serial interface's inbound queue, beside a plain copy of the
// same bytes through the same pty with the same read size: the pty's own
// rate in this run is the limit the interface is held to.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "quonet_core/framing/hdlc.h"
#include "quonet_std/interfaces/serial/serial_interface.h"

namespace {

namespace qs = quonet_std::interfaces::serial;
using quonet_core::Bytes;

constexpr std::size_t BENCH_PACKET = 500;
constexpr std::size_t BENCH_READ = 1024;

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

Bytes framed_packet() {
  Bytes packet(BENCH_PACKET);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  Bytes framed;
  quonet_core::framing::hdlc_frame(packet, framed);
  return framed;
}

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
  const Bytes framed = framed_packet();
  const std::size_t per_round = 200;
  std::size_t frames = 0;
  for (auto _ : state) {
    std::thread writer([&] { write_frames(pty.master, framed, per_round); });
    std::size_t got = 0;
    while (got < per_round) {
      if (entry->inbound->try_receive()) {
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
  guard.reset();
  ctx.stop();
  runner.join();
}
BENCHMARK(BM_SerialInterfaceInbound)->UseRealTime()->MinTime(1.0);

void BM_PtyRawCopy(benchmark::State& state) {
  Pty pty;
  const Bytes framed = framed_packet();
  const std::size_t per_round = 200;
  std::size_t frames = 0;
  for (auto _ : state) {
    std::thread writer([&] { write_frames(pty.master, framed, per_round); });
    std::size_t left = framed.size() * per_round;
    std::uint8_t buf[BENCH_READ];
    while (left > 0) {
      const ssize_t n = ::read(pty.slave, buf, std::min(sizeof buf, left));
      if (n > 0) left -= static_cast<std::size_t>(n);
    }
    writer.join();
    frames += per_round;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * BENCH_PACKET));
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_PtyRawCopy)->UseRealTime()->MinTime(1.0);

}  // namespace
