#pragma once
// A client program's end of the node's two event channels, taken from the
// node once. Control events come first whenever both channels hold one.
// Control events the driver had to drop on a full control channel are not
// lost without trace: they come back as one ControlPlaneOverflow event with
// their number, at most once per report interval and once more at the end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "quonet_core/node/node_event.h"
#include "quonet_std/iface/bounded_queue.h"

namespace quonet_std::driver {

using quonet_core::node::NodeEvent;

inline constexpr std::chrono::milliseconds DEFAULT_OVERFLOW_REPORT_INTERVAL{1000};

class EventReceiver {
 public:
  EventReceiver(QueueReceiver<NodeEvent> control, QueueReceiver<NodeEvent> data,
                std::shared_ptr<std::atomic<std::uint64_t>> pending_dropped,
                std::chrono::steady_clock::duration report_interval = DEFAULT_OVERFLOW_REPORT_INTERVAL,
                std::shared_ptr<std::atomic<std::uint64_t>> declined_kinds = nullptr);
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  // Closes both channels: the driver sees nobody reads any more.
  ~EventReceiver();

  // The next event, waiting for one on the caller's executor; none once the
  // node has shut down and both channels are drained (and again on every
  // later call, after any overflow report still due). Run it from one task
  // at a time, always on the same single-threaded executor. A cancelled
  // wait loses nothing.
  asio::awaitable<std::optional<NodeEvent>> next_event();

  // The drops counted since the last report, as one event, unless there are
  // none or (without `force`) the last report is more recent than the
  // interval.
  std::optional<NodeEvent> report_event_overflow(bool force);

  // From now on the node does not deliver events of kind `Kind` at all,
  // for a program that would only throw them away (the progress of a
  // transfer when nothing is shown): each one would otherwise wake this
  // receiver's thread, at the cost of a system call and a cross-processor
  // wake-up on the node's thread per event. Events of the kind already on
  // their way still arrive. Safe from any thread.
  template <typename Kind>
  void decline() {
    decline_kind(NodeEvent(std::in_place_type<Kind>).index());
  }
  void decline_kind(std::size_t kind_index);

  struct State;

 private:
  void close();

  std::shared_ptr<State> state_;
};

// Which of the two waits of select_event_or_sleep finished first.
struct EventOrSleep {
  // True when the event wait finished, whatever it returned.
  bool event_finished = false;
  std::optional<NodeEvent> event;
};

// Waits for the receiver's next event or for `sleep`, whichever ends first;
// the other wait is cancelled. The two are started in a random order each
// time, so neither is favoured when both are ready at once. An event that
// arrived is never dropped, even when the timer ended too.
asio::awaitable<EventOrSleep> select_event_or_sleep(EventReceiver& receiver, std::chrono::steady_clock::duration sleep);

}  // namespace quonet_std::driver
