/*
 * Looks up one interface's burst state, held announces or event times in the transport's maps
 * without creating entries for unknown interfaces, and can empty the announce queues of all
 * interfaces.
 */
#include "quonet_core/transport/interface_figures.h"

namespace quonet_core::transport {

std::optional<IngressState> interface_burst_record(const Transport& transport, InterfaceId interface) {
  auto found = transport.ingress_states.find(interface);
  if (found == transport.ingress_states.end()) return std::nullopt;
  return found->second;
}

std::uint64_t interface_held_announce_count(const Transport& transport, InterfaceId interface) {
  auto found = transport.ingress_held.find(interface);
  return found == transport.ingress_held.end() ? 0 : found->second.size();
}

TimeRing* interface_event_ring(Transport& transport, InterfaceId interface, InterfaceEventRing ring) {
  // Stays null until a case below sets it and is dereferenced after the switch, so a new
  // enumerator needs its own case.
  std::map<InterfaceId, TimeRing>* rings = nullptr;
  switch (ring) {
    case InterfaceEventRing::AnnouncesIn:
      rings = &transport.announce_arrivals;
      break;
    case InterfaceEventRing::AnnouncesOut:
      rings = &transport.announce_tx_times;
      break;
    case InterfaceEventRing::PathRequestsIn:
      rings = &transport.path_request_arrivals;
      break;
    case InterfaceEventRing::PathRequestsOut:
      rings = &transport.path_request_tx_times;
      break;
  }
  auto found = rings->find(interface);
  // The pointer refers to the map's own element and is valid only until that interface's entry is
  // erased.
  return found == rings->end() ? nullptr : &found->second;
}

void clear_queued_announces(Transport& transport) {
  for (auto& [interface, queue] : transport.announce_queues) queue.items.clear();
}

}  // namespace quonet_core::transport
