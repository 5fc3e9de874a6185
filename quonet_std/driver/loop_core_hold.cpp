/*
 * Collects how long the event loop held the core lock, in nanoseconds, while recording is switched
 * on.
 */
#include "quonet_std/driver/loop_core_hold.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "quonet_std/driver/event_loop.h"

namespace quonet_std::driver {

namespace event_loop_detail {

std::atomic<bool> hold_recording{false};

namespace {
std::mutex hold_samples_mutex;
std::vector<std::uint64_t> hold_samples;
}  // namespace

// LoopCoreHold calls this from its destructor body, before its guard member is released, so the
// samples mutex is taken inside the core lock.
void record_core_hold(std::chrono::steady_clock::duration held) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held).count();
  std::lock_guard lock(hold_samples_mutex);
  hold_samples.push_back(static_cast<std::uint64_t>(ns));
}

}  // namespace event_loop_detail

void set_core_hold_recording(bool on) { event_loop_detail::hold_recording.store(on, std::memory_order_relaxed); }

std::vector<std::uint64_t> take_core_hold_samples() {
  std::lock_guard lock(event_loop_detail::hold_samples_mutex);
  // Hands over the samples and leaves an empty list, so each is returned once.
  return std::exchange(event_loop_detail::hold_samples, {});
}

}  // namespace quonet_std::driver
