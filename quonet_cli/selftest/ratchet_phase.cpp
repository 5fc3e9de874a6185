// The ratchet exchanges: ratchet-basic, ratchet-enforced, bulk-transfer and
// ratchet-rotation.

#include "quonet_cli/selftest/ratchet_phase.h"

#include <fmt/format.h>

#include "quonet_cli/selftest/link_profile.h"
#include "quonet_cli/selftest/message.h"
#include "quonet_cli/selftest/run_state.h"
#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_std/assembly/client.h"

namespace quonet_cli::selftest {

namespace {

using namespace std::chrono_literals;
using quonet_std::lock_or_recover;
namespace assembly = quonet_std::assembly;

constexpr auto KEY_WAIT = 30s;
// With announces that take no time, a missing key is announced again at 4 s, 8 s and so on up to
// 28 s, and the wait gives up at 30 s.
constexpr auto KEY_POLL = 500ms;
// Polls between two announces of a key the other side still lacks.
constexpr std::uint64_t KEY_POLLS_PER_ANNOUNCE = 8;
constexpr auto PAIR_PAUSE = 200ms;
constexpr auto EXCHANGE_BUDGET_BASE = 10s;
constexpr auto ROTATION_BUDGET_BASE = 5s;
constexpr std::uint64_t BULK_MESSAGES = 100;
// A bulk run pauses after messages 9, 19 and so on to 99: ten pauses, about 1 s in all, before the
// settling wait.
constexpr std::uint64_t BULK_GROUP = 10;
constexpr auto BULK_GROUP_PAUSE = 100ms;
constexpr auto BULK_SETTLE = 15s;
constexpr std::uint64_t ROTATION_MESSAGES = 5;
// The exchange before the rotation uses sequences 0 to 4 and the one after it 100 to 104, so the
// two ranges never overlap.
constexpr std::uint64_t POST_ROTATION_FIRST_SEQUENCE = 100;
// Past the rotation interval of 5 s set on both destinations.
constexpr auto ROTATION_INTERVAL_WAIT = 6s;
constexpr auto AFTER_REANNOUNCE = 2s;

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

// Every wait in the exchange logic goes through the context's clock; a direct timer here would
// make a test on a moved clock wait in real time.
asio::awaitable<void> pause(PhaseClock& clock, std::chrono::milliseconds duration) {
  const Instant until = after(clock, duration);
  co_await clock.sleep_until(until);
}

// The packet counters start over for each exchange, so that each judgement
// counts only its own.
void reset_packet_counters(SelftestStats& stats) {
  // One lock covers the whole reset, so no other holder of the lock sees new sent counts beside
  // old received ones.
  auto c = lock_or_recover(stats.counters);
  c->packet_phase_active = true;
  c->packet_sent = {};
  c->packet_received = {};
  c->packet_send_failures = {};
  c->packet_corrupt = 0;
  c->late = 0;
}

// Copies all five figures under one lock so that they belong to the same moment. The sums join
// both directions: 10 messages each way give sent=20.
RatchetFigures figures_now(SelftestStats& stats) {
  auto c = lock_or_recover(stats.counters);
  return RatchetFigures{.sent = sum(c->packet_sent),
                        .failures = sum(c->packet_send_failures),
                        .received = sum(c->packet_received),
                        .late = c->late,
                        .corrupt = c->packet_corrupt};
}

std::string figures_text(const RatchetFigures& f) {
  // The percentage is taken over sends plus failures, so it can be lower than recv over sent: 18
  // sent, 2 failed and 18 on time print 90.0%.
  return fmt::format("sent={} recv={} ({:.1f}%) late={}", f.sent, f.on_time(), f.percent(), f.late);
}

// Until each side knows the other's ratchet key, announcing again every few
// seconds the side whose key is missing.
asio::awaitable<std::expected<void, std::string>> wait_for_keys(RatchetContext& ctx, Instant start) {
  for (std::uint64_t polls = 0;; ++polls) {
    const bool a_has_b = ctx.io.a_has_b();
    const bool b_has_a = ctx.io.b_has_a();
    if (a_has_b && b_has_a) co_return std::expected<void, std::string>{};
    // Tested after the keys are, so a key that arrives during the last poll still counts.
    if (ctx.clock.now() - start >= KEY_WAIT) {
      co_return std::unexpected(fmt::format(
          "Ratchet precondition timeout: known-remote-ratchet not learned after {}s (A_has_B={} B_has_A={})",
          std::chrono::duration_cast<std::chrono::seconds>(KEY_WAIT).count(), yes_no(a_has_b), yes_no(b_has_a)));
    }
    // Zero is a multiple of eight too; without the first test the loop would announce again before
    // its first sleep.
    if (polls > 0 && polls % KEY_POLLS_PER_ANNOUNCE == 0) {
      // The sides cross over: A learns B's key from B's announce, so a gap at A is closed by
      // announcing B.
      if (!a_has_b) {
        auto announced = co_await ctx.io.announce(Side::B);
        if (!announced) co_return std::unexpected("ratchet re-announce B: " + announced.error());
      }
      if (!b_has_a) {
        auto announced = co_await ctx.io.announce(Side::A);
        if (!announced) co_return std::unexpected("ratchet re-announce A: " + announced.error());
      }
    }
    co_await pause(ctx.clock, KEY_POLL);
  }
}

// Sends the sequences from `first` up to but not including `first + count`. The pause follows the
// last pair as well, so 10 pairs take at least 2 s before the delivery wait begins.
asio::awaitable<void> send_pairs(RatchetContext& ctx, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t i = first; i < first + count; ++i) {
    co_await ctx.io.send_pair(i);
    co_await pause(ctx.clock, PAIR_PAUSE);
  }
}

}  // namespace

// The order decides when modes combine: bulk transfer gets 80 even with enforced ratchets and
// corruption. Injected corruption lowers the bar for the enforced mode only; basic and rotation
// stay at 90.
double ratchet_threshold(const Modes& modes, bool corrupting) {
  if (modes.bulk_transfer) return 80.0;
  if (modes.ratchet_enforced && corrupting) return 50.0;
  return 90.0;
}

double RatchetFigures::percent() const {
  // Failed sends weigh like lost packets. With 18 sent, 2 failed, 17 received and 1 late, 16 of 20
  // attempts were in time, which is 80%.
  const std::uint64_t attempts = sent + failures;
  if (attempts == 0) return 0.0;
  return static_cast<double>(on_time()) / static_cast<double>(attempts) * 100.0;
}

// Corruption, or an earlier exchange below the threshold, rules out Pass but not Warn: 100% in
// time with one corrupt packet still gives Warn. At a threshold of 50, Warn is reached only in
// those two ways, since any lower percentage fails.
Verdict judge_ratchet(const RatchetFigures& f, double threshold, bool earlier_reached) {
  const double percent = f.percent();
  if (f.sent > 0 && f.corrupt == 0 && percent >= threshold && earlier_reached) return Verdict::Pass;
  // Less than half of the attempts in time fails, as in the single-packet
  // verdict: a lone packet that got through does not make a working path.
  if (f.late < f.received && percent >= 50.0) return Verdict::Warn;
  return Verdict::Fail;
}

// Only a key timeout or a failed announce comes back as an error. Poor delivery, or a rotation
// that did not take place, is a normal result with a Warn or Fail verdict.
asio::awaitable<std::expected<Verdict, std::string>> ratchet_exchange(RatchetContext& ctx) {
  // Taken before the key wait, so the duration printed at the end includes it.
  const Instant ratchet_start = ctx.clock.now();
  if (auto keys = co_await wait_for_keys(ctx, ratchet_start); !keys) co_return std::unexpected(std::move(keys.error()));
  ctx.print(fmt::format("[selftest] RATCHET-READY: A_has_B={} B_has_A={}\n", yes_no(ctx.io.a_has_b()),
                        yes_no(ctx.io.b_has_a())));
  const double threshold = ratchet_threshold(ctx.modes, ctx.corrupting);
  Verdict verdict = Verdict::Fail;

  // These three modes share one exchange, and bulk wins if it is set beside another. With none of
  // them set, the rotation runs.
  if (ctx.modes.ratchet_basic || ctx.modes.ratchet_enforced || ctx.modes.bulk_transfer) {
    std::uint64_t expected = 0;
    const bool bulk = ctx.modes.bulk_transfer;
    if (bulk) {
      ctx.print(fmt::format("[selftest] Ratchet: bulk transfer {} messages each direction (threshold: {:.0f}%)\n",
                            BULK_MESSAGES, threshold));
      reset_packet_counters(ctx.stats);
      for (std::uint64_t i = 0; i < BULK_MESSAGES; ++i) {
        co_await ctx.io.send_pair(i);
        // The remainder is 9 at the end of each group of ten, so the pause comes after the tenth
        // pair and not before the first.
        if (i % BULK_GROUP == BULK_GROUP - 1) co_await pause(ctx.clock, BULK_GROUP_PAUSE);
      }
      // No budget is priced here: the bulk run waits a fixed while.
      co_await pause(ctx.clock, BULK_SETTLE);
    } else {
      ctx.print(fmt::format("[selftest] Ratchet: sending {} messages each direction (threshold: {:.0f}%)\n",
                            ctx.messages, threshold));
      reset_packet_counters(ctx.stats);
      co_await send_pairs(ctx, 0, ctx.messages);
      // Both directions are waited for, so 10 messages mean 20 packets. The count can come from
      // the options, hence the multiplication that saturates instead of wrapping.
      expected = quonet_core::saturating_mul(ctx.messages, 2);
      const std::string label = fmt::format("Ratchet {}", ctx.mode);
      co_await ctx.io.wait_delivery(label, EXCHANGE_BUDGET_BASE, expected);
    }
    // Read only after the delivery wait; before it, packets still in flight would count as lost.
    const RatchetFigures f = figures_now(ctx.stats);
    verdict = judge_ratchet(f, threshold);
    ctx.print(fmt::format("[selftest] Ratchet {}: {} corrupt={} — {}\n", ctx.mode, figures_text(f), f.corrupt,
                          display_text(verdict)));
  } else {
    ctx.print("[selftest] Ratchet rotation: pre-rotation exchange...\n");
    // The keys must be read before the announces that trigger the rotation, as the later
    // comparison is the only evidence of it. A key absent both times compares equal and counts as
    // not rotated.
    const auto old_a = ctx.io.own_key(Side::A);
    const auto old_b = ctx.io.own_key(Side::B);
    reset_packet_counters(ctx.stats);
    co_await send_pairs(ctx, 0, ROTATION_MESSAGES);
    co_await ctx.io.wait_delivery("Ratchet rotation pre-rotation", ROTATION_BUDGET_BASE, 2 * ROTATION_MESSAGES);
    // Saved now because the reset ahead of the second exchange wipes the counters, while the final
    // verdict still needs this percentage.
    const RatchetFigures before = figures_now(ctx.stats);
    ctx.print(fmt::format("[selftest] Ratchet rotation: pre-rotation {}\n", figures_text(before)));

    ctx.print("[selftest] Ratchet rotation: sleeping 6s for interval expiry...\n");
    // The interval has to run out before the announces below, which are what trigger the rotation;
    // announced too early, the old keys would stay and the run would fail.
    co_await pause(ctx.clock, ROTATION_INTERVAL_WAIT);
    ctx.print("[selftest] Ratchet rotation: re-announcing to trigger rotation...\n");
    if (auto announced = co_await ctx.io.announce(Side::A); !announced) {
      co_return std::unexpected("re-announce A: " + announced.error());
    }
    if (auto announced = co_await ctx.io.announce(Side::B); !announced) {
      co_return std::unexpected("re-announce B: " + announced.error());
    }
    co_await pause(ctx.clock, AFTER_REANNOUNCE);
    const bool rotated_a = ctx.io.own_key(Side::A) != old_a;
    const bool rotated_b = ctx.io.own_key(Side::B) != old_b;
    // Both sides must have a new key. If only one changed, the second exchange is skipped and the
    // verdict is Fail, however good the first one was.
    if (!rotated_a || !rotated_b) {
      ctx.print(fmt::format("[selftest] Ratchet rotation: FAIL — rotation did not happen (A={} B={})\n",
                            yes_no(rotated_a), yes_no(rotated_b)));
      verdict = Verdict::Fail;
    } else {
      ctx.print("[selftest] Ratchet rotation: keys rotated — exchanging post-rotation...\n");
      reset_packet_counters(ctx.stats);
      co_await send_pairs(ctx, POST_ROTATION_FIRST_SEQUENCE, ROTATION_MESSAGES);
      co_await ctx.io.wait_delivery("Ratchet rotation post-rotation", ROTATION_BUDGET_BASE, 2 * ROTATION_MESSAGES);
      const RatchetFigures f = figures_now(ctx.stats);
      // The figures are those of the second exchange alone; the first contributes only whether it
      // reached the threshold. With 8 of 10 in time before and 10 of 10 after, 80% misses 90 and
      // the result is Warn.
      verdict = judge_ratchet(f, threshold, before.percent() >= threshold);
      ctx.print(fmt::format("[selftest] Ratchet rotation: post-rotation {} corrupt={} — {}\n", figures_text(f),
                            f.corrupt, display_text(verdict)));
    }
  }
  ctx.print(fmt::format("[selftest] Ratchet phase completed in {:.1f}s\n",
                        std::chrono::duration<double>(ctx.clock.now() - ratchet_start).count()));
  co_return verdict;
}

namespace {

// The exchange on the run's real clients.
class NodeRatchetIo final : public RatchetIo {
 public:
  // Each sender runs on one node and aims at the other's destination. Both node pointers must be
  // set and both destinations filled in before construction, and `run` must outlive this object,
  // which keeps a reference.
  explicit NodeRatchetIo(RunState& run)
      : run_(run),
        a_(assembly::new_sender(*run.node_a, run.dest_b)),
        b_(assembly::new_sender(*run.node_b, run.dest_a)) {}

  bool a_has_b() override { return assembly::known_remote_ratchet(*run_.node_a, run_.dest_b).has_value(); }
  bool b_has_a() override { return assembly::known_remote_ratchet(*run_.node_b, run_.dest_a).has_value(); }
  std::optional<quonet_core::X25519Key> own_key(Side side) override {
    return side == Side::A ? assembly::own_ratchet_key(*run_.node_a, run_.dest_a)
                           : assembly::own_ratchet_key(*run_.node_b, run_.dest_b);
  }
  asio::awaitable<std::expected<void, std::string>> announce(Side side) override {
    const bool a = side == Side::A;
    const std::string_view app = a ? "selftest-a" : "selftest-b";
    std::optional<quonet_core::Bytes> app_data{quonet_core::Bytes(app.begin(), app.end())};
    // Node and destination are chosen by the same flag, so a client announces its own destination
    // and not its peer's.
    auto announced = co_await assembly::announce_destination(a ? *run_.node_a : *run_.node_b,
                                                             a ? run_.dest_a : run_.dest_b, std::move(app_data));
    if (!announced) co_return std::unexpected(announced.error().text());
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> send_pair(std::uint64_t sequence) override {
    // The two sends are awaited one after the other, so B's starts only when A's has finished.
    const auto from_a = co_await send_packet_message(a_, LABEL_AB, sequence, run_.started, Side::A, *run_.stats);
    const auto from_b = co_await send_packet_message(b_, LABEL_BA, sequence, run_.started, Side::B, *run_.stats);
    for (const auto& size : {from_a, from_b}) {
      // A send that yields no size leaves the maximum as it was.
      if (size) largest_size_ = std::max<std::uint64_t>(largest_size_, *size);
    }
  }
  asio::awaitable<void> wait_delivery(std::string_view label, std::chrono::milliseconds base,
                                      std::uint64_t expected) override {
    // A path of two hops or more carries the transport's header: 16 bytes more.
    const auto hops = assembly::hops_to(*run_.node_a, run_.dest_b);
    const auto own = assembly::next_hop_interface_info(*run_.node_a, run_.dest_b);
    const LinkSizing pricing = choose_pricing_input(own, run_.link_profile);
    const std::uint64_t frame_size = largest_size_ + (hops.value_or(0) >= 2 ? 16 : 0);
    co_await wait_delivery_budget(label, base, pricing, expected, frame_size, *run_.stats);
  }

 private:
  RunState& run_;
  assembly::PacketSender a_;
  assembly::PacketSender b_;
  // Never reset: one object serves the whole run, so the second exchange of a rotation is priced
  // with the largest packet of both.
  std::uint64_t largest_size_ = 0;
};

}  // namespace

// The context holds references to `io` and the stats, which stay alive in this coroutine and in
// `run` until the exchange returns. On an error `ratchet_verdict` is left untouched, so the
// results block gains no ratchet section from this run.
asio::awaitable<std::expected<void, std::string>> run_ratchet_exchange(RunState& run) {
  NodeRatchetIo io(run);
  RatchetContext ctx{.clock = steady_phase_clock(),
                     .stats = *run.stats,
                     .io = io,
                     .mode = run.options.mode,
                     .modes = run.modes,
                     .messages = run.options.messages.value_or(10),
                     .corrupting = run.options.corrupt_every.has_value(),
                     .print = tools::write_stdout};
  auto verdict = co_await ratchet_exchange(ctx);
  if (!verdict) co_return std::unexpected(std::move(verdict.error()));
  run.ratchet_verdict = *verdict;
  co_return std::expected<void, std::string>{};
}

}  // namespace quonet_cli::selftest
