// The event loop's interface handlers: interfaces that arrive, come back,
// go away or are taken down, and the peers the interfaces report.

#include <set>

#include "quonet_core/log.h"
#include "quonet_std/driver/event_loop_impl.h"
#include "quonet_std/driver/interface_attach.h"
#include "quonet_std/driver/loop_core_hold.h"
#include "quonet_std/driver/loop_services.h"

namespace quonet_std::driver::event_loop_detail {

namespace log = quonet_core::log;
namespace ev = quonet_core::node::event;

void EventLoop::watch_inbound(InterfaceEntry& entry) {
  if (!entry.inbound || !*entry.inbound) return;
  auto slot = poller_.watch(*entry.inbound);
  inbound_slots_[entry.inbound->shared_queue().get()] = std::move(slot);
  slot_at_.clear();
}

// Forgets the pumps of entries no longer in the list.
void EventLoop::prune_inbound_slots() {
  std::set<const void*> live;
  for (const InterfaceEntry& e : s_.entries.list) {
    if (e.inbound && *e.inbound) live.insert(e.inbound->shared_queue().get());
  }
  std::erase_if(inbound_slots_, [&](auto& item) {
    if (live.contains(item.first)) return false;
    item.second->stop();
    return true;
  });
  slot_at_.clear();
}

SourceSlot<Bytes>* EventLoop::inbound_slot(std::size_t index) {
  const InterfaceEntry& entry = s_.entries.list[index];
  if (!entry.inbound || !*entry.inbound) return nullptr;
  const void* queue = entry.inbound->shared_queue().get();
  // The slot found for this place last time, while it still serves the
  // entry's queue: the slots have not changed since, so it is the one the
  // lookup would find.
  if (index < slot_at_.size() && slot_at_[index] != nullptr && slot_at_[index]->queue.get() == queue) {
    return slot_at_[index];
  }
  auto it = inbound_slots_.find(queue);
  SourceSlot<Bytes>* slot = it == inbound_slots_.end() ? nullptr : it->second.get();
  if (slot_at_.size() <= index) slot_at_.resize(index + 1, nullptr);
  slot_at_[index] = slot;
  return slot;
}

void EventLoop::handle_interface_gone(InterfaceId id) {
  const InterfaceEntry* entry = find_interface_entry(s_.entries, id);
  // An interface the loop never saw arrive came from a server too: the
  // node's own interfaces are all in the list. Taken now: the entry goes
  // with the interface.
  const std::string source = entry != nullptr ? entry->log_source : "unknown";
  if (const auto suffix = pass_interface_line(gone_connection_lines_, source)) {
    logger_.messagef(DRIVER_LOG, log::Level::Warn, "Interface {} ({}) disconnected{}", id,
                     interface_name_by_id(s_.entries, id), *suffix);
  }
  auto [queued, removed] = detach_interface(id);
  if (!removed) early_gone_.insert(id);
  if (!queued.empty()) {
    const std::uint64_t count = queued.size();
    if (auto dropped = pass_interface_line(dropped_queue_lines_, source)) {
      logger_.messagef(DRIVER_LOG, log::Level::Warn,
                       "Interface {} destroyed {} queued frame(s) on disconnect — the sender MUST re-send on a fresh "
                       "link{}",
                       id, count, *dropped);
    }
    NodeOutput dropped;
    dropped.events.emplace_back(ev::FramesDropped{id, count});
    update_next_wakeup(dispatch(std::move(dropped), false, true));
  }
  if (s_.discovery_services) s_.discovery_services->forget_interface(id);
}

// Takes the interface out of the node, the loop and the status tables:
// the frames still waiting to be retried on it, and whether the loop had
// an entry for it.
std::pair<RetryQueue, bool> EventLoop::detach_interface(InterfaceId id) {
  peer_counts_.erase(id);
  NodeOutput down = LoopCoreHold(core_)->handle_interface_down(id);
  // The transport forgot the interface's budgets with its record.
  applied_budgets_.forget();
  dispatch_and_update(std::move(down));
  RetryQueue queued = s_.retries.take_interface(id);
  const bool removed = remove_interface_entries(s_.entries, id);
  prune_inbound_slots();
  if (s_.registry && s_.interface_stats) s_.registry->unregister_interface_info(id, *s_.interface_stats);
  if (s_.interface_stats) lock_or_recover(*s_.interface_stats)->erase(id);
  // The id never comes back: its access code must not count as one this
  // node runs.
  ifac_.erase(id);
  return {std::move(queued), removed};
}
void EventLoop::handle_new_interface(InterfaceEntry entry) {
  const InterfaceId id = entry.interface_id;
  if (early_gone_.erase(id) > 0) return;
  if (const auto suffix = pass_interface_line(new_connection_lines_, entry.log_source)) {
    logger_.messagef(DRIVER_LOG, log::Level::Info, "New connection: {} ({}){}", entry.name_text, id, *suffix);
  }
  // A connection or peer that declares nothing runs without ingress
  // control: it came in through a server that already holds back bursts.
  if (!entry.ingress_control) entry.ingress_control = false;
  {
    LoopCoreHold core(core_);
    attach_interface(*core, entry, s_.interface_stats.get());
    if (s_.discovery_services) {
      if (const config::InterfaceConfig* bootstrap = s_.discovery_services->bootstrap_config_for(id)) {
        (void)log_interface_setup(core->transport, id, *bootstrap);
      }
    }
  }
  if (entry.ifac) ifac_.insert_or_assign(id, *entry.ifac);
  const bool local_client = entry.local_client;
  s_.entries.list.push_back(std::move(entry));
  watch_inbound(s_.entries.list.back());
  if (!local_client) {
    NodeOutput up = LoopCoreHold(core_)->handle_interface_up(id);
    dispatch_and_update(std::move(up));
  }
}

void EventLoop::handle_reconnected(InterfaceId id) {
  logger_.messagef(DRIVER_LOG, log::Level::Info, "Interface {} reconnected, re-announcing destinations", id);
  if (auto it = ifac_.find(id); it != ifac_.end()) LoopCoreHold(core_)->configure_interface(id, it->second);
  NodeOutput up = LoopCoreHold(core_)->handle_interface_up(id);
  dispatch_and_update(std::move(up));
}

void EventLoop::handle_shared_instance_lost(InterfaceId id) {
  logger_.messagef(DRIVER_LOG, log::Level::Warn, "Shared instance on interface {} ({}) disappeared, dropping its paths",
                   id, interface_name_by_id(s_.entries, id));
  NodeOutput out = LoopCoreHold(core_)->handle_shared_instance_lost(id);
  dispatch_and_update(std::move(out));
}

void EventLoop::handle_peer_event(PeerEvent event) {
  std::uint64_t& count = peer_counts_[event.interface];
  if (event.up) {
    ++count;
  } else if (count > 0) {
    --count;
  }
  NodeOutput out;
  {
    LoopCoreHold core(core_);
    auto& transport = core->transport;
    if (count != 0) {
      transport.set_interface_peer_count(event.interface, count);
    } else if (auto* record = transport.find_interface(event.interface)) {
      record->peer_count.reset();
    }
    if (!event.up) {
      out = core->handle_peer_lost(event.interface, event.peer);
    } else {
      out = core->handle_peer_up(event.interface, event.peer);
      const std::uint64_t now_ms = transport.clock.now_ms();
      NodeOutput gate =
          announce_on_peer_up(*core, peer_announces_, event.interface, event.peer, now_ms, node_has_clock(transport));
      for (auto& action : gate.actions) out.actions.push_back(std::move(action));
    }
  }
  dispatch_and_update(std::move(out));
}

void EventLoop::handle_tunnel_synthesis(InterfaceId id) {
  NodeOutput out = LoopCoreHold(core_)->send_tunnel_synthesize(id);
  dispatch_and_update(std::move(out));
}

// Frames still queued go with the interface, without a drop event: the
// interface was taken away on purpose.
void EventLoop::tear_down_interface(InterfaceId id, std::string_view reason) {
  logger_.messagef(DRIVER_LOG, log::Level::Info, "discovery: tearing down {} interface {} ({})", reason, id,
                   interface_name_by_id(s_.entries, id));
  (void)detach_interface(id);
}

}  // namespace quonet_std::driver::event_loop_detail
