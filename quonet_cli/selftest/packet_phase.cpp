// Phase 8: single packets both ways for the run's duration, progress every
// 15 seconds, then the delivery wait that tells packets delivered within the
// link's priced budget from late ones.

#include <algorithm>
#include <cmath>
#include <limits>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quonet_cli/selftest/message.h"
#include "quonet_cli/selftest/run_state.h"
#include "quonet_cli/tools/tool_runtime.h"
#include "quonet_std/assembly/client.h"

namespace quonet_cli::selftest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quonet_std::lock_or_recover;

// The progress label in run_packet_phase advances by a literal 15 and the stall warning speaks of
// 30s, so both must change with this.
constexpr auto PROGRESS_EVERY = 15s;
// Nothing signals an arrival to the delivery wait, so it polls; this bounds how late it notices
// the last packet.
constexpr auto POLL_AT_MOST = 100ms;
// A path of two hops or more carries the transport's header: 16 bytes more.
constexpr std::uint64_t TRANSPORT_HEADER_GROWTH = 16;

void print(std::string_view text) { tools::write_stdout(text); }

double seconds_of(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

// Both directions together, repeats excluded. The lock is released on return, so callers can sleep
// between readings.
std::uint64_t received_sum(SelftestStats& stats) { return sum(lock_or_recover(stats.counters)->packet_received); }

}  // namespace

// The room left is compared in milliseconds before the addition, because converting a huge `ms` to
// the clock's finer unit could overflow. A saturated duration thus gives Instant::max(), a
// deadline that never comes.
Instant saturating_after(Instant from, std::uint64_t ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max() - from).count();
  if (room < 0 || ms >= static_cast<std::uint64_t>(room)) return Instant::max();
  return from + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

asio::awaitable<void> sleep_until(Instant until) {
  if (Clock::now() >= until) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  co_await timer.async_wait(asio::use_awaitable);
}

// Rate is in sends per second: 4 gives 250 ms, 3 gives 333 ms after truncation. Zero, negative and
// NaN rates fall back to one second.
std::uint64_t send_interval_ms(double rate) {
  if (std::isnan(rate) || rate <= 0.0) return 1000;
  // A tiny rate would give an interval beyond any clock: held at the largest.
  return quonet_core::saturating_cast<std::uint64_t>(std::trunc(1000.0 / rate));
}

// Waits in two stages. Up to the priced budget, arrivals count as delivered and the last one ends
// the wait early; after it the clients stay up for the priced tail, and what arrives then is added
// to the late counter.
asio::awaitable<void> wait_delivery_budget(std::string_view label, std::chrono::milliseconds base,
                                           const LinkSizing& pricing, std::uint64_t expected,
                                           std::uint64_t frame_size, SelftestStats& stats) {
  std::uint64_t received = received_sum(stats);
  // Only what is still missing is priced: with 40 expected and 31 received, the window is for 9
  // frames. The comparison keeps the unsigned difference from wrapping.
  const std::uint64_t outstanding = expected > received ? expected - received : 0;
  const DrainPrice priced = price_drain_window(outstanding, frame_size, pricing, base);
  print(fmt::format("[selftest] {}: drain budget from {}: {}\n", label, pricing.description(), priced.explanation));
  const Instant budget_end = saturating_after(Clock::now(), static_cast<std::uint64_t>(priced.window.count()));
  std::uint64_t received_at_budget = 0;
  for (;;) {
    received = received_sum(stats);
    if (received >= expected) co_return;
    const Instant now = Clock::now();
    if (now >= budget_end) {
      print(fmt::format("[selftest] {}: budget expired with {} of {} outstanding — the link did not deliver within "
                        "its own computed budget ({:.1f}s); this bounds delivery from below, it is not a loss count\n",
                        label, expected - received, expected, seconds_of(priced.window)));
      // The baseline for the late count, taken from the same reading as the message above.
      received_at_budget = received;
      break;
    }
    // Never sleeps past the budget's end, so the last poll falls on it.
    co_await sleep_until(std::min(budget_end, now + POLL_AT_MOST));
  }
  if (priced.tail.count() == 0) {
    print(fmt::format("[selftest] {}: no on-air pacing priced, so nothing to wait out past the budget — "
                      "outstanding={} late=0\n",
                      label, expected > received ? expected - received : 0));
    co_return;
  }
  print(fmt::format("[selftest] {}: clients stay up {:.1f}s past the budget (one hold + one airtime) — what lands "
                    "now is counted as late, not as delivered\n",
                    label, seconds_of(priced.tail)));
  const Instant grace_end = saturating_after(Clock::now(), static_cast<std::uint64_t>(priced.tail.count()));
  for (;;) {
    std::uint64_t late = 0;
    {
      // The final reading and the addition to `late` share one lock. The block closes before the
      // print and the sleep, since holding the lock over a co_await would block the event tasks
      // that count arrivals.
      auto counters = lock_or_recover(stats.counters);
      received = sum(counters->packet_received);
      const Instant now = Clock::now();
      if (received < expected && now < grace_end) {
        // The largest value marks "keep waiting" and is tested after the lock is gone.
        late = std::numeric_limits<std::uint64_t>::max();
      } else {
        // With 31 of 40 at the budget and 36 now, late is 5 and outstanding 4.
        late = received > received_at_budget ? received - received_at_budget : 0;
        counters->late += late;
      }
    }
    if (late != std::numeric_limits<std::uint64_t>::max()) {
      print(fmt::format("[selftest] {}: grace window closed — outstanding={} late={} (late frames arrived after the "
                        "budget and are not in the delivery bar)\n",
                        label, expected > received ? expected - received : 0, late));
      co_return;
    }
    co_await sleep_until(std::min(grace_end, Clock::now() + POLL_AT_MOST));
  }
}

// One loop serves both sending and progress, each with its own deadline, until the duration is
// over. The packets accepted for sending then become the expected total for the delivery wait.
asio::awaitable<void> run_packet_phase(RunState& run) {
  SelftestStats& stats = *run.stats;
  print(fmt::format("[selftest] Phase 8: Single-packet exchange ({}s)\n", run.options.duration_secs));
  // Set before the first send, so that corrupt arrivals from here on count as packet corruption.
  lock_or_recover(stats.counters)->packet_phase_active = true;
  auto sender_a = quonet_std::assembly::new_sender(*run.node_a, run.dest_b);
  auto sender_b = quonet_std::assembly::new_sender(*run.node_b, run.dest_a);
  const Instant end = saturating_after(Clock::now(), quonet_core::saturating_mul(run.options.duration_secs, 1000));
  // Due at once: the first pair goes out without waiting an interval.
  Instant next_send = Clock::now();
  Instant next_progress = Clock::now() + PROGRESS_EVERY;
  std::uint64_t label = 0;
  std::uint64_t stagnant = 0;
  std::uint64_t seq_a = 0;
  std::uint64_t seq_b = 0;
  std::uint64_t largest_size = 0;
  // The two sides' counts at the previous progress line.
  std::uint64_t last_at_a = 0;
  std::uint64_t last_at_b = 0;
  for (;;) {
    Instant now = Clock::now();
    if (now >= end) break;
    const bool send_due = now >= next_send;
    const bool progress_due = now >= next_progress;
    if (send_due) {
      // Each number is taken before the call: clang reads an increment
      // inside a co_await's arguments as unsequenced.
      const std::uint64_t a = seq_a++;
      const std::uint64_t b = seq_b++;
      if (auto size = co_await send_packet_message(sender_a, LABEL_AB, a, run.started, Side::A, stats)) {
        largest_size = std::max<std::uint64_t>(largest_size, *size);
      }
      if (auto size = co_await send_packet_message(sender_b, LABEL_BA, b, run.started, Side::B, stats)) {
        largest_size = std::max<std::uint64_t>(largest_size, *size);
      }
      // Counted from after both sends, so a slow send pushes the next pair back and missed
      // intervals are not made up in a burst.
      next_send = saturating_after(Clock::now(), run.interval_ms);
    }
    if (progress_due) {
      // Nominal time: the number of progress lines times 15, not a clock reading.
      label += 15;
      next_progress = Clock::now() + PROGRESS_EVERY;
      std::uint64_t sent = 0, failures = 0, at_a = 0, at_b = 0;
      {
        auto counters = lock_or_recover(stats.counters);
        sent = sum(counters->packet_sent);
        at_a = counters->packet_received[0];
        at_b = counters->packet_received[1];
        failures = sum(counters->packet_send_failures);
      }
      std::string status = "OK";
      // An arrival on either side clears the stall, as does having sent nothing, when silence is
      // no sign of trouble.
      if (at_a > last_at_a || sent == 0 || at_b > last_at_b) {
        // The first line without arrivals still says OK; the second in a row warns, and so does
        // each further one.
        stagnant = 0;
      } else if (++stagnant >= 2) {
        status = "WARN";
        run.packet_warnings.push_back(fmt::format("+{}s: no recv in 30s", label));
      }
      print(fmt::format("[selftest]   +{}s:  sent={}  recv={}  fails={} — {}\n", label, sent, at_a + at_b, failures,
                        status));
      last_at_a = at_a;
      last_at_b = at_b;
    }
    // After any work `now` is out of date, so the loop goes round for a new reading before it
    // sleeps.
    if (!send_due && !progress_due) co_await sleep_until(std::min(std::min(next_send, next_progress), end));
  }
  // Refused packets are not in this sum, so the wait doesn't expect them.
  const std::uint64_t expected = sum(lock_or_recover(stats.counters)->packet_sent);
  const auto hops = quonet_std::assembly::hops_to(*run.node_a, run.dest_b);
  const auto own = quonet_std::assembly::next_hop_interface_info(*run.node_a, run.dest_b);
  // Route and interface are looked up from A's side alone, and the result prices the traffic of
  // both directions.
  const LinkSizing pricing = choose_pricing_input(own, run.link_profile);
  // Every frame is priced at the largest size sent, so shorter ones are overestimated. A 180-byte
  // packet over two hops counts as 196; an unknown hop count adds nothing.
  const std::uint64_t frame_size = largest_size + (hops.value_or(0) >= 2 ? TRANSPORT_HEADER_GROWTH : 0);
  co_await wait_delivery_budget("Phase 8", 5s, pricing, expected, frame_size, stats);
}

}  // namespace quonet_cli::selftest
