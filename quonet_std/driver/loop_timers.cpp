// The event loop's timed sources: the retry queues' airtime deadline, the
// node tick (with the processor hook), the storage flush and its job, and
// the discovery jobs.

#include <algorithm>
#include <asio/post.hpp>
#include <future>

#include "quonet_core/transport/jobs.h"
#include "quonet_core/transport/operations.h"
#include "quonet_std/clock.h"
#include "quonet_std/driver/event_loop_impl.h"
#include "quonet_std/driver/loop_core_hold.h"
#include "quonet_std/driver/loop_services.h"
#include "quonet_std/thinned_log.h"
#include "quonet_std/thread.h"

namespace quonet_std::driver::event_loop_detail {

// Sets the moment poll_retry_timer fires next, from the frame at the head of each non-empty queue.
// The old deadline is cleared first, so an early return leaves no timer set.
void EventLoop::compute_retry_deadline() {
  retry_deadline_.reset();
  // Nothing waiting, nothing to time: the common case takes neither the
  // core lock nor the clock.
  if (std::all_of(s_.retries.queues.begin(), s_.retries.queues.end(),
                  [](const auto& item) { return item.second.empty(); })) {
    return;
  }
  const std::uint64_t now_ms = LoopCoreHold(core_)->transport.clock.now_ms();
  std::optional<std::uint64_t> earliest;
  for (auto& [id, queue] : s_.retries.queues) {
    if (queue.empty()) continue;
    InterfaceEntry* entry = find_interface_entry(s_.entries, id);
    // A queue whose interface has no entry in the list has no airtime to ask about and adds
    // nothing to the result.
    if (entry == nullptr) continue;
    const std::uint64_t ready = entry->airtime_allowance(queue.front().frame.size(), now_ms);
    // This head frame is not held back by airtime, so the search ends with no deadline, whatever
    // earlier queues gave.
    if (ready <= now_ms) return;
    earliest = earliest ? std::min(*earliest, ready) : ready;
  }
  // Each ready time kept is later than now_ms, so the unsigned difference cannot wrap. With now_ms
  // 5000 and heads ready at 5040 and 5200, the deadline falls 40 ms from now on the steady clock.
  if (earliest) retry_deadline_ = Steady::now() + std::chrono::milliseconds(*earliest - now_ms);
}

bool EventLoop::poll_retry_timer() {
  if (!retry_deadline_ || pass_now_ < *retry_deadline_) return false;
  // The hold is a temporary that ends with this statement, so the drain below runs without it.
  const std::uint64_t now_ms = LoopCoreHold(core_)->transport.clock.now_ms();
  drain_retry_queues(s_.retries, s_.entries, now_ms);
  update_interface_budgets(s_.entries, core_, std::nullopt, &applied_budgets_);
  // Left set, the past deadline would fire again on the next pass; compute_retry_deadline has to
  // find a new one.
  retry_deadline_.reset();
  return true;
}

bool EventLoop::poll_node_timer() {
  if (pass_now_ < node_deadline_) return false;
  NodeOutput tick;
  NodeOutput hook;
  std::uint64_t now_ms = 0;
  {
    // One hold covers the tick, the expiries and the processor hook; it ends with the block,
    // before anything is dispatched.
    LoopCoreHold core(core_);
    tick = core->handle_timeout();
    quonet_core::transport::expire_blackholes(core->transport, wall_unix_secs_float());
    quonet_core::transport::expire_tunnels(core->transport);
    now_ms = core->transport.clock.now_ms();
    if (s_.processor) hook = run_processor_tick(s_.processor, *core, now_ms);
  }
  // Both wake times are read before the outputs are moved into dispatch.
  std::optional<std::uint64_t> wake = tick.next_wake_ms;
  if (hook.next_wake_ms) wake = wake ? std::min(*wake, *hook.next_wake_ms) : *hook.next_wake_ms;
  auto delay = dispatch(std::move(tick));
  if (hook.next_wake_ms || !hook.actions.empty() || !hook.events.empty()) {
    dispatch(std::move(hook), false, false);
  }
  std::chrono::milliseconds d = NODE_TICK_MAX;
  if (wake) {
    // A wake at 1200 with now_ms 1000 gives 200 ms, or NODE_TICK_MAX if that is shorter. A wake at
    // 900 gives 1 ms, and the comparison keeps the subtraction from wrapping.
    d = *wake > now_ms ? std::min(std::chrono::milliseconds(*wake - now_ms), NODE_TICK_MAX)
                       : std::chrono::milliseconds(1);
  }
  node_deadline_ = Steady::now() + d;
  update_next_wakeup(delay);
  // The node ticks at least once a second: the held counts of thinned lines
  // whose flood has stopped are told here, whoever owns them.
  tell_held_counts();
  return true;
}

bool EventLoop::poll_flush_timer() {
  if (pass_now_ < flush_deadline_) return false;
  // While a save is still under way no second one begins; the deadline moves on regardless, so the
  // next try comes a full interval later.
  if (!flush_job_ && s_.holder->persistence) {
    flush_job_ = storage::begin_storage_flush(under_core_lock(), blocking_spawn());
  }
  flush_deadline_ = Steady::now() + s_.flush_interval;
  return true;
}

bool EventLoop::poll_flush_job() {
  // The zero wait only asks whether the save is done and never blocks the loop.
  if (!flush_job_ || flush_job_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  complete_flush();
  return true;
}

// Needs flush_job_ to be set: poll_flush_job and shutdown_sequence both see it ready first. The
// member is emptied before the completing steps run.
void EventLoop::complete_flush() {
  storage::StorageFlushJob job = std::move(*flush_job_);
  flush_job_.reset();
  storage::complete_storage_flush(under_core_lock(), std::move(job), blocking_spawn());
}

// Each storage step takes the core for itself and lets go when it returns, so the core is free
// between steps. The function refers to this loop and needs persistence to be present.
storage::UnderCoreLock EventLoop::under_core_lock() {
  return [this](const storage::StorageStep& step) {
    LoopCoreHold core(core_);
    step(*s_.holder->persistence, core->transport.storage);
  };
}

// The save runs on a thread of its own and wakes the loop when done.
storage::BlockingSpawn EventLoop::blocking_spawn() {
  std::weak_ptr<iface::TaskWakeup> weak = poller_.wakeup();
  asio::any_io_executor executor = executor_;
  return [weak, executor](std::function<void()> job) {
    auto body = [job = std::move(job), weak, executor]() {
      job();
      // A loop that has gone needs no waking (and its runtime may be gone).
      if (weak.expired()) return;
      // The wake is posted to the loop's executor, and the weak pointer is locked again there
      // because the loop may go in between.
      asio::post(executor, [weak]() {
        if (auto waker = weak.lock()) waker->wake();
      });
    };
    // A true result has the job run on the calling thread instead, which is why body is passed
    // without being moved.
    if (spawn_detached_thread("varimesh-flush", body)) body();
  };
}

void EventLoop::start_discovery_deadlines(Steady::time_point now) {
  // Without services neither deadline is set here, and the two polls below return before they
  // touch the services.
  if (!s_.discovery_services) return;
  if (s_.discovery_services->runs_discovery_job()) discovery_job_deadline_ = now + DISCOVERY_JOB_PERIOD;
  if (const auto period = s_.discovery_services->advertise_period()) advertise_deadline_ = now + *period;
}

bool EventLoop::poll_discovery_job() {
  if (!discovery_job_deadline_ || pass_now_ < *discovery_job_deadline_) return false;
  if (s_.interface_stats) {
    const auto teardowns = s_.discovery_services->run_discovery_job(core_, ifac_, *s_.interface_stats, executor_);
    // The job returns its whole list first; each teardown then changes the interface entries and
    // dispatches what the node puts out.
    for (const InterfaceTeardown& t : teardowns) tear_down_interface(t.id, t.reason);
  }
  // Counted from the end of the work, so a slow job is not followed by a burst of overdue ones.
  discovery_job_deadline_ = Steady::now() + DISCOVERY_JOB_PERIOD;
  return true;
}

bool EventLoop::poll_self_advertise() {
  if (!advertise_deadline_ || pass_now_ < *advertise_deadline_) return false;
  LoopServices& services = *s_.discovery_services;
  // An empty result means nothing was announced; the next check is still set a full period ahead.
  if (auto out = services.advertise_tick(core_, Steady::now())) {
    dispatch_and_update(std::move(*out));
  }
  advertise_deadline_ = Steady::now() + *services.advertise_period();
  return true;
}

}  // namespace quonet_std::driver::event_loop_detail
