#pragma once
// Delivery of node events to the application's two channels. Control events
// (what an application must act on) and data events (traffic) travel apart;
// delivery never waits, and only channel messages are kept back, in order,
// when the data channel is full.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <variant>

#include "quonet_core/node/node_event.h"
#include "quonet_std/iface/queue_status.h"

namespace quonet_std::driver {

using quonet_core::node::NodeEvent;

enum class EventRoute : std::uint8_t { Control, Data };

// Bit i set: kind i goes to the control channel.
inline constexpr std::uint64_t CONTROL_ROUTE_MASK = 0xffb30ec8fULL;
static_assert(quonet_core::node::NODE_EVENT_KINDS == 36);

std::size_t event_kind_index(const NodeEvent& event);
std::string_view event_kind_name(std::size_t index);
inline std::string_view event_kind_name(const NodeEvent& event) { return event_kind_name(event_kind_index(event)); }
inline EventRoute event_route(std::size_t index) {
  return (CONTROL_ROUTE_MASK >> index) & 1U ? EventRoute::Control : EventRoute::Data;
}

using EventQueue = BoundedQueue<NodeEvent>;

struct EventDelivery {
  // Channel messages that found the data channel full, oldest first.
  std::deque<NodeEvent> backlog;
  std::shared_ptr<EventQueue> control;
  std::shared_ptr<EventQueue> data;
  // Control events lost to a full channel; read beyond the event loop.
  std::shared_ptr<std::atomic<std::uint64_t>> pending_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Bit i set: the application declined kind i, which is not delivered at
  // all. Set from the application's thread (EventReceiver::decline).
  std::shared_ptr<std::atomic<std::uint64_t>> declined_kinds = std::make_shared<std::atomic<std::uint64_t>>(0);
  static_assert(std::variant_size_v<NodeEvent> <= 64, "declined_kinds holds one bit per event kind");
  std::size_t queue_capacity = 0;

  EventDelivery(std::shared_ptr<EventQueue> control_queue, std::shared_ptr<EventQueue> data_queue);
};

void deliver_event(EventDelivery& delivery, NodeEvent event);
void flush_event_backlog(EventDelivery& delivery);
// The data channel's free places less what waits in the backlog.
std::size_t channel_free_slots(const EventDelivery& delivery);

}  // namespace quonet_std::driver
