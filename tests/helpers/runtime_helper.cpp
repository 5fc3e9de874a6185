// Drives the runtime's foundations from the outside: logging set-up, the
// event log, the lock discipline, supervised children and the memory
// census. The Python tests run it with different environments.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "quonet_core/log.h"
#include "quonet_std/census.h"
#include "quonet_std/event_log.h"
#include "quonet_std/logging.h"
#include "quonet_std/process.h"
#include "quonet_std/sync_ext.h"

namespace {

namespace qlog = quonet_core::log;
constexpr std::string_view HELPER_TARGET = "quonet_std::helper";

std::string_view sink_kind_name() {
  const auto kind = quonet_std::event_log_sink_kind();
  if (!kind) return "none";
  switch (*kind) {
    case quonet_std::EventLogSinkKind::Disabled: return "disabled";
    case quonet_std::EventLogSinkKind::Blocking: return "blocking";
    case quonet_std::EventLogSinkKind::Queued: return "queued";
  }
  return "?";
}

void wait_for_stdin_line() {
  std::string line;
  std::getline(std::cin, line);
}

void tick(std::uint64_t i) { qlog::event(HELPER_TARGET, qlog::Level::Trace, "HELPER_TICK", {{"i", std::to_string(i)}}); }

int run_events(std::string_view level, std::uint64_t extra_ticks) {
  quonet_std::build_logging(level);
  qlog::event(qlog::PKT, qlog::Level::Trace, "PKT_RX",
              {{"ph", "00ff"}, {"len", "42"}, {"iface", "TCPInterface[Client on a/1.2.3.4:5]"}, {"hops", "1"},
               {"type", "data"}, {"dst", "ab12"}});
  qlog::event(qlog::TRANSPORT, qlog::Level::Debug, "PKT_DROP",
              {{"reason", "a b=c"}, {"iface", "a b=c"}, {"hops", "0"}});
  qlog::event(HELPER_TARGET, qlog::Level::Info, "IDENTITY", {{"node", "abc"}, {"t", "9"}});
  qlog::message(HELPER_TARGET, qlog::Level::Warn, "helper warn sentence");
  qlog::message("quonet_std::other", qlog::Level::Info, "helper info sentence");
  qlog::message(HELPER_TARGET, qlog::Level::Debug, "helper debug sentence");
  std::fprintf(stderr, "sink=%s\n", std::string(sink_kind_name()).c_str());
  for (std::uint64_t i = 0; i < extra_ticks; ++i) tick(i);
  return 0;
}

// More than twice the queue's cap: the writer may hold one whole batch,
// blocked on the pipe, while the queue fills again behind it.
constexpr std::uint64_t BURST_TICKS = 20000;

int run_burst() {
  quonet_std::build_logging("warn");
  for (std::uint64_t i = 0; i < BURST_TICKS; ++i) tick(i);
  std::fputs(quonet_std::event_log_census_line().c_str(), stderr);
  std::fflush(stderr);
  wait_for_stdin_line();
  // The last line goes in only once the reader has let the writer catch up,
  // so it reports the drops instead of adding one.
  const quonet_std::EventLogCounters* counters = quonet_std::event_log_counters();
  for (int i = 0; i < 5000 && counters != nullptr && counters->written.load() < counters->queued.load(); ++i) {
    ::usleep(1000);
  }
  tick(BURST_TICKS);
  return 0;
}

int run_relock() {
  quonet_std::build_logging("info");
  quonet_std::TrackedMutex<int> mutex(0);
  auto held = quonet_std::lock_or_recover(mutex);
  auto again = quonet_std::lock_or_recover(mutex);
  return 0;
}

int run_spawn() {
  quonet_std::build_logging("info");
  asio::io_context io;
  auto child = quonet_std::spawn_supervised_child(quonet_std::ChildCommand{.program = "sleep", .args = {"100"}},
                                                  io.get_executor());
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().message().c_str());
    return 1;
  }
  std::printf("child=%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

int run_census() {
  quonet_std::build_logging("warn");
  const auto diagnostic = [] { return std::string("diagnostic\n=== Total estimated: 4096 bytes ===\n"); };
  // The first run brings the pages its own buffers need into the process,
  // so the second one reads an RSS that stays put while it is compared.
  for (int i = 0; i < 8; ++i) quonet_std::memory_census(diagnostic);
  const std::string report = quonet_std::memory_census(diagnostic);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fputs("END\n", stdout);
  std::fflush(stdout);
  wait_for_stdin_line();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "events") return run_events(argc > 2 ? argv[2] : "info", argc > 3 ? std::stoull(argv[3]) : 0);
    if (mode == "burst") return run_burst();
    if (mode == "relock") return run_relock();
    if (mode == "spawn") return run_spawn();
    if (mode == "census") return run_census();
  } catch (const std::exception& e) {
    // The top level ends the program with the failure's own message.
    std::fprintf(stderr, "%s", e.what());
    return 101;
  }
  std::fprintf(stderr, "usage: runtime_helper events|burst|relock|spawn|census\n");
  return 2;
}
