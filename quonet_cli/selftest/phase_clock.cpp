/*
 * Supplies the process-wide steady clock and computes deadlines on whichever clock the caller
 * passes in.
 */
#include "quonet_cli/selftest/phase_clock.h"

#include "quonet_cli/selftest/run_state.h"

namespace quonet_cli::selftest {

namespace {

class SteadyPhaseClock final : public PhaseClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  // Without the qualification the call would find this member and recurse.
  asio::awaitable<void> sleep_until(Instant until) override { co_await selftest::sleep_until(until); }
};

}  // namespace

PhaseClock& steady_phase_clock() {
  static SteadyPhaseClock clock;
  return clock;
}

Instant after(PhaseClock& clock, std::chrono::milliseconds duration) {
  // A negative duration becomes zero first; cast straight to unsigned it would turn into an
  // enormous wait.
  return saturating_after(clock.now(), static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)));
}

}  // namespace quonet_cli::selftest
