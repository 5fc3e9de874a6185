/*
 * Sorts node events by their kind's index into the control or the data queue and offers them with
 * try_send, so the caller is never blocked by a slow reader. A control event that finds its queue
 * full is counted and logged as lost. A channel message that finds the data queue full waits in
 * the backlog, which is tried again before the next data event is sent. Other data events are
 * dropped when there is no room.
 */
#include "quonet_std/driver/event_delivery.h"

#include "quonet_core/log.h"
#include "quonet_std/driver/log_targets.h"
#include "quonet_std/iface/bounded_queue.h"

namespace quonet_std::driver {

namespace {

// Looked up by the variant's index, so the order must follow NodeEvent's alternatives: a kind
// inserted in the middle moves the names after it, and the bits of CONTROL_ROUTE_MASK with them.
constexpr std::array<std::string_view, 36> EVENT_KIND_NAMES = {
    "AnnounceReceived",
    "PathFound",
    "PathRequestReceived",
    "PathLost",
    "PacketReceived",
    "PacketDeliveryConfirmed",
    "DeliveryFailed",
    "LinkEstablished",
    "MessageReceived",
    "LinkDataReceived",
    "LinkStale",
    "LinkRecovered",
    "ChannelRetransmit",
    "LinkIdentified",
    "LinkClosed",
    "LinkRefused",
    "AnnounceLearnedNotRelayed",
    "RelayDecided",
    "PacketDropped",
    "AnnounceTransmitted",
    "PacketProofRequested",
    "LinkProofRequested",
    "LinkDeliveryConfirmed",
    "LinkDeliveryFailed",
    "ResourceAdvertised",
    "ResourceTransferStarted",
    "ResourceProgress",
    "ResourceCompleted",
    "ResourceFailed",
    "RequestReceived",
    "ResponseReceived",
    "RequestTimedOut",
    "InterfaceDown",
    "FramesDropped",
    "ControlPlaneOverflow",
    "CoreProcessorPanicked",
};

// The place of "MessageReceived" in the list above, counted from 0; it has to move with that kind,
// since the backlog's ordering hangs on it.
constexpr std::size_t MESSAGE_RECEIVED_INDEX = 8;

void log_channel_closed(std::string_view kind) {
  namespace log = quonet_core::log;
  log::event(DRIVER_LOG, log::Level::Warn, "EVENT_CHANNEL_CLOSED",
             {{"dropped_event_type", std::string(kind)}});
}

}  // namespace

std::size_t event_kind_index(const NodeEvent& event) { return event.index(); }

std::string_view event_kind_name(std::size_t index) {
  return index < EVENT_KIND_NAMES.size() ? EVENT_KIND_NAMES[index] : std::string_view("unknown");
}

// queue_capacity is read through the member `control`, which is declared earlier and so already
// set; the control queue must not be null.
EventDelivery::EventDelivery(std::shared_ptr<EventQueue> control_queue, std::shared_ptr<EventQueue> data_queue)
    : control(std::move(control_queue)), data(std::move(data_queue)), queue_capacity(control->capacity()) {}

void flush_event_backlog(EventDelivery& delivery) {
  while (!delivery.backlog.empty()) {
    switch (delivery.data->try_send(std::move(delivery.backlog.front()))) {
      case TrySend::Sent:
        delivery.backlog.pop_front();
        continue;
      case TrySend::Full:
        // try_send left the event as it was.
        return;
      case TrySend::Closed:
        // One line names the oldest message only; the rest of the backlog goes without a line
        // each.
        log_channel_closed(event_kind_name(delivery.backlog.front()));
        delivery.backlog.clear();
        return;
    }
  }
}

void deliver_event(EventDelivery& delivery, NodeEvent event) {
  namespace log = quonet_core::log;
  const std::size_t index = event_kind_index(event);
  // Nobody would act on it: it is not worth waking the reading thread for.
  if ((delivery.declined_kinds->load(std::memory_order_relaxed) >> index) & 1U) return;
  // Taken before the event is moved into a queue, for the log lines further down.
  const std::string_view kind = event_kind_name(index);
  // Index 14 (LinkClosed) has its bit set in the mask and goes to control; index 8
  // (MessageReceived) does not and goes to data.
  if (event_route(index) == EventRoute::Control) {
    switch (delivery.control->try_send(std::move(event))) {
      case TrySend::Sent: return;
      case TrySend::Full: {
        // fetch_add returns the count before this loss, so the first one logs 1.
        const std::uint64_t dropped = delivery.pending_dropped->fetch_add(1, std::memory_order_relaxed) + 1;
        log::event(DRIVER_LOG, log::Level::Warn, "EVENT_CHANNEL_FULL",
                   {{"queue_capacity", fmt::format("{}", delivery.queue_capacity)},
                    {"dropped_event_type", std::string(kind)},
                    {"pending_dropped", fmt::format("{}", dropped)}});
        return;
      }
      case TrySend::Closed: log_channel_closed(kind); return;
    }
    return;
  }

  // Waiting messages get first claim on places the reader has freed, ahead of this event whatever
  // its kind.
  flush_event_backlog(delivery);
  const bool message = index == MESSAGE_RECEIVED_INDEX;
  if (message && !delivery.backlog.empty()) {
    // Behind the earlier ones: a channel message never overtakes another.
    delivery.backlog.push_back(std::move(event));
    return;
  }
  switch (delivery.data->try_send(std::move(event))) {
    case TrySend::Sent: return;
    case TrySend::Full:
      if (message) {
        // Still whole despite the std::move above, because a full queue leaves the event
        // untouched.
        delivery.backlog.push_back(std::move(event));
      } else if (log::enabled(DRIVER_LOG, log::Level::Trace)) {
        log::sentence(DRIVER_LOG, log::Level::Trace, "data event dropped (backpressure)",
                      {{"dropped_event_type", std::string(kind)}});
      }
      return;
    case TrySend::Closed: log_channel_closed(kind); return;
  }
}

// With 10 places free and 3 messages waiting the answer is 7; with 2 free and 3 waiting it is 0,
// where a plain unsigned subtraction would wrap to a huge number.
std::size_t channel_free_slots(const EventDelivery& delivery) {
  const std::size_t free = delivery.data->free_slots();
  return free > delivery.backlog.size() ? free - delivery.backlog.size() : 0;
}

}  // namespace quonet_std::driver
