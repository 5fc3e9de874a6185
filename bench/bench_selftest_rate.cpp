// The self-test's single-packet phase end to end at rising rates: one qnsd
// relay on loopback, a counting proxy between it and qnstest's two clients,
// and `qnstest selftest --mode packet --duration 10` at each `--rate` until
// a run no longer ends with PASS and a summary recv equal to the packets the
// proxy saw reaching the clients. `highest_rate` is the last rate that kept
// both (per direction, as asked); `packets_per_s` the most packets a kept run
// sent per second, both directions (past some rate the runner sends back to
// back and no longer reaches what it was asked).
//
// Beside it, in the same run, the packets per second one core manages for a
// packet's primitives: X25519 key generation and the two agreements (sender
// and receiver), and the Ed25519 signature of its receipt and the check of
// it. `core_share` is `packets_per_s` over that figure; the target is at
// least 0.25.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quonet_core/framing/hdlc.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int SWEEP_DURATION_SECS = 10;
constexpr double SWEEP_RATES[] = {5, 10, 20, 50, 100, 200, 350, 500, 750, 1000};
constexpr std::size_t PROXY_FRAME_LIMIT = 65536;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A listener on a free loopback port; its port.
std::pair<int, std::uint16_t> listen_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(address.sin_port)};
}

// Passes bytes both ways between each client and the relay, and counts the
// single-destination DATA packets of context 0 (what the self-test sends)
// that the relay delivers to the clients.
class CountingProxy {
 public:
  explicit CountingProxy(std::uint16_t relay_port) : relay_port_(relay_port) {
    std::tie(listener_, port_) = listen_loopback();
    if (listener_ >= 0) threads_.emplace_back([this] { accept_all(); });
  }
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;
  ~CountingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int fd : sockets_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool listening() const { return listener_ >= 0; }
  std::uint64_t delivered() const { return delivered_.load(); }

 private:
  void accept_all() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int relay = connect_loopback(relay_port_);
      std::lock_guard lock(mutex_);
      sockets_.push_back(client);
      if (relay < 0) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      sockets_.push_back(relay);
      threads_.emplace_back([this, client, relay] { pump(client, relay, false); });
      threads_.emplace_back([this, client, relay] { pump(relay, client, true); });
    }
  }

  void pump(int from, int to, bool count) {
    // Far above any packet: the relay's frames are never cut short here.
    quonet_core::framing::HdlcDeframer deframer(PROXY_FRAME_LIMIT);
    std::vector<quonet_core::framing::HdlcOutcome> frames;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const ssize_t got = ::read(from, buffer.data(), buffer.size());
      if (got <= 0) break;
      if (count) {
        quonet_core::framing::hdlc_deframer_push(
            deframer, quonet_core::ByteView(buffer.data(), static_cast<std::size_t>(got)), frames);
        for (const auto& outcome : frames) {
          if (const auto* frame = std::get_if<quonet_core::Bytes>(&outcome); frame && self_test_packet(*frame)) {
            delivered_.fetch_add(1);
          }
        }
        frames.clear();
      }
      ssize_t sent = 0;
      while (sent < got) {
        const ssize_t n = ::send(to, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
      }
      if (sent < got) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  // Header flags: header type 2 in bit 6, destination type in bits 2-3,
  // packet type in bits 0-1; then hops, a transport id with header type 2,
  // the destination and the context byte.
  static bool self_test_packet(const quonet_core::Bytes& frame) {
    if (frame.size() < 2) return false;
    const std::size_t context_at = (frame[0] & 0x40 ? 18 : 2) + 16;
    return frame.size() > context_at && (frame[0] & 0x03) == 0 && ((frame[0] >> 2) & 0x03) == 0 &&
           frame[context_at] == 0;
  }

  std::uint16_t relay_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> delivered_{0};
};

// Child processes are awaited on this runtime.
struct ChildRuntime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~ChildRuntime() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// One relay with transport on and a TCP server on loopback, in a directory
// of its own; killed and removed when it goes.
struct SweepRelay {
  fs::path home;
  std::uint16_t port = 0;
  std::optional<quonet_std::SupervisedChild> daemon;
  std::string error;

  explicit SweepRelay(ChildRuntime& runtime) {
    home = fs::temp_directory_path() / ("selftest-rate-" + std::to_string(::getpid()));
    fs::create_directories(home);
    auto [probe, free_port] = listen_loopback();
    ::close(probe);
    port = free_port;
    std::ofstream(home / "config") << "[varimesh]\n enable_transport = Yes\n share_instance = Yes\n"
                                   << " instance_name = selftest-rate-" << ::getpid()
                                   << "\n[logging]\n loglevel = 2\n[interfaces]\n [[Relay]]\n"
                                   << "  type = TCPServerInterface\n  enabled = yes\n  listen_ip = 127.0.0.1\n"
                                   << "  listen_port = " << port << "\n";
    quonet_std::ChildCommand command{.program = QUONET_QNSD,
                                     .args = {"--config", home.string()},
                                     .stdout_mode = quonet_std::ChildStdio::Null,
                                     .stderr_mode = quonet_std::ChildStdio::Null,
                                     .kill_on_drop = true};
    auto started = quonet_std::spawn_supervised_child(command, runtime.io.get_executor());
    if (!started) {
      error = started.error().message();
      return;
    }
    daemon.emplace(std::move(*started));
    const auto until = Clock::now() + std::chrono::seconds(30);
    int probe_fd = -1;
    while ((probe_fd = connect_loopback(port)) < 0) {
      if (Clock::now() > until) {
        error = "qnsd did not listen";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(probe_fd);
  }
  ~SweepRelay() {
    daemon.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

struct SweepRun {
  bool passed = false;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t late = 0;
};

// One self-test run at `rate` through a fresh proxy; whether it kept PASS,
// status 0 and a recv equal to the proxy's count.
SweepRun run_selftest(ChildRuntime& runtime, std::uint16_t relay_port, double rate) {
  CountingProxy proxy(relay_port);
  SweepRun result;
  if (!proxy.listening()) return result;
  char rate_text[32];
  std::snprintf(rate_text, sizeof rate_text, "%g", rate);
  quonet_std::ChildCommand command{.program = QUONET_QNSTEST,
                                   .args = {"selftest", "127.0.0.1:" + std::to_string(proxy.port()), "--mode", "packet",
                                            "--duration", std::to_string(SWEEP_DURATION_SECS), "--rate", rate_text},
                                   .stdout_mode = quonet_std::ChildStdio::Pipe,
                                   .stderr_mode = quonet_std::ChildStdio::Null,
                                   .kill_on_drop = true};
  auto child = quonet_std::spawn_supervised_child(command, runtime.io.get_executor());
  if (!child) return result;
  std::string out;
  char chunk[4096];
  for (ssize_t got; (got = ::read(child->stdout_pipe.get(), chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(got));
  }
  auto exit = asio::co_spawn(runtime.io, child->wait(), asio::use_future).get();
  const auto at = out.find("[selftest]  Messages:      sent=");
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "[selftest]  Messages:      sent=%lu recv=%lu (%*f%%) late=%lu", &result.sent,
                  &result.received, &result.late) != 3) {
    return result;
  }
  result.passed = exit && exit->code == 0 && out.find("[selftest]  Verdict:       PASS\n") != std::string::npos &&
                  result.received == proxy.delivered();
  return result;
}

// Packets per second of one core doing a packet's public-key work.
double primitives_per_second() {
  quonet_core::RandomSource& random = quonet_core::system_random();
  const quonet_core::Identity receiver = quonet_core::generate_identity(random);
  const auto receiver_private = random.bytes<32>();
  const quonet_core::X25519Key receiver_public = quonet_core::x25519_public_from_private(receiver_private);
  const quonet_core::Hash16 salt = receiver.hash();
  std::array<std::uint8_t, 64> key{};
  std::uint64_t packets = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    const auto ephemeral = random.bytes<32>();
    const quonet_core::X25519Key ephemeral_public = quonet_core::x25519_public_from_private(ephemeral);
    benchmark::DoNotOptimize(quonet_core::x25519_token_key(ephemeral, receiver_public, salt, key));
    benchmark::DoNotOptimize(quonet_core::x25519_token_key(receiver_private, ephemeral_public, salt, key));
    const auto receipt = quonet_core::identity_sign(receiver, quonet_core::ByteView(key.data(), 32));
    benchmark::DoNotOptimize(quonet_core::verify_ed25519(receiver.ed25519_public_key(),
                                                         quonet_core::ByteView(key.data(), 32),
                                                         quonet_core::ByteView(receipt->data(), receipt->size())));
    ++packets;
  }
  return static_cast<double>(packets) / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SelftestRateSweep(benchmark::State& state) {
  ChildRuntime runtime;
  SweepRelay relay(runtime);
  if (!relay.error.empty()) {
    state.SkipWithError(relay.error.c_str());
    return;
  }
  double highest = 0;
  double packets_per_s = 0;
  for (auto _ : state) {
    for (const double rate : SWEEP_RATES) {
      const SweepRun run = run_selftest(runtime, relay.port, rate);
      std::fprintf(stderr, "rate %g: sent=%lu recv=%lu late=%lu %s\n", rate, run.sent, run.received, run.late,
                   run.passed ? "kept" : "lost");
      if (!run.passed) break;
      highest = rate;
      packets_per_s = std::max(packets_per_s, static_cast<double>(run.sent) / SWEEP_DURATION_SECS);
    }
  }
  const double primitives = primitives_per_second();
  state.counters["highest_rate"] = highest;
  state.counters["packets_per_s"] = packets_per_s;
  state.counters["primitives_per_s"] = primitives;
  state.counters["core_share"] = packets_per_s / primitives;
}
BENCHMARK(BM_SelftestRateSweep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
