#pragma once
// The link phases of the self-test: a link from A to B's destination is
// opened (Phase 3), its channel warmed up until delivery confirmations come
// back (Phase 4), channel messages go both ways for the run's duration
// (Phase 5), ten go at once (Phase 6), and what is still in flight is
// drained before B closes the link (Phase 7). The phases after the opening
// speak to the nodes through `LinkPhaseIo` and sleep on a `PhaseClock`, so
// that they run on a clock of the test's own as well.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quonet_cli/selftest/loops.h"
#include "quonet_cli/selftest/phase_clock.h"
#include "quonet_std/assembly/client.h"

namespace quonet_cli::selftest {

struct RunState;

// Seconds Phase 3 waits for the link on B, for the hop count Phase 2 found.
std::uint64_t establishment_limit_secs(std::uint8_t hops);

using quonet_std::assembly::ChannelWindow;

// What the phases do to the nodes.
class LinkPhaseIo {
 public:
  virtual ~LinkPhaseIo() = default;
  virtual LinkEnd& end_a() = 0;
  virtual LinkEnd& end_b() = 0;
  // Whether A's event task has seen the link established.
  virtual bool link_id_a_known() = 0;
  // The channel window of A's end; zeros when A has no such link.
  virtual ChannelWindow window_a() = 0;
  // Closes the link from B's side; the error's text when B's event loop is
  // gone.
  virtual asio::awaitable<std::optional<std::string>> close_b() = 0;
};

struct LinkPhaseContext {
  PhaseClock& clock;
  SelftestStats& stats;
  LinkPhaseIo& io;
  Instant started;
  std::uint64_t duration_secs = 0;
  std::uint64_t interval_ms = 1000;
  std::vector<std::string>& link_warnings;
  std::function<void(std::string_view)> print;
  std::function<void(std::string_view)> print_error;
  // How long one burst message may take before it is given up.
  std::chrono::milliseconds burst_limit{10000};
  // Left for the summary.
  ChannelWindow window_final{};
};

enum class WarmupEnd : std::uint8_t {
  Ok,
  // Nothing confirmed by the deadline: the proofs do not come back.
  NoConfirmations,
  // A's event task never saw the link established.
  NoLinkIdA,
  // Past the deadline with a window below the smallest acceptable one.
  SmallWindow,
};

// Phase 4; prints its OK or FAIL line.
asio::awaitable<WarmupEnd> warm_up(LinkPhaseContext& ctx);
// Phase 5, up to the line that hands over to the drain; records the window.
asio::awaitable<void> sustained_exchange(LinkPhaseContext& ctx);
// Phase 6.
asio::awaitable<void> burst(LinkPhaseContext& ctx);
// Phase 7: the drain, then B's close.
asio::awaitable<void> drain_and_close(LinkPhaseContext& ctx);

enum class LinkPhasesEnd : std::uint8_t {
  Done,
  // Phase 4 failed: its line is printed, and the run ends at once with
  // status 1 and no summary.
  WarmupFailed,
};

// Phases 3 to 7 on the run's two clients; an error text ends the run.
asio::awaitable<std::expected<LinkPhasesEnd, std::string>> run_link_phases(RunState& run);

}  // namespace quonet_cli::selftest
