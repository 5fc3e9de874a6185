#include "quonet_core/transport/data.h"

namespace quonet_core::transport {

std::expected<void, TransportError> handle_data_packet(Transport& transport, Packet packet, InterfaceId interface,
                                                       const Hash32& packet_hash, const Hash16&) {
  const Hash16 destination = packet.destination_hash;
  // Link ids and destination hashes live in separate sets, so a link id
  // never passes for a destination or the other way round.
  const bool local = packet.destination_type == DestinationType::Link
                         ? transport.local_links.contains(destination)
                         : transport.local_destinations.contains(destination);
  if (local) transport.events.emplace_back(PacketDelivered{std::move(packet), destination, interface, packet_hash});
  return {};
}

}  // namespace quonet_core::transport
