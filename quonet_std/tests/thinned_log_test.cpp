// Thinned lines: one a second is written, the rest are counted, and the count
// is told with the next line or, once the window is over, in a line of its own.

#include "quonet_std/thinned_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "support/record_capture.h"

namespace {

using quonet_core::log::Level;
using quonet_std::SweptThinnedLog;
using quonet_std::ThinnedLog;
using std::chrono::milliseconds;

ThinnedLog::TimePoint at(int ms) { return ThinnedLog::at_ms(static_cast<std::uint64_t>(ms)); }

TEST(ThinnedLog, TellsTheHeldCountWithTheNextLineOrWhenItsWindowEnds) {
  struct Step {
    int at_ms;
    enum { Pass, Due } what;
    std::optional<std::uint64_t> expect;  // pass: the held count written; due: the count told
  };
  const Step steps[] = {
      {0, Step::Pass, 0},
      {0, Step::Due, std::nullopt},  // nothing held, nothing due
      {100, Step::Pass, std::nullopt},
      {200, Step::Pass, std::nullopt},
      {999, Step::Due, std::nullopt},  // the window still lasts
      {1000, Step::Due, 2},
      {1001, Step::Due, std::nullopt},  // told once
      {1002, Step::Pass, 0},            // written at once after it
      {1500, Step::Pass, std::nullopt},
      {2002, Step::Pass, 1},  // the next line carries it
      {5000, Step::Due, std::nullopt},
  };
  ThinnedLog thin;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    if (step.what == Step::Pass) {
      EXPECT_EQ(thin.pass_count(at(step.at_ms)), step.expect);
    } else {
      EXPECT_EQ(thin.take_due(at(step.at_ms)), step.expect);
    }
  }
}

TEST(ThinnedLog, TakeHeldEmptiesTheCount) {
  ThinnedLog thin;
  ASSERT_EQ(thin.pass(at(0)), std::string());
  EXPECT_EQ(thin.pass(at(10)), std::nullopt);
  EXPECT_EQ(thin.pass(at(20)), std::nullopt);
  EXPECT_EQ(thin.take_held(), 2u);
  EXPECT_EQ(thin.take_held(), 0u);
  EXPECT_EQ(thin.take_due(at(5000)), std::nullopt);
  EXPECT_EQ(thin.pass(at(5000)), std::string());
}

TEST(SweptThinnedLog, TheSweepTellsWhatAFloodThatStoppedHeld) {
  quonet_std_test::RecordCapture capture;
  const auto t0 = ThinnedLog::Clock::now();
  {
    SweptThinnedLog line("quonet_std::test_thin", Level::Warn, "Refused connection");
    ASSERT_EQ(line.pass(t0), std::string());
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(line.pass(t0 + milliseconds(i)), std::nullopt);
    quonet_std::tell_held_counts(t0 + milliseconds(500));
    EXPECT_TRUE(capture.messages_containing("more since the last report").empty());
    quonet_std::tell_held_counts(t0 + milliseconds(1000));
    quonet_std::tell_held_counts(t0 + milliseconds(3000));
    const auto told = capture.messages_containing("Refused connection");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].message, "Refused connection: 5 more since the last report");
    EXPECT_EQ(told[0].target, "quonet_std::test_thin");
    EXPECT_EQ(told[0].level, Level::Warn);

    EXPECT_EQ(line.pass(t0 + milliseconds(3001)), std::string());
    EXPECT_EQ(line.pass(t0 + milliseconds(3002)), std::nullopt);
  }
  // A line that goes away tells what it still held.
  const auto told = capture.messages_containing("Refused connection");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].message, "Refused connection: 1 more since the last report");
  quonet_std::tell_held_counts(t0 + milliseconds(10000));
  EXPECT_EQ(capture.messages_containing("Refused connection").size(), 2u);
}

// One source's flood holds back only its own lines; the keys are bounded,
// a quiet key makes room, and sources past the bound share one line.
TEST(KeyedThinnedLog, EachSourceIsThinnedOnItsOwnWithinTheBound) {
  quonet_std_test::RecordCapture capture;
  const auto t0 = ThinnedLog::Clock::now();
  const auto t = [&](int ms) { return t0 + milliseconds(ms); };
  {
    // A budget that these few lines never reach: the bound on keys alone.
    quonet_std::KeyedThinnedLog lines("quonet_std::test_thin", Level::Info, "Accepted connection", 2, 16);
    EXPECT_EQ(lines.pass("10.0.0.1", t(0)), std::string());
    EXPECT_EQ(lines.pass("10.0.0.1", t(1)), std::nullopt);
    EXPECT_EQ(lines.pass("10.0.0.2", t(2)), std::string()) << "another source is written at once";
    EXPECT_EQ(lines.pass("10.0.0.3", t(3)), std::string()) << "past the bound, a shared line";
    EXPECT_EQ(lines.pass("10.0.0.4", t(4)), std::nullopt) << "which a flood from many sources thins";
    EXPECT_EQ(lines.pass("10.0.0.1", t(1000)), " (1 more since the last report)");
    quonet_std::tell_held_counts(t(2000));
    const auto told = capture.messages_containing("more since the last report");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].message, "Accepted connection (other sources): 1 more since the last report");
    // 10.0.0.2 is quiet now and gives its place to a new source.
    EXPECT_EQ(lines.pass("10.0.0.5", t(2001)), std::string());
    EXPECT_EQ(lines.pass("10.0.0.5", t(2002)), std::nullopt);
    EXPECT_EQ(lines.pass("10.0.0.6", t(2003)), std::string()) << "the shared line's window is over";
  }
  // The lines tell what they still held as they go.
  EXPECT_EQ(capture.messages_containing("Accepted connection (10.0.0.5): 1 more since the last report").size(), 1u);
}

// How many times the line was due: the lines written, the counts they end
// with and the held counts told in lines of their own.
std::uint64_t told_total(const quonet_std_test::RecordCapture& capture, std::uint64_t written, std::uint64_t suffixed) {
  std::uint64_t total = written + suffixed;
  for (const auto& e : capture.messages_containing(": ")) {
    unsigned long long n = 0;
    const auto colon = e.message.rfind(": ");
    if (std::sscanf(e.message.c_str() + colon, ": %llu more since the last report", &n) == 1) total += n;
  }
  return total;
}

std::uint64_t suffix_count(const std::string& suffix) {
  unsigned long long n = 0;
  return std::sscanf(suffix.c_str(), " (%llu more", &n) == 1 ? n : 0;
}

// Sources spread over many addresses write a few lines a window between
// them, whatever the number of keys; every pass is still told.
TEST(KeyedThinnedLog, ManySourcesShareTheBudgetOfAWindow) {
  const struct {
    const char* what;
    std::size_t sources;
    std::size_t budget;
    std::size_t max_keys;
  } cases[] = {
      {"more sources than keys", 256, 1, 64},
      {"fewer sources than keys", 16, 1, 64},
      {"a budget of three", 256, 3, 64},
      {"one key", 256, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quonet_std_test::RecordCapture capture;
    const auto t0 = ThinnedLog::Clock::now();
    std::uint64_t written = 0, suffixed = 0, sent = 0;
    {
      quonet_std::KeyedThinnedLog lines("quonet_std::test_thin", Level::Warn, "Interface disconnected", c.max_keys,
                                        c.budget);
      // Ten seconds of a pass every 4 ms, the sources taking turns.
      for (int ms = 0; ms < 10'000; ms += 4, ++sent) {
        const std::string key = "127.0.1." + std::to_string(sent % c.sources);
        if (auto suffix = lines.pass(key, t0 + milliseconds(ms))) {
          ++written;
          suffixed += suffix_count(*suffix);
        }
        if (ms % 100 == 0) quonet_std::tell_held_counts(t0 + milliseconds(ms));
      }
      // At most the budget and the shared line a window; ten windows.
      EXPECT_LE(written, 10 * (c.budget + 1));
      EXPECT_GE(written, 10u);
      quonet_std::tell_held_counts(t0 + milliseconds(11'001));
      EXPECT_EQ(told_total(capture, written, suffixed), sent) << "every pass told by the end of the next window";
      // An honest source after the flood is written at once, and in its
      // own line, not the shared one.
      EXPECT_EQ(lines.pass("127.0.0.3", t0 + milliseconds(11'002)), std::string());
      EXPECT_EQ(lines.pass("127.0.0.3", t0 + milliseconds(11'003)), std::nullopt);
    }
    EXPECT_EQ(capture.messages_containing("(127.0.0.3): 1 more since the last report").size(), 1u);
  }
}

// A key whose own window lasts keeps its place even when quiet and the keys
// are full: a newcomer shares the other sources' line, and a key is
// forgotten only once its window is over.
TEST(KeyedThinnedLog, AKeyIsForgottenOnlyOnceItsWindowIsOver) {
  quonet_std_test::RecordCapture capture;
  const auto t0 = ThinnedLog::Clock::now();
  const auto t = [&](int ms) { return t0 + milliseconds(ms); };
  {
    quonet_std::KeyedThinnedLog lines("quonet_std::test_thin", Level::Info, "New connection", 2, 16);
    EXPECT_EQ(lines.pass("10.0.0.1", t(0)), std::string());
    EXPECT_EQ(lines.pass("10.0.0.2", t(10)), std::string());
    EXPECT_EQ(lines.pass("10.0.0.3", t(500)), std::string()) << "the shared line";
    EXPECT_EQ(lines.pass("10.0.0.1", t(600)), std::nullopt) << "10.0.0.1 kept its own window";
    EXPECT_EQ(lines.pass("10.0.0.4", t(700)), std::nullopt) << "counted in the shared line";
    quonet_std::tell_held_counts(t(1600));
    // 10.0.0.2's window is over and nothing is held: it makes room.
    EXPECT_EQ(lines.pass("10.0.0.5", t(1601)), std::string());
    EXPECT_EQ(lines.pass("10.0.0.5", t(1602)), std::nullopt) << "in a window of its own";
  }
  EXPECT_EQ(capture.messages_containing("New connection (10.0.0.1): 1 more since the last report").size(), 1u);
  EXPECT_EQ(capture.messages_containing("New connection (other sources): 1 more since the last report").size(), 1u);
  EXPECT_EQ(capture.messages_containing("New connection (10.0.0.5): 1 more since the last report").size(), 1u);
}

}  // namespace
