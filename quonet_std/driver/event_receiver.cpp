#include "quonet_std/driver/event_receiver.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>
#include <string>

#include "quonet_core/log.h"
#include "quonet_std/driver/log_targets.h"

namespace quonet_std::driver {

namespace {

bool receiver_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

bool select_event_first() {
  thread_local std::minstd_rand order{std::random_device{}()};
  return (order() & 1U) != 0;
}

}  // namespace

// Each channel has one task that receives from it, one event at a time, into
// the channel's slot, and waits for the slot to be taken before it receives
// again; the receiver takes from the slots. Waits on the channels are thus
// never cancelled (a cancelled wait can wedge the channel), and a cancelled
// next_event only stops waiting for a slot to fill.
struct EventReceiver::State {
  struct Channel {
    std::shared_ptr<BoundedQueue<NodeEvent>> queue;
    QueueReceiver<NodeEvent> receiver;
    std::optional<NodeEvent> slot;
    bool ended = false;
    // Cancelled when the slot is taken.
    std::optional<asio::steady_timer> room;
  };
  Channel control;
  Channel data;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_dropped;
  std::shared_ptr<std::atomic<std::uint64_t>> declined_kinds;
  std::optional<std::chrono::steady_clock::time_point> last_report;
  std::chrono::steady_clock::duration report_interval{};
  // Cancelled when a slot fills or a channel ends.
  std::optional<asio::steady_timer> wake;
  bool pumps_started = false;
  // The receiver went away: the pumps stop (touched on the pumps' executor).
  bool closed = false;
};

namespace {

using ReceiverState = EventReceiver::State;

void receiver_channel(ReceiverState::Channel& channel, QueueReceiver<NodeEvent> receiver) {
  channel.queue = receiver ? receiver.shared_queue() : nullptr;
  channel.receiver = std::move(receiver);
  channel.ended = channel.queue == nullptr;
}

std::optional<NodeEvent> take_slot(ReceiverState::Channel& channel) {
  std::optional<NodeEvent> event = std::exchange(channel.slot, std::nullopt);
  if (event && channel.room) channel.room->cancel();
  return event;
}

asio::awaitable<void> receiver_pump(std::shared_ptr<ReceiverState> state, ReceiverState::Channel* channel) {
  const std::shared_ptr<BoundedQueue<NodeEvent>> queue = channel->queue;
  while (!channel->ended) {
    while (channel->slot && !state->closed) {
      channel->room->expires_at(asio::steady_timer::time_point::max());
      co_await channel->room->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (state->closed) co_return;
    std::optional<NodeEvent> event = co_await queue->receive();
    if (event) {
      channel->slot = std::move(event);
    } else if (queue->ended()) {
      channel->ended = true;
    }
    state->wake->cancel();
  }
}

}  // namespace

EventReceiver::EventReceiver(QueueReceiver<NodeEvent> control, QueueReceiver<NodeEvent> data,
                             std::shared_ptr<std::atomic<std::uint64_t>> pending_dropped,
                             std::chrono::steady_clock::duration report_interval,
                             std::shared_ptr<std::atomic<std::uint64_t>> declined_kinds)
    : state_(std::make_shared<State>()) {
  receiver_channel(state_->control, std::move(control));
  receiver_channel(state_->data, std::move(data));
  state_->pending_dropped =
      pending_dropped ? std::move(pending_dropped) : std::make_shared<std::atomic<std::uint64_t>>(0);
  state_->report_interval = report_interval;
  // Without a delivery to tell, declining changes nothing.
  state_->declined_kinds = declined_kinds ? std::move(declined_kinds) : std::make_shared<std::atomic<std::uint64_t>>(0);
}

void EventReceiver::decline_kind(std::size_t kind_index) {
  if (!state_ || kind_index >= 64) return;
  state_->declined_kinds->fetch_or(std::uint64_t{1} << kind_index, std::memory_order_relaxed);
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { close(); }

void EventReceiver::close() {
  if (!state_) return;
  // The pumps end when their channels close, or when told while they wait
  // for room; they keep the state until then.
  state_->control.receiver.reset();
  state_->data.receiver.reset();
  if (state_->pumps_started) {
    asio::post(state_->wake->get_executor(), [state = state_] {
      state->closed = true;
      for (State::Channel* channel : {&state->control, &state->data}) {
        if (channel->room) channel->room->cancel();
      }
    });
  }
}

std::optional<NodeEvent> EventReceiver::report_event_overflow(bool force) {
  State& s = *state_;
  if (s.pending_dropped->load(std::memory_order_acquire) == 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (!force && s.last_report && now - *s.last_report < s.report_interval) return std::nullopt;
  const std::uint64_t dropped = s.pending_dropped->exchange(0, std::memory_order_acq_rel);
  if (dropped == 0) return std::nullopt;
  s.last_report = now;
  namespace log = quonet_core::log;
  log::event(DRIVER_LOG, log::Level::Warn, "CONTROL_PLANE_OVERFLOW",
             {{"dropped_count", std::to_string(dropped)}});
  return NodeEvent(quonet_core::node::event::ControlPlaneOverflow{dropped});
}

asio::awaitable<std::optional<NodeEvent>> EventReceiver::next_event() {
  std::shared_ptr<State> state = state_;
  if (auto report = report_event_overflow(false)) co_return report;
  if (auto event = take_slot(state->control)) co_return event;
  if (!state->pumps_started && !state->control.ended) {
    // Nobody receives from the channel yet: a ready event is taken at once.
    if (auto event = state->control.queue->try_receive()) co_return event;
    if (state->control.queue->ended()) state->control.ended = true;
  }
  if (!state->pumps_started) {
    state->pumps_started = true;
    const auto executor = co_await asio::this_coro::executor;
    state->wake.emplace(executor);
    for (State::Channel* channel : {&state->control, &state->data}) {
      if (channel->ended) continue;
      channel->room.emplace(executor);
      asio::co_spawn(executor, receiver_pump(state, channel), asio::detached);
    }
  }
  while (true) {
    if (auto event = take_slot(state->control)) co_return event;
    if (auto event = take_slot(state->data)) co_return event;
    if (state->control.ended && state->data.ended) break;
    state->wake->expires_at(asio::steady_timer::time_point::max());
    co_await state->wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Woken by the caller giving up rather than by a pump: the slots keep
    // whatever came in for the next call.
    if (receiver_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
  }
  co_return report_event_overflow(true);
}

asio::awaitable<EventOrSleep> select_event_or_sleep(EventReceiver& receiver, std::chrono::steady_clock::duration sleep) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, sleep);
  EventOrSleep outcome;
  bool event_won = false;
  if (select_event_first()) {
    auto [order, failure, event, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, receiver.next_event(), asio::experimental::deferred),
                                                         timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    event_won = order[0] == 0;
    // A wait cancelled before it took anything lost nothing.
    if (failure && event_won) std::rethrow_exception(failure);
    outcome.event = std::move(event);
  } else {
    auto [order, timer_error, failure, event] =
        co_await asio::experimental::make_parallel_group(timer.async_wait(asio::experimental::deferred),
                                                         asio::co_spawn(executor, receiver.next_event(), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    event_won = order[0] == 1;
    if (failure && event_won) std::rethrow_exception(failure);
    outcome.event = std::move(event);
  }
  // An event that came in while the timer ended is still the caller's.
  outcome.event_finished = event_won || outcome.event.has_value();
  co_return outcome;
}

}  // namespace quonet_std::driver
