#pragma once
// Carrying out one node output batch: retries first, then the batch's frames
// through the transport's egress, interface failures reported, budgets
// refreshed, and every event handed to the completion mirror, the driver's
// handlers, the core processor and finally the application.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/node/node_event.h"
#include "quonet_core/transport/egress.h"
#include "quonet_core/transport/transport.h"
#include "quonet_std/driver/completion_mirror.h"
#include "quonet_std/driver/event_delivery.h"
#include "quonet_std/driver/log_targets.h"
#include "quonet_std/driver/node_types.h"
#include "quonet_std/driver/processors.h"
#include "quonet_std/driver/retry_queue.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::driver {

inline constexpr std::chrono::milliseconds BACKLOG_RETRY_DELAY{20};

// Remote management: a request event and the core; the answers it produced.
using RemoteManagementHandler =
    std::function<std::vector<NodeOutput>(SharedCore& core, const quonet_core::node::event::RequestReceived& request)>;
// Interface discovery: an announce event, the core and the IFAC table.
using DiscoveryHandler =
    std::function<void(SharedCore& core, const quonet_core::node::event::AnnounceReceived& announce,
                       const quonet_core::transport::IfacTable& ifac)>;

// What update_interface_budgets last handed the transport, kept by a caller
// that is the only writer of those tables (the event loop), so that a pass
// that would change nothing leaves the core lock alone.
class AppliedBudgets {
 public:
  struct Budget {
    InterfaceId id = 0;
    std::uint64_t ready_at = 0;
    std::optional<std::uint64_t> frame_airtime;
    bool duty_hold = false;
    // The ready time is the clock it was worked out at: no wait. The core's
    // clock never goes back, so any such value reads the same from then on.
    bool ready_now = false;
    quonet_core::transport::DelayAllowances allowances;
  };

  // The transport lost what it was told (an interface went down and its
  // record with it): the next pass writes everything again.
  void forget() { applied_.clear(); }

 private:
  friend void update_interface_budgets(InterfaceEntries&, SharedCore&, std::optional<std::uint64_t>, AppliedBudgets*);
  std::vector<Budget> applied_;
  std::vector<Budget> scratch_;
};

// Dispatch's lines about an interface that went away. A peer that connects
// and closes at will makes one for each connection: those of connections a
// server accepted are thinned by their source (InterfaceEntry::log_source).
struct DispatchLines {
  KeyedThinnedLog closed{std::string(DISPATCH_LOG), quonet_core::log::Level::Warn,
                         "Interface disconnected during dispatch"};
  KeyedThinnedLog destroyed{std::string(DISPATCH_LOG), quonet_core::log::Level::Warn,
                            "Interface destroyed in-flight frames on dispatch"};
};

// The suffix of a line about an interface whose lines are thinned by
// `log_source` (InterfaceEntry::log_source): an empty source is one of the
// node's own interfaces, whose lines are always written; nothing when the
// line is counted instead.
inline std::optional<std::string> pass_interface_line(KeyedThinnedLog& lines, std::string_view log_source) {
  if (log_source.empty()) return std::string();
  return lines.pass(log_source);
}

// Everything dispatch works on; all of it belongs to the event loop except
// the core and the mirror, which are shared.
struct DispatchTargets {
  InterfaceEntries& entries;
  EventDelivery* delivery = nullptr;
  SharedCore& core;
  RetryQueues& retries;
  const quonet_core::transport::IfacTable& ifac;
  RemoteManagementHandler* remote_management = nullptr;
  DiscoveryHandler* discovery = nullptr;
  ProcessorSlot* processor = nullptr;
  CompletionMirror& mirror;
  // When set, the events bound for the application are added here, in
  // order, instead of being delivered: the caller delivers them with
  // deliver_held_events once the batch's frames have reached the sockets.
  std::vector<NodeEvent>* held = nullptr;
  // The core's clock as the caller read it under the lock it just released,
  // so that the dispatch need not take the lock again only to read it.
  std::optional<std::uint64_t> now_ms = std::nullopt;
  // When set, the budgets the last dispatch handed the transport: unchanged
  // ones are not handed over again.
  AppliedBudgets* budgets = nullptr;
  // When set, the lines about interfaces that went away are thinned there.
  DispatchLines* lines = nullptr;
};

// Returns the delay after which the event loop must call again even without
// new input, when one is wanted.
std::optional<std::chrono::milliseconds> dispatch_node_output(NodeOutput batch, DispatchTargets& targets);

// Delivers the events a dispatch held back, oldest first, and empties the
// list; true when some wait in the delivery's backlog afterwards.
bool deliver_held_events(EventDelivery& delivery, std::vector<NodeEvent>& held);

// Hands the transport each entry's ready time and reference airtime, its two
// rate values and whether it is held by its duty cycle.
// `now_ms`, when given, is the core's clock as the caller read it; with
// `applied`, a pass that would write only what the transport already holds
// takes no core lock.
void update_interface_budgets(InterfaceEntries& entries, SharedCore& core,
                              std::optional<std::uint64_t> now_ms = std::nullopt, AppliedBudgets* applied = nullptr);

}  // namespace quonet_std::driver
