#pragma once
// The driver's small threads outside any asynchronous runtime: the
// core-stall watchdog and the traffic counter. (The child-process spawner
// lives in process.h.)

#include <atomic>
#include <memory>

#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std {

inline constexpr std::chrono::milliseconds CORE_STALL_PERIOD{50};
inline constexpr std::uint64_t CORE_STALL_REPORT_MS = 250;

// Held by the starter of one of these threads; dropping it stops the thread
// within one cycle.
class StopHandle {
 public:
  StopHandle() = default;
  explicit StopHandle(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  StopHandle(StopHandle&&) = default;
  StopHandle& operator=(StopHandle&& other) noexcept {
    if (this != &other) {
      stop();
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  ~StopHandle() { stop(); }
  void stop() {
    if (stop_) stop_->store(true, std::memory_order_relaxed);
  }
  bool running() const { return stop_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Starts "quonet-corewd": every 50 ms times how long taking the core mutex
// takes, and logs CORE_STALL at 250 ms or more. It ends when the handle is
// dropped or the core is gone. A failed start is logged and yields an empty
// handle.
[[nodiscard]] StopHandle start_core_stall_watchdog(std::weak_ptr<TrackedMutexBase> core);

// The watchdog's loop, on the calling thread; tests shorten the period to
// take the phase of a hold against the sleep out of their timing.
void run_core_stall_watchdog(std::weak_ptr<TrackedMutexBase> core, std::shared_ptr<std::atomic<bool>> stop,
                             std::chrono::milliseconds period = CORE_STALL_PERIOD);

// Starts "varimesh-traffic-counter": once a second turns every interface's
// byte counters into bit rates; ends when the handle is dropped or the
// statistics table is gone. A failed start is logged and yields an empty
// handle.
[[nodiscard]] StopHandle start_traffic_counter(std::weak_ptr<InterfaceStatsTable> table);

// One pass of the traffic counter over every interface, ascending by id.
void sample_traffic(InterfaceStatsTable& table, std::chrono::steady_clock::time_point now);

}  // namespace quonet_std
