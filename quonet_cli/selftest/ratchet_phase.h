#pragma once
// The ratchet exchanges of the self-test: once each client has learned the
// other's ratchet key from its announces, single packets go both ways
// between the two ratchet-enabled destinations and the share that arrives
// in time is judged; the rotation mode exchanges, has both destinations
// rotate their ratchets, and exchanges again. The exchange speaks to the
// nodes through `RatchetIo` and sleeps on a `PhaseClock`, so that it runs on
// a clock of the test's own as well.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quonet_cli/selftest/phase_clock.h"
#include "quonet_cli/selftest/runner.h"
#include "quonet_cli/selftest/stats.h"
#include "quonet_core/identity.h"

namespace quonet_cli::selftest {

struct RunState;

// The share of attempted sends that must arrive in time to pass.
double ratchet_threshold(const Modes& modes, bool corrupting);

struct RatchetFigures {
  std::uint64_t sent = 0;
  std::uint64_t failures = 0;
  std::uint64_t received = 0;
  std::uint64_t late = 0;
  std::uint64_t corrupt = 0;

  std::uint64_t on_time() const { return received > late ? received - late : 0; }
  // On-time arrivals over attempted sends; 0 when nothing was attempted.
  double percent() const;
};

// PASS at or above the threshold with nothing corrupted (and, for the second
// exchange of a rotation, the first one passed too); WARN while something
// arrived in time and at least half of the attempts did; FAIL otherwise.
Verdict judge_ratchet(const RatchetFigures& figures, double threshold, bool earlier_reached = true);

// What the exchange does to the nodes.
class RatchetIo {
 public:
  virtual ~RatchetIo() = default;
  // Whether A has learned B's ratchet key from its announces, and B A's.
  virtual bool a_has_b() = 0;
  virtual bool b_has_a() = 0;
  // The newest ratchet key of the client's own destination.
  virtual std::optional<quonet_core::X25519Key> own_key(Side side) = 0;
  // Announces the client's destination; the error's text.
  virtual asio::awaitable<std::expected<void, std::string>> announce(Side side) = 0;
  // One single packet from A with `sequence`, then one from B.
  virtual asio::awaitable<void> send_pair(std::uint64_t sequence) = 0;
  // Waits for `expected` packets in all, counting stragglers as late.
  virtual asio::awaitable<void> wait_delivery(std::string_view label, std::chrono::milliseconds base,
                                              std::uint64_t expected) = 0;
};

struct RatchetContext {
  PhaseClock& clock;
  SelftestStats& stats;
  RatchetIo& io;
  std::string mode;
  Modes modes;
  // Per direction, for ratchet-basic and ratchet-enforced.
  std::uint64_t messages = 10;
  bool corrupting = false;
  std::function<void(std::string_view)> print;
};

// The exchange of the context's mode and its verdict, or the error that ends
// the run (the key precondition timed out, an announce failed).
asio::awaitable<std::expected<Verdict, std::string>> ratchet_exchange(RatchetContext& ctx);

// The exchange on the run's two clients; leaves its verdict for the summary.
asio::awaitable<std::expected<void, std::string>> run_ratchet_exchange(RunState& run);

}  // namespace quonet_cli::selftest
