#pragma once
// The event loop's state and steps, shared by the files that hold them:
// event_loop.cpp (the pass over the sources, received frames, dispatch),
// loop_interfaces.cpp (interfaces coming and going, peers), loop_timers.cpp
// (node tick, retries, storage flush, discovery jobs) and loop_shutdown.cpp.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "quonet_core/log.h"
#include "quonet_core/transport/egress.h"
#include "quonet_std/driver/event_loop.h"
#include "quonet_std/driver/frame_intake.h"
#include "quonet_std/driver/interface_policy.h"
#include "quonet_std/driver/log_targets.h"
#include "quonet_std/driver/service_threads.h"
#include "quonet_std/iface/source_poller.h"
#include "quonet_std/storage/storage_flush.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::driver {

// Named, not anonymous: the loop lives in the frame of an exported coroutine.
namespace event_loop_detail {

using Steady = std::chrono::steady_clock;
using iface::SourcePoller;
using iface::SourceSlot;

// The longest the loop handles sources without a turn for the runtime's
// other tasks. The loop, every interface's reader and writer and the local
// and RPC servers share one thread; without a turn, a burst (an announce
// flood, each announce a signature check) keeps the loop busy until every
// inbound queue is empty, more than half a second for a full one, while
// the other clients' frames, every write and each step of an RPC exchange
// wait.
inline constexpr std::chrono::microseconds LOOP_TURN{500};

// Parts of an incoming transfer opened ahead per step while the loop has
// nothing else to do: one part is tens of microseconds, the most a frame
// that arrives meanwhile waits for it.
inline constexpr std::size_t ASSEMBLY_STEP_PARTS = 1;

template <typename T>
using SlotOf = std::shared_ptr<SourceSlot<T>>;
using PollSlots = LoopChannelSet<SlotOf>;

class EventLoop {
 public:
  EventLoop(EventLoopState state, asio::any_io_executor executor)
      : s_(std::move(state)),
        executor_(std::move(executor)),
        core_(s_.holder->core),
        poller_(executor_),
        intake_(core_) {}
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::awaitable<void> run();

 private:
  // event_loop.cpp
  void start();
  asio::awaitable<void> wait_for_wake();
  DispatchTargets targets(bool with_handlers, bool with_processor);
  std::optional<std::chrono::milliseconds> dispatch(NodeOutput output, bool with_handlers = true,
                                                    bool with_processor = true) {
    // Events held back from received frames go first: the application sees
    // every event in the order the node made them.
    release_held_events();
    writers_behind_ = true;
    DispatchTargets t = targets(with_handlers, with_processor);
    return dispatch_node_output(std::move(output), t);
  }
  // The same for the output of a received frame, whose events wait in
  // held_events_ until the frames have been written.
  std::optional<std::chrono::milliseconds> dispatch_holding_events(NodeOutput output, std::uint64_t now_ms) {
    writers_behind_ = true;
    DispatchTargets t = targets(true, true);
    if (t.delivery != nullptr) t.held = &held_events_;
    t.now_ms = now_ms;
    return dispatch_node_output(std::move(output), t);
  }
  void release_held_events();
  // The turn the interfaces' writers need to take what was just dispatched.
  asio::awaitable<void> writers_turn();
  // One turn for the tasks the last dispatches woke, then the held events.
  asio::awaitable<void> release_after_writes();
  // One step of the core's idle work, after the writes already dispatched;
  // false when there was none.
  asio::awaitable<bool> idle_step();
  void update_next_wakeup(std::optional<std::chrono::milliseconds> delay) {
    if (delay) wake_within(*delay);
  }
  // The node deadline no later than `delay` from now. The clock is read only
  // when that could move it: it reads no earlier than at the pass's start.
  template <typename Duration>
  void wake_within(Duration delay) {
    if (node_deadline_ <= pass_now_ + delay) return;
    node_deadline_ = std::min(node_deadline_, Steady::now() + delay);
  }
  void dispatch_and_update(NodeOutput output) { update_next_wakeup(dispatch(std::move(output))); }
  // A channel source: its handler takes each value; `on_end`, when set,
  // runs when every sender has gone.
  template <typename T>
  struct ChannelHandler {
    void (EventLoop::*on_value)(T) = nullptr;
    void (EventLoop::*on_end)() = nullptr;
  };
  static const LoopChannelSet<ChannelHandler> CHANNEL_HANDLERS;

  template <typename T>
  bool poll_channel(SourceSlot<T>& slot, const ChannelHandler<T>& handler) {
    if (slot.ready()) {
      (this->*handler.on_value)(slot.take());
      return true;
    }
    if (!slot.closed || handler.on_end == nullptr) return false;
    (this->*handler.on_end)();
    return true;
  }
  // Fills sources_: the timed sources and one per channel the loop holds.
  void list_sources();
  void handle_dispatch(NodeOutput output);
  void handle_shutdown(bool stop);
  void finish();
  bool poll_inbound();
  void handle_frame(InterfaceId id, const Bytes& frame);

  // loop_interfaces.cpp
  void watch_inbound(InterfaceEntry& entry);
  // Forgets the pumps of entries no longer in the list.
  void prune_inbound_slots();
  // The inbound slot of the entry at `index` in the list, if it has one.
  SourceSlot<Bytes>* inbound_slot(std::size_t index);
  void handle_new_interface(InterfaceEntry entry);
  void handle_interface_gone(InterfaceId id);
  // Takes the interface out of the node, the loop and the status tables:
  // the frames still waiting to be retried on it, and whether the loop had
  // an entry for it.
  std::pair<RetryQueue, bool> detach_interface(InterfaceId id);
  void tear_down_interface(InterfaceId id, std::string_view reason);
  void handle_reconnected(InterfaceId id);
  void handle_shared_instance_lost(InterfaceId id);
  void handle_peer_event(PeerEvent event);
  void handle_tunnel_synthesis(InterfaceId id);

  // loop_timers.cpp
  void compute_retry_deadline();
  bool poll_retry_timer();
  bool poll_node_timer();
  bool poll_flush_timer();
  bool poll_flush_job();
  void complete_flush();
  // The storage flush's way to the core: the loop's timed hold.
  storage::UnderCoreLock under_core_lock();
  storage::BlockingSpawn blocking_spawn();
  void start_discovery_deadlines(Steady::time_point now);
  bool poll_discovery_job();
  bool poll_self_advertise();

  // loop_shutdown.cpp
  std::size_t queued_outbound() const;
  void drain_dispatch_channel();
  asio::awaitable<void> shutdown_sequence();

  EventLoopState s_;
  asio::any_io_executor executor_;
  SharedCore& core_;
  SourcePoller poller_;
  PollSlots slots_;
  // Every source, in the order the fair poll counts them.
  std::vector<std::function<bool()>> sources_;
  std::map<const void*, std::shared_ptr<SourceSlot<Bytes>>> inbound_slots_;
  // inbound_slots_ by the entries' places in the list, as last looked up;
  // emptied whenever inbound_slots_ changes.
  std::vector<SourceSlot<Bytes>*> slot_at_;
  quonet_core::transport::IfacTable ifac_;
  std::set<InterfaceId> early_gone_;
  // The lines of connections a server accepted from whoever asked, thinned
  // by their source (InterfaceEntry::log_source).
  KeyedThinnedLog new_connection_lines_{std::string(DRIVER_LOG), quonet_core::log::Level::Info, "New connection"};
  DispatchLines dispatch_lines_;
  KeyedThinnedLog dropped_queue_lines_{std::string(DRIVER_LOG), quonet_core::log::Level::Warn,
                                       "Interface destroyed queued frames on disconnect"};
  KeyedThinnedLog gone_connection_lines_{std::string(DRIVER_LOG), quonet_core::log::Level::Warn,
                                         "Interface disconnected"};
  std::map<InterfaceId, std::uint64_t> peer_counts_;
  FrameIntake intake_;
  // The core's count of segments sent after a proof, as last seen: a change
  // tells the segment builder it may build the next one.
  std::uint64_t segments_advanced_seen_ = 0;
  // What the loop's dispatches last handed the transport as budgets.
  AppliedBudgets applied_budgets_;
  quonet_core::log::Logger logger_;
  PeerAnnounceTable peer_announces_;
  Steady::time_point node_deadline_;
  Steady::time_point flush_deadline_;
  std::optional<Steady::time_point> retry_deadline_;
  std::optional<Steady::time_point> discovery_job_deadline_;
  std::optional<Steady::time_point> advertise_deadline_;
  // The clock at the start of the current pass over the sources.
  Steady::time_point pass_now_;
  // When the loop last let the runtime's other tasks run. The first turn is
  // its first wait: the start's work (a first tick among it) runs before the
  // pumps it spawned have filled any slot, as it always has.
  Steady::time_point turn_start_ = Steady::time_point::max();
  std::optional<storage::StorageFlushJob> flush_job_;
  StopHandle watchdog_;
  bool shutting_down_ = false;
  // Set by every dispatch, cleared whenever the runtime's other tasks have
  // had a turn since: frames dispatched that their writers may not have
  // been woken for yet. Wrong either way only costs the stop a turn it did
  // not need, or the settle time as before.
  bool writers_behind_ = false;
  // Events of received frames not yet handed to the application. Handing
  // one over wakes the application's thread, which on a loaded machine runs
  // in this thread's place for a while: a resource's progress event would
  // hold back the very request or parts the same frame produced, once per
  // window. They go once the writers the frame woke have had their turn.
  std::vector<NodeEvent> held_events_;
};

}  // namespace event_loop_detail

}  // namespace quonet_std::driver
