// qncp end to end: a 64 MiB file sent by one qncp through two qnsd daemons
// joined over loopback TCP to a listening qncp (BM_QncpSend), or between two
// clients of one daemon (BM_QncpSendOneDaemon), timed from the sender's
// start to its exit (path, link, transfer and the proof of the last part).
// The file is random (which bzip2 cannot shorten) or text (which it
// shortens about fourfold), sent with qncp's default compression or
// without it (-C): `compress` and `text` in the name. The sender tries to
// compress every segment of a random file too and sends it as it was; that
// trial is what the default costs over -C on such data. Beside it, in the same run, the in-process
// resource rate that bench_resource_link measures (the median of its five
// repetitions, right before and right after the timed transfers, pooled):
// `resource_link_ratio` is qncp's rate over that one, so that what the
// daemons, the shared instance sockets and the tool add shows apart from
// the machine's speed. `resource_link_ratio_before` is the ratio to the
// first reference alone, `resource_link_after_over_before` the drift.
//
// Beside the rate, each of the processes' processor time per 64 MiB
// (`cpu_*_s`, user plus system): the work per byte, apart from the time the
// host takes to wake an idle processor at each handoff. `copied_to_exit_ms`
// is the sender's time from its "copied" line to its exit (the median over
// the timed transfers): what a user waits for after being told the file
// arrived, the links' close and the node's stop.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/thread_cpu_time.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t QNCP_BENCH_SIZE = 64u << 20;

fs::path bench_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::uint16_t qncp_bench_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A child whose standard output goes nowhere and whose standard error goes
// to `stderr_fd` (or nowhere).
pid_t qncp_bench_spawn(const std::vector<std::string>& args, int stderr_fd = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int qncp_bench_wait(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  rusage ignored{};
  while (::wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) std::fprintf(stderr, "child %d ended by signal %d\n", pid, WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// User plus system time a running child has used so far, in seconds; the
// kernel counts it in clock ticks, fine enough over a transfer of seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields are counted after its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool socket_listening(const std::string& abstract_name) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    if (line.ends_with(" @" + abstract_name)) return true;
  }
  return false;
}

// Two daemons (or one), a listener and a file to send; everything is
// stopped and removed again when it goes.
struct QncpBenchSetup {
  fs::path home;
  // The listener's daemon first.
  std::vector<pid_t> daemons;
  pid_t listener = -1;
  int listener_output = -1;
  std::string destination;
  fs::path file;
  fs::path out;
  // The sender's daemon: the second, or the listener's own when alone.
  fs::path sender_config;
  fs::path sender_key;
  std::string error;

  QncpBenchSetup(bool text, int daemon_count) {
    home = fs::temp_directory_path() / ("qncp-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    const fs::path cli = bench_dir().parent_path() / "quonet_cli";
    const std::uint16_t port = qncp_bench_free_port();
    const std::string tag = std::to_string(::getpid());
    const std::string server =
        "[[Hop]]\n type = TCPServerInterface\n enabled = yes\n listen_ip = 127.0.0.1\n"
        " listen_port = " +
        std::to_string(port) + "\n";
    const std::string client =
        "[[Hop]]\n type = TCPClientInterface\n enabled = yes\n target_host = 127.0.0.1\n"
        " target_port = " +
        std::to_string(port) + "\n";
    fs::path a_config;
    const std::vector<std::tuple<const char*, const char*, std::string>> configs =
        daemon_count == 1 ? std::vector{std::tuple{"a", "Yes", std::string()}}
                          : std::vector{std::tuple{"a", "Yes", server}, std::tuple{"b", "No", client}};
    for (const auto& [name, transport, section] : configs) {
      const fs::path config = home / name;
      fs::create_directories(config);
      const std::string instance = "qb" + tag + name;
      std::ofstream(config / "config") << "[varimesh]\n enable_transport = " << transport
                                       << "\n share_instance = Yes\n instance_name = " << instance
                                       << "\n[logging]\n loglevel = 2\n[interfaces]\n"
                                       << section;
      daemons.push_back(qncp_bench_spawn({(cli / "qnsd").string(), "--config", config.string()}));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!socket_listening("vns/" + instance)) {
        if (std::chrono::steady_clock::now() > until) {
          error = "qnsd did not come up";
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      (name == std::string("a") ? a_config : sender_config) = config;
    }
    if (daemon_count == 1) sender_config = a_config;
    file = home / "payload.bin";
    {
      std::mt19937_64 random(42);
      std::string content;
      content.reserve(QNCP_BENCH_SIZE);
      if (text) {
        // Numbered lines of words, as in a log.
        static const char* const words[] = {"link ", "segment ", "proof ",    "part ",     "request ",
                                            "hop ",  "path ",    "announce ", "resource ", "window "};
        while (content.size() < QNCP_BENCH_SIZE) {
          content += std::to_string(random() % 100000) + ' ';
          for (int w = 0; w < 8; ++w) content += words[random() % 10];
          content.back() = '\n';
        }
        content.resize(QNCP_BENCH_SIZE);
      } else {
        while (content.size() < QNCP_BENCH_SIZE) {
          const std::uint64_t w = random();
          content.append(reinterpret_cast<const char*>(&w), sizeof w);
        }
      }
      std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    out = home / "out";
    fs::create_directories(out);
    sender_key = home / "sender.key";

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      error = "pipe";
      return;
    }
    listener = qncp_bench_spawn({(cli / "qncp").string(), "--config", a_config.string(), "-l", "-n", "-q", "-s",
                                 out.string(), "-i", (home / "listener.key").string()},
                                pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string seen;
    char chunk[256];
    while (seen.find('\n', seen.find("qncp listening on ")) == std::string::npos) {
      const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
      if (got <= 0) break;
      seen.append(chunk, static_cast<std::size_t>(got));
    }
    // Kept open: a listener writing to a closed pipe would die of SIGPIPE.
    listener_output = pipe_fds[0];
    const auto at = seen.find("qncp listening on ");
    if (at == std::string::npos) {
      error = "listener did not start: " + seen;
      return;
    }
    destination = seen.substr(at + 18, 32);
  }

  ~QncpBenchSetup() {
    if (listener > 0) {
      ::kill(listener, SIGINT);
      qncp_bench_wait(listener);
    }
    if (listener_output >= 0) ::close(listener_output);
    for (pid_t pid : daemons) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      qncp_bench_wait(pid);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

// bench_resource_link's BM_ResourceTransfer rate on this machine now: the
// median of its five repetitions. One repetition is one 16 MiB transfer of
// about 170 ms, which alone moved 20 % from one call to the next.
std::optional<double> resource_link_rate() {
  const std::string command = (bench_dir() / "bench_resource_link").string() +
                              " --benchmark_filter=BM_ResourceTransfer --benchmark_repetitions=5"
                              " --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, got);
  ::pclose(pipe);
  const auto median = text.find("\"aggregate_name\": \"median\"");
  if (median == std::string::npos) return std::nullopt;
  const auto at = text.find("\"MiB_per_s\":", median);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + 12, nullptr);
}

// One transfer of the file from the sender's daemon to the listener.
struct QncpBenchSent {
  bool ok = false;
  double seconds = 0;
  double cpu = 0;
  // From the "copied" line read to the sender's exit.
  std::optional<double> copied_to_exit;
};

QncpBenchSent qncp_bench_send(const QncpBenchSetup& setup, bool compress) {
  const fs::path qncp = bench_dir().parent_path() / "quonet_cli" / "qncp";
  // Not silent: the "copied" line is read from its standard error, which is
  // a pipe, so no progress line is drawn either.
  std::vector<std::string> args{qncp.string(), "--config", setup.sender_config.string()};
  if (!compress) args.emplace_back("-C");
  for (const std::string& a : {std::string("-i"), setup.sender_key.string(), setup.file.string(), setup.destination}) {
    args.push_back(a);
  }
  QncpBenchSent sent;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return sent;
  const auto start = std::chrono::steady_clock::now();
  const pid_t sender = qncp_bench_spawn(args, pipe_fds[1]);
  ::close(pipe_fds[1]);
  std::string seen;
  std::optional<std::chrono::steady_clock::time_point> copied;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(got));
    if (!copied && seen.find(" copied to ") != std::string::npos) copied = std::chrono::steady_clock::now();
  }
  ::close(pipe_fds[0]);
  rusage usage{};
  const int status = sender > 0 ? qncp_bench_wait(sender, &usage) : -1;
  const auto end = std::chrono::steady_clock::now();
  sent.seconds = std::chrono::duration<double>(end - start).count();
  sent.cpu = rusage_seconds(usage);
  if (copied) sent.copied_to_exit = std::chrono::duration<double>(end - *copied).count();
  sent.ok = status == 0 && copied.has_value();
  // Errors stay visible.
  if (!sent.ok) std::fprintf(stderr, "%s", seen.c_str());
  return sent;
}

void qncp_bench_clear_out(const QncpBenchSetup& setup) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(setup.out, ec)) fs::remove(entry.path(), ec);
}

void qncp_bench_run(benchmark::State& state, int daemon_count) {
  const bool compress = state.range(0) != 0;
  const bool text = state.range(1) != 0;
  QncpBenchSetup setup(text, daemon_count);
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  // One untimed transfer first. A daemon that has run for a while has grown
  // its tables and faulted in their pages with earlier traffic; a fresh one
  // pays that while relaying the first transfer (the reverse table grows
  // with every packet forwarded), which no long-running daemon does. The
  // listener warms the same way; the sender is a fresh process every time,
  // as a real user's is.
  if (!qncp_bench_send(setup, compress).ok) {
    state.SkipWithError("the warm-up sender failed");
    return;
  }
  qncp_bench_clear_out(setup);

  // The in-process reference right before and right after the timed
  // transfers, pooled: the machine's speed drifts within one run.
  const std::optional<double> reference_before = resource_link_rate();

  // The sender's daemon, the listener's, the listener.
  std::vector<std::pair<std::string, pid_t>> processes;
  if (daemon_count == 2) processes.emplace_back("cpu_daemon_b_s", setup.daemons[1]);
  processes.emplace_back(daemon_count == 2 ? "cpu_daemon_a_s" : "cpu_daemon_s", setup.daemons[0]);
  processes.emplace_back("cpu_listener_s", setup.listener);
  std::vector<double> before;
  for (const auto& [name, pid] : processes) before.push_back(process_cpu_seconds(pid));
  double seconds = 0;
  double sender_cpu = 0;
  std::vector<double> copied_to_exit;
  for (auto _ : state) {
    const QncpBenchSent sent = qncp_bench_send(setup, compress);
    seconds += sent.seconds;
    sender_cpu += sent.cpu;
    if (!sent.ok) {
      state.SkipWithError("the sender failed");
      return;
    }
    copied_to_exit.push_back(*sent.copied_to_exit);
    state.PauseTiming();
    qncp_bench_clear_out(setup);
    state.ResumeTiming();
  }
  const auto transfers = static_cast<double>(state.iterations());
  const double mib_per_s = 64.0 * transfers / seconds;
  state.counters["MiB_per_s"] = mib_per_s;
  // Per transfer of 64 MiB. The daemons' and the listener's counters also
  // run through the untimed pauses between transfers, where they idle.
  state.counters["cpu_sender_s"] = sender_cpu / transfers;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    state.counters[processes[i].first] = (process_cpu_seconds(processes[i].second) - before[i]) / transfers;
  }
  state.counters["elapsed_s"] = seconds / transfers;
  std::ranges::sort(copied_to_exit);
  const std::size_t middle = copied_to_exit.size() / 2;
  state.counters["copied_to_exit_ms"] =
      1e3 * (copied_to_exit.size() % 2 == 1 ? copied_to_exit[middle]
                                            : (copied_to_exit[middle - 1] + copied_to_exit[middle]) / 2);
  const std::optional<double> reference_after = resource_link_rate();
  if (reference_before && reference_after && *reference_before > 0 && *reference_after > 0) {
    const double reference = (*reference_before + *reference_after) / 2;
    state.counters["resource_link_MiB_per_s"] = reference;
    state.counters["resource_link_ratio"] = mib_per_s / reference;
    state.counters["resource_link_ratio_before"] = mib_per_s / *reference_before;
    state.counters["resource_link_after_over_before"] = *reference_after / *reference_before;
  }
}
void BM_QncpSend(benchmark::State& state) { qncp_bench_run(state, 2); }
void BM_QncpSendOneDaemon(benchmark::State& state) { qncp_bench_run(state, 1); }

// Random data first, without compression and then with it, so that the
// two figures lie close in time.
void qncp_bench_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"compress", "text"})
      ->Args({0, 0})
      ->Args({1, 0})
      ->Args({0, 1})
      ->Args({1, 1})
      ->Iterations(2)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
}
BENCHMARK(BM_QncpSend)->Apply(qncp_bench_cases);
BENCHMARK(BM_QncpSendOneDaemon)->Apply(qncp_bench_cases);

}  // namespace
