// The event loop's last steps: the batches sent before the stop, the frames
// still queued for the interfaces, and a storage save under way.

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <future>

#include "quonet_core/log.h"
#include "quonet_std/driver/event_loop_impl.h"
#include "quonet_std/driver/loop_core_hold.h"
#include "quonet_std/driver/retry_queue.h"

namespace quonet_std::driver::event_loop_detail {

namespace log = quonet_core::log;

namespace {
asio::awaitable<void> shutdown_pause(asio::steady_timer& timer, std::chrono::milliseconds d) {
  timer.expires_after(d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}
}  // namespace

// Frames still to leave: those in the interfaces' queues, and those waiting
// for room in one (a link's close sent while its resource filled the queue).
std::size_t EventLoop::queued_outbound() const {
  std::size_t count = 0;
  for (const InterfaceEntry& e : s_.entries.list) {
    if (e.outbound) count += e.outbound->capacity() - e.outbound->free_slots();
  }
  for (const auto& [id, queue] : s_.retries.queues) count += queue.size();
  return count;
}

// Dispatches what can be taken now, in the order it was sent. Stops while
// the pump waits on the channel: it may hold the next batch already.
void EventLoop::drain_dispatch_channel() {
  SourceSlot<NodeOutput>& slot = *slots_.dispatch;
  for (;;) {
    // take() moves the next buffered batch up into the slot.
    if (slot.ready()) {
      dispatch(slot.take());
      continue;
    }
    if (slot.receiving) return;
    auto batch = slot.queue->try_receive();
    if (!batch) return;
    dispatch(std::move(*batch));
  }
}

asio::awaitable<void> EventLoop::shutdown_sequence() {
  logger_.message(DRIVER_LOG, log::Level::Info, "Node shutdown requested");
  if (slots_.dispatch) {
    // Every batch sent before the shutdown leaves, in the order sent:
    // the one parked in the slot, one the pump has been handed but not
    // parked yet (the channel still counts it), and those buffered
    // behind it, which must wait for it.
    BoundedQueue<NodeOutput>& queue = *slots_.dispatch->queue;
    const auto bound = Steady::now() + SHUTDOWN_FLUSH_BOUND;
    for (;;) {
      drain_dispatch_channel();
      if (queue.free_slots() == queue.capacity() || Steady::now() >= bound) break;
      co_await asio::post(executor_, asio::use_awaitable);
    }
  }
  // A batch dispatched in the pass that saw the stop, or by the drain, has
  // had no turn to reach its writer yet. Given that turn, what the writers
  // take at once is where every frame taken before the stop is, which the
  // flush never waited for; only frames still queued after it are waited
  // for and settled, and so is every frame whose writer had its turn and
  // left it queued. Without it, whether a stop slept its settle time hung
  // on whether it came a moment before or after the loop's last batch: a
  // tool that closes its links and stops at once lost that race whenever
  // its stop had nothing else to do first.
  if (writers_behind_ && queued_outbound() != 0) co_await writers_turn();
  asio::steady_timer sleeper(executor_);
  if (queued_outbound() != 0) {
    const auto bound = Steady::now() + SHUTDOWN_FLUSH_BOUND;
    for (;;) {
      // A frame that found its queue full goes in as soon as there is room.
      drain_retry_queues(s_.retries, s_.entries, LoopCoreHold(core_)->transport.clock.now_ms());
      const std::size_t count = queued_outbound();
      if (count == 0) {
        co_await shutdown_pause(sleeper, SHUTDOWN_FLUSH_SETTLE);
        break;
      }
      if (Steady::now() >= bound) {
        logger_.messagef(DRIVER_LOG, log::Level::Warn,
                         "shutdown flush bound ({} ms) reached with {} packet(s) still queued",
                         SHUTDOWN_FLUSH_BOUND.count(), count);
        break;
      }
      co_await shutdown_pause(sleeper, std::chrono::milliseconds(1));
    }
  }
  if (flush_job_) {
    // The save runs elsewhere; wait for it without holding the node thread.
    while (flush_job_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      co_await shutdown_pause(sleeper, std::chrono::milliseconds(1));
    }
    complete_flush();
  }
}

}  // namespace quonet_std::driver::event_loop_detail
