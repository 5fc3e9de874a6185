/*
 * Keeps one tally of pending farewells per execution context: constructing a `FarewellOwed` raises
 * it, and `wait_for_farewells` polls that same tally every millisecond.
 */
#include "quonet_std/iface/farewell.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <thread>

namespace quonet_std::iface {

FarewellOwed::FarewellOwed(const asio::any_io_executor& runtime)
    : live_(asio::use_service<FarewellCount>(asio::query(runtime, asio::execution::context)).live()) {
  live_->fetch_add(1, std::memory_order_acq_rel);
}

bool wait_for_farewells(asio::execution_context& context, std::chrono::steady_clock::time_point bound) {
  const auto& live = asio::use_service<FarewellCount>(context).live();
  // The count is read before the clock, so a count of zero succeeds even when the bound has
  // already passed.
  while (live->load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quonet_std::iface
