#pragma once
// What the tests of the self-test's phases share: one operation run to its
// end on an io_context, and a clock that moves only when slept on.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quonet_cli/selftest/phase_clock.h"

namespace selftest_support {

using quonet_cli::selftest::Instant;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
  auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.restart();
  io.run_for(std::chrono::seconds(30));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the operation did not end";
  return future.get();
}

// After each sleep the test may change what the phase reads next.
class TestClock final : public quonet_cli::selftest::PhaseClock {
 public:
  const Instant t0 = Instant{} + std::chrono::hours(1);
  Instant current = t0;
  std::function<void(std::chrono::milliseconds)> on_sleep;

  Instant now() override { return current; }
  asio::awaitable<void> sleep_until(Instant until) override {
    current = std::max(current, until);
    if (on_sleep) on_sleep(elapsed());
    co_return;
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(current - t0);
  }
};

}  // namespace selftest_support
