/*
 * Joins two interface pairs with two coroutines, one per direction, each moving frames from its
 * own side's outbound queue to the far side's inbound queue. A carrier takes one frame at a time
 * and keeps it until the far queue accepts it, so order holds and a slow reader delays the frames
 * behind. The shared state lets the control end, stall and count the traffic from outside the
 * carriers.
 */
#include "quonet_std/iface/testing/memory_link.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

#include "quonet_std/iface/interface_queues.h"
#include "quonet_std/iface/queue_context.h"

namespace quonet_std::driver {

// Held by both carriers and by the control. The counters and the flag are atomic because the two
// executors and the control's caller may be on different threads.
struct MemoryLinkState {
  std::shared_ptr<BoundedQueue<Bytes>> inbound_a;
  std::shared_ptr<BoundedQueue<Bytes>> inbound_b;
  std::atomic<std::uint64_t> a_to_b{0};
  std::atomic<std::uint64_t> b_to_a{0};
  std::atomic<bool> held_toward_a{false};
};

namespace {

// Carries one direction. A full inbound queue at the far side holds the
// frame back (as a real medium's flow control would) instead of losing it.
asio::awaitable<void> carry_memory_frames(InterfaceHandle from, std::shared_ptr<BoundedQueue<Bytes>> to,
                                          std::shared_ptr<InterfaceStats> to_stats,
                                          std::shared_ptr<MemoryLinkState> state, bool a_to_b) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<OutboundFrame> frame = co_await from.outbound->receive();
    if (!frame) break;
    const std::size_t size = frame->frame.size();
    // Only the b-to-a carrier looks at the flag. The frame in hand has already left the outbound
    // queue and waits here, so it is still the first to go on release.
    while (!a_to_b && state->held_toward_a.load(std::memory_order_relaxed)) {
      backoff.expires_after(std::chrono::milliseconds(1));
      co_await backoff.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    for (;;) {
      // Each try gets its own copy, so the original is still whole for another try after Full.
      Bytes copy = frame->frame;
      const TrySend sent = to->try_send(std::move(copy));
      if (sent == TrySend::Sent) break;
      if (sent == TrySend::Closed) co_return;
      backoff.expires_after(std::chrono::milliseconds(1));
      co_await backoff.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    // Counted only after the far queue took the frame, so a reader may see it before the counters
    // move. A 100-byte frame adds 100 to each byte count and 1 to its direction's count.
    from.stats->tx_bytes.fetch_add(size, std::memory_order_relaxed);
    to_stats->rx_bytes.fetch_add(size, std::memory_order_relaxed);
    (a_to_b ? state->a_to_b : state->b_to_a).fetch_add(1, std::memory_order_relaxed);
  }
  // This side's entry went away: the far side's connection ends with it.
  to->finish();
}

}  // namespace

void MemoryLinkControl::sever() {
  state_->inbound_a->finish();
  state_->inbound_b->finish();
}

// Relaxed is enough as the flag publishes no other data; a stalled carrier looks again about every
// millisecond.
void MemoryLinkControl::hold_toward_a(bool held) { state_->held_toward_a.store(held, std::memory_order_relaxed); }

std::uint64_t MemoryLinkControl::carried_a_to_b() const { return state_->a_to_b.load(); }
std::uint64_t MemoryLinkControl::carried_b_to_a() const { return state_->b_to_a.load(); }

MemoryLink make_memory_link(const asio::any_io_executor& executor_a, InterfaceSettings settings_a,
                            const asio::any_io_executor& executor_b, InterfaceSettings settings_b) {
  InterfacePair a = make_interface_pair(long_lived_queue_executor(), std::move(settings_a));
  InterfacePair b = make_interface_pair(long_lived_queue_executor(), std::move(settings_b));
  auto state = std::make_shared<MemoryLinkState>();
  // These pointers are copied out before the handles move into the carriers, since each carrier
  // also needs the far side's queue and statistics.
  state->inbound_a = a.handle.inbound;
  state->inbound_b = b.handle.inbound;
  auto stats_a = a.handle.stats;
  auto stats_b = b.handle.stats;
  auto inbound_a = a.handle.inbound;
  auto inbound_b = b.handle.inbound;
  asio::co_spawn(executor_a, carry_memory_frames(std::move(a.handle), inbound_b, stats_b, state, true),
                 asio::detached);
  asio::co_spawn(executor_b, carry_memory_frames(std::move(b.handle), inbound_a, stats_a, state, false),
                 asio::detached);
  return MemoryLink{std::move(a.entry), std::move(b.entry), MemoryLinkControl(state)};
}

}  // namespace quonet_std::driver
