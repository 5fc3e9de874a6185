// Runtime foundations beside their plain counterparts:
// - the event log's queued sink, end to end (one thread building six-field
//   records, the writer thread writing them) and the writer alone draining
//   built lines, each beside one buffered write per 8192 lines of the same
//   bytes, the machine's own ceiling for writing those lines;
// - lock_or_recover plus release beside a bare std::mutex.
// Every case counts lines (or locks) as items, so the rates compare directly.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quonet_std/event_log.h"
#include "quonet_std/sync_ext.h"

namespace {

using quonet_core::log::Field;
using quonet_core::log::Level;
using quonet_core::log::Record;

constexpr std::size_t batch_lines = quonet_std::EVENT_LOG_QUEUE_CAP;
constexpr int batches = 40;

int scratch_file() {
  char path[] = "/tmp/quonet-bench-event-log-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  ::unlink(path);
  return fd;
}

// Six fields as a per-packet record carries them.
std::vector<Field> six_fields(std::size_t i) {
  return {{"iface", "TCPInterface[10.0.0.1:4242]"},
          {"type", "data"},
          {"dst", "6b5d2f1a9c7e3b4d8a0f1e2d3c4b5a69"},
          {"hops", std::to_string(i % 8)},
          {"len", std::to_string(100 + i % 400)},
          {"ph", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"}};
}

std::vector<std::string> built_lines() {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < batch_lines; ++i) {
    const auto fields = six_fields(i);
    lines.push_back(
        quonet_std::build_event_line(Record{"quonet_core::pkt", Level::Trace, "PKT_RX", fields, {}, {}}, "local", i)
            .line);
  }
  return lines;
}

void BM_EventLogBufferedWriteBaseline(benchmark::State& state) {
  const auto lines = built_lines();
  const int fd = scratch_file();
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    for (const auto& l : lines) {
      buffer += l;
      buffer += '\n';
    }
    if (::pwrite(fd, buffer.data(), buffer.size(), 0) < 0) state.SkipWithError("write failed");
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch_lines));
}

void BM_EventLogQueuedEndToEnd(benchmark::State& state) {
  const int fd = scratch_file();
  // The writer thread never ends, so its queue is never freed.
  auto* queue = new quonet_std::EventLogQueue(fd, "local", std::chrono::steady_clock::now());
  std::thread([queue] { queue->run_writer(); }).detach();
  quonet_std::EventLogLayer layer(std::chrono::steady_clock::now(),
                                  [queue](std::uint64_t t, std::string line) { queue->push(t, std::move(line)); });
  std::vector<std::vector<Field>> fields;
  for (std::size_t i = 0; i < 64; ++i) fields.push_back(six_fields(i));
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch_lines; ++i) {
      layer.on_event(Record{"quonet_core::pkt", Level::Trace, "PKT_RX", fields[i % fields.size()], {}, {}});
    }
    auto& c = queue->counters();
    while (c.written.load(std::memory_order_acquire) < c.queued.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
  }
  if (queue->counters().dropped.load() != 0) state.SkipWithError("lines dropped");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch_lines));
}

void BM_EventLogWriterDrain(benchmark::State& state) {
  const auto lines = built_lines();
  const int fd = scratch_file();
  quonet_std::EventLogQueue queue(fd, "local", std::chrono::steady_clock::now());
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < lines.size(); ++i) queue.push(i, lines[i]);
    ::lseek(fd, 0, SEEK_SET);
    state.ResumeTiming();
    benchmark::DoNotOptimize(queue.write_batch());
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch_lines));
}

void BM_BareMutex(benchmark::State& state) {
  std::mutex m;
  int value = 0;
  for (auto _ : state) {
    std::lock_guard lock(m);
    benchmark::DoNotOptimize(++value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LockOrRecover(benchmark::State& state) {
  quonet_std::TrackedMutex<int> m(0);
  for (auto _ : state) {
    auto guard = quonet_std::lock_or_recover(m);
    benchmark::DoNotOptimize(++*guard);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_EventLogBufferedWriteBaseline)->Iterations(batches)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventLogQueuedEndToEnd)->Iterations(batches)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventLogWriterDrain)->Iterations(batches)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareMutex);
BENCHMARK(BM_LockOrRecover);
