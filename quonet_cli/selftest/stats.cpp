/*
 * Supplies the verdict texts and ranking, and the wait that consumes a latched notification.
 */
#include "quonet_cli/selftest/stats.h"

#include <algorithm>

#include <asio/use_awaitable.hpp>

namespace quonet_cli::selftest {

std::string_view display_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::Pass: return "PASS";
    case Verdict::Warn: return "WARN";
    case Verdict::Fail: return "FAIL";
  }
  return "FAIL";
}

// Relies on the enumerators rising from Pass to Fail; an empty list gives Pass.
Verdict worst_verdict(std::span<const Verdict> verdicts) {
  Verdict worst = Verdict::Pass;
  for (const Verdict v : verdicts) worst = std::max(worst, v);
  return worst;
}

asio::awaitable<void> Notify::wait() { co_await channel_.async_receive(asio::use_awaitable); }

}  // namespace quonet_cli::selftest
