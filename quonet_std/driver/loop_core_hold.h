#pragma once
// The core lock as the event loop takes it: a tracked guard, timed only when
// a benchmark asked for it (set_core_hold_recording in event_loop.h).

#include <atomic>
#include <chrono>
#include <optional>

#include "quonet_std/driver/core_holder.h"

namespace quonet_std::driver {

namespace event_loop_detail {
extern std::atomic<bool> hold_recording;
void record_core_hold(std::chrono::steady_clock::duration held);
}  // namespace event_loop_detail

class LoopCoreHold {
 public:
  explicit LoopCoreHold(SharedCore& core) : guard_(lock_or_recover(core)) {
    if (event_loop_detail::hold_recording.load(std::memory_order_relaxed)) start_ = std::chrono::steady_clock::now();
  }
  ~LoopCoreHold() {
    if (start_) event_loop_detail::record_core_hold(std::chrono::steady_clock::now() - *start_);
  }
  LoopCoreHold(const LoopCoreHold&) = delete;
  LoopCoreHold& operator=(const LoopCoreHold&) = delete;
  StdNodeCore* operator->() const { return &*guard_; }
  StdNodeCore& operator*() const { return *guard_; }

 private:
  TrackedGuard<StdNodeCore> guard_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

}  // namespace quonet_std::driver
