// The process's log sink with its one pass over every record's texts (text
// that would steer a terminal escaped), beside the same console writing the
// same line without the pass, in the same run: batches of the two
// alternate, so the machine's noise falls on both alike. The pass over a
// typical info line should cost no more than a few per cent. A record below
// the level costs only the level check, before anything is formatted.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/log.h"
#include "quonet_std/logging.h"
#include "quonet_std/text_render.h"

namespace {

namespace log = quonet_core::log;
using quonet_std::ConsoleLog;
using quonet_std::LogFilter;
using quonet_std::ProcessLogSink;

constexpr std::string_view LOG_BENCH_TARGET = "quonet_std::interfaces::tcp::client";
constexpr int LOG_BENCH_BATCH = 256;

// The console's file: the null device, where a write costs least, so the
// pass weighs most against it.
std::FILE* log_bench_null() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

// Alternating batches of the plain console write and of the sink; reports
// each one's time per line and the sink's share over the plain path.
void log_bench_pair(benchmark::State& state, const log::Record& record) {
  ConsoleLog plain(false, log_bench_null());
  ProcessLogSink sink(*LogFilter::parse("info"), false, std::nullopt, log_bench_null());
  using Clock = std::chrono::steady_clock;
  Clock::duration plain_time{};
  Clock::duration sink_time{};
  std::int64_t lines = 0;
  const auto plain_batch = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < LOG_BENCH_BATCH; ++i) plain.write(record.target, record.level, log::format_record(record));
    plain_time += Clock::now() - start;
  };
  const auto sink_batch = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < LOG_BENCH_BATCH; ++i) sink.write(record);
    sink_time += Clock::now() - start;
  };
  // Each goes first every other time: neither gains from following the other.
  bool plain_first = true;
  for (auto _ : state) {
    if (plain_first) {
      plain_batch();
      sink_batch();
    } else {
      sink_batch();
      plain_batch();
    }
    plain_first = !plain_first;
    lines += LOG_BENCH_BATCH;
  }
  const auto ns = [&](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           static_cast<double>(lines);
  };
  state.counters["plain_ns"] = ns(plain_time);
  state.counters["sink_ns"] = ns(sink_time);
  state.counters["extra_pct"] = 100.0 * (ns(sink_time) / ns(plain_time) - 1.0);
  state.SetItemsProcessed(2 * lines);
}

void BM_LogSinkInfoLine(benchmark::State& state) {
  const std::string text =
      "TCPClientInterface[autoconnect/hub-a/127.0.0.1:4242]: connected to 127.0.0.1:4242 after 3 attempts";
  log_bench_pair(state, log::Record{LOG_BENCH_TARGET, log::Level::Info, {}, {}, text});
}
BENCHMARK(BM_LogSinkInfoLine)->MinTime(1.0);

void BM_LogSinkEventRecord(benchmark::State& state) {
  const std::vector<log::Field> fields{{"dst", "00112233445566778899aabbccddeeff"},
                                       {"hops", "2"},
                                       {"iface", "TCPInterface[Client_on_hub/10.0.0.1:4242]"},
                                       {"len", "183"},
                                       {"ph", "8899aabbccddeeff0011223344556677"},
                                       {"type", "DATA"}};
  log_bench_pair(state, log::Record{LOG_BENCH_TARGET, log::Level::Info, "PKT_RX", fields, {}});
}
BENCHMARK(BM_LogSinkEventRecord)->MinTime(1.0);

// A line that does need escaping: the copy is paid only here.
void BM_LogSinkHostileLine(benchmark::State& state) {
  const std::string text =
      "discovery: auto-connecting TCPServerInterface \"hub\x1b[31mRED\x1b]0;TITLE\x07\x7f\" "
      "at 127.0.0.1:4242";
  log_bench_pair(state, log::Record{LOG_BENCH_TARGET, log::Level::Info, {}, {}, text});
}
BENCHMARK(BM_LogSinkHostileLine)->MinTime(1.0);

// Below the level: the facade asks the installed sink and formats nothing.
void BM_LogSinkDisabledRecord(benchmark::State& state) {
  ProcessLogSink sink(*LogFilter::parse("info"), false, std::nullopt, log_bench_null());
  log::Sink* previous = log::sink();
  log::set_sink(&sink);
  std::uint64_t n = 0;
  for (auto _ : state) {
    log::messagef(LOG_BENCH_TARGET, log::Level::Debug, "UDP {} send error to {}: {}", "udp_0", "192.0.2.1:9", ++n);
  }
  log::set_sink(previous);
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_LogSinkDisabledRecord);

// The pass alone, over the info line, and with the record around it.
void BM_LogSinkScanOnly(benchmark::State& state) {
  const std::string text =
      "TCPClientInterface[autoconnect/hub-a/127.0.0.1:4242]: connected to 127.0.0.1:4242 after 3 attempts";
  for (auto _ : state) benchmark::DoNotOptimize(quonet_std::find_steering(text));
}
BENCHMARK(BM_LogSinkScanOnly);
void BM_LogSinkSafeRecordOnly(benchmark::State& state) {
  const std::string text =
      "TCPClientInterface[autoconnect/hub-a/127.0.0.1:4242]: connected to 127.0.0.1:4242 after 3 attempts";
  const log::Record r{LOG_BENCH_TARGET, log::Level::Info, {}, {}, text};
  for (auto _ : state) {
    quonet_std::LogSafeRecord safe(r);
    benchmark::DoNotOptimize(safe.record().message.data());
  }
}
BENCHMARK(BM_LogSinkSafeRecordOnly);

}  // namespace
