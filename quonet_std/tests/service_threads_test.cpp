#include "quonet_std/driver/service_threads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/record_capture.h"

namespace {

using namespace quonet_std;
using quonet_std_test::RecordCapture;
using Clock = std::chrono::steady_clock;

struct FakeCore {
  int value = 0;
};

// What the watchdog reported over one hold of the core, and how long the
// hold really lasted (a busy machine oversleeps).
struct HoldSeen {
  std::vector<std::uint64_t> stalls;
  Clock::duration held{};
};

HoldSeen stalls_seen_while_holding(std::chrono::milliseconds hold) {
  RecordCapture capture;
  auto core = std::make_shared<TrackedMutex<FakeCore>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // A short period puts the watchdog's wait at the start of the hold, so
  // what it measures is the hold itself.
  std::thread watchdog([weak = std::weak_ptr<TrackedMutexBase>(core), stop] {
    run_core_stall_watchdog(weak, stop, std::chrono::milliseconds(2));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  HoldSeen seen;
  {
    auto held = lock_or_recover(*core);
    const auto from = Clock::now();
    std::this_thread::sleep_for(hold);
    seen.held = Clock::now() - from;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  stop->store(true);
  watchdog.join();
  for (const auto& e : capture.events("CORE_STALL")) {
    EXPECT_EQ(e.target, "quonet_std::driver");
    EXPECT_EQ(e.level, quonet_core::log::Level::Debug);
    seen.stalls.push_back(std::stoull(e.field("ms")));
  }
  return seen;
}

TEST(CoreStallWatchdog, AHoldOf600MsIsReportedAndOneOf200MsIsNot) {
  // Far past the 250 ms mark, so that a watchdog that woke late into the
  // hold still measures more than the mark.
  const HoldSeen long_hold = stalls_seen_while_holding(std::chrono::milliseconds(600));
  ASSERT_EQ(long_hold.stalls.size(), 1u);
  EXPECT_GE(long_hold.stalls[0], 250u);
  // A hold that a busy machine stretched past the mark says nothing; one
  // that really stayed under it must go unreported.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const HoldSeen short_hold = stalls_seen_while_holding(std::chrono::milliseconds(200));
    if (short_hold.held >= std::chrono::milliseconds(250)) continue;
    EXPECT_TRUE(short_hold.stalls.empty())
        << "a hold of " << std::chrono::duration_cast<std::chrono::milliseconds>(short_hold.held).count()
        << " ms reported as " << short_hold.stalls.front() << " ms";
    return;
  }
  GTEST_SKIP() << "every hold of 200 ms lasted 250 ms or more on this machine";
}

TEST(CoreStallWatchdog, EndsWithinOneCycleOnStopOrWhenTheCoreIsGone) {
  auto core = std::make_shared<TrackedMutex<FakeCore>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread by_stop([weak = std::weak_ptr<TrackedMutexBase>(core), stop] { run_core_stall_watchdog(weak, stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto asked = Clock::now();
  stop->store(true);
  by_stop.join();
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(400));

  auto never = std::make_shared<std::atomic<bool>>(false);
  std::thread by_drop([weak = std::weak_ptr<TrackedMutexBase>(core), never] { run_core_stall_watchdog(weak, never); });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  asked = Clock::now();
  core.reset();
  by_drop.join();
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(400));

  // The started form stops when its handle goes.
  auto other = std::make_shared<TrackedMutex<FakeCore>>();
  StopHandle handle = start_core_stall_watchdog(other);
  EXPECT_TRUE(handle.running());
}

TEST(TrafficCounter, RatesFollowTheBytesMovedAndNeverGoNegative) {
  InterfaceStats stats;
  const auto t0 = Clock::now();
  lock_or_recover(stats.sample)->last_sample = t0;
  stats.rx_bytes = 1000;
  stats.tx_bytes = 250;
  sample_interface_rates(stats, t0 + std::chrono::seconds(2));
  EXPECT_EQ(lock_and_read_counter_pair(stats), std::make_pair(4000.0, 1000.0));

  // Counters that did not move, or went backwards (a reset interface), give 0.
  stats.tx_bytes = 100;
  sample_interface_rates(stats, t0 + std::chrono::milliseconds(2500));
  EXPECT_EQ(lock_and_read_counter_pair(stats), std::make_pair(0.0, 0.0));

  // No time passed: nothing changes.
  stats.rx_bytes = 5000;
  sample_interface_rates(stats, t0 + std::chrono::milliseconds(2500));
  EXPECT_EQ(lock_and_read_counter_pair(stats), std::make_pair(0.0, 0.0));
  EXPECT_EQ(lock_or_recover(stats.sample)->previous_rx_bytes, 1000u);
}

TEST(TrafficCounter, ThreadSamplesEveryInterfaceOnceASecond) {
  auto table = std::make_shared<InterfaceStatsTable>();
  auto a = std::make_shared<InterfaceStats>();
  auto b = std::make_shared<InterfaceStats>();
  lock_or_recover(*table)->emplace(1, a);
  lock_or_recover(*table)->emplace(2, b);
  StopHandle counter = start_traffic_counter(table);
  a->rx_bytes += 12500;  // 100 kbit within about a second
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  const auto [rx, tx] = lock_and_read_counter_pair(*a);
  EXPECT_GT(rx, 100000.0 / 2.0);
  EXPECT_LT(rx, 100000.0 / 0.9);
  EXPECT_EQ(tx, 0.0);
  EXPECT_EQ(lock_and_read_counter_pair(*b), std::make_pair(0.0, 0.0));
  EXPECT_EQ(lock_or_recover(a->sample)->previous_rx_bytes, 12500u);
  table.reset();  // the thread ends at its next wake-up
}

// Threads of this process whose name starts with `prefix` (the kernel keeps
// 15 characters of a name).
int threads_named(std::string_view prefix) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
  }
  return count;
}

// A node stopped and started again must not leave a counter per start
// running for as long as its statistics table lives.
TEST(TrafficCounter, DroppedHandleEndsTheThreadWhileTheTableLives) {
  // Waits up to 3 s for the count to satisfy `done`; returns the last count.
  auto settle = [](auto done) {
    const auto give_up = Clock::now() + std::chrono::seconds(3);
    int n = threads_named("varimesh-traffi");
    while (!done(n) && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      n = threads_named("varimesh-traffi");
    }
    return n;
  };
  // Counters of earlier tests in this process end at their next wake-up.
  const int before = settle([](int n) { return n == 0; });
  auto table = std::make_shared<InterfaceStatsTable>();
  {
    StopHandle first = start_traffic_counter(table);
    StopHandle second = start_traffic_counter(table);
    ASSERT_TRUE(first.running());
    ASSERT_EQ(settle([&](int n) { return n >= before + 2; }), before + 2);
  }
  EXPECT_EQ(settle([&](int n) { return n <= before; }), before);
}

}  // namespace
