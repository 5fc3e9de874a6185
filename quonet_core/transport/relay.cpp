#include "quonet_core/transport/relay.h"

#include <algorithm>

#include "quonet_core/transport/inbound.h"

namespace quonet_core::transport {

void relay_announce(Transport& transport, const AcceptedAnnounce& accepted, AnnounceData announce) {
  const Hash16 destination = announce.destination_hash;
  transport.storage.insert_cached_announce(destination, Bytes(accepted.raw.begin(), accepted.raw.end()));
  forward_announce_to_local_clients(transport, accepted.raw, accepted.packet.hops, accepted.interface);
  ++transport.stats.announces_accepted;
  transport.events.emplace_back(PathFound{destination, accepted.interface, accepted.packet.hops});
  transport.events.emplace_back(AnnounceReceived{std::move(announce), accepted.interface});
}

void forward_announce_to_local_clients(Transport& transport, ByteView raw, std::uint8_t hops,
                                       InterfaceId receiving_interface) {
  if (transport.local_client_interfaces.empty() || hops > forward_hop_limit(transport)) return;
  auto unpacked = unpack_packet(raw);
  if (!unpacked) return;
  Packet& packet = *unpacked;
  packet.header_type = HeaderType::Header2;
  packet.transport_type = TransportType::Routed;
  packet.transport_id = transport.transport_id;
  packet.hops = hops;
  Bytes frame(packet.payload.size() + HEADER2_SIZE);
  auto written = pack_packet(packet, frame);
  if (!written) return;
  frame.resize(*written);

  const std::optional<std::uint64_t> prefix = Transport::packet_log_hash(frame);
  for (InterfaceId client : transport.local_client_interfaces) {
    if (client == receiving_interface) continue;
    transport.transmit(client, frame, prefix, std::nullopt);
  }
}

}  // namespace quonet_core::transport
