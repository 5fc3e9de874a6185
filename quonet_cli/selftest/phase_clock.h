#pragma once
// The clock the self-test's link phases and ratchet exchanges read and sleep
// on: the steady clock in the program, a clock the test moves in the unit
// tests, so that waits of seconds to minutes are checked in no time.

#include <chrono>

#include <asio/awaitable.hpp>

#include "quonet_cli/selftest/loops.h"

namespace quonet_cli::selftest {

class PhaseClock {
 public:
  virtual ~PhaseClock() = default;
  virtual Instant now() = 0;
  // Returns at `until` (at once when it has passed).
  virtual asio::awaitable<void> sleep_until(Instant until) = 0;
};

// The steady clock and the runtime's timers.
PhaseClock& steady_phase_clock();

// `duration` from now, held at the clock's end instead of overflowing.
Instant after(PhaseClock& clock, std::chrono::milliseconds duration);

}  // namespace quonet_cli::selftest
