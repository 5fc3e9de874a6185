#pragma once
// A deterministic network simulator for tests: several transports on one
// manual clock, each with its own seeded random source, exchanging frames in
// memory over simulated segments with optional loss, delay and reordering.
// A simulated node is either a bare transport, driven by the test's own
// handlers, or a whole node core, driven as the runtime drives it: received
// frames go to handle_packet with their packet hash, output goes through
// egress, and the node timer follows the wake-up times the node asks for.
// It is a test library, not part of the product.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/node/node.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/egress.h"
#include "quonet_core/transport/transport.h"

namespace quonet_sim {

using quonet_core::Bytes;
using quonet_core::ByteView;
using quonet_core::Hash16;
using quonet_core::InterfaceId;

class Simulation;
class SimNode;

// How a segment carries frames. A delay of at least 1 ms keeps a frame from
// arriving within the call that sent it; jitter above 0 reorders frames.
struct SegmentOptions {
  double loss = 0.0;
  std::uint64_t delay_ms = 1;
  std::uint64_t jitter_ms = 0;
  std::uint8_t mode = 0;  // InterfaceMode byte of the interfaces made for it, 0 for none
};

// One end of a segment on a node.
class SimInterface final : public quonet_core::transport::Interface {
 public:
  SimInterface(Simulation& sim, SimNode& node, InterfaceId id, std::string name, std::size_t segment,
               std::uint8_t mode);

  InterfaceId id() const override { return id_; }
  std::string_view name() const override { return name_; }
  std::uint8_t mode() const override { return mode_; }
  std::uint8_t kind() const override { return 8; }
  bool is_online() const override { return online; }
  quonet_core::transport::SendStatus send_full(ByteView frame, std::optional<Hash16> via_peer,
                                               bool unicast) override;
  quonet_core::transport::SendStatus send_except_peer(ByteView frame, const Hash16& peer, bool unicast) override;
  std::uint64_t airtime_allowance(std::size_t, std::uint64_t now_ms) const override { return now_ms; }

  SimNode& node() { return node_; }
  std::size_t segment() const { return segment_; }

  bool online = true;
  // When set, every send is answered with this status instead of being carried.
  std::optional<quonet_core::transport::SendStatus> forced_status;

 private:
  Simulation& sim_;
  SimNode& node_;
  InterfaceId id_;
  std::string name_;
  std::size_t segment_;
  std::uint8_t mode_;
};

class SimNode {
 public:
  // A bare transport.
  SimNode(Simulation& sim, std::string name, std::uint64_t seed, quonet_core::transport::TransportConfig config,
          quonet_core::transport::StorageCaps caps);
  // A whole node core that owns its transport.
  SimNode(Simulation& sim, std::string name, std::uint64_t seed, quonet_core::transport::TransportConfig config,
          quonet_core::transport::StorageCaps caps, quonet_core::node::NodeSettings settings);
  SimNode(const SimNode&) = delete;
  SimNode& operator=(const SimNode&) = delete;

  const std::string name;
  quonet_core::SeededRandom random;

 private:
  std::unique_ptr<quonet_core::transport::Transport> own_transport_;

 public:
  // Set for a whole node.
  std::unique_ptr<quonet_core::node::NodeCore> core;
  // The node's transport: its own, or the one its core owns.
  quonet_core::transport::Transport& transport;
  std::vector<std::unique_ptr<SimInterface>> interfaces;

  // Whole nodes: every event the node reported, in order; its node timer (the
  // next tick, as the runtime arms it); the wake-up its last output asked
  // for; how many ticks ran, and how many of those came at an already-due
  // wake-up and changed nothing (no action, no event, the same wake-up).
  std::vector<quonet_core::node::NodeEvent> node_events;
  // The clock reading when each of node_events came out, in step with it.
  std::vector<std::uint64_t> node_event_times;
  std::optional<std::uint64_t> next_tick_at;
  std::optional<std::uint64_t> wake_ms;
  std::uint64_t ticks = 0;
  std::uint64_t idle_ticks = 0;
  // The longest run of such idle ticks one after another; the ticks after
  // which one of the node's own timers (links, receipts, requests,
  // management announces) was still due, and those after which one of the
  // transport's was.
  std::uint64_t idle_run = 0;
  std::uint64_t longest_idle_run = 0;
  std::uint64_t overdue_after_tick = 0;
  std::uint64_t transport_overdue_after_tick = 0;
  // The outputs after which the transport's kept wake-up time differed from
  // one worked out afresh from every table.
  std::uint64_t kept_deadline_mismatches = 0;

  // Carries out a whole node's output: frames through egress (after the
  // frames waiting for a retry), events into node_events, and the node
  // timer brought forward to the output's wake-up time.
  void take(quonet_core::node::NodeOutput output);
  // One tick of a whole node's timer, re-armed as the runtime re-arms it.
  void tick();

  // What the node does with a frame an interface delivered, and on each tick.
  // Unset, received frames are only recorded and ticks do nothing.
  std::function<void(SimNode&, InterfaceId, const Bytes&)> on_frame;
  std::function<void(SimNode&)> on_tick;

  // Every transport event the node reported, in order.
  std::vector<quonet_core::transport::TransportEvent> event_log;
  // The clock reading when each event was drained, in step with event_log.
  std::vector<std::uint64_t> event_times;
  // Frames received while no handler was set.
  std::vector<std::pair<InterfaceId, Bytes>> received;
  // Unicast frames an interface did not accept, retried before the next batch.
  std::vector<quonet_core::transport::EgressRetry> retries;

  // Drains the transport's outputs: the actions go through egress to the
  // interfaces, the events to the event log.
  void flush();
  SimInterface* interface(InterfaceId id);

 private:
  friend class Simulation;
  void send_actions(std::vector<quonet_core::transport::Action> actions);
  // The runtime's node timer rule after a tick: at the wake-up but at most
  // 1000 ms ahead, 1 ms when it is already due, 1000 ms without one.
  void rearm_after_tick();
  // Compares the transport's kept wake-up time with a recomputation.
  void count_kept_deadline_mismatch();

  Simulation& sim_;
};

class Simulation {
 public:
  explicit Simulation(std::uint64_t seed, std::uint64_t start_ms = 0);
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  quonet_core::ManualClock clock;

  SimNode& add_node(std::string name, quonet_core::transport::TransportConfig config = {},
                    quonet_core::transport::StorageCaps caps = quonet_core::transport::StorageCaps::compact_caps());
  // A whole node core; its first tick runs at once.
  SimNode& add_core_node(std::string name, quonet_core::transport::TransportConfig config = {},
                         quonet_core::node::NodeSettings settings = {},
                         quonet_core::transport::StorageCaps caps = quonet_core::transport::StorageCaps::compact_caps());

  // A segment joining the given nodes: one new interface on each, registered
  // with its transport. A frame sent on one reaches all the others.
  std::vector<InterfaceId> connect(std::vector<SimNode*> nodes, SegmentOptions options = {});
  std::pair<InterfaceId, InterfaceId> link(SimNode& a, SimNode& b, SegmentOptions options = {});
  // Changes how the segment an interface belongs to carries frames from now
  // on (frames already on their way keep their fate).
  void set_segment_options(const SimInterface& member, SegmentOptions options);

  // Delivers frames in time order, ticks every bare node every `tick_ms` and
  // every whole node when its node timer comes, until the clock reads
  // `until_ms`.
  void run_until(std::uint64_t until_ms);
  void run_for(std::uint64_t ms) { run_until(clock.now_ms() + ms); }

  std::uint64_t tick_ms = 100;
  // When set, a frame for which it returns true is lost (on every segment).
  std::function<bool(ByteView frame)> drop_frame;

  struct FrameRecord {
    std::uint64_t sent_at = 0;
    std::uint64_t delivered_at = 0;
    std::string from;  // "node/iface"
    std::string to;
    Bytes frame;
    bool lost = false;
  };
  const std::vector<FrameRecord>& frames() const { return frames_; }
  // One line a frame: times, ends, length and a short decode of the packet.
  std::string dump_frames() const;
  // Each node's path table.
  std::string dump_tables() const;

  SimNode& node(std::string_view name);
  std::vector<std::unique_ptr<SimNode>>& nodes() { return nodes_; }

 private:
  friend class SimInterface;

  struct Segment {
    SegmentOptions options;
    std::vector<SimInterface*> members;
  };
  struct Delivery {
    std::uint64_t at;
    std::uint64_t seq;
    SimInterface* to;
    std::size_t record;
    bool operator>(const Delivery& other) const { return at != other.at ? at > other.at : seq > other.seq; }
  };

  void carry(SimInterface& from, ByteView frame, const Hash16* except_peer);
  void deliver(const Delivery& d);

  quonet_core::SeededRandom random_;
  std::uint64_t seed_;
  std::vector<std::unique_ptr<SimNode>> nodes_;
  std::vector<Segment> segments_;
  std::priority_queue<Delivery, std::vector<Delivery>, std::greater<>> pending_;
  std::vector<FrameRecord> frames_;
  std::uint64_t next_seq_ = 0;
  InterfaceId next_interface_id_ = 1;
  std::uint64_t next_tick_at_;
};

// A short readable decode of a frame: packet type, hops, destination, context.
std::string describe_frame(ByteView frame);

}  // namespace quonet_sim
