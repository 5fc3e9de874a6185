#pragma once
// Frames of single-interface sends that found the interface's outbound queue
// full, kept per interface and offered again at the start of every dispatch.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "quonet_core/bytes.h"
#include "quonet_core/transport/types.h"
#include "quonet_std/iface/interface_entry.h"

namespace quonet_std::driver {

inline constexpr std::size_t RETRY_QUEUE_CAP = 1024;
inline constexpr std::size_t RETRY_QUEUE_DEPTH_WARNING = 128;

// The peer goes with the frame so that a retry reaches the same peer.
struct RetryFrame {
  Bytes frame;
  std::optional<Hash16> via_peer;
};

using RetryQueue = std::deque<RetryFrame>;

// The event loop's retry queues and their bookkeeping.
struct RetryQueues {
  std::map<InterfaceId, RetryQueue> queues;
  // Interfaces whose queue has raised the depth warning in this excursion.
  std::set<InterfaceId> depth_warned;
  std::map<InterfaceId, std::size_t> max_depth;

  // Appends a busy frame, dropping the oldest at the cap, with the depth
  // records.
  void push(InterfaceId interface, RetryFrame frame);
  // Drops empty queues and re-arms the depth warning of queues below it.
  void prune();
  // Forgets an interface that the event loop removed; returns what it still
  // held.
  RetryQueue take_interface(InterfaceId interface);
};

// Offers every queued frame again, oldest first per interface, in id order.
// A frame the interface's airtime budget cannot pay for yet, or a full
// outbound queue, leaves it first in line; a closed or unknown interface
// loses its queue.
void drain_retry_queues(RetryQueues& retries, InterfaceEntries& entries, std::uint64_t now_ms);

}  // namespace quonet_std::driver
