// The self-test's verdicts and results block, and the delivery wait fed by a
// counter that the test moves.

#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quonet_cli/selftest/results.h"
#include "quonet_cli/selftest/run_state.h"
#include "quonet_std/iface/queue_context.h"

namespace {

using namespace quonet_cli::selftest;
using namespace std::chrono_literals;
using quonet_std::lock_or_recover;

TEST(SelftestVerdicts, Link) {
  struct Case {
    LinkFigures figures;
    std::vector<std::string> warnings;
    Verdict verdict;
  };
  // Without warnings the share received decides: 99.5 % passes, 98.5 % warns and 89.9 % fails. A
  // warning lowers a pass, even at full delivery. No attempts at all is a pass, but failures with
  // nothing sent is a fail.
  const Case cases[] = {
      {{.sent = 1000, .received = 995}, {}, Verdict::Pass},
      {{.sent = 1000, .received = 985}, {}, Verdict::Warn},
      {{.sent = 1000, .received = 899}, {}, Verdict::Fail},
      {{.sent = 1000, .received = 1000}, {"send fail rate 6.0%"}, Verdict::Warn},
      {{.sent = 0, .failures = 5}, {}, Verdict::Fail},
      {{}, {}, Verdict::Pass},
      {{}, {"stale=3 recovered=2"}, Verdict::Warn},
      {{.sent = 10, .received = 0}, {}, Verdict::Fail},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_link(c.figures, c.warnings), c.verdict) << c.figures.received;
}

TEST(SelftestVerdicts, Packet) {
  struct Case {
    PacketFigures figures;
    std::vector<std::string> warnings;
    Verdict verdict;
  };
  // Late packets do not count as delivered, and failed sends count as attempts. So 60 received
  // with 20 late is 40 % and fails, 80 with 20 late is 60 % and passes, and 40 delivered beside 60
  // failures is again 40 % and fails.
  const Case cases[] = {
      {{.sent = 100, .received = 60, .late = 20}, {}, Verdict::Fail},
      {{.sent = 100, .received = 80, .late = 20}, {}, Verdict::Pass},
      {{.sent = 100, .received = 80, .late = 20}, {"corrupt=1"}, Verdict::Warn},
      {{.sent = 0, .failures = 100}, {}, Verdict::Fail},
      {{.sent = 40, .received = 40, .failures = 60}, {}, Verdict::Fail},
      {{.sent = 10, .received = 5, .late = 5}, {}, Verdict::Fail},
      {{}, {}, Verdict::Pass},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_packet(c.figures, c.warnings), c.verdict) << c.figures.received;
}

SelftestOptions in_mode(std::string mode) {
  SelftestOptions options;
  options.mode = std::move(mode);
  return options;
}

// The options come before the run because the run is built from them, and the mode is read from
// options.mode since the argument has been moved from by then. The run sees later changes to
// options, as the corruption setting below shows, so a Block has to stay where it was built.
struct Block {
  SelftestOptions options;
  RunState run;
  explicit Block(std::string mode) : options(in_mode(std::move(mode))), run(options, *parse_mode(options.mode), {}) {
    run.stats = std::make_shared<SelftestStats>(quonet_std::driver::long_lived_queue_executor());
    run.started = std::chrono::steady_clock::now();
  }
};

TEST(SelftestResults, BlockLayout) {
  Block all("all");
  all.options.corrupt_every = 500;
  {
    // The inner braces release the counters before results_block needs them. The two entries of
    // each array are the two sides, which the block adds up, for example 495 and 500 to recv=995.
    auto c = lock_or_recover(all.run.stats->counters);
    c->link_sent = {500, 500};
    c->link_received = {495, 500};
    c->link_confirmed = {500, 500};
    // 60 failures against 1000 sent give the 6.0 % of the warning. The rate is taken over what was
    // sent, not over sent plus failed.
    c->link_send_failures = {60, 0};
    c->link_retransmits = {2, 3};
    c->link_stale_events = 3;
    c->link_recovered_events = 2;
    c->packet_sent = {50, 50};
    // The block prints recv without the late packets: 40 and 40 are 80, less 20 late leaves
    // recv=60.
    c->packet_received = {40, 40};
    c->late = 20;
    c->packet_send_failures = {0, 0};
  }
  put(all.run.stats->link_death, std::uint64_t{42});
  all.run.window_final = 4;
  all.run.window_max = 5;
  all.run.link_warnings.push_back("+30s: no recv in 30s");
  // Besides returning the text, this appends a verdict to the run for each phase shown, which the
  // test checks at its end.
  const std::string text = results_block(all.run);
  const std::string thick = "[selftest] " + std::string() + [] {
    std::string r;
    for (int i = 0; i < 50; ++i) r += "═";
    return r;
  }() + "\n";
  ASSERT_TRUE(text.starts_with(thick)) << text;
  ASSERT_TRUE(text.ends_with(thick)) << text;
  // The length is in bytes. The prefix takes 11, fifty bars of three UTF-8 bytes take 150, and the
  // newline is one more.
  EXPECT_EQ(thick.size(), 162u);
  // Searched for as one piece, so the order of the lines is tested as well. The warning recorded
  // during the run comes before the two that are derived from the counters.
  const std::string expected_link =
      "[selftest]  RESULTS — Link Phase\n"
      "[selftest]  Messages:      sent=1000 recv=995 (99.5%) ack=1000 (100.0%)\n"
      "[selftest]  Integrity:     corrupt=0 out_of_order=0 duplicates=0\n"
      "[selftest]  Send fails:    60 Busy\n"
      "[selftest]  Window:        final=4 (max=5)\n"
      "[selftest]  Retransmits:   a=2 b=3 total=5\n"
      "[selftest]  Link events:   stale=3 recovered=2\n"
      "[selftest]  Link death:    +42s\n"
      "[selftest]  Warning:       +30s: no recv in 30s\n"
      "[selftest]  Warning:       send fail rate 6.0%\n"
      "[selftest]  Warning:       stale=3 recovered=2\n"
      "[selftest]  Verdict:       WARN\n";
  EXPECT_NE(text.find(expected_link), std::string::npos) << text;
  const std::string expected_packet =
      "[selftest]  RESULTS — Single-Packet Phase\n"
      "[selftest]  Messages:      sent=100 recv=60 (60.0%) late=20\n"
      "[selftest]  Integrity:     corrupt=0 out_of_order=0 duplicates=0\n"
      "[selftest]  Send fails:    0 NoPath\n"
      "[selftest]  Verdict:       PASS\n";
  EXPECT_NE(text.find(expected_packet), std::string::npos) << text;
  EXPECT_NE(text.find("[selftest]  Fault inject:  ~1 byte per 500 bytes\n"), std::string::npos);
  EXPECT_LT(text.find("Link Phase"), text.find("Single-Packet Phase"));
  EXPECT_EQ(all.run.verdicts, (std::vector<Verdict>{Verdict::Warn, Verdict::Pass}));

  Block packet("packet");
  // The lock lives in a temporary and is gone at the end of this statement, before the results are
  // built. Five failures with nothing sent must print 0.0 % and still fail.
  lock_or_recover(packet.run.stats->counters)->packet_send_failures = {3, 2};
  const std::string only_packet = results_block(packet.run);
  EXPECT_EQ(only_packet.find("Link Phase"), std::string::npos);
  EXPECT_NE(only_packet.find("sent=0 recv=0 (0.0%) late=0\n"), std::string::npos) << only_packet;
  EXPECT_EQ(packet.run.verdicts, (std::vector<Verdict>{Verdict::Fail})) << "attempts with nothing sent";
}

// The delivery wait over a counter the test raises at chosen moments.
class DeliveryWait : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<SelftestStats> stats =
      std::make_shared<SelftestStats>(quonet_std::driver::long_lived_queue_executor());

  // Runs one delivery wait to its end and returns what it printed. The counts in arrivals are
  // increments, not totals, and their times must rise. Call it once per test: an io_context that
  // has run out of work needs a restart before it runs again.
  std::string wait(const LinkSizing& pricing, std::uint64_t expected, std::chrono::milliseconds base,
                   const std::vector<std::pair<std::chrono::milliseconds, std::uint64_t>>& arrivals) {
    testing::internal::CaptureStdout();
    // What has arrived at the start is there before the wait looks.
    for (const auto& [at, count] : arrivals) {
      if (at == 0ms) lock_or_recover(stats->counters)->packet_received[1] += count;
    }
    // A thread of its own feeds the counter, because run_for below blocks the calling one.
    // Sleeping until a point measured from one start keeps earlier delays from adding up.
    std::thread feeder([&] {
      const auto start = std::chrono::steady_clock::now();
      for (const auto& [at, count] : arrivals) {
        if (at == 0ms) continue;
        std::this_thread::sleep_until(start + at);
        lock_or_recover(stats->counters)->packet_received[1] += count;
      }
    });
    auto done = asio::co_spawn(io, wait_delivery_budget("Phase 8", base, pricing, expected, 100, *stats),
                               asio::use_future);
    // The coroutine starts only here, since co_spawn merely queues it. The 30 s are an upper
    // limit; the call returns as soon as the work is done.
    io.run_for(30s);
    feeder.join();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return testing::internal::GetCapturedStdout();
  }
};

// A link that has a bitrate to price airtime against, unlike the profile-less sizing in the tests
// below.
LinkSizing radio(std::uint32_t bitrate) {
  quonet_std::driver::InterfacePacing pacing;
  pacing.bitrate = bitrate;
  return LinkSizing{LinkProfile{pacing, "the test radio"}, {}};
}

TEST_F(DeliveryWait, NothingExpectedOrAllArrivedPrintsOnlyTheBudget) {
  const LinkSizing none{std::nullopt, "no profile"};
  const auto started = std::chrono::steady_clock::now();
  const std::string out = wait(none, 0, 5s, {});
  // The fixed budget is 5 s, so finishing within 3 s proves that the wait did not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(out,
            "[selftest] Phase 8: drain budget from no profile: no on-air bitrate to price airtime against; fixed 5.0s, "
            "and nothing priced to wait out past it\n");
  EXPECT_EQ(lock_or_recover(stats->counters)->late, 0u);
}

TEST_F(DeliveryWait, ExpiredBudgetWithoutGrace) {
  const LinkSizing none{std::nullopt, "no profile"};
  // Three of four are there from the start and the last never comes. With no bitrate the base of
  // 300 ms is the whole budget, printed as 0.3s.
  const std::string out = wait(none, 4, 300ms, {{0ms, 3}});
  EXPECT_NE(out.find("[selftest] Phase 8: budget expired with 1 of 4 outstanding — the link did not deliver within "
                     "its own computed budget (0.3s); this bounds delivery from below, it is not a loss count\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("[selftest] Phase 8: no on-air pacing priced, so nothing to wait out past the budget — "
                            "outstanding=1 late=0\n"))
      << out;
}

TEST_F(DeliveryWait, LateArrivalsInTheGraceWindow) {
  // 100-byte frames at 100000 bps: air 9 ms, hold 9, tail 18 ms; 10
  // outstanding frames give a 108 ms budget.
  const std::string out = wait(radio(100000), 10, 5s, {{0ms, 6}, {150ms, 3}});
  // Six packets are there at once. The other three come at 150 ms, after the 108 ms budget, so
  // four are still outstanding when it expires.
  EXPECT_NE(out.find("budget expired with 4 of 10 outstanding"), std::string::npos) << out;
  EXPECT_NE(out.find("[selftest] Phase 8: clients stay up 0.0s past the budget"), std::string::npos) << out;
  // The number is left out of the check. The grace window is so short that it prints as 0.0s, and
  // whether the packets at 150 ms fall inside it depends on thread timing.
  EXPECT_NE(out.find("grace window closed — outstanding="), std::string::npos) << out;
}

}  // namespace
