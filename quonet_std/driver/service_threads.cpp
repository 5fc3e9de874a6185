/*
 * Two background loops keep an eye on the node: one times how long the core mutex takes to
 * acquire, the other turns interface byte counters into rates. Each start function shares an
 * atomic stop flag between a detached thread and the returned StopHandle. The loops hold their
 * target weakly and lock it only after each sleep, so neither keeps the core or the table alive
 * while it sleeps.
 */
#include "quonet_std/driver/service_threads.h"

#include <thread>

#include "quonet_core/log.h"
#include "quonet_std/driver/log_targets.h"
#include "quonet_std/thread.h"

namespace quonet_std {

void run_core_stall_watchdog(std::weak_ptr<TrackedMutexBase> core, std::shared_ptr<std::atomic<bool>> stop,
                             std::chrono::milliseconds period) {
  while (!stop->load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(period);
    std::shared_ptr<TrackedMutexBase> strong = core.lock();
    if (!strong) return;
    // The wait is what is measured, not the hold. If another thread holds the core for 400 ms and
    // this round begins 100 ms in, it sees about 300 ms and reports; beginning 200 ms in, it sees
    // about 200 and stays silent.
    const auto started = std::chrono::steady_clock::now();
    { auto held = lock_or_recover(*strong); }
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (ms >= CORE_STALL_REPORT_MS) {
      quonet_core::log::event(driver::DRIVER_LOG, quonet_core::log::Level::Debug, "CORE_STALL",
                              {{"ms", std::to_string(ms)}});
    }
  }
}

StopHandle start_core_stall_watchdog(std::weak_ptr<TrackedMutexBase> core) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::error_code failed = spawn_detached_thread(
      "quonet-corewd", [core = std::move(core), stop] { run_core_stall_watchdog(core, stop); });
  if (failed) {
    quonet_core::log::messagef(driver::DRIVER_LOG, quonet_core::log::Level::Warn,
                               "core-stall watchdog thread could not start: {}", failed.message());
    return StopHandle();
  }
  return StopHandle(std::move(stop));
}

void sample_traffic(InterfaceStatsTable& table, std::chrono::steady_clock::time_point now) {
  // The table stays locked for the whole pass, so every interface is sampled against the same
  // `now`.
  auto map = lock_or_recover(table);
  for (auto& [id, stats] : *map) {
    if (stats) sample_interface_rates(*stats, now);
  }
}

StopHandle start_traffic_counter(std::weak_ptr<InterfaceStatsTable> table) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::error_code failed = spawn_detached_thread("varimesh-traffic-counter", [table = std::move(table), stop] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (stop->load(std::memory_order_relaxed)) return;
      std::shared_ptr<InterfaceStatsTable> strong = table.lock();
      if (!strong) return;
      sample_traffic(*strong, std::chrono::steady_clock::now());
    }
  });
  if (failed) {
    quonet_core::log::messagef(driver::DRIVER_LOG, quonet_core::log::Level::Warn,
                               "traffic-counter thread not spawned: {}", failed.message());
    return StopHandle();
  }
  return StopHandle(std::move(stop));
}

}  // namespace quonet_std
