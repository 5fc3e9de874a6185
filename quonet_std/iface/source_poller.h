#pragma once
// One task serving several bounded queues fairly, on one thread.
//
// Each source (a queue) gets a small pump task that parks at most one value
// in the source's slot and wakes the serving task; the serving task then
// polls its sources from a random start, so no always-ready source starves
// the others. A busy source refills its slot straight from its queue, so it
// is served again without a round through its pump. Nothing is cancelled:
// a pump waits on its queue until a value or the end comes, then on its own
// timer until the slot is empty again (see task_wakeup.h for why).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/fair_poll.h"
#include "quonet_std/iface/spsc_queue.h"
#include "quonet_std/iface/task_wakeup.h"

namespace quonet_std::iface {

using interfaces::SharedWakeup;
using interfaces::TaskWakeup;

// One parked value of a source and its pump's resumption. The queue is a
// BoundedQueue or anything that receives like one (an SpscQueue).
template <typename T, typename Queue = driver::BoundedQueue<T>>
struct SourceSlot {
  SourceSlot(const asio::any_io_executor& executor, std::shared_ptr<Queue> q) : queue(std::move(q)), resume(executor) {}
  std::shared_ptr<Queue> queue;
  std::optional<T> value;
  // The queue ended: every sender has gone.
  bool closed = false;
  // The pump waits on the queue. The next value sent goes to the pump, not
  // into the buffer, so the buffer holds only values that came after it.
  bool receiving = false;
  bool stopped = false;
  asio::steady_timer resume;

  // Whether a value waits; the value is taken with take().
  bool ready() const { return value.has_value(); }
  T take() {
    T out = std::move(*value);
    value = queue->try_receive();
    if (!value) resume.cancel();
    return out;
  }
  // The parked value and up to `most` - 1 more, in order, to the end of
  // `out`, with one lock on the queue; the slot parks the one after them.
  // Only when ready().
  void take_some(std::vector<T>& out, std::size_t most) {
    out.push_back(std::move(*value));
    value.reset();
    // One more than asked for: the last one taken, if there is one, stays
    // parked as the next value.
    if (queue->try_receive_some(out, most) == most) {
      value.emplace(std::move(out.back()));
      out.pop_back();
    } else {
      resume.cancel();
    }
  }
  // take() for a busy source whose values the serving task hands back
  // spent: up to `batch` values leave the queue under one lock and wait
  // here behind the parked one, so the queue's lock, which the sender's
  // core writes at every send, comes to this core once per batch rather
  // than once per value. Values taken ahead no longer count against the
  // queue's capacity; they go with the slot as a parked one does.
  T take_ahead(std::size_t batch) {
    T out = std::move(*value);
    if (ahead_next_ == ahead_.size()) {
      ahead_.clear();
      ahead_next_ = 0;
      queue->try_receive_some(ahead_, batch);
    }
    if (ahead_next_ < ahead_.size()) {
      value.emplace(std::move(ahead_[ahead_next_++]));
    } else {
      value.reset();
      resume.cancel();
    }
    return out;
  }
  // A spent value for the queue's senders to fill again (recycle), handed
  // back with others `batch` at a time, or at once when nothing more waits
  // here, so that a sender finds them when the source goes quiet.
  void hand_back(T&& spent, std::size_t batch) {
    spent_.push_back(std::move(spent));
    if (spent_.size() >= batch || !value) queue->recycle_some(spent_);
  }
  void stop() {
    stopped = true;
    resume.cancel();
  }

 private:
  std::vector<T> ahead_;
  std::size_t ahead_next_ = 0;
  std::vector<T> spent_;
};

// `wakeup` is any shared waker with a wake(): a task's own, or a relay to
// whichever task serves the slot now.
template <typename T, typename Wakeup = SharedWakeup, typename Queue = driver::BoundedQueue<T>>
asio::awaitable<void> pump_source(std::shared_ptr<SourceSlot<T, Queue>> slot, Wakeup wakeup) {
  while (!slot->stopped) {
    slot->receiving = true;
    std::optional<T> value = co_await slot->queue->receive();
    slot->receiving = false;
    if (slot->stopped) co_return;
    if (!value) {
      slot->closed = true;
      wakeup->wake();
      co_return;
    }
    slot->value = std::move(value);
    wakeup->wake();
    while (slot->value && !slot->stopped) {
      slot->resume.expires_at(asio::steady_timer::time_point::max());
      co_await slot->resume.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
}

// The serving task's side: its wake-up, its one wait and the fair poll.
// Touched only on the task's thread; other threads post to it.
class SourcePoller {
 public:
  explicit SourcePoller(const asio::any_io_executor& executor) : executor_(executor), timer_(executor) {}
  // Pumps and posted wakes may outlive the task: they must not reach its
  // timer then.
  ~SourcePoller() { wakeup_->timer = nullptr; }
  SourcePoller(const SourcePoller&) = delete;
  SourcePoller& operator=(const SourcePoller&) = delete;

  // A slot fed by its own pump; none for a receiver that holds no queue.
  template <typename T>
  std::shared_ptr<SourceSlot<T>> watch(const driver::QueueReceiver<T>& receiver) {
    if (!receiver) return nullptr;
    auto slot = std::make_shared<SourceSlot<T>>(executor_, receiver.shared_queue());
    asio::co_spawn(executor_, pump_source<T>(slot, wakeup_), asio::detached);
    return slot;
  }
  template <typename T>
  std::shared_ptr<SourceSlot<T, driver::SpscQueue<T>>> watch(const driver::SpscReceiver<T>& receiver) {
    if (!receiver) return nullptr;
    auto slot = std::make_shared<SourceSlot<T, driver::SpscQueue<T>>>(executor_, receiver.shared_queue());
    asio::co_spawn(executor_, pump_source<T, SharedWakeup, driver::SpscQueue<T>>(slot, wakeup_), asio::detached);
    return slot;
  }

  // Tries `poll(i)` for each of `count` sources from a random start, until
  // one is handled; true when one was.
  template <typename Poll>
  bool poll_fair(std::size_t count, Poll&& poll) {
    return fair_(count, std::forward<Poll>(poll));
  }

  // The source to try first, for a task whose polls are waits of their own.
  std::size_t fair_start(std::size_t count) { return fair_.start(count); }

  // Until a pump or wake() woke the task, or `deadline`; at once when a
  // wake came since the last wait.
  asio::awaitable<void> wait(asio::steady_timer::time_point deadline) {
    co_await interfaces::wait_for_wakeup(wakeup_, timer_, deadline);
  }

  void wake() { wakeup_->wake(); }
  // For wakes from handlers that may outlive the task.
  const SharedWakeup& wakeup() const { return wakeup_; }

 private:
  asio::any_io_executor executor_;
  SharedWakeup wakeup_ = std::make_shared<TaskWakeup>();
  asio::steady_timer timer_;
  FairPoll fair_;
};

// One pass of a task over its two sources whose polls are steps of its own
// (a step enum with Nothing, Handled and End): the one chosen at random
// first, the other only when the first had nothing.
template <typename Task, typename Step>
asio::awaitable<Step> poll_two_fair(SourcePoller& poller, Task& task, asio::awaitable<Step> (Task::*one)(),
                                    asio::awaitable<Step> (Task::*other)()) {
  if (poller.fair_start(2) == 1) std::swap(one, other);
  const Step step = co_await (task.*one)();
  if (step != Step::Nothing) co_return step;
  co_return co_await (task.*other)();
}

}  // namespace quonet_std::iface
