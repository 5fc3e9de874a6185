#pragma once
// Some interfaces have a last word for their device when the node stops (a
// radio told to leave the air). Their tasks count themselves here, on the
// runtime that runs them, while they can still say it; a stopping node lets
// the runtime run until the count is zero, within a bound, before it stops
// it.

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace quonet_std::iface {

class FarewellCount : public asio::execution_context::service {
 public:
  using key_type = FarewellCount;
  static inline asio::execution_context::id id;

  explicit FarewellCount(asio::execution_context& context)
      : service(context), live_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  // Shared, so that a task frame torn down with the runtime's context can
  // still let go of its count.
  const std::shared_ptr<std::atomic<std::size_t>>& live() const { return live_; }

 private:
  void shutdown() override {}

  std::shared_ptr<std::atomic<std::size_t>> live_;
};

// Held by a task while it still owes its device a last word.
class FarewellOwed {
 public:
  explicit FarewellOwed(const asio::any_io_executor& runtime);
  ~FarewellOwed() { live_->fetch_sub(1, std::memory_order_acq_rel); }
  FarewellOwed(const FarewellOwed&) = delete;
  FarewellOwed& operator=(const FarewellOwed&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

// Waits, from a thread other than the runtime's, until no task on `context`
// owes a last word or `bound` passes. False at the bound.
bool wait_for_farewells(asio::execution_context& context, std::chrono::steady_clock::time_point bound);

}  // namespace quonet_std::iface
