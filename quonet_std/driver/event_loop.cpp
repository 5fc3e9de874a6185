#include "quonet_std/driver/event_loop.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_std/driver/event_loop_impl.h"
#include "quonet_std/driver/loop_core_hold.h"
#include "quonet_std/driver/service_threads.h"

namespace quonet_std::driver {

namespace event_loop_detail {

namespace log = quonet_core::log;

EventLoop::~EventLoop() {
  for (auto& [queue, slot] : inbound_slots_) slot->stop();
  slots_.each([](auto& slot) {
    if (slot) slot->stop();
  });
  // Waiters must not wait for a node that no longer runs, whether the loop
  // finished or its task was dropped.
  if (s_.mirror) s_.mirror->close();
}

asio::awaitable<void> EventLoop::run() {
  start();
  // A wait keeps its retry deadline until a source was handled; waking
  // without anything handled polls the same wait again.
  bool new_wait = true;
  for (;;) {
    if (new_wait) compute_retry_deadline();
    // One reading of the clock serves every timer's due check of this
    // pass; a deadline is still set from a fresh reading.
    pass_now_ = Steady::now();
    const bool handled = poller_.poll_fair(sources_.size(), [this](std::size_t i) { return sources_[i](); });
    if (shutting_down_) {
      release_held_events();
      co_await shutdown_sequence();
      co_return;
    }
    new_wait = handled;
    if (!handled) {
      if (!held_events_.empty()) {
        // Sources may have become ready meanwhile: look again before waiting.
        co_await release_after_writes();
        continue;
      }
      if (co_await idle_step()) continue;
      co_await wait_for_wake();
      turn_start_ = Steady::now();
    } else if (pass_now_ - turn_start_ >= LOOP_TURN) {
      // Behind whatever else is ready on the runtime, then on.
      co_await asio::post(executor_, asio::use_awaitable);
      writers_behind_ = false;
      if (!held_events_.empty()) co_await release_after_writes();
      turn_start_ = Steady::now();
    }
  }
}

void EventLoop::release_held_events() {
  if (held_events_.empty() || !s_.delivery) return;
  if (deliver_held_events(*s_.delivery, held_events_)) update_next_wakeup(BACKLOG_RETRY_DELAY);
}

asio::awaitable<void> EventLoop::writers_turn() {
  // A frame dispatched to an interface reaches its writer in two steps on
  // this thread: the queue's pump takes it and wakes the writer, whose wait
  // then completes.
  co_await asio::post(executor_, asio::use_awaitable);
  co_await asio::post(executor_, asio::use_awaitable);
  writers_behind_ = false;
}

asio::awaitable<void> EventLoop::release_after_writes() {
  // The writes go ahead of the wake-up of the application's thread.
  co_await writers_turn();
  release_held_events();
}

asio::awaitable<bool> EventLoop::idle_step() {
  {
    LoopCoreHold core(core_);
    if (core->incoming_assembly_behind.empty()) co_return false;
  }
  // The writes this pass dispatched go first: the work is for the time
  // until the peer answers them.
  co_await writers_turn();
  LoopCoreHold core(core_);
  core->advance_incoming_assembly(ASSEMBLY_STEP_PARTS);
  co_return true;
}

void EventLoop::start() {
  if (s_.watchdog) {
    watchdog_ = start_core_stall_watchdog(std::weak_ptr<TrackedMutexBase>(
        std::shared_ptr<TrackedMutexBase>(s_.holder, static_cast<TrackedMutexBase*>(&s_.holder->core))));
  }
  {
    LoopCoreHold core(core_);
    ifac_ = core->transport.ifac_table();
    // The loop's records carry the node's label, as the core's do.
    logger_ = core->transport.logger;
  }
  const auto now = Steady::now();
  node_deadline_ = now;
  flush_deadline_ = now + s_.flush_interval;
  start_discovery_deadlines(now);
  slots_.each([this](auto& slot, const auto& receiver) { slot = poller_.watch(receiver); }, s_.channels);
  for (InterfaceEntry& entry : s_.entries.list) watch_inbound(entry);
  list_sources();
}

asio::awaitable<void> EventLoop::wait_for_wake() {
  Steady::time_point deadline = node_deadline_;
  deadline = std::min(deadline, flush_deadline_);
  if (retry_deadline_) deadline = std::min(deadline, *retry_deadline_);
  if (discovery_job_deadline_) deadline = std::min(deadline, *discovery_job_deadline_);
  if (advertise_deadline_) deadline = std::min(deadline, *advertise_deadline_);
  co_await poller_.wait(deadline);
  writers_behind_ = false;
}

DispatchTargets EventLoop::targets(bool with_handlers, bool with_processor) {
  return DispatchTargets{s_.entries,
                         s_.delivery ? &*s_.delivery : nullptr,
                         core_,
                         s_.retries,
                         ifac_,
                         with_handlers ? &s_.remote_management : nullptr,
                         with_handlers ? &s_.discovery : nullptr,
                         with_processor ? &s_.processor : nullptr,
                         *s_.mirror,
                         nullptr,
                         std::nullopt,
                         &applied_budgets_,
                         &dispatch_lines_};
}

const LoopChannelSet<EventLoop::ChannelHandler> EventLoop::CHANNEL_HANDLERS{
    .dispatch = {.on_value = &EventLoop::handle_dispatch},
    .new_interface = {.on_value = &EventLoop::handle_new_interface},
    .reconnected = {.on_value = &EventLoop::handle_reconnected},
    .shared_instance_lost = {.on_value = &EventLoop::handle_shared_instance_lost},
    .tunnel_synthesis = {.on_value = &EventLoop::handle_tunnel_synthesis},
    .interface_notice = {.on_value = &EventLoop::handle_interface_gone},
    .peer_events = {.on_value = &EventLoop::handle_peer_event},
    // A shutdown sender that has gone can never say true: that is a request
    // to finish too, not a source that is ready forever.
    .shutdown = {.on_value = &EventLoop::handle_shutdown, .on_end = &EventLoop::finish},
};

void EventLoop::list_sources() {
  // The sources that are no channel: the timers, the jobs and the
  // interfaces' inbound queues.
  for (bool (EventLoop::*poll)() : {&EventLoop::poll_retry_timer, &EventLoop::poll_inbound, &EventLoop::poll_node_timer,
                                    &EventLoop::poll_flush_timer, &EventLoop::poll_flush_job,
                                    &EventLoop::poll_discovery_job, &EventLoop::poll_self_advertise}) {
    sources_.emplace_back([this, poll] { return (this->*poll)(); });
  }
  slots_.each(
      [this](auto& slot, const auto& handler) {
        if (slot) sources_.emplace_back([this, &slot, handler] { return poll_channel(*slot, handler); });
      },
      CHANNEL_HANDLERS);
}

void EventLoop::handle_dispatch(NodeOutput output) { update_next_wakeup(dispatch(std::move(output))); }

void EventLoop::handle_shutdown(bool stop) {
  if (stop) shutting_down_ = true;
}

void EventLoop::finish() { shutting_down_ = true; }

bool EventLoop::poll_inbound() {
  const std::size_t n = s_.entries.list.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t index = (s_.entries.cursor + k) % n;
    InterfaceEntry& entry = s_.entries.list[index];
    SourceSlot<Bytes>* slot = inbound_slot(index);
    if (slot == nullptr) continue;
    if (slot->ready()) {
      s_.entries.cursor = (index + 1) % n;
      const InterfaceId id = entry.interface_id;
      Bytes frame = slot->take_ahead(INBOUND_BATCH);
      handle_frame(id, frame);
      // The buffer goes back to the interface's task for its next frame.
      if (worth_recycling(frame)) slot->hand_back(std::move(frame), INBOUND_BATCH);
      return true;
    }
    if (slot->closed) {
      s_.entries.cursor = (index + 1) % n;
      handle_interface_gone(entry.interface_id);
      return true;
    }
  }
  return false;
}

void EventLoop::handle_frame(InterfaceId id, const Bytes& frame) {
  if (logger_.enabled(DRIVER_LOG, log::Level::Debug)) {
    logger_.messagef(DRIVER_LOG, log::Level::Debug, "driver: received {} bytes from iface {} ({})", frame.size(), id,
                     interface_name_by_id(s_.entries, id));
  }
  quonet_core::node::ReceiveInfo info = intake_.precompute(frame, ifac_.contains(id));
  NodeOutput out;
  std::uint64_t now_ms = 0;
  bool advanced = false;
  {
    LoopCoreHold core(core_);
    // Held events take their places in the data channel soon.
    if (s_.delivery) {
      core->data_channel_free_slots =
          quonet_core::saturating_sub(channel_free_slots(*s_.delivery), held_events_.size());
    } else {
      core->data_channel_free_slots = std::nullopt;
    }
    out = core->handle_packet(id, frame, std::move(info));
    now_ms = core->transport.clock.now_ms();
    advanced =
        std::exchange(segments_advanced_seen_, core->resource_segments_advanced) != core->resource_segments_advanced;
  }
  if (advanced && s_.segment_ahead) s_.segment_ahead->poke();
  if (out.next_wake_ms) {
    const std::uint64_t delay = *out.next_wake_ms > now_ms ? *out.next_wake_ms - now_ms : 0;
    wake_within(std::chrono::milliseconds(delay));
  }
  update_next_wakeup(dispatch_holding_events(std::move(out), now_ms));
}

}  // namespace event_loop_detail

asio::awaitable<void> run_event_loop(EventLoopState state) {
  auto executor = co_await asio::this_coro::executor;
  event_loop_detail::EventLoop loop(std::move(state), executor);
  co_await loop.run();
}

}  // namespace quonet_std::driver
