// The qnstatus text report of a 1,000-interface record beside the compact
// JSON text of the same record, in the same run: the report reads every
// member loosely and pads by characters, and should cost a small multiple of
// writing the record out (the target is at most 3 times).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_cli/status/json_output.h"
#include "quonet_cli/status/report.h"

namespace {

namespace status = quonet_cli::status;
using nlohmann::json;

constexpr int STATUS_BENCH_INTERFACES = 1'000;
// A fixed clock value that both dates the record's timestamps and is handed to the report as the
// current time, so ages such as burst_activated stay the same from run to run.
constexpr double STATUS_BENCH_NOW = 1'700'000'000.0;

// Built on the first call and kept for the life of the process, so the benchmarks share one
// record. Each of them takes the reference before its timed loop, which keeps the building out of
// the measurement.
const json& status_bench_record() {
  static const json record = [] {
    json interfaces = json::array();
    for (int i = 0; i < STATUS_BENCH_INTERFACES; ++i) {
      const std::string name =
          i % 2 ? fmt::format("TCPServerInterface[Uplink {}]", i) : fmt::format("VNodeInterface[LoRa {}]", i);
      // The members deliberately mix JSON types, numbers beside numbers held as strings, and the
      // different moduli vary the combinations. For i = 6 the status is true, mode 1, clients 1,
      // bitrate the string "5468.75", rxb the number 8641969 and txb the string "623084".
      json iface = {{"name", name},
                    {"status", i % 7 != 0},
                    {"mode", i % 6 + 1},
                    {"clients", i % 5},
                    {"bitrate", i % 3 ? json(10'000'000) : json("5468.75")},
                    {"ifac_netname", "mesh"},
                    {"ifac_signature", "Zm9vYmFyYmF6cXV4"},
                    {"ifac_size", 16},
                    {"rxb", 1'234'567ULL * static_cast<unsigned>(i + 1)},
                    {"txb", fmt::format("{}", 89'012 * (i + 1))},
                    {"rxs", 12'000.5 * i},
                    {"txs", 800 * i},
                    {"incoming_announce_frequency", 0.05 * i},
                    {"outgoing_announce_frequency", "0.4"},
                    {"incoming_pr_frequency", 0.1},
                    {"outgoing_pr_frequency", 0.02},
                    {"announce_rate_target", 3600},
                    {"announce_rate_penalty", 7200},
                    {"announce_rate_grace", 3},
                    {"announce_queue", i % 4},
                    {"held_announces", i % 3},
                    {"tx_queue_drops", i % 2},
                    {"burst_active", i % 11 == 0},
                    {"burst_activated", STATUS_BENCH_NOW - i},
                    {"pr_burst_active", false},
                    {"pr_burst_activated", 0}};
      // Even indexes, the VNodeInterface half, gain the radio members; odd ones lack these keys
      // altogether. mem_load is present but null, which is a different case from a missing key.
      if (i % 2 == 0) {
        iface.update({{"noise_floor", -118},
                      {"interference", 0},
                      {"interference_last_ts", STATUS_BENCH_NOW - 3600},
                      {"interference_last_dbm", -97.5},
                      {"last_rssi", -101},
                      {"last_snr", "7.25"},
                      {"cpu_load", 12.5},
                      {"cpu_temp", 41},
                      {"mem_load", nullptr},
                      {"battery_percent", "87.9"},
                      {"battery_state", "charging"},
                      {"airtime_short", 1.25},
                      {"airtime_long", 0.5},
                      {"channel_load_short", 3},
                      {"channel_load_long", 2.75},
                      {"peers", 3}});
      }
      interfaces.push_back(std::move(iface));
    }
    // The totals are constants, not sums over the interfaces. The uptime of 90061.5 s is one day,
    // one hour, one minute and 1.5 seconds, so every unit is non-zero.
    return json{{"interfaces", std::move(interfaces)},
                {"rxb", 123'456'789},
                {"txb", 98'764},
                {"rxs", 16'000},
                {"txs", 4'000},
                {"transport_id", "0123456789abcdef0123456789abcdef"},
                {"network_id", "fedcba9876543210fedcba9876543210"},
                {"transport_uptime", 90'061.5}};
  }();
  return record;
}

// Switches on the optional parts together and asks for a sort, so the report is measured with its
// extra work included.
status::DisplayOptions status_bench_options() {
  status::DisplayOptions options;
  options.all = options.announce_stats = options.pr_stats = options.link_stats = options.totals = true;
  options.sort = "traffic";
  return options;
}

void BM_StatusRenderReport(benchmark::State& state) {
  const json& record = status_bench_record();
  const auto options = status_bench_options();
  for (auto _ : state) benchmark::DoNotOptimize(status::render_report(record, 3, options, STATUS_BENCH_NOW));
  state.counters["interfaces"] = STATUS_BENCH_INTERFACES;
}

// The baseline: it serialises the same shared record that the report reads, so the two times can
// be compared directly.
void BM_StatusJsonText(benchmark::State& state) {
  const json& record = status_bench_record();
  for (auto _ : state) benchmark::DoNotOptimize(status::json_text(record));
  state.counters["interfaces"] = STATUS_BENCH_INTERFACES;
}

// Both in turn within each iteration, so that a noisy neighbour weighs on
// both alike; the counter is the report's time over the JSON text's.
void BM_StatusReportOverJson(benchmark::State& state) {
  const json& record = status_bench_record();
  const auto options = status_bench_options();
  // Sums over all iterations, so the counter is a ratio of totals: rounds of 6 ms against 2 ms and
  // 4 ms against 4 ms give 10/6, about 1.67, not the mean ratio of 2.
  std::chrono::duration<double> report{0}, text{0};
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(status::render_report(record, 3, options, STATUS_BENCH_NOW));
    // One reading ends the report's span and starts the JSON text's, so no time falls between
    // them.
    const auto middle = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(status::json_text(record));
    const auto end = std::chrono::steady_clock::now();
    report += middle - begin;
    text += end - middle;
  }
  // Set after the loop, when both sums are complete; the units cancel and leave a plain factor.
  state.counters["report_over_json"] = report.count() / text.count();
}

}  // namespace

BENCHMARK(BM_StatusRenderReport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusJsonText)->Unit(benchmark::kMillisecond);
// The time shown for this one covers both calls together; the result to read is its
// report_over_json counter.
BENCHMARK(BM_StatusReportOverJson)->Unit(benchmark::kMillisecond);
