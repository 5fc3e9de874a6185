/*
 * Drives mutexes that track, per thread, which locks are held, and checks the log records they
 * emit along the way. A RecordCapture is set up before the threads start and is read after the
 * locking steps that should log. Tests that depend on an empty held set or on per-thread reporting
 * run their body on a new thread. The rest cover what a holder that fails by exception leaves
 * behind, and plain mutual exclusion between threads.
 */
#include "quonet_std/sync_ext.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/record_capture.h"

namespace {

using quonet_std::held_lock_contains;
using quonet_std::held_lock_depth;
using quonet_std::lock_or_recover;
using quonet_std::ReentrantLockError;
using quonet_std::TrackedMutex;
using quonet_std_test::RecordCapture;

// Runs the body on a fresh thread, so per-thread state starts empty.
template <typename F>
void on_fresh_thread(F&& body) {
  std::thread t(std::forward<F>(body));
  // Joining before the return keeps the caller's by-reference captures alive for the whole body.
  // An exception that leaves the body would end the process, so bodies catch what they throw.
  t.join();
}

TEST(LockDiscipline, ReleaseOfTheFirstKeepsTheSecondTrackedAndReentryIsReported) {
  RecordCapture capture;
  on_fresh_thread([&] {
    TrackedMutex<int> a(1);
    TrackedMutex<int> b(2);
    // The optional lets the first lock be released while the second is still held; plain locals
    // would only be released in reverse order.
    std::optional<quonet_std::TrackedGuard<int>> ga(std::in_place_t{}, lock_or_recover(a));
    auto gb = lock_or_recover(b);
    EXPECT_EQ(held_lock_depth(), 2u);
    ga.reset();
    EXPECT_EQ(held_lock_depth(), 1u);
    EXPECT_TRUE(held_lock_contains(&b));
    EXPECT_FALSE(held_lock_contains(&a));

    std::string what;
    try {
      // Going on to wait here would block the thread on itself forever, so the lock has to throw
      // before it waits.
      auto again = lock_or_recover(b);
      ADD_FAILURE() << "second lock of a held mutex returned";
    } catch (const ReentrantLockError& e) {
      what = e.what();
    }
    // The mutex's own address in lower-case hex with a 0x prefix identifies it, in the exception
    // text and in the record's mutex field alike.
    const std::string address = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(&b));
    EXPECT_TRUE(what.starts_with("re-entrant lock: this thread already holds the mutex at " + address +
                                 " and is locking it again, which can never succeed"))
        << what;
    EXPECT_NE(what.find("This thread holds 1 lock(s)."), std::string::npos);
    EXPECT_NE(what.find("The usual cause is a CoreProcessor hook calling back into the node it runs inside"),
              std::string::npos);
    EXPECT_NE(what.find("\nstack backtrace:\n"), std::string::npos);
    // The failed attempt touched nothing: b is still held and tracked once.
    EXPECT_EQ(held_lock_depth(), 1u);
    // The guard from before the failed attempt must still reach the value.
    EXPECT_EQ(*gb, 2);

    auto records = capture.events("REENTRANT_LOCK");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "quonet_std::sync_ext");
    EXPECT_EQ(records[0].level, quonet_core::log::Level::Error);
    EXPECT_EQ(records[0].field("mutex"), address);
    EXPECT_EQ(records[0].field("held_depth"), "1");
  });
}

TEST(LockDiscipline, OverflowBeyondThirtyTwoIsLoggedOncePerThreadAndLeavesTheSetAlone) {
  RecordCapture capture;
  std::deque<TrackedMutex<int>> mutexes(40);
  on_fresh_thread([&] {
    std::vector<quonet_std::TrackedGuard<int>> held;
    // The vector moves its guards when it grows, so tracking has to survive a move. The 32nd guard
    // fills the set and is still tracked.
    for (int i = 0; i < 32; ++i) held.push_back(lock_or_recover(mutexes[static_cast<std::size_t>(i)]));
    EXPECT_TRUE(held.back().tracked());
    EXPECT_TRUE(capture.events("LOCK_DEPTH_OVERFLOW").empty());
    {
      // The 33rd and 34th locks are granted, only without tracking, and just the first of them is
      // logged.
      auto g33 = lock_or_recover(mutexes[32]);
      EXPECT_FALSE(g33.tracked());
      auto g34 = lock_or_recover(mutexes[33]);
      EXPECT_FALSE(g34.tracked());
    }
    // Releasing the two untracked guards must not take a tracked entry out: 32 remain, each of
    // them still found.
    EXPECT_EQ(held_lock_depth(), 32u);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_TRUE(held_lock_contains(&mutexes[i])) << i;
    // Once per thread, also after dropping below the limit and going over again.
    held.pop_back();
    // This lock takes the slot that the popped guard gave up, so the set is back at 32 and
    // mutexes[35] overflows it again, this time without a record.
    held.push_back(lock_or_recover(mutexes[34]));
    auto g35 = lock_or_recover(mutexes[35]);
    EXPECT_FALSE(g35.tracked());
  });
  auto records = capture.events("LOCK_DEPTH_OVERFLOW");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("max_depth"), "32");
  EXPECT_EQ(records[0].field("tripwire"), "inactive");
  EXPECT_EQ(records[0].level, quonet_core::log::Level::Error);

  // Another thread has its own set and reports its own overflow.
  on_fresh_thread([&] {
    std::vector<quonet_std::TrackedGuard<int>> held;
    // The first thread's guards are gone by now, so these locks do not block. Only the last of the
    // 33 overflows, which brings the total to two.
    for (std::size_t i = 0; i < 33; ++i) held.push_back(lock_or_recover(mutexes[i]));
  });
  EXPECT_EQ(capture.events("LOCK_DEPTH_OVERFLOW").size(), 2u);
}

// Two fields meant to change together, so a holder that fails in between leaves a visible half
// update: balance 100, moves 0.
struct Account {
  int balance = 0;
  int moves = 0;
};

// All poison checks live in this one test: the warning is once per process.
TEST(LockDiscipline, FailedHolderPoisonsAndTheNextHolderRecoversWithOneWarningPerProcess) {
  RecordCapture capture;
  auto fail_while_holding = [](TrackedMutex<Account>& m) {
    on_fresh_thread([&] {
      try {
        // The guard is destroyed by the unwinding, which is what poisons the mutex. The catch sits
        // inside the thread body, outside the guard's scope.
        auto g = lock_or_recover(m);
        g->balance = 100;  // half of an update
        throw std::runtime_error("fails between the two writes");
      } catch (const std::runtime_error&) {
      }
    });
  };
  TrackedMutex<Account> first;
  TrackedMutex<Account> second;
  fail_while_holding(first);
  EXPECT_TRUE(first.poisoned());
  // Poisoning itself logs nothing; the warning comes from the next lock that finds it.
  EXPECT_TRUE(capture.messages_containing("panicked").empty());
  {
    auto g = lock_or_recover(first);
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(g->balance, 100);
    EXPECT_EQ(g->moves, 0);
  }
  fail_while_holding(second);
  { auto g = lock_or_recover(second); }
  { auto g = lock_or_recover(first); }
  // Three recoveries have happened by now, of first, of second and of first again, and they share
  // one warning.
  auto warnings = capture.messages_containing("a task panicked while holding a lock");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, quonet_core::log::Level::Warn);
  EXPECT_EQ(warnings[0].message,
            "a task panicked while holding a lock; the daemon is recovering and continuing in a degraded state "
            "(node state may be mid-mutation). Further poison recoveries this process are silent.");
  // Recovering does not clear the mark, so later holders still learn that the value may be half
  // changed.
  EXPECT_TRUE(first.poisoned());
}

TEST(LockDiscipline, LockTakenWhileAlreadyUnwindingDoesNotPoison) {
  TrackedMutex<int> m(0);
  struct TouchOnUnwind {
    TrackedMutex<int>& m;
    // The guard is both taken and released while an exception is already in flight. Poisoning on
    // any exception in flight at release would wrongly mark m; only one that began under the guard
    // counts.
    ~TouchOnUnwind() {
      auto g = lock_or_recover(m);
      ++*g;
    }
  };
  try {
    TouchOnUnwind touch{m};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
  // The value 1 proves that the destructor ran. The temporary guard ends with this statement, so
  // the depth below is 0 again.
  EXPECT_EQ(*lock_or_recover(m), 1);
  EXPECT_EQ(held_lock_depth(), 0u);
}

TEST(LockDiscipline, ContendedMutexSerialisesHolders) {
  auto m = std::make_shared<TrackedMutex<long>>(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([m] {
      // The temporary guard lives to the end of the full expression, so it covers the read and the
      // write of the increment. A lost update would leave the sum below 4 * 20000 = 80000.
      for (int i = 0; i < 20000; ++i) ++*lock_or_recover(*m);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*lock_or_recover(*m), 80000);
}

}  // namespace
