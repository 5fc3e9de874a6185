#pragma once
// The node's event loop: the one task on the node runtime that owns the live
// interfaces, feeds received frames and interface notices to the core, runs
// the node timer, the retry timer and the storage flush, and dispatches
// every output batch. It ends only through its shutdown sequence.
//
// Each source (a channel, an interface's inbound queue) has a small pump
// task on the same thread that parks at most one value in the source's slot
// and wakes the loop; the loop then scans the slots from a random start, so
// no always-ready source starves the others. The core lock is held only
// around node calls and is never held across a suspension.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/driver/completion_mirror.h"
#include "quonet_std/driver/core_holder.h"
#include "quonet_std/driver/dispatch.h"
#include "quonet_std/driver/event_delivery.h"
#include "quonet_std/driver/loop_services.h"
#include "quonet_std/driver/processors.h"
#include "quonet_std/driver/segment_ahead.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/interface_registry.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/iface/peer_event.h"

namespace quonet_std::driver {

inline constexpr std::size_t DISPATCH_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t INTERFACE_ID_CHANNEL_CAPACITY = 16;
inline constexpr std::size_t PEER_EVENT_CHANNEL_CAPACITY = 16;
// Ticks come at least this often, whatever the node asks for.
inline constexpr std::chrono::milliseconds NODE_TICK_MAX{1000};
inline constexpr std::chrono::milliseconds SHUTDOWN_FLUSH_BOUND{250};
inline constexpr std::chrono::milliseconds SHUTDOWN_FLUSH_SETTLE{25};

// The loop's channel set, defined once. `Hold<T>` is what is kept of a
// channel that carries T: the receiving end (EventLoopChannels, owned by the
// loop; the senders stay with the node handle and the interface servers) or
// the loop's slot of it, or the loop's handler of it. A new source is one
// field here, listed in each(), plus its handler in the loop's table of
// handlers (event_loop.cpp), which names every field.
template <template <typename> class Hold>
struct LoopChannelSet {
  Hold<NodeOutput> dispatch{};
  Hold<InterfaceEntry> new_interface{};
  Hold<InterfaceId> reconnected{};
  Hold<InterfaceId> shared_instance_lost{};
  Hold<InterfaceId> tunnel_synthesis{};
  Hold<InterfaceId> interface_notice{};
  Hold<PeerEvent> peer_events{};
  // The shutdown signal: `true` asks the loop to finish; an ended stream
  // (the sender gone) counts the same.
  Hold<bool> shutdown{};

  // Calls `f` with each field, and with the same field of `other` when given.
  template <typename F, typename... Other>
  void each(F&& f, Other&... other) {
    f(dispatch, other.dispatch...);
    f(new_interface, other.new_interface...);
    f(reconnected, other.reconnected...);
    f(shared_instance_lost, other.shared_instance_lost...);
    f(tunnel_synthesis, other.tunnel_synthesis...);
    f(interface_notice, other.interface_notice...);
    f(peer_events, other.peer_events...);
    f(shutdown, other.shutdown...);
  }
};
using EventLoopChannels = LoopChannelSet<QueueReceiver>;

struct EventLoopState {
  std::shared_ptr<NodeCoreHolder> holder;
  InterfaceEntries entries;
  EventLoopChannels channels;
  RetryQueues retries;
  std::optional<EventDelivery> delivery;
  ProcessorSlot processor;
  std::shared_ptr<CompletionMirror> mirror;
  RemoteManagementHandler remote_management;
  DiscoveryHandler discovery;
  // Self-advertising and autoconnect, when this node runs them.
  std::shared_ptr<LoopServices> discovery_services;
  std::shared_ptr<InterfaceStatsTable> interface_stats;
  std::shared_ptr<InterfaceRegistry> registry;
  std::chrono::seconds flush_interval{300};
  // Starts the core-stall watchdog for the loop's lifetime.
  bool watchdog = true;
  // Builds the next segments of outgoing transfers ahead, when the node has
  // a builder.
  std::shared_ptr<SegmentAhead> segment_ahead;
};

// The task body; it owns everything in `state`.
asio::awaitable<void> run_event_loop(EventLoopState state);

// Optional timing of the loop's core-lock holds, for benchmarks: off it
// costs one relaxed load per hold.
void set_core_hold_recording(bool on);
// The hold times recorded since the last call, in nanoseconds.
std::vector<std::uint64_t> take_core_hold_samples();

}  // namespace quonet_std::driver
