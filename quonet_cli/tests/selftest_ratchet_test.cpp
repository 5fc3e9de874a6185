// The self-test's ratchet exchanges on a clock the test moves: the
// judgement, the key precondition and its re-announces, and the rotation
// that does not happen, against clients that answer as scripted.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quonet_cli/selftest/ratchet_phase.h"
#include "selftest_phase_support.h"

namespace {

using namespace quonet_cli::selftest;
using selftest_support::run;
using selftest_support::TestClock;
using namespace std::chrono_literals;
using quonet_std::lock_or_recover;

// Two clients whose keys, announces and deliveries the test scripts. A
// packet is delivered unless its sequence is listed as lost.
class TestIo final : public RatchetIo {
 public:
  explicit TestIo(SelftestStats& stats) : stats_(stats) {}

  // Only the test sets these two flags. An announce does not turn a false one true, so a test can
  // hold the key precondition unmet until it times out.
  bool knows_b = true;
  bool knows_a = true;
  // Whether an announce of that side gives its destination a new key.
  bool rotates_a = true;
  bool rotates_b = true;
  // The byte that fills a side's whole key. A step from 1 to 2 is therefore a different key, which
  // is all that a rotation needs to be seen.
  std::map<Side, std::uint8_t> key_byte{{Side::A, 1}, {Side::B, 1}};
  // The side of each announce and the test clock's reading when it was made.
  std::vector<std::pair<Side, std::chrono::milliseconds>> announces;
  std::vector<std::uint64_t> sequences;
  // Sequences whose packet from A never arrives.
  std::set<std::uint64_t> lost_from_a;
  // One text per delivery wait: the label, the base budget and the number of packets expected over
  // both directions.
  std::vector<std::string> waits;
  // Must be set before the first announce, because calling an empty std::function throws. The
  // fixture's context() sets it.
  std::function<std::chrono::milliseconds()> elapsed;

  bool a_has_b() override { return knows_b; }
  bool b_has_a() override { return knows_a; }
  std::optional<quonet_core::X25519Key> own_key(Side side) override {
    quonet_core::X25519Key key{};
    key.fill(key_byte[side]);
    return key;
  }
  asio::awaitable<std::expected<void, std::string>> announce(Side side) override {
    announces.emplace_back(side, elapsed());
    // With its flag off, a side still announces successfully and is recorded, but its key stays as
    // it was. That is how a test scripts a rotation that does not happen.
    if ((side == Side::A && rotates_a) || (side == Side::B && rotates_b)) ++key_byte[side];
    co_return std::expected<void, std::string>{};
  }
  // One call stands for a packet each way, so both sent counters rise. A listed sequence withholds
  // only the arrival counted at index 1; the one at index 0 always rises. With sequence 0 lost,
  // one pair gives sent 2 and received 1.
  asio::awaitable<void> send_pair(std::uint64_t sequence) override {
    sequences.push_back(sequence);
    auto c = lock_or_recover(stats_.counters);
    c->packet_sent = {c->packet_sent[0] + 1, c->packet_sent[1] + 1};
    if (!lost_from_a.contains(sequence)) ++c->packet_received[1];
    ++c->packet_received[0];
    co_return;
  }
  // Returns at once and leaves the clock alone, so the elapsed times that the tests check contain
  // no delivery wait.
  asio::awaitable<void> wait_delivery(std::string_view label, std::chrono::milliseconds base,
                                      std::uint64_t expected) override {
    waits.push_back(fmt::format("{} {}ms {}", label, base.count(), expected));
    co_return;
  }

 private:
  SelftestStats& stats_;
};

// The order of the members matters: stats takes its executor from io, and clients keeps a
// reference to stats, so each must exist before the one that uses it.
class RatchetExchange : public ::testing::Test {
 protected:
  asio::io_context io;
  SelftestStats stats{io.get_executor()};
  TestClock clock;
  TestIo clients{stats};
  std::string out;

  // The mode must be one that parse_mode accepts, since its result is dereferenced unchecked. The
  // lambdas capture the fixture, so a context must not outlive it. Printed text is appended to
  // out, and a test with several exchanges has to clear it in between.
  RatchetContext context(const std::string& mode) {
    clients.elapsed = [this] { return clock.elapsed(); };
    return RatchetContext{.clock = clock,
                          .stats = stats,
                          .io = clients,
                          .mode = mode,
                          .modes = *parse_mode(mode),
                          .print = [this](std::string_view text) { out += text; }};
  }
};

// The percentage is what arrived in time over what was attempted: received less late, divided by
// sent plus failures. One packet delivered next to nine failed sends is 1 of 10, so 10 %. Ten
// received of which ten were late is 0 %, and so is an exchange with no attempts.
TEST(SelftestRatchetVerdicts, Judgement) {
  struct Case {
    const char* name;
    RatchetFigures figures;
    double threshold;
    double percent;
    Verdict verdict;
  };
  // The same 60 % passes against a threshold of 50 and warns against 90. A miss is not yet a
  // failure: 50 % still warns at 90, while 10 % fails. One corrupt packet turns a full delivery
  // into a warning.
  const Case cases[] = {
      {"one of two lost", {.sent = 2, .received = 1}, 90.0, 50.0, Verdict::Warn},
      {"60 % where corruption lowers the bar", {.sent = 10, .received = 6}, 50.0, 60.0, Verdict::Pass},
      {"60 % at the usual bar", {.sent = 10, .received = 6}, 90.0, 60.0, Verdict::Warn},
      {"everything late", {.sent = 10, .received = 10, .late = 10}, 90.0, 0.0, Verdict::Fail},
      {"nine failures, one delivered", {.sent = 1, .failures = 9, .received = 1}, 90.0, 10.0, Verdict::Fail},
      {"all delivered", {.sent = 10, .received = 10}, 90.0, 100.0, Verdict::Pass},
      {"all delivered, one corrupt", {.sent = 10, .received = 10, .corrupt = 1}, 90.0, 100.0, Verdict::Warn},
      {"every send failed", {.failures = 10}, 90.0, 0.0, Verdict::Fail},
      {"nothing attempted", {}, 90.0, 0.0, Verdict::Fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(c.figures.percent(), c.percent);
    EXPECT_EQ(judge_ratchet(c.figures, c.threshold), c.verdict);
  }
  // These figures pass in the table above, so the false argument alone brings the verdict down to
  // a warning.
  EXPECT_EQ(judge_ratchet({.sent = 10, .received = 10}, 90.0, false), Verdict::Warn)
      << "a rotation whose first exchange missed the bar";
}

TEST(SelftestRatchetVerdicts, Thresholds) {
  struct Case {
    const char* mode;
    bool corrupting;
    double threshold;
  };
  // Corruption lowers the bar for ratchet-enforced alone, from 90 to 50. Bulk transfer stays at 80
  // with or without it, and the other two keep 90 even while corrupting.
  const Case cases[] = {
      {"bulk-transfer", false, 80.0},    {"bulk-transfer", true, 80.0}, {"ratchet-enforced", true, 50.0},
      {"ratchet-enforced", false, 90.0}, {"ratchet-basic", true, 90.0}, {"ratchet-rotation", true, 90.0},
  };
  for (const Case& c : cases) EXPECT_EQ(ratchet_threshold(*parse_mode(c.mode), c.corrupting), c.threshold) << c.mode;
}

TEST_F(RatchetExchange, OneMessageEachWayWithOneLost) {
  RatchetContext ctx = context("ratchet-basic");
  ctx.messages = 1;
  // Sequences start at 0, so this loses the single packet from A while the one from B arrives: 1
  // of 2.
  clients.lost_from_a = {0};
  EXPECT_EQ(run(io, ratchet_exchange(ctx)), Verdict::Warn);
  EXPECT_EQ(out,
            "[selftest] RATCHET-READY: A_has_B=true B_has_A=true\n"
            "[selftest] Ratchet: sending 1 messages each direction (threshold: 90%)\n"
            "[selftest] Ratchet ratchet-basic: sent=2 recv=1 (50.0%) late=0 corrupt=0 — WARN\n"
            "[selftest] Ratchet phase completed in 0.2s\n");
  EXPECT_EQ(clients.waits, std::vector<std::string>{"Ratchet ratchet-basic 10000ms 2"});
  // The exchange returns with the packet phase still marked active.
  EXPECT_TRUE(lock_or_recover(stats.counters)->packet_phase_active);
}

TEST_F(RatchetExchange, BulkTransferIgnoresTheMessageCount) {
  RatchetContext ctx = context("bulk-transfer");
  ctx.messages = 3;
  EXPECT_EQ(run(io, ratchet_exchange(ctx)), Verdict::Pass);
  // A hundred pairs and not three. Each pair is two packets, hence sent=200 in the summary.
  EXPECT_EQ(clients.sequences.size(), 100u);
  EXPECT_TRUE(clients.waits.empty()) << "a fixed wait, no priced budget";
  // Nine 100 ms pauses between the ten groups and one after the last, then
  // the fixed 15 s.
  EXPECT_EQ(clock.elapsed(), 16s);
  EXPECT_NE(out.find("[selftest] Ratchet: bulk transfer 100 messages each direction (threshold: 80%)\n"),
            std::string::npos);
  EXPECT_NE(out.find("[selftest] Ratchet bulk-transfer: sent=200 recv=200 (100.0%) late=0 corrupt=0 — PASS\n"),
            std::string::npos);
}

TEST_F(RatchetExchange, Rotation) {
  struct Case {
    const char* name;
    bool rotates_a;
    bool rotates_b;
    Verdict verdict;
    std::string judged;
    std::vector<std::uint64_t> sequences;
  };
  const Case cases[] = {
      {"both rotate",
       true,
       true,
       Verdict::Pass,
       "[selftest] Ratchet rotation: post-rotation sent=10 recv=10 (100.0%) late=0 corrupt=0 — PASS\n",
       {0, 1, 2, 3, 4, 100, 101, 102, 103, 104}},
      {"A keeps its key",
       false,
       true,
       Verdict::Fail,
       "[selftest] Ratchet rotation: FAIL — rotation did not happen (A=false B=true)\n",
       {0, 1, 2, 3, 4}},
  };
  // Both cases run on one fixture. The packet counters, the clock and the keys carry over, so the
  // second case still reporting sent=10 shows that an exchange counts its own packets only. Its
  // keys start at 2, and B alone moves on to 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    clients.sequences.clear();
    clients.announces.clear();
    clients.rotates_a = c.rotates_a;
    clients.rotates_b = c.rotates_b;
    RatchetContext ctx = context("ratchet-rotation");
    EXPECT_EQ(run(io, ratchet_exchange(ctx)), c.verdict);
    EXPECT_EQ(clients.sequences, c.sequences);
    EXPECT_NE(out.find(c.judged), std::string::npos) << out;
    EXPECT_NE(out.find("[selftest] Ratchet rotation: pre-rotation sent=10 recv=10 (100.0%) late=0\n"),
              std::string::npos);
    EXPECT_EQ(out.find("keys rotated") != std::string::npos, c.verdict == Verdict::Pass) << out;
    // Stops the test here on a wrong count, before the indexing below could run past the end.
    ASSERT_EQ(clients.announces.size(), 2u);
    EXPECT_EQ(clients.announces[0].first, Side::A);
    EXPECT_EQ(clients.announces[1].first, Side::B);
  }
  // The waits are not cleared between the cases. The first leaves two and the second one, because
  // a failed rotation ends the exchange before its second round of packets.
  EXPECT_EQ(clients.waits, (std::vector<std::string>{"Ratchet rotation pre-rotation 5000ms 10",
                                                     "Ratchet rotation post-rotation 5000ms 10",
                                                     "Ratchet rotation pre-rotation 5000ms 10"}));
}

TEST_F(RatchetExchange, KeyPrecondition) {
  clients.knows_b = false;
  RatchetContext ctx = context("ratchet-enforced");
  auto result = run(io, ratchet_exchange(ctx));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Ratchet precondition timeout: known-remote-ratchet not learned after 30s (A_has_B=false B_has_A=true)");
  EXPECT_EQ(out, "") << "no summary line before the error";
  // B, whose key A lacks, is announced again every 4 s; A never is.
  ASSERT_EQ(clients.announces.size(), 7u);
  for (std::size_t i = 0; i < clients.announces.size(); ++i) {
    EXPECT_EQ(clients.announces[i].first, Side::B);
    // The seven announces fall at 4, 8 and so on up to 28 s. An eighth would be due at 32 s, past
    // the 30 s timeout.
    EXPECT_EQ(clients.announces[i].second, (i + 1) * 4000ms);
  }
}

}  // namespace
