// The self-test's link phases on a clock the test moves: the warm-up's
// deadline, the progress lines of the exchange, the drain's three ends and
// the burst's refusals and time limit, against link ends that answer as
// scripted.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quonet_cli/selftest/link_phases.h"
#include "selftest_phase_support.h"

namespace {

using namespace quonet_cli::selftest;
using selftest_support::run;
using selftest_support::TestClock;
using namespace std::chrono_literals;
using quonet_core::SendError;
using quonet_std::lock_or_recover;
using quonet_std::assembly::LinkStream;
using Clock = std::chrono::steady_clock;

// Accepts every message except the calls named in `refuse` (counted from
// 0), which the node refuses outright; `busy` keeps the window full for
// good.
class TestEnd final : public LinkEnd {
 public:
  // Call numbers are positions in `payloads`, which also keeps refused attempts, so clearing
  // `payloads` starts the count again.
  std::set<std::size_t> refuse;
  bool busy = false;
  std::vector<std::string> payloads;

  bool closed() const override { return false; }
  std::uint64_t node_now_ms() override { return 0; }
  asio::awaitable<std::expected<void, LinkStream::SendRefusal>> send(quonet_core::Bytes payload) override {
    const std::size_t call = payloads.size();
    payloads.emplace_back(payload.begin(), payload.end());
    // Checked first, so `busy` wins over `refuse`. Busy is the refusal that a sender retries,
    // NoLink one that it gives up on.
    if (busy) co_return std::unexpected(LinkStream::SendRefusal{SendError::Kind::Busy, {}});
    if (refuse.contains(call)) co_return std::unexpected(LinkStream::SendRefusal{SendError::Kind::NoLink, {}});
    co_return std::expected<void, LinkStream::SendRefusal>{};
  }
};

class TestIo final : public LinkPhaseIo {
 public:
  TestEnd a;
  TestEnd b;
  bool id_known = true;
  ChannelWindow window{4, 8};
  std::optional<std::string> close_failure;
  int closes = 0;

  LinkEnd& end_a() override { return a; }
  LinkEnd& end_b() override { return b; }
  bool link_id_a_known() override { return id_known; }
  ChannelWindow window_a() override { return window; }
  asio::awaitable<std::optional<std::string>> close_b() override {
    ++closes;
    co_return close_failure;
  }
};

class LinkPhases : public ::testing::Test {
 protected:
  // The order matters: stats takes the executor of io, and ctx refers to the members above it.
  // That is how a test changes them between runs and reads back what a phase wrote.
  asio::io_context io;
  SelftestStats stats{io.get_executor()};
  TestClock clock;
  TestIo link;
  std::vector<std::string> warnings;
  std::string out;
  std::string err;
  LinkPhaseContext ctx{.clock = clock,
                       .stats = stats,
                       .io = link,
                       .started = Clock::now(),
                       .link_warnings = warnings,
                       .print = [this](std::string_view text) { out += text; },
                       .print_error = [this](std::string_view text) { err += text; }};

  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t end = out.find('\n', at);
      // For a last line without a newline, `end - at` is more than what is left, and substr stops
      // at the end of the text. Lines come back without their newline.
      std::string line = out.substr(at, end - at);
      if (line.find(part) != std::string::npos) found.push_back(line);
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return found;
  }
};

TEST(SelftestLinkLimits, EstablishmentLimitByHops) {
  // 0 and 1 hops share the limit of 60 s; beyond that it grows faster than the hop count, by 7, 53
  // and 67 s.
  const std::uint64_t expected[] = {60, 60, 67, 120, 187};
  // The unary plus makes the failure message show a number; a std::uint8_t would print as a
  // character.
  for (std::uint8_t hops = 0; hops < 5; ++hops) EXPECT_EQ(establishment_limit_secs(hops), expected[hops]) << +hops;
}

TEST_F(LinkPhases, WarmupDeadline) {
  struct Case {
    const char* name;
    // Confirmations seen by A from this many seconds on.
    std::uint64_t confirmed;
    std::chrono::seconds from;
    std::uint64_t window;
    bool id_known;
    WarmupEnd end;
    std::string line;
    // How long the phase took on the test's clock, roughly.
    std::chrono::seconds took;
  };
  // Ten sends 200 ms apart take 2 s and the wait adds up to 30 s, hence 32 s for the cases that
  // run to the deadline. Five confirmations end the wait early even with a window of 2. Four do
  // not, and at the deadline they are accepted with a window of 4 but not with 2. A missing link
  // id on A ends the phase right after the sends, with nothing printed.
  const Case cases[] = {
      {"four by the deadline go on", 4, 5s, 4, true, WarmupEnd::Ok, "[selftest] Phase 4: OK — warmup 4/10, window=4 (",
       32s},
      {"none by the deadline fail", 0, 0s, 4, true, WarmupEnd::NoConfirmations,
       "[selftest] Phase 4: FAIL — 0 confirmations after 30s (proofs not arriving)\n", 32s},
      {"a small window before the deadline passes", 5, 3s, 2, true, WarmupEnd::Ok,
       "[selftest] Phase 4: OK — warmup 5/10, window=2 (3.0s)\n", 3s},
      {"a small window after the deadline fails", 4, 1s, 2, true, WarmupEnd::SmallWindow,
       "[selftest] Phase 4: FAIL — window still 2 after warmup\n", 32s},
      {"no link id on A", 5, 1s, 4, false, WarmupEnd::NoLinkIdA, "", 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.current = clock.t0;
    // Confirmations left over from the case before could end the wait too soon.
    lock_or_recover(stats.counters)->link_confirmed = {};
    link.a.payloads.clear();
    out.clear();
    link.window = {c.window, 8};
    link.id_known = c.id_known;
    clock.on_sleep = [&](std::chrono::milliseconds at) {
      if (at >= c.from) lock_or_recover(stats.counters)->link_confirmed[0] = c.confirmed;
    };
    EXPECT_EQ(run(io, warm_up(ctx)), c.end);
    EXPECT_TRUE(out.starts_with(c.line)) << out;
    // starts_with accepts any output for an empty `line`, so this check is what proves that
    // nothing was printed.
    EXPECT_EQ(out.empty(), c.line.empty()) << out;
    // Ten sends 200 ms apart, then the wait polled every 500 ms.
    EXPECT_GE(clock.elapsed(), c.took);
    EXPECT_LT(clock.elapsed(), c.took + 1s);
    ASSERT_EQ(link.a.payloads.size(), 10u);
    EXPECT_TRUE(link.a.payloads.front().starts_with("l:ab:0:"));
    EXPECT_TRUE(link.a.payloads.back().starts_with("l:ab:9:"));
  }
}

TEST_F(LinkPhases, ProgressWarnsFromTheSecondLineWithoutReception) {
  ctx.duration_secs = 75;
  ctx.interval_ms = 1000;
  // Both sides receive for the first 20 seconds only.
  clock.on_sleep = [&](std::chrono::milliseconds at) {
    if (at > 20s) return;
    auto c = lock_or_recover(stats.counters);
    c->link_received = c->link_sent;
  };
  run(io, sustained_exchange(ctx));
  const std::vector<std::string> progress = lines_with("s:  sent=");
  ASSERT_EQ(progress.size(), 5u) << out;
  // The last arrivals are at 20 s, so +30s still sees some that came after +15s. +45s is the first
  // line without new ones and stays OK; +60s is the second, which makes 30 s without reception and
  // a warning.
  const char* statuses[] = {"OK", "OK", "OK", "WARN", "WARN"};
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_TRUE(progress[i].starts_with(fmt::format("[selftest]   +{}s:  sent=", 15 * (i + 1)))) << progress[i];
    EXPECT_TRUE(progress[i].ends_with(fmt::format("win=4 — {}", statuses[i]))) << progress[i];
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"+60s: no recv in 30s", "+75s: no recv in 30s"}));
  // One pair a second for 75 seconds; A goes on after the warm-up's ten.
  EXPECT_EQ(link.a.payloads.size(), 75u);
  // A starts at 10 though no warm-up ran in this test, so the offset is fixed and not carried over
  // from the messages sent.
  EXPECT_TRUE(link.a.payloads.front().starts_with("l:ab:10:"));
  EXPECT_TRUE(link.b.payloads.front().starts_with("l:ba:0:"));
  EXPECT_TRUE(out.ends_with("[selftest] Phase 5 complete: sent 150 messages, entering drain\n")) << out;
  EXPECT_EQ(ctx.window_final.window, 4u);
  EXPECT_EQ(ctx.window_final.window_max, 8u);
}

TEST_F(LinkPhases, ProgressEdges) {
  struct Case {
    const char* name;
    std::uint64_t duration;
    std::function<void(std::chrono::milliseconds, SelftestCounters&)> on_sleep;
    std::vector<std::string> lines;
    // Sends of A alone; the closing line counts both sides, so 15 here reads as 30 messages there.
    std::size_t sends;
  };
  const Case cases[] = {
      {"no duration sends nothing", 0, {}, {}, 0},
      {"a corrupt message warns at once",
       15,
       [](std::chrono::milliseconds, SelftestCounters& c) {
         c.link_received = c.link_sent;
         c.link_corrupt = 1;
       },
       {"[selftest]   +15s:  sent=30  recv=30  ack=0  fails=0  retx=0  win=4 — WARN"},
       15},
      {"a dead link stops the exchange",
       60,
       [](std::chrono::milliseconds at, SelftestCounters& c) { c.link_dead = at >= 5s; },
       {},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.current = clock.t0;
    // Replaces all the counters, so that link_dead or link_corrupt of one case cannot reach the
    // next.
    lock_or_recover(stats.counters).get() = SelftestCounters{};
    link.a.payloads.clear();
    out.clear();
    ctx.duration_secs = c.duration;
    clock.on_sleep = [&](std::chrono::milliseconds at) {
      // The temporary guard lives to the end of the statement, so the counters stay locked while
      // the case changes them.
      if (c.on_sleep) c.on_sleep(at, lock_or_recover(stats.counters).get());
    };
    run(io, sustained_exchange(ctx));
    EXPECT_EQ(lines_with("s:  sent="), c.lines) << out;
    EXPECT_EQ(link.a.payloads.size(), c.sends);
    EXPECT_TRUE(out.ends_with(fmt::format("sent {} messages, entering drain\n", 2 * c.sends))) << out;
    // The corrupt case shows WARN in its progress line but adds nothing to this list.
    EXPECT_TRUE(warnings.empty());
  }
}

TEST_F(LinkPhases, DrainEnds) {
  struct Case {
    const char* name;
    std::uint64_t sent;
    // Received at the drain's nth check.
    std::function<std::uint64_t(std::uint64_t)> received;
    std::string end_line;
    std::chrono::seconds ends_after;
    std::size_t progress_lines;
  };
  // There is one check a second, so check n sees received(n) at n seconds. All 20 at the first
  // check end the drain after 1 s. The 12 arrive at 1 s and then stay, and the stagnation is
  // reported at 32 s. One arrival per check keeps the drain moving until it is past 120 s, so it
  // stops at check 121 with 121 received. A progress line every 15 s gives 0, 2 and 8 lines.
  const Case cases[] = {
      {"everything arrived", 20, [](std::uint64_t) { return 20; },
       "[selftest] Phase 7: All messages received — closing\n", 1s, 0},
      {"nothing moves for 30 s", 20, [](std::uint64_t) { return 12; },
       "[selftest] Phase 7: Stagnant 30s — recv=12/20 ack=3/20\n", 32s, 2},
      {"slow arrivals run into the limit", 1000, [](std::uint64_t n) { return n; },
       "[selftest] Phase 7: Drain timeout (120s) — recv=121/1000 ack=3/1000\n", 121s, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.current = clock.t0;
    out.clear();
    link.closes = 0;
    {
      // The block frees the lock before the phase runs, because the sleep hook takes the same
      // lock.
      auto counters = lock_or_recover(stats.counters);
      counters->link_sent = {c.sent, 0};
      counters->link_confirmed = {3, 0};
    }
    std::uint64_t checks = 0;
    std::optional<std::chrono::milliseconds> ended;
    clock.on_sleep = [&](std::chrono::milliseconds at) {
      if (link.closes > 0) {
        // `at` is the time at the end of a sleep, and the first sleep after the close lasts 3 s,
        // so taking 3 s off gives the moment the drain ended. Later sleeps must not move it.
        if (!ended) ended = at - 3s;
        return;
      }
      lock_or_recover(stats.counters)->link_received = {0, c.received(++checks)};
    };
    run(io, drain_and_close(ctx));
    // The first Phase 7 line tells why the drain ended; the one about the close comes after it.
    EXPECT_EQ(lines_with("Phase 7:").front() + "\n", c.end_line) << out;
    EXPECT_EQ(lines_with("drain +").size(), c.progress_lines) << out;
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, c.ends_after);
    EXPECT_EQ(link.closes, 1);
    EXPECT_TRUE(out.ends_with("[selftest] Phase 7: Close link — OK\n")) << out;
  }
  // `out` still holds the last case, where 15 checks have brought 15 messages.
  EXPECT_EQ(lines_with("drain +").front(), "[selftest]   drain +15s: recv=15/1000 ack=3/1000");
}

TEST_F(LinkPhases, AFailedCloseIsReportedAndTheRunGoesOn) {
  link.close_failure = "node event loop is not running";
  // No counters are set, so the phase starts with nothing sent and the close is what is tested.
  run(io, drain_and_close(ctx));
  EXPECT_EQ(err, "[selftest] close B: node event loop is not running\n");
  EXPECT_TRUE(out.ends_with("[selftest] Phase 7: Close link — OK\n")) << out;
}

TEST_F(LinkPhases, BurstCountsWhatDidNotGo) {
  link.a.refuse = {2, 5, 8};
  run(io, burst(ctx));
  EXPECT_EQ(out, "[selftest] Phase 6: Burst 7/10 — WARN (3 not sent)\n");
  EXPECT_EQ(warnings, std::vector<std::string>{"burst: 3/10 not sent"});
  const SelftestCounters c = lock_or_recover(stats.counters).get();
  EXPECT_EQ(c.link_sent, (Pair{7, 0}));
  EXPECT_EQ(c.link_send_failures, (Pair{3, 0}));
  // Ten calls although three were refused, so a NoLink refusal is not retried. Numbers from 10000
  // keep the burst apart from the exchange, which counts up from 10.
  ASSERT_EQ(link.a.payloads.size(), 10u);
  EXPECT_TRUE(link.a.payloads[0].starts_with("l:ab:10000:"));
  EXPECT_TRUE(link.a.payloads[9].starts_with("l:ab:10009:"));

  out.clear();
  warnings.clear();
  // Payloads and counters run on from the first burst, so the second is judged by its printed line
  // and warnings alone.
  link.a.refuse.clear();
  run(io, burst(ctx));
  EXPECT_EQ(out, "[selftest] Phase 6: Burst 10/10 — OK\n");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(LinkPhases, BurstLimitCancelsAWaitingSend) {
  link.a.busy = true;
  // This limit runs on the real clock, not the test's, so it is kept short: ten messages, each
  // given up after 120 ms, take at least 1.2 s.
  ctx.burst_limit = 120ms;
  const auto before = Clock::now();
  run(io, burst(ctx));
  EXPECT_GE(Clock::now() - before, 10 * 120ms);
  EXPECT_EQ(out, "[selftest] Phase 6: Burst 0/10 — WARN (10 not sent)\n");
  const SelftestCounters c = lock_or_recover(stats.counters).get();
  EXPECT_EQ(c.link_send_failures, (Pair{10, 0})) << "one failure per message given up";
  EXPECT_EQ(c.link_sent, (Pair{0, 0}));
  // Nothing keeps retrying once a message is given up.
  const std::size_t calls = link.a.payloads.size();
  // Without the restart, run_for would return at once on an io_context that has run out of work,
  // and a retry left behind would go unnoticed.
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(link.a.payloads.size(), calls);
}

}  // namespace
