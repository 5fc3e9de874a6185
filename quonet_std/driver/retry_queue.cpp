/*
 * Keeps frames waiting for another send, in one first-in-first-out queue per interface id. Pushing
 * bounds each queue and tracks its depth; draining sends from the front until the interface takes
 * no more. Draining leaves emptied queues in the map, and pruning removes them.
 */
#include "quonet_std/driver/retry_queue.h"

#include "quonet_core/log.h"
#include "quonet_std/driver/log_targets.h"

namespace quonet_std::driver {

void RetryQueues::push(InterfaceId interface, RetryFrame frame) {
  namespace log = quonet_core::log;
  RetryQueue& queue = queues[interface];
  // Room is made before the push, so a full queue stays at the cap and loses its oldest frame, not
  // the new one.
  if (queue.size() >= RETRY_QUEUE_CAP) {
    queue.pop_front();
    log::messagef(DISPATCH_LOG, log::Level::Warn, "Retry queue full for iface {}, dropping oldest packet",
                  interface);
  }
  const std::size_t before = queue.size();
  queue.push_back(std::move(frame));
  const std::size_t depth = queue.size();
  // Warns only as the depth climbs to the threshold, once per interface until prune finds the
  // queue below it or take_interface forgets the id.
  if (before == RETRY_QUEUE_DEPTH_WARNING - 1 && depth == RETRY_QUEUE_DEPTH_WARNING &&
      depth_warned.insert(interface).second) {
    log::sentence(DISPATCH_LOG, log::Level::Warn,
                  "retry queue depth high, first-order backpressure may be mis-tuned",
                  {{"iface", fmt::format("{}", interface)}, {"depth", fmt::format("{}", depth)}});
  }
  // A new entry starts at 0, so an interface's first frame sets a maximum of 1. Pruning keeps this
  // record.
  std::size_t& deepest = max_depth[interface];
  if (depth > deepest) {
    deepest = depth;
    if (log::enabled(DISPATCH_LOG, log::Level::Info)) {
      log::sentence(DISPATCH_LOG, log::Level::Info, "retry_queue max depth increased",
                    {{"iface", fmt::format("{}", interface)}, {"max_depth", fmt::format("{}", depth)}});
    }
  }
}

void RetryQueues::prune() {
  std::erase_if(queues, [](const auto& item) { return item.second.empty(); });
  std::erase_if(depth_warned, [this](InterfaceId id) {
    auto it = queues.find(id);
    return it == queues.end() || it->second.size() < RETRY_QUEUE_DEPTH_WARNING;
  });
}

RetryQueue RetryQueues::take_interface(InterfaceId interface) {
  RetryQueue out;
  if (auto it = queues.find(interface); it != queues.end()) {
    out = std::move(it->second);
    queues.erase(it);
  }
  depth_warned.erase(interface);
  max_depth.erase(interface);
  return out;
}

void drain_retry_queues(RetryQueues& retries, InterfaceEntries& entries, std::uint64_t now_ms) {
  for (auto& [id, queue] : retries.queues) {
    InterfaceEntry* entry = find_interface_entry(entries, id);
    if (entry == nullptr) {
      queue.clear();
      continue;
    }
    while (!queue.empty()) {
      RetryFrame& front = queue.front();
      if (entry->airtime) {
        auto budget = lock_or_recover(*entry->airtime);
        // Order is kept: a frame too large for the airtime left also holds back smaller ones
        // behind it.
        if (airtime_shortfall(*budget, front.frame.size(), now_ms) > 0) break;
      }
      const SendStatus status = entry->send_full(front.frame, front.via_peer, true);
      if (status == SendStatus::Queued) {
        queue.pop_front();
      } else if (status == SendStatus::Closed) {
        queue.clear();
      } else {
        // The frame stays at the front for the next drain.
        break;
      }
    }
  }
}

}  // namespace quonet_std::driver
