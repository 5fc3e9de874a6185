#include "quonet_core/transport/internal/data.h"

#include <optional>
#include <string>
#include <vector>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/bounded_map.h"
#include "quonet_core/transport/internal/forward.h"
#include "quonet_core/transport/internal/discovery.h"
#include "quonet_core/transport/internal/path_request.h"
#include "quonet_core/transport/internal/path_update.h"
#include "quonet_core/transport/internal/tunnels.h"

namespace quonet_core::transport {

namespace data_detail {

bool debug_on(const log::Logger& logger) { return logger.enabled(log::TRANSPORT, log::Level::Debug); }
bool trace_on(const log::Logger& logger) { return logger.enabled(log::TRANSPORT, log::Level::Trace); }

std::string label(const Transport& transport, InterfaceId interface) {
  return log_safe_text(transport.interface_label(interface));
}

// A link id and a destination hash are looked up in their own sets, so a
// link packet never reaches a destination of the same hash or the reverse.
bool addressed_locally(const Transport& transport, const Packet& packet) {
  return packet.destination_type == DestinationType::Link
             ? transport.local_links.contains(packet.destination_hash)
             : transport.local_destinations.contains(packet.destination_hash);
}

void write_pkt_local(const Transport& transport, const Hash16& destination, InterfaceId interface, bool matched) {
  if (!debug_on(transport.logger)) return;
  transport.logger.event(
      log::TRANSPORT, log::Level::Debug, "PKT_LOCAL",
      {{"dst", to_hex(destination)}, {"iface", label(transport, interface)}, {"matched", matched ? "true" : "false"}});
}

// Delivery to a local destination: the node gets the packet and is asked to
// prove it according to the destination's proof strategy.
// The packet is moved once, straight into its report: a payload that fits
// lies inline in the packet, so each move of it is a copy of its bytes.
void deliver_to_destination(Transport& transport, Packet&& packet, InterfaceId interface, const Hash32& packet_hash) {
  const Hash16 destination = packet.destination_hash;
  transport.events.emplace_back(std::in_place_type<PacketDelivered>, std::move(packet), destination, interface,
                                packet_hash);
  transport.events.emplace_back(ProofRequested{packet_hash, destination, interface, transport.current_via_peer});
}

// Link traffic without a usable link-table entry goes to the node's link
// layer, which knows its own links (and reports those it does not). The
// caller has recorded its hash: the inbound front records every packet it
// finds no link-table entry for, and a packet it left to its link entry's
// handlers is recorded by the caller that delivers it here instead.
void deliver_link_packet(Transport& transport, Packet&& packet, InterfaceId interface) {
  const Hash16 destination = packet.destination_hash;
  write_pkt_local(transport, destination, interface, false);
  transport.events.emplace_back(std::in_place_type<PacketDelivered>, std::move(packet), destination, interface,
                                std::nullopt);
}

void write_plain_forward(const Transport& transport, const Packet& packet, InterfaceId interface,
                         std::uint64_t prefix) {
  if (!transport.logger.enabled(log::PKT, log::Level::Debug)) return;
  std::vector<log::Field> fields{{"ph", packet_hash_prefix_hex(prefix)},
                                 {"dst", to_hex(packet.destination_hash)},
                                 {"type", std::string(debug_text(packet.packet_type))},
                                 {"hops", std::to_string(packet.hops)},
                                 {"iface_in", label(transport, interface)},
                                 {"iface_out", "bcast"}};
  if (packet.transport_id) fields.push_back({"next_hop", to_hex(*packet.transport_id)});
  transport.logger.event_fields(log::PKT, log::Level::Debug, "PKT_FORWARD", fields);
}

// A plain broadcast is relayed between the local clients and the network:
// from a client to every other interface, from the network to every client.
// Packing failures send nothing; local delivery still follows.
void relay_plain_broadcast(Transport& transport, const Packet& packet, InterfaceId interface,
                           const Hash32& packet_hash) {
  const std::uint64_t prefix = packet_hash_prefix(packet_hash);
  if (transport.is_local_client(interface)) {
    if (debug_on(transport.logger)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "Plain broadcast from local client on {}, forwarding to all interfaces",
                                transport.interface_label(interface));
    }
    const std::uint8_t limit = forward_hop_limit(transport);
    if (packet.hops > limit) {
      if (debug_on(transport.logger)) {
        transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "Dropped broadcast packet, max hops exceeded",
                                  {{"hops", std::to_string(packet.hops)}, {"max_hops", std::to_string(limit)}});
      }
      transport.count_drop(prefix, packet, interface, DropReason::ForwardMaxHops);
      transport.stats.drops.count(DropReason::ForwardMaxHops);
      return;
    }
    auto frame = pack_packet(packet);
    if (!frame) return;
    write_plain_forward(transport, packet, interface, prefix);
    record_and_broadcast(transport, interface, transport.current_via_peer, {}, std::move(*frame), packet_hash);
    ++transport.stats.packets_forwarded;
    return;
  }
  if (!transport.has_local_clients()) return;
  if (debug_on(transport.logger)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "Plain broadcast from {} for <{}>, forwarding to local clients",
                              transport.interface_label(interface), to_hex(packet.destination_hash));
  }
  auto frame = pack_packet(packet);
  if (!frame) return;
  for (InterfaceId client : transport.local_client_ids()) {
    if (client == interface) continue;
    transport.transmit(client, *frame, prefix, std::nullopt);
  }
  ++transport.stats.packets_forwarded;
}

void write_link_hops(log::Level level, std::string_view text, const Packet& packet, const LinkEntry& entry,
                     std::string_view dir) {
  log::Sink* sink = log::sink();
  if (sink == nullptr || !sink->enabled(log::TRANSPORT, level)) return;
  std::vector<log::Field> fields{{"dest", to_hex(packet.destination_hash)},
                                 {"packet_hops", std::to_string(packet.hops)},
                                 {"hops", std::to_string(entry.hops)},
                                 {"remaining_hops", std::to_string(entry.remaining_hops)}};
  if (!dir.empty()) fields.push_back({"dir", std::string(dir)});
  sink->write(log::Record{log::TRANSPORT, level, {}, fields, text});
}

// Link traffic crosses this node between the two interfaces the link request
// came in and went out on; the hop counts frozen then tell the direction on
// a relay whose two sides share one medium.
std::expected<void, TransportError> forward_via_link_table(Transport& transport, const Packet& packet,
                                                           InterfaceId interface, const LinkEntry& entry,
                                                           const Hash32& packet_hash, const Hash16& truncated_hash) {
  const InterfaceId next_hop_side = entry.next_hop_interface;
  const InterfaceId receiving_side = entry.receiving_interface;
  InterfaceId out = 0;
  if (next_hop_side == receiving_side) {
    if (packet.hops != entry.remaining_hops && packet.hops != entry.hops) {
      write_link_hops(log::Level::Debug, "Dropped link data on shared-medium relay, hops match neither count", packet,
                      entry, {});
      return {};
    }
    out = next_hop_side;
  } else if (interface == next_hop_side) {
    out = receiving_side;
    if (packet.hops != entry.remaining_hops) {
      write_link_hops(log::Level::Trace, "Link data hop asymmetry, forwarding anyway (remaining_hops)", packet, entry,
                      "next_hop");
    }
  } else if (interface == receiving_side) {
    out = next_hop_side;
    if (packet.hops != entry.hops) {
      write_link_hops(log::Level::Trace, "Link data hop asymmetry, forwarding anyway (taken hops)", packet, entry,
                      "received");
    }
  } else {
    if (trace_on(transport.logger)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Trace,
                                "Dropped data packet for <{}> on {}, unknown link direction",
                                to_hex(packet.destination_hash), transport.interface_label(interface));
    }
    return {};
  }

  const std::uint64_t now = transport.clock.now_ms();
  transport.storage.insert_reverse_entry(truncated_hash, ReverseEntry{now, interface, out});
  transport.storage.add_packet_hash(packet_hash);
  transport.storage.refresh_link_entry(packet.destination_hash, now);
  if (trace_on(transport.logger)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Trace, "Data packet for <{}> forwarding via link table to {}",
                              to_hex(packet.destination_hash), transport.interface_label(out));
  }
  // Link packets keep the header they arrived with.
  return check_forward_hops(transport, out, interface, packet, packet_hash_prefix(packet_hash), std::nullopt);
}

// Whether this node may act on a packet it neither owns nor was asked to
// route by configuration: one from or for a local client.
bool serves_local_client(const Transport& transport, InterfaceId interface, bool zero_hop_path,
                         const LinkEntry* entry) {
  if (transport.is_local_client(interface) || zero_hop_path) return true;
  return entry != nullptr && (transport.is_local_client(entry->receiving_interface) ||
                              transport.is_local_client(entry->next_hop_interface));
}

void drop_unaddressed(Transport& transport, const Packet& packet, InterfaceId interface, std::uint64_t prefix) {
  if (trace_on(transport.logger)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Trace,
                              "Ignoring overheard data packet for <{}> on {}, no transport header addresses us",
                              to_hex(packet.destination_hash), transport.interface_label(interface));
  }
  transport.events.emplace_back(
      PacketDropped{packet.destination_hash, interface, packet.hops, DropReason::OverheardTransportId, prefix});
  transport.stats.drops.count(DropReason::OverheardTransportId);
}

// forward_via_path_table with the destination's path already looked up
// (null when there is none). The packet is rewritten where it lies: at an
// MTU's size it is half a kilobyte, and it is not needed again.
std::expected<void, TransportError> forward_along_path(Transport& transport, Packet& packet, InterfaceId interface,
                                                       const Hash16& truncated_hash, const PathEntry* path);

void trace_path_forwarding(const log::Logger& logger, const Packet& packet) {
  if (!trace_on(logger)) return;
  logger.messagef(log::TRANSPORT, log::Level::Trace, "Data packet for <{}> forwarding via path table",
                  to_hex(packet.destination_hash));
}

}  // namespace data_detail

std::uint64_t packet_hash_prefix_of(const Hash16& truncated_hash) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | truncated_hash[static_cast<std::size_t>(i)];
  return v;
}

std::expected<void, TransportError> handle_data_packet(Transport& transport, Packet& packet, InterfaceId interface,
                                                       const Hash32& packet_hash, const Hash16& truncated_hash) {
  using namespace data_detail;
  const Hash16 destination = packet.destination_hash;
  if (trace_on(transport.logger)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Trace,
                              "handling data packet dest=<{}> iface={} hops={} data_len={}", to_hex(destination),
                              transport.interface_label(interface), packet.hops, packet.payload.size());
  }

  // The control destinations are the transport's own, whatever the header says.
  if (destination == transport.path_request_destination) {
    if (trace_on(transport.logger)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Trace, "Intercepted path request on {}",
                                transport.interface_label(interface));
    }
    return handle_path_request(transport, packet, interface);
  }
  if (destination == transport.tunnel_synthesize_destination) {
    if (trace_on(transport.logger)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Trace, "Intercepted tunnel synthesize on {}",
                                transport.interface_label(interface));
    }
    receive_tunnel_synthesis(transport, packet, interface);
    return {};
  }

  if (packet.destination_type == DestinationType::Plain && packet.transport_type == TransportType::Broadcast) {
    relay_plain_broadcast(transport, packet, interface, packet_hash);
    if (transport.local_destinations.contains(destination)) {
      write_pkt_local(transport, destination, interface, true);
      transport.storage.add_packet_hash(packet_hash);
      deliver_to_destination(transport, std::move(packet), interface, packet_hash);
    }
    return {};
  }

  if (addressed_locally(transport, packet)) {
    if (debug_on(transport.logger)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "Data packet for <{}> delivered to local destination on {}", to_hex(destination),
                                transport.interface_label(interface));
    }
    write_pkt_local(transport, destination, interface, true);
    deliver_to_destination(transport, std::move(packet), interface, packet_hash);
    return {};
  }

  // The path is looked up once, and only when a rule needs it: a routing
  // node forwarding a packet addressed to it reaches the path table directly.
  const PathEntry* path = nullptr;
  bool path_looked_up = false;
  auto zero_hop_path = [&] {
    if (!path_looked_up) {
      path = transport.storage.get_path(destination);
      path_looked_up = true;
    }
    return path != nullptr && path->hops == 0;
  };
  const LinkEntry* link = transport.storage.get_link_entry(destination);
  if (!transport.config.enable_transport && !serves_local_client(transport, interface, zero_hop_path(), link)) {
    if (packet.destination_type == DestinationType::Link) {
      // The front left a packet with a link-table entry unrecorded; one
      // without was recorded there already.
      if (link != nullptr) transport.storage.add_packet_hash(packet_hash);
      deliver_link_packet(transport, std::move(packet), interface);
    }
    return {};
  }

  if (link != nullptr) {
    const LinkEntry entry = *link;
    return forward_via_link_table(transport, packet, interface, entry, packet_hash, truncated_hash);
  }
  if (packet.destination_type == DestinationType::Link) {
    // Without a link-table entry the front has recorded it.
    deliver_link_packet(transport, std::move(packet), interface);
    return {};
  }
  if (packet.transport_id ? *packet.transport_id == transport.transport_id : zero_hop_path()) {
    trace_path_forwarding(transport.logger, packet);
    if (!path_looked_up) path = transport.storage.get_path(destination);
    return forward_along_path(transport, packet, interface, truncated_hash, path);
  }
  drop_unaddressed(transport, packet, interface, packet_hash_prefix(packet_hash));
  return {};
}

std::expected<void, TransportError> forward_via_path_table(Transport& transport, Packet packet, InterfaceId interface,
                                                           const Hash16& truncated_hash) {
  const PathEntry* path = transport.storage.get_path(packet.destination_hash);
  return data_detail::forward_along_path(transport, packet, interface, truncated_hash, path);
}

namespace data_detail {

std::expected<void, TransportError> forward_along_path(Transport& transport, Packet& packet, InterfaceId interface,
                                                       const Hash16& truncated_hash, const PathEntry* path) {
  const Hash16 destination = packet.destination_hash;
  const std::uint64_t prefix = packet_hash_prefix_of(truncated_hash);
  if (path == nullptr) {
    if (debug_on(transport.logger)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "Cannot forward packet for <{}>, no path known, dropping", to_hex(destination));
      transport.logger.event(log::TRANSPORT, log::Level::Debug, "PATH_LOOKUP",
                             {{"dst", to_hex(destination)}, {"found", "false"}});
    }
    transport.count_drop(prefix, packet, interface, DropReason::NoPath);
    transport.events.emplace_back(RelayDecided{std::nullopt, destination, prefix, RelayDecision::NoPath, packet.hops});
    transport.stats.drops.count(DropReason::NoPath);
    solicit_relay_path(transport, destination, interface);
    return {};
  }

  const InterfaceId out = path->interface;
  const std::optional<Hash16> via_peer = path->via_peer;
  // A destination 0 or 1 hops away is the neighbour on that interface itself.
  const std::optional<Hash16> next_hop = path->hops >= 2 ? path->next_hop : std::nullopt;
  if (debug_on(transport.logger)) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "PATH_LOOKUP",
                           {{"dst", to_hex(destination)},
                            {"found", "true"},
                            {"hops", std::to_string(path->hops)},
                            {"iface", label(transport, out)}});
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "Forwarding packet for <{}> from {} to {}, {} hops",
                              to_hex(destination), transport.interface_label(interface), transport.interface_label(out),
                              packet.hops);
  }

  // Traffic keeps a path alive, and makes it the newest entry of its table.
  const std::uint64_t now = transport.clock.now_ms();
  transport.storage.refresh_path_expiry(destination, saturating_add(now, path_lifetime_ms(transport, out)));

  transport.storage.insert_reverse_entry(truncated_hash, ReverseEntry{now, interface, out});
  if (debug_on(transport.logger)) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "REVERSE_ADD",
                           {{"pkt_hash", to_hex(truncated_hash)},
                            {"in_iface", label(transport, interface)},
                            {"out_iface", label(transport, out)}});
  }

  if (next_hop) {
    packet.transport_id = next_hop;
    packet.header_type = HeaderType::Header2;
    packet.transport_type = TransportType::Routed;
  } else {
    packet.transport_id.reset();
    packet.header_type = HeaderType::Header1;
    packet.transport_type = TransportType::Broadcast;
  }
  return check_forward_hops(transport, out, interface, packet, prefix, via_peer);
}

}  // namespace data_detail

}  // namespace quonet_core::transport
