#pragma once
// One task waiting for several sources without cancelling any of them: each
// source's completion handler notes what happened and wakes the task, whose
// only wait is on a timer that the wake cancels. Waits that are never
// cancelled cannot lose what they took, and no cancellation slot is involved
// (cancelling a channel wait is unsafe in this Asio, and the sanitizers'
// checks of the virtual calls behind cancellation slots fail once the
// process has run out of descriptors).

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>

namespace quonet_std::interfaces {

struct TaskWakeup {
  asio::steady_timer* timer = nullptr;  // set while the task waits
  bool woken = false;

  // From any handler on the task's thread; safe after the task has gone.
  void wake() {
    woken = true;
    if (timer != nullptr) timer->cancel();
  }
};
using SharedWakeup = std::shared_ptr<TaskWakeup>;

// Returns when woken or at `until`, at once when a wake came since the last
// wait.
inline asio::awaitable<void> wait_for_wakeup(const SharedWakeup& wakeup, asio::steady_timer& timer,
                                             asio::steady_timer::time_point until =
                                                 asio::steady_timer::time_point::max()) {
  if (!wakeup->woken) {
    wakeup->timer = &timer;
    timer.expires_at(until);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    wakeup->timer = nullptr;
  }
  wakeup->woken = false;
}

// A readiness wait that stays pending until it fires, whatever the task does
// meanwhile; what it saw waits here for the task.
struct ReadinessWatch {
  bool pending = false;
  bool ready = false;
  std::error_code error;
};
using SharedReadinessWatch = std::shared_ptr<ReadinessWatch>;

// Starts the wait on `object` (a socket, acceptor or descriptor) unless one
// is pending.
template <typename Waitable, typename WaitType>
void arm_readiness(Waitable& object, WaitType type, const SharedReadinessWatch& watch, const SharedWakeup& wakeup) {
  if (watch->pending || watch->ready) return;
  watch->pending = true;
  object.async_wait(type, [watch, wakeup](const std::error_code& ec) {
    watch->pending = false;
    // By value, not by comparing error objects: see above.
    if (!ec) {
      watch->ready = true;
    } else if (ec.value() != ECANCELED) {
      watch->error = ec;
    }
    wakeup->wake();
  });
}

}  // namespace quonet_std::interfaces
