/*
 * Drives simulated nodes on one manual clock by picking the earliest due event: a frame delivery,
 * a whole node's timer or the common tick of the bare nodes. A send ends in carry, which settles
 * loss and arrival time on the spot and queues the frame; run_until later hands it to the
 * receiver, whose own output goes back out through send_actions. Bare nodes are drained by flush,
 * whole nodes by take and tick, so output a test gets by calling a core itself has to be passed to
 * take or its frames stay unsent. Segments and nodes draw from separate seeded streams.
 */
#include "sim/simulator.h"

#include <fmt/format.h>

#include <stdexcept>

#include "quonet_core/packet.h"
#include "quonet_core/saturating.h"
#include "quonet_core/transport/jobs.h"

namespace quonet_sim {

using quonet_core::transport::SendStatus;

SimInterface::SimInterface(Simulation& sim, SimNode& node, InterfaceId id, std::string name, std::size_t segment,
                           std::uint8_t mode)
    : sim_(sim), node_(node), id_(id), name_(std::move(name)), segment_(segment), mode_(mode) {}

SendStatus SimInterface::send_full(ByteView frame, std::optional<Hash16>, bool) {
  // A forced status wins over the online flag, so a test can make even an offline interface answer
  // something other than Closed.
  if (forced_status) return *forced_status;
  if (!online) return SendStatus::Closed;
  sim_.carry(*this, frame, nullptr);
  // Queued is the answer even when carry marks the frame lost for every receiver: as on a real
  // medium, the sender is not told.
  return SendStatus::Queued;
}

SendStatus SimInterface::send_except_peer(ByteView, const Hash16&, bool) {
  // As the runtime's interfaces do: the frame came from a peer on this very
  // interface, and the simulated segments have no peers to tell apart.
  return SendStatus::Queued;
}

// The initialisers run in declaration order: random has to exist before the identity is drawn from
// it, and own_transport_ before the reference transport binds to it. next_tick_at stays empty, so
// a bare node has no timer of its own.
SimNode::SimNode(Simulation& sim, std::string name_, std::uint64_t seed, quonet_core::transport::TransportConfig config,
                 quonet_core::transport::StorageCaps caps)
    : name(std::move(name_)),
      random(seed),
      own_transport_(std::make_unique<quonet_core::transport::Transport>(
          config, sim.clock, quonet_core::transport::new_embedded_storage(caps),
          quonet_core::generate_identity(random))),
      transport(*own_transport_),
      sim_(sim) {
  transport.logger.set_label(name);
}

// Here own_transport_ stays null and transport refers to the one inside core, so core has to be
// declared before it. Setting next_tick_at to the present makes the first tick due as soon as the
// simulation runs.
SimNode::SimNode(Simulation& sim, std::string name_, std::uint64_t seed,
                 quonet_core::transport::TransportConfig config, quonet_core::transport::StorageCaps caps,
                 quonet_core::node::NodeSettings settings)
    : name(std::move(name_)),
      random(seed),
      core(std::make_unique<quonet_core::node::NodeCore>(
          quonet_core::transport::Transport(config, sim.clock, quonet_core::transport::new_embedded_storage(caps),
                                            quonet_core::generate_identity(random)),
          std::move(settings), random)),
      transport(core->transport),
      next_tick_at(sim.clock.now_ms()),
      sim_(sim) {
  transport.logger.set_label(name);
}

SimInterface* SimNode::interface(InterfaceId id) {
  for (auto& i : interfaces) {
    if (i->id() == id) return i.get();
  }
  return nullptr;
}

void SimNode::flush() {
  if (core) {
    take(core->process_transport_output());
    return;
  }
  for (auto& event : transport.events) {
    event_log.push_back(std::move(event));
    event_times.push_back(sim_.clock.now_ms());
  }
  transport.events.clear();
  // The pending actions are taken out and the list cleared before sending, so the next flush
  // cannot send the same action twice.
  std::vector<quonet_core::transport::Action> actions = std::move(transport.pending_actions);
  transport.pending_actions.clear();
  send_actions(std::move(actions));
}

// Refused frames come back in outcome.retries and wait for the next call. An empty batch is
// therefore still useful: it sends the waiting frames again, and only with neither retries nor new
// actions does the call end early.
void SimNode::send_actions(std::vector<quonet_core::transport::Action> batch) {
  std::vector<quonet_core::transport::Action> actions;
  // Frames an interface refused earlier go first, as the runtime's retry queues do.
  for (auto& retry : retries) {
    actions.emplace_back(
        quonet_core::transport::SendPacketAction{retry.interface, std::move(retry.frame), retry.via_peer});
  }
  retries.clear();
  for (auto& action : batch) actions.push_back(std::move(action));
  if (actions.empty()) return;

  std::vector<quonet_core::transport::Interface*> live;
  for (auto& i : interfaces) live.push_back(i.get());
  auto outcome =
      quonet_core::transport::dispatch_actions(live, std::move(actions), transport.ifac_table(), transport.logger);
  for (auto& retry : outcome.retries) retries.push_back(std::move(retry));
}

// The wake-up in the output replaces wake_ms, but the timer itself only moves earlier. With the
// clock at 300 and a tick set for 1000, a wake-up of 500 moves the tick to 500, one of 200 moves
// it to 300, and one of 1500 leaves it at 1000, where the tick then re-arms it.
void SimNode::take(quonet_core::node::NodeOutput output) {
  count_kept_deadline_mismatch();
  send_actions(std::move(output.actions));
  for (auto& event : output.events) {
    node_events.push_back(std::move(event));
    node_event_times.push_back(sim_.clock.now_ms());
  }
  wake_ms = output.next_wake_ms;
  if (output.next_wake_ms) {
    const std::uint64_t now = sim_.clock.now_ms();
    const std::uint64_t at = std::max(*output.next_wake_ms, now);
    if (!next_tick_at || at < *next_tick_at) next_tick_at = at;
  }
}

void SimNode::count_kept_deadline_mismatch() {
  if (quonet_core::transport::next_deadline_ms(transport) !=
      quonet_core::transport::next_deadline_recomputed(transport)) {
    ++kept_deadline_mismatches;
  }
}

void SimNode::rearm_after_tick() {
  const std::uint64_t now = sim_.clock.now_ms();
  std::uint64_t delay = 1000;
  // With the clock at 5000, a wake-up of 5300 gives a tick at 5300, one of 9000 gives 6000, and
  // one of 5000 or earlier gives 5001. The delay must not be 0: a wake-up that stays due would
  // keep run_until at the same millisecond forever.
  if (wake_ms) delay = *wake_ms > now ? std::min<std::uint64_t>(*wake_ms - now, 1000) : 1;
  next_tick_at = now + delay;
}

// Does the work of take itself instead of calling it, because take only brings the timer forward
// and would leave it at the time that has just passed; rearm_after_tick sets it afresh.
void SimNode::tick() {
  const std::uint64_t now = sim_.clock.now_ms();
  const std::optional<std::uint64_t> before = wake_ms;
  // Judged on the wake-up held before handle_timeout runs, since wake_ms is overwritten further
  // down. A tick that comes early because of the 1000 ms cap is thus not counted as idle.
  const bool already_due = before && *before <= now;
  quonet_core::node::NodeOutput output = core->handle_timeout();
  count_kept_deadline_mismatch();
  ++ticks;
  if (already_due && output.actions.empty() && output.events.empty() && output.next_wake_ms == before) {
    ++idle_ticks;
    longest_idle_run = std::max(longest_idle_run, ++idle_run);
  } else {
    idle_run = 0;
  }
  // What the tick left due: the node's own timers apart from the transport's.
  core->next_deadline();
  bool node_due = !core->link_timer_queue.empty() && core->link_timer_queue.begin()->first <= now;
  if (auto at = quonet_core::link::earliest_receipt_deadline(core->link_receipts)) node_due = node_due || *at <= now;
  for (const auto& [id, request] : core->pending_requests) {
    // The comparison is strict, unlike the other timers here: a request started at 1000 with a
    // timeout of 500 counts as overdue from 1501, not at 1500. The saturating sum keeps a huge
    // timeout from wrapping round to a small time.
    if (request.timer_started_at && quonet_core::saturating_add(*request.timer_started_at, request.timeout_ms) < now) {
      node_due = true;
    }
  }
  if (core->next_management_announce_ms && *core->next_management_announce_ms <= now) node_due = true;
  // Adds one per tick, however many timers were still due.
  if (node_due) ++overdue_after_tick;
  const auto transport_at = quonet_core::transport::next_deadline_ms(transport);
  if (transport_at && *transport_at <= now) ++transport_overdue_after_tick;
  send_actions(std::move(output.actions));
  for (auto& event : output.events) {
    node_events.push_back(std::move(event));
    node_event_times.push_back(sim_.clock.now_ms());
  }
  wake_ms = output.next_wake_ms;
  rearm_after_tick();
}

Simulation::Simulation(std::uint64_t seed, std::uint64_t start_ms)
    : clock(start_ms, 1800000000), random_(seed), seed_(seed), next_tick_at_(start_ms) {}

SimNode& Simulation::add_node(std::string name, quonet_core::transport::TransportConfig config,
                              quonet_core::transport::StorageCaps caps) {
  // Each node draws from its own stream, derived from the simulation's seed
  // and its position, so adding a node does not change the others.
  const std::uint64_t node_seed = seed_ * 1000003 + nodes_.size() + 1;
  // Nodes are held by pointer, so the reference returned here stays valid when later nodes make
  // the vector grow.
  nodes_.push_back(std::make_unique<SimNode>(*this, std::move(name), node_seed, config, caps));
  return *nodes_.back();
}

SimNode& Simulation::add_core_node(std::string name, quonet_core::transport::TransportConfig config,
                                   quonet_core::node::NodeSettings settings,
                                   quonet_core::transport::StorageCaps caps) {
  // Same formula as in add_node over the same list, so bare and whole nodes do not share a seed:
  // with simulation seed 29 the first node gets 29000088 and the second 29000089, whichever kind
  // they are.
  const std::uint64_t node_seed = seed_ * 1000003 + nodes_.size() + 1;
  nodes_.push_back(std::make_unique<SimNode>(*this, std::move(name), node_seed, config, caps, std::move(settings)));
  return *nodes_.back();
}

// The ids come back in the order of the members, which link relies on to pair them with its two
// nodes. Ids are unique across the whole simulation, not per node.
std::vector<InterfaceId> Simulation::connect(std::vector<SimNode*> members, SegmentOptions options) {
  const std::size_t index = segments_.size();
  segments_.push_back(Segment{options, {}});
  std::vector<InterfaceId> ids;
  for (SimNode* node : members) {
    const InterfaceId id = next_interface_id_++;
    auto iface =
        std::make_unique<SimInterface>(*this, *node, id, fmt::format("{}/{}", node->name, id), index, options.mode);
    // The segment keeps a plain pointer while the node owns the interface. It is taken before the
    // move below, which empties iface but leaves the object where it is.
    segments_[index].members.push_back(iface.get());
    quonet_core::transport::InterfaceSettings settings;
    if (options.mode != 0) settings.mode = options.mode;
    node->transport.register_interface(id, std::string(iface->name()), std::move(settings));
    node->interfaces.push_back(std::move(iface));
    ids.push_back(id);
  }
  return ids;
}

std::pair<InterfaceId, InterfaceId> Simulation::link(SimNode& a, SimNode& b, SegmentOptions options) {
  auto ids = connect({&a, &b}, options);
  return {ids[0], ids[1]};
}

void Simulation::set_segment_options(const SimInterface& member, SegmentOptions options) {
  // Only later calls of carry see the new options. A changed mode has no effect on the interfaces,
  // which got theirs in connect.
  segments_.at(member.segment()).options = options;
}

// Makes one record per receiver, each with its own draws, so one frame can reach one member and be
// lost for another. Whether the receiver is online is checked here, at sending: going offline
// later does not stop a frame already queued.
void Simulation::carry(SimInterface& from, ByteView frame, const Hash16*) {
  const Segment& segment = segments_.at(from.segment());
  for (SimInterface* to : segment.members) {
    if (to == &from) continue;
    FrameRecord record;
    record.sent_at = clock.now_ms();
    record.from = std::string(from.name());
    record.to = std::string(to->name());
    record.frame.assign(frame.begin(), frame.end());
    // One draw each for loss and delay whatever the options, so changing
    // them does not shift the rest of the random stream.
    const double roll = static_cast<double>(random_.uniform(1000000)) / 1000000.0;
    const std::uint64_t jitter = random_.uniform(segment.options.jitter_ms + 1);
    // The hook is asked last and only about frames that would otherwise arrive, once per receiver,
    // so a hook that counts its calls does not see frames already lost.
    record.lost = roll < segment.options.loss || !to->online || (drop_frame && drop_frame(frame));
    // A frame sent at 100 with a delay of 5 and a jitter draw of 3 arrives at 108; with a delay of
    // 0 and no jitter it arrives at 101.
    record.delivered_at = record.sent_at + std::max<std::uint64_t>(segment.options.delay_ms, 1) + jitter;
    frames_.push_back(std::move(record));
    // The delivery refers to its record by index because frames_ may move its elements as it
    // grows. Lost frames stay in the record but are not queued.
    if (!frames_.back().lost) pending_.push(Delivery{frames_.back().delivered_at, next_seq_++, to, frames_.size() - 1});
  }
}

void Simulation::deliver(const Delivery& d) {
  SimNode& node = d.to->node();
  const Bytes& frame = frames_[d.record].frame;
  if (node.core) {
    // As the runtime does for a non-local interface: the packet hash is
    // computed before the call, the frame is handed over as it arrived.
    quonet_core::node::ReceiveInfo info;
    info.frame_hash = quonet_core::packet_hash(frame);
    node.take(node.core->handle_packet(d.to->id(), frame, std::move(info)));
    return;
  }
  if (node.on_frame) {
    node.on_frame(node, d.to->id(), frame);
  } else {
    node.received.emplace_back(d.to->id(), frame);
  }
  node.flush();
}

// When times are equal, a delivery goes first, then a whole node's tick, then the bare nodes'
// tick; among whole nodes the one added first wins. Events due exactly at until_ms still run.
// tick_ms has to be above 0, or the common tick would never move on.
void Simulation::run_until(std::uint64_t until_ms) {
  for (;;) {
    const std::uint64_t next_delivery = pending_.empty() ? UINT64_MAX : pending_.top().at;
    SimNode* due_core = nullptr;
    for (auto& node : nodes_) {
      if (node->core && node->next_tick_at && (due_core == nullptr || *node->next_tick_at < *due_core->next_tick_at)) {
        due_core = node.get();
      }
    }
    const std::uint64_t next_core_tick = due_core != nullptr ? *due_core->next_tick_at : UINT64_MAX;
    const std::uint64_t next = std::min({next_delivery, next_tick_at_, next_core_tick});
    if (next > until_ms) break;
    if (next > clock.now_ms()) clock.set_ms(next);
    if (next_delivery == next) {
      // Copied and popped before delivery, because the receiver may send in turn and push onto the
      // same queue.
      Delivery d = pending_.top();
      pending_.pop();
      deliver(d);
    } else if (next_core_tick == next) {
      due_core->tick();
    } else {
      for (auto& node : nodes_) {
        if (node->core) continue;
        if (node->on_tick) node->on_tick(*node);
        // Flushed even without an on_tick handler, so output a test caused by calling the
        // transport directly leaves at the next tick at the latest.
        node->flush();
      }
      next_tick_at_ += tick_ms;
    }
  }
  // Moves the clock over a quiet stretch at the end, so that consecutive run_for calls add up to
  // the full time.
  if (until_ms > clock.now_ms()) clock.set_ms(until_ms);
}

SimNode& Simulation::node(std::string_view name) {
  for (auto& n : nodes_) {
    if (n->name == name) return *n;
  }
  // An unknown name throws instead of returning null, so a mistyped name fails at once; with
  // duplicate names the node added first is found.
  throw std::out_of_range("no simulated node " + std::string(name));
}

std::string describe_frame(ByteView frame) {
  auto packet = quonet_core::unpack_packet(frame);
  // A frame that does not parse yields a text with the reason, so dump_frames can list malformed
  // frames too.
  if (!packet) return fmt::format("unparsable ({})", quonet_core::display_text(packet.error()));
  std::string text = fmt::format("{} {} hops={} dst={} ctx={}", quonet_core::debug_text(packet->packet_type),
                                 quonet_core::upper_text(packet->destination_type), packet->hops,
                                 quonet_core::to_hex(packet->destination_hash).substr(0, 12),
                                 quonet_core::debug_text(packet->context));
  if (packet->transport_id) text += " via=" + quonet_core::to_hex(*packet->transport_id).substr(0, 12);
  return text;
}

std::string Simulation::dump_frames() const {
  std::string out;
  // Lists one line per receiver: a frame sent on a segment of three nodes appears twice.
  for (const auto& f : frames_) {
    out += fmt::format("{:>8}ms {} -> {} len={} {}{}\n", f.sent_at, f.from, f.to, f.frame.size(),
                       describe_frame(f.frame), f.lost ? " LOST" : "");
  }
  return out;
}

std::string Simulation::dump_tables() const {
  std::string out;
  for (const auto& node : nodes_) {
    out += fmt::format("{} ({})\n", node->name, quonet_core::to_hex(node->transport.transport_id).substr(0, 12));
    for (const auto& [destination, path] : node->transport.storage.path_destinations()) {
      out += fmt::format(
          "  path {} hops={} iface={} next_hop={} expires={}\n", quonet_core::to_hex(destination).substr(0, 12),
          path.hops, node->transport.interface_label(path.interface),
          path.next_hop ? quonet_core::to_hex(*path.next_hop).substr(0, 12) : std::string("-"), path.expires);
    }
  }
  return out;
}

}  // namespace quonet_sim
