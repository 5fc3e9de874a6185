// qnstest diag tailing a 1 GiB event log, end to end: the real program on a
// real file, beside `wc -l` on the same file in the same run (the floor of
// reading every byte once). Reports the time ratio and the program's peak
// resident memory, which must not grow with the file.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t EVENT_LOG_BYTES = std::size_t{1} << 30;

struct Spawned {
  double seconds = 0;
  long peak_rss_kib = 0;
  int status = -1;
};

// Runs the program with standard output to /dev/null; its wall time and
// peak resident memory.
Spawned run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  Spawned out;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid) {
      out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      out.peak_rss_kib = usage.ru_maxrss;
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return out;
}

// A temporary event log of numbered event lines, removed at exit.
struct EventLogFile {
  fs::path dir = fs::temp_directory_path() / ("qnstest-bench-" + std::to_string(::getpid()));
  fs::path file = dir / "events.log";
  fs::path config = dir / "config-dir";

  EventLogFile() {
    fs::create_directories(config);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::string block;
    for (std::size_t line = 0; block.size() < (std::size_t{1} << 20); ++line) {
      block += "2026-12-18T03:00:00.000000Z event=PATH_LEARNED dest=00112233445566778899aabbccddeeff hops=" +
               std::to_string(line % 7) + " iface=tcp_client_1\n";
    }
    for (std::size_t written = 0; written < EVENT_LOG_BYTES; written += block.size()) {
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
  }
  ~EventLogFile() { fs::remove_all(dir); }
};

void BM_DiagEventLogTail(benchmark::State& state) {
  static EventLogFile log;
  // Both once before measuring, so that both read from the page cache.
  run_program({"wc", "-l", log.file.string()});
  run_program({QUONET_QNSTEST, "diag", "--no-rpc", "-c", log.config.string(), "--event-log", log.file.string()});
  double wc_seconds = 0;
  double diag_seconds = 0;
  long peak = 0;
  for (auto _ : state) {
    const Spawned wc = run_program({"wc", "-l", log.file.string()});
    const Spawned diag = run_program(
        {QUONET_QNSTEST, "diag", "--no-rpc", "-c", log.config.string(), "--event-log", log.file.string()});
    if (wc.status != 0 || diag.status != 0) {
      state.SkipWithError("wc or qnstest failed");
      return;
    }
    wc_seconds += wc.seconds;
    diag_seconds += diag.seconds;
    peak = std::max(peak, diag.peak_rss_kib);
  }
  state.counters["diag_s"] = diag_seconds / static_cast<double>(state.iterations());
  state.counters["wc_l_s"] = wc_seconds / static_cast<double>(state.iterations());
  state.counters["diag_over_wc_l"] = diag_seconds / wc_seconds;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_DiagEventLogTail)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
