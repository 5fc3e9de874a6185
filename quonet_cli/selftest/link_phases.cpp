// Phases 3 to 7: open the test link, warm its channel up, exchange for the
// run's duration, burst, drain and close.

#include "quonet_cli/selftest/link_phases.h"

#include <algorithm>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quonet_cli/selftest/message.h"
#include "quonet_cli/selftest/run_state.h"
#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_core/saturating.h"

namespace quonet_cli::selftest {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quonet_std::lock_or_recover;
namespace assembly = quonet_std::assembly;

// Also the first number of A's sustained messages: the warm-up uses 0 to 9, Phase 5 goes on from
// 10.
constexpr std::uint64_t WARMUP_MESSAGES = 10;
constexpr auto WARMUP_PAUSE = 200ms;
constexpr auto CONFIRMATION_WAIT = 30s;
constexpr auto CONFIRMATION_POLL = 500ms;
constexpr std::uint64_t CONFIRMATIONS_WANTED = 5;
constexpr std::uint64_t SMALLEST_LATE_WINDOW = 3;
constexpr std::uint64_t PROGRESS_EVERY_MS = 15000;
constexpr std::uint64_t BURST_MESSAGES = 10;
// Sets the burst's numbers apart from A's sustained ones, which start at 10 and would need 9990
// sends to get here.
constexpr std::uint64_t BURST_FIRST_SEQUENCE = 10000;
constexpr auto DRAIN_POLL = 1s;
constexpr auto DRAIN_LIMIT = 120s;
constexpr auto DRAIN_STAGNATION_LIMIT = 30s;
constexpr auto DRAIN_LINE_EVERY = 15s;
constexpr auto PAUSE_AFTER_CLOSE = 3s;

double seconds_between(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

// Whole seconds, cut off rather than rounded. A negative span gives 0, which the unsigned result
// could not hold otherwise.
std::uint64_t whole_seconds_between(Instant from, Instant to) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The lock lasts for this one expression, so a caller may suspend right after it.
bool link_dead(SelftestStats& stats) { return lock_or_recover(stats.counters)->link_dead; }

// Both ends of the run's test link on the real nodes.
class NodeLinkIo final : public LinkPhaseIo {
 public:
  // Takes over A's stream and builds B's from the link id B reported. `run` is kept by reference
  // and must outlive this object.
  NodeLinkIo(RunState& run, assembly::LinkStream a, const quonet_core::link::LinkId& link_id_b)
      : run_(run),
        a_(std::move(a)),
        b_(assembly::LinkStream(run.node_b->core(), run.node_b->dispatch_sender(), link_id_b)),
        link_id_b_(link_id_b) {}

  LinkEnd& end_a() override { return a_; }
  LinkEnd& end_b() override { return b_; }
  bool link_id_a_known() override { return read(*run_.link_id_a).has_value(); }
  // Looks the id up on each call, so an id that arrives late is picked up and a link that has gone
  // gives zeros.
  ChannelWindow window_a() override {
    const auto id = read(*run_.link_id_a);
    if (!id) return {};
    return assembly::link_channel_window(*run_.node_a, *id).value_or(ChannelWindow{});
  }
  asio::awaitable<std::optional<std::string>> close_b() override {
    auto closed = co_await assembly::close_link(*run_.node_b, link_id_b_);
    if (closed) co_return std::nullopt;
    co_return closed.error().text();
  }

 private:
  RunState& run_;
  StreamLinkEnd a_;
  StreamLinkEnd b_;
  quonet_core::link::LinkId link_id_b_;
};

// Whether the notification came within `limit`.
asio::awaitable<bool> wait_for(Notify& notify, std::chrono::seconds limit) {
  // The `||` resumes with whichever side finishes first and cancels the other; index 0 is the
  // notification, index 1 the timer.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (notify.wait() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace

// Grows with the hop count and stays at 60 or more; 0 hops count as 1. One hop gives 6000 * 2 * 3
// / 800 = 45, raised to 60; three hops give 6000 * 4 * 4 / 800 = 120. Multiplying before dividing
// keeps the fraction until the end, and even 255 hops stay far from overflow.
std::uint64_t establishment_limit_secs(std::uint8_t hops) {
  const std::uint64_t h = std::max<std::uint64_t>(hops, 1);
  const std::uint64_t m = std::max<std::uint64_t>(h, 2);
  return std::max<std::uint64_t>(60, 6000 * (h + 1) * (1 + m) / 800);
}

// Sends ten messages from A with a pause after each, then polls the confirmation count until five
// are in or the deadline has passed. What follows depends on which came first: a late finish must
// also show a large enough window, an early one need not.
asio::awaitable<WarmupEnd> warm_up(LinkPhaseContext& ctx) {
  const Instant t4 = ctx.clock.now();
  for (std::uint64_t i = 0; i < WARMUP_MESSAGES; ++i) {
    co_await send_link_message(ctx.io.end_a(), LABEL_AB, i, ctx.started, Side::A, ctx.stats);
    const Instant pause_end = after(ctx.clock, WARMUP_PAUSE);
    co_await ctx.clock.sleep_until(pause_end);
  }
  // The 30 seconds start only once the ten sends and their pauses are over.
  const Instant deadline = after(ctx.clock, CONFIRMATION_WAIT);
  for (;;) {
    // The count is copied out and the lock dropped before the sleep below. Held across a co_await,
    // the mutex would block the tasks that count confirmations.
    const std::uint64_t confirmed = lock_or_recover(ctx.stats.counters)->link_confirmed[0];
    if (confirmed >= CONFIRMATIONS_WANTED) break;
    // A poll begun just before the deadline may end up to half a second after it, and the count is
    // then read once more before giving up.
    if (ctx.clock.now() <= deadline) {
      const Instant poll = after(ctx.clock, CONFIRMATION_POLL);
      co_await ctx.clock.sleep_until(poll);
      continue;
    }
    // Only a count of zero fails here. One to four confirmations leave the loop as well and are
    // judged by the window.
    if (confirmed == 0) {
      ctx.print("[selftest] Phase 4: FAIL — 0 confirmations after 30s (proofs not arriving)\n");
      co_return WarmupEnd::NoConfirmations;
    }
    break;
  }
  if (!ctx.io.link_id_a_known()) co_return WarmupEnd::NoLinkIdA;
  const std::uint64_t window = ctx.io.window_a().window;
  // Three confirmations at the deadline with a window of 2 fail; five confirmations after ten
  // seconds with the same window pass. The clock is read again, so a fifth confirmation that came
  // with the last, overdue poll faces this test too.
  if (window < SMALLEST_LATE_WINDOW && ctx.clock.now() > deadline) {
    ctx.print(fmt::format("[selftest] Phase 4: FAIL — window still {} after warmup\n", window));
    co_return WarmupEnd::SmallWindow;
  }
  // Read again for the printed line, as more confirmations may have come since the loop ended.
  const std::uint64_t confirmed = lock_or_recover(ctx.stats.counters)->link_confirmed[0];
  ctx.print(fmt::format("[selftest] Phase 4: OK — warmup {}/{}, window={} ({:.1f}s)\n", confirmed, WARMUP_MESSAGES,
                        window, seconds_between(t4, ctx.clock.now())));
  co_return WarmupEnd::Ok;
}

// One loop serves both the sends and the progress marks: it does what is due, or sleeps until the
// nearest of the next send, the next mark and the end. The two sends run one after the other, so a
// slow one holds up the other side and the progress line. The loop also ends as soon as the link
// is marked dead.
asio::awaitable<void> sustained_exchange(LinkPhaseContext& ctx) {
  ctx.print(fmt::format("[selftest] Phase 5: Sustained link exchange ({}s)\n", ctx.duration_secs));
  // A's numbers follow on from the warm-up; B has sent nothing yet and starts at 0.
  std::uint64_t seq_a = WARMUP_MESSAGES;
  std::uint64_t seq_b = 0;
  std::uint64_t last_at_a = 0;
  std::uint64_t last_at_b = 0;
  std::uint64_t stagnant = 0;
  std::uint64_t label = 0;
  const Instant start = ctx.clock.now();
  // Saturating, so that a huge duration means a far-off end and not one that has wrapped into the
  // past.
  const Instant end = saturating_after(start, quonet_core::saturating_mul(ctx.duration_secs, 1000));
  Instant next_send = start;
  // Progress lines keep to the phase's own 15-second marks, so that the
  // line of a mark that falls on the end is printed too.
  std::uint64_t lines = 1;
  Instant next_progress = saturating_after(start, PROGRESS_EVERY_MS);
  while (!link_dead(ctx.stats)) {
    const Instant now = ctx.clock.now();
    // The end itself is excluded for sends but included for marks: a run of 30 seconds prints +15s
    // and +30s and sends nothing at 30.
    const bool send_due = now < end && now >= next_send;
    const bool progress_due = next_progress <= end && now >= next_progress;
    if (!send_due && !progress_due) {
      // Leaves only when no mark is outstanding. Had a send blocked past the end, the marks up to
      // the end would still be printed first, one per pass.
      if (now >= end) break;
      // Each candidate that can win lies after `now`, since nothing was due, so the loop cannot
      // spin.
      const Instant wake = std::min({next_send, next_progress, end});
      co_await ctx.clock.sleep_until(wake);
      continue;
    }
    if (send_due) {
      // Each number is taken before the call: clang reads an increment
      // inside a co_await's arguments as unsequenced.
      const std::uint64_t a = seq_a++;
      const std::uint64_t b = seq_b++;
      co_await send_link_message(ctx.io.end_a(), LABEL_AB, a, ctx.started, Side::A, ctx.stats);
      co_await send_link_message(ctx.io.end_b(), LABEL_BA, b, ctx.started, Side::B, ctx.stats);
      // Counted from the end of both sends: the interval is a pause between rounds, not a fixed
      // rate, and slow sends are not made up for.
      next_send = saturating_after(ctx.clock.now(), ctx.interval_ms);
    }
    if (progress_due) {
      label += 15;
      ++lines;
      // Computed from the start and the line number, so delays do not add up. If a send blocks
      // until 35 s, the +15s and +30s lines follow each other and the next mark is 45 s.
      next_progress = saturating_after(start, quonet_core::saturating_mul(PROGRESS_EVERY_MS, lines));
      // A copy taken under one lock, so the figures of a line belong together and printing holds
      // no lock.
      SelftestCounters c = lock_or_recover(ctx.stats.counters).get();
      std::string status = "OK";
      // News on either side is enough, and silence counts only once something was sent. The last
      // totals start at 0, so receipts already counted in the warm-up satisfy the first mark; if
      // nothing arrives after that, +30s is the first silent mark and +45s the first warning. Each
      // further silent mark adds another.
      if (c.link_received[0] > last_at_a || sum(c.link_sent) == 0 || c.link_received[1] > last_at_b) {
        stagnant = 0;
      } else if (++stagnant >= 2) {
        status = "WARN";
        ctx.link_warnings.push_back(fmt::format("+{}s: no recv in 30s", label));
      }
      // These counts never go down in this phase, so one bad message keeps every later line at
      // WARN. The warning list is left alone here.
      if (c.link_corrupt > 0 || c.link_out_of_order > 0 || c.link_duplicates > 0) status = "WARN";
      ctx.print(fmt::format("[selftest]   +{}s:  sent={}  recv={}  ack={}  fails={}  retx={}  win={} — {}\n", label,
                            sum(c.link_sent), sum(c.link_received), sum(c.link_confirmed), sum(c.link_send_failures),
                            sum(c.link_retransmits), ctx.io.window_a().window, status));
      last_at_a = c.link_received[0];
      last_at_b = c.link_received[1];
    }
  }
  const std::uint64_t sent = sum(lock_or_recover(ctx.stats.counters)->link_sent);
  ctx.print(fmt::format("[selftest] Phase 5 complete: sent {} messages, entering drain\n", sent));
  // Taken here too, because a dead link skips the drain that would record it.
  ctx.window_final = ctx.io.window_a();
}

// Sends ten messages from A with no pause between them, each awaited before the next. A shortfall
// becomes a warning and does not stop the run.
asio::awaitable<void> burst(LinkPhaseContext& ctx) {
  std::uint64_t burst_sent = 0;
  for (std::uint64_t i = 0; i < BURST_MESSAGES; ++i) {
    // The send's own result is not looked at; a rise of this counter is what tells that the
    // message went out.
    const std::uint64_t sent_before = lock_or_recover(ctx.stats.counters)->link_sent[0];
    // The limit cancels the send wherever it waits, a full window's retry
    // pause included.
    asio::steady_timer limit(co_await asio::this_coro::executor, ctx.burst_limit);
    // With a fresh timer per message, the burst can take up to ten times the limit, 100 seconds by
    // default.
    auto first = co_await (
        send_link_message(ctx.io.end_a(), LABEL_AB, BURST_FIRST_SEQUENCE + i, ctx.started, Side::A, ctx.stats) ||
        limit.async_wait(asio::use_awaitable));
    auto counters = lock_or_recover(ctx.stats.counters);
    // A send cut off by the timer is counted as a failure here. One that returned by itself
    // without raising the counter merely misses burst_sent.
    if (first.index() == 1) {
      ++counters->link_send_failures[0];
    } else if (counters->link_sent[0] > sent_before) {
      ++burst_sent;
    }
  }
  if (burst_sent == BURST_MESSAGES) {
    ctx.print("[selftest] Phase 6: Burst 10/10 — OK\n");
    co_return;
  }
  const std::uint64_t missing = BURST_MESSAGES - burst_sent;
  ctx.print(fmt::format("[selftest] Phase 6: Burst {}/10 — WARN ({} not sent)\n", burst_sent, missing));
  ctx.link_warnings.push_back(fmt::format("burst: {}/10 not sent", missing));
}

// Polls once a second until everything sent has been received, two minutes have passed, or nothing
// has moved for 30 seconds. Each of these ways out leads to the same close.
asio::awaitable<void> drain_and_close(LinkPhaseContext& ctx) {
  const Instant drain_start = ctx.clock.now();
  Instant last_line = drain_start;
  Instant stagnant_since = drain_start;
  // Empty at first, so the first poll always stores its totals and starts the stagnation time. If
  // they never change after that poll at 1 s, 31 s is exactly 30 and not yet over the limit, and
  // the poll at 32 s gives up.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> kept;
  for (;;) {
    const Instant poll = after(ctx.clock, DRAIN_POLL);
    co_await ctx.clock.sleep_until(poll);
    std::uint64_t sent = 0, received = 0, confirmed = 0;
    {
      auto c = lock_or_recover(ctx.stats.counters);
      sent = sum(c->link_sent);
      received = sum(c->link_received);
      confirmed = sum(c->link_confirmed);
    }
    const Instant now = ctx.clock.now();
    // The totals cover both directions. Confirmations are not waited for; this test comes first,
    // so a drain that completes on the last poll is not reported as a timeout.
    if (received >= sent) {
      ctx.print("[selftest] Phase 7: All messages received — closing\n");
      break;
    }
    if (now - drain_start > DRAIN_LIMIT) {
      ctx.print(fmt::format("[selftest] Phase 7: Drain timeout (120s) — recv={}/{} ack={}/{}\n", received, sent,
                            confirmed, sent));
      break;
    }
    // A new confirmation alone also counts as movement and restarts the stagnation time.
    const std::pair totals{received, confirmed};
    if (kept != totals) {
      kept = totals;
      stagnant_since = now;
    } else if (now - stagnant_since > DRAIN_STAGNATION_LIMIT) {
      ctx.print(
          fmt::format("[selftest] Phase 7: Stagnant 30s — recv={}/{} ack={}/{}\n", received, sent, confirmed, sent));
      break;
    }
    if (now - last_line >= DRAIN_LINE_EVERY) {
      ctx.print(fmt::format("[selftest]   drain +{}s: recv={}/{} ack={}/{}\n", whole_seconds_between(drain_start, now),
                            received, sent, confirmed, sent));
      last_line = now;
    }
  }
  // Must come before the close: once A no longer has the link, window_a() gives zeros.
  ctx.window_final = ctx.io.window_a();
  if (auto failed = co_await ctx.io.close_b()) ctx.print_error(fmt::format("[selftest] close B: {}\n", *failed));
  const Instant pause_end = after(ctx.clock, PAUSE_AFTER_CLOSE);
  co_await ctx.clock.sleep_until(pause_end);
  ctx.print("[selftest] Phase 7: Close link — OK\n");
}

// Opens the link from A, waits until B reports it, then hands both ends to the later phases
// through one context. An error text is for what has not been printed yet; a failed warm-up has
// printed its own line and returns a value instead.
asio::awaitable<std::expected<LinkPhasesEnd, std::string>> run_link_phases(RunState& run) {
  PhaseClock& clock = steady_phase_clock();
  SelftestStats& stats = *run.stats;
  const Instant t3 = clock.now();
  // The key comes from B's announce, so B must have been heard before a link can be opened.
  const auto signing_key = read(stats.peer_signing_key);
  if (!signing_key) co_return std::unexpected("no signing key for B");
  auto opened = co_await assembly::create_link(*run.node_a, run.dest_b, *signing_key);
  if (!opened) co_return std::unexpected(opened.error().text());
  const std::uint64_t limit = establishment_limit_secs(run.hops);
  // A's call returning is not enough: B's id, needed for its end of the link, is read only after
  // B's own notification.
  const bool established = co_await wait_for(stats.link_established_b, std::chrono::seconds(limit));
  if (!established) co_return std::unexpected(fmt::format("Phase 3 timeout: link not established on B >{}s", limit));
  const auto link_id_b = read(stats.link_id_b);
  if (!link_id_b) co_return std::unexpected("no established link on B");
  tools::write_stdout(
      fmt::format("[selftest] Phase 3: OK — link established in {:.1f}s\n", seconds_between(t3, clock.now())));

  NodeLinkIo io(run, std::move(*opened), *link_id_b);
  // The context refers to `io` and to the run's warning list, so warnings from the phases land in
  // the run directly.
  LinkPhaseContext ctx{.clock = clock,
                       .stats = stats,
                       .io = io,
                       .started = run.started,
                       .duration_secs = run.options.duration_secs,
                       .interval_ms = run.interval_ms,
                       .link_warnings = run.link_warnings,
                       .print = tools::write_stdout,
                       .print_error = tools::write_stderr};
  switch (co_await warm_up(ctx)) {
    case WarmupEnd::Ok:
      break;
    case WarmupEnd::NoLinkIdA:
      co_return std::unexpected("no link_id on A");
    case WarmupEnd::NoConfirmations:
    case WarmupEnd::SmallWindow:
      co_return LinkPhasesEnd::WarmupFailed;
  }
  co_await sustained_exchange(ctx);
  // Stored now because the dead-link branch returns early; after a full drain the later reading
  // replaces it.
  run.window_final = ctx.window_final.window;
  run.window_max = ctx.window_final.window_max;
  // A dead link cannot carry the burst or the drain. The end is still Done, which keeps it apart
  // from a failed warm-up.
  if (link_dead(stats)) {
    tools::write_stdout("[selftest] Phase 6: Skipped (link dead)\n");
    tools::write_stdout("[selftest] Phase 7: Skipped (link dead)\n");
    co_return LinkPhasesEnd::Done;
  }
  co_await burst(ctx);
  co_await drain_and_close(ctx);
  run.window_final = ctx.window_final.window;
  run.window_max = ctx.window_final.window_max;
  co_return LinkPhasesEnd::Done;
}

}  // namespace quonet_cli::selftest
