#pragma once
// The machine's limit for a stream interface's bytes: framed packets written
// to a connected stream socket in batches of up to 64 KiB, as a stream
// interface writes what it has queued, and read back in 64 KiB reads by a
// thread that lives for the whole benchmark, as the interface's reader does.
// No framing work is done here, so this runs at least as fast as anything
// that moves the same bytes.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

inline void plain_stream_copy(benchmark::State& state, int writer, int reader, const std::vector<std::uint8_t>& framed,
                              std::size_t frames_per_round) {
  constexpr std::size_t batch_limit = 64 * 1024;
  const std::size_t frames_per_batch = std::max<std::size_t>(1, batch_limit / framed.size());
  std::vector<std::uint8_t> batch;
  for (std::size_t i = 0; i < frames_per_batch; ++i) batch.insert(batch.end(), framed.begin(), framed.end());

  std::atomic<std::size_t> read_total{0};
  std::thread consumer([&] {
    std::vector<std::uint8_t> buffer(batch_limit);
    for (;;) {
      const ssize_t n = ::read(reader, buffer.data(), buffer.size());
      if (n <= 0) break;
      read_total.fetch_add(static_cast<std::size_t>(n), std::memory_order_release);
      read_total.notify_one();
    }
  });
  auto write_all = [writer](const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
      const ssize_t n = ::write(writer, data, length);
      if (n <= 0) std::abort();
      data += n;
      length -= static_cast<std::size_t>(n);
    }
  };
  std::size_t frames = 0;
  std::size_t written = 0;
  for (auto _ : state) {
    for (std::size_t left = frames_per_round; left > 0;) {
      const std::size_t now = std::min(left, frames_per_batch);
      write_all(batch.data(), now * framed.size());
      left -= now;
    }
    written += framed.size() * frames_per_round;
    // Woken by the reader as bytes arrive, never by a timer.
    for (std::size_t seen = read_total.load(std::memory_order_acquire); seen < written;
         seen = read_total.load(std::memory_order_acquire)) {
      read_total.wait(seen, std::memory_order_acquire);
    }
    frames += frames_per_round;
  }
  ::shutdown(writer, SHUT_WR);
  consumer.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
