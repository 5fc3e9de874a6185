/*
 * Decides what happens to a received link request: deliver it, drop it, or pass it on. A request
 * for a destination of this node ends as a delivery event. For the others a next hop is chosen
 * from the path table or, failing that, from the local clients. Before such a request leaves, a
 * link entry and a reverse entry are stored in the transport's storage, the path's lifetime is
 * renewed, the signalled MTU is lowered where needed and the header is rewritten for the next hop.
 * The forwarding itself, with its hop checks, is left to check_forward_hops.
 */
#include "quonet_core/transport/internal/link_request.h"

#include <algorithm>
#include <optional>
#include <string>

#include "quonet_core/link_id.h"
#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/bounded_map.h"
#include "quonet_core/transport/internal/forward.h"
#include "quonet_core/transport/internal/discovery.h"
#include "quonet_core/transport/internal/path_update.h"

namespace quonet_core::transport {

namespace link_request_detail {

// Link keys of the initiator, then the optional MTU signalling: mode in the
// top 3 bits, MTU in the low 21 bits of a 24-bit big-endian number.
constexpr std::size_t LINK_KEYS_SIZE = 64;
// The 64 key bytes plus 3 signalling bytes. A payload of another length carries no signalling and
// is left as it is.
constexpr std::size_t SIGNALLED_REQUEST_SIZE = 67;
constexpr std::uint32_t MTU_MASK = 0x1FFFFF;
// The largest 32-bit value, so an arrival interface with unknown MTU never decides the minimum in
// clamp_signalled_mtu.
constexpr std::uint32_t UNKNOWN_HW_MTU = 4294967295U;
// Announce payload: X25519 public key, then the Ed25519 public key.
constexpr std::size_t ANNOUNCE_SIGNING_KEY_OFFSET = 32;

bool debug_on(const log::Logger& logger) { return logger.enabled(log::TRANSPORT, log::Level::Debug); }

std::string lr_label(const Transport& transport, InterfaceId interface) {
  return log_safe_text(transport.interface_label(interface));
}

// Where the request goes on from here.
struct NextHop {
  InterfaceId interface = 0;
  // Stays 0 on a redirect to local clients, so the proof timeout then counts only the hops already
  // travelled.
  std::uint8_t remaining_hops = 0;
  // Set only for a path of two or more hops; its presence selects the Header2 form when the packet
  // is rewritten.
  std::optional<Hash16> transport_id;
  std::optional<Hash16> via_peer;
  // When set, the request is sent to each local client and `interface` serves only for the
  // bookkeeping.
  bool to_local_clients = false;
};

// The Ed25519 key of the destination from its cached announce, so the link
// proof can be checked on its way back.
std::optional<Ed25519Key> cached_signing_key(const Transport& transport, const Hash16& destination) {
  const Bytes* cached = transport.storage.get_cached_announce(destination);
  if (cached == nullptr) return std::nullopt;
  auto announce = unpack_packet(*cached);
  if (!announce) return std::nullopt;
  const ByteView payload = announce->payload.view();
  // Must precede the subspan below, whose offset may not lie beyond the end of the payload.
  if (payload.size() < ANNOUNCE_SIGNING_KEY_OFFSET + ED25519_KEY_SIZE) return std::nullopt;
  return to_array<ED25519_KEY_SIZE>(payload.subspan(ANNOUNCE_SIGNING_KEY_OFFSET));
}

// Empty for an interface without a record. clamp_signalled_mtu treats that differently per side:
// unknown on arrival sets no limit, unknown on the next hop removes the signalling.
std::optional<std::uint32_t> hw_mtu(const Transport& transport, InterfaceId interface) {
  const InterfaceRecord* record = transport.find_interface(interface);
  if (record == nullptr) return std::nullopt;
  return record->mtu;
}

// The link MTU a request signals can be no larger than what both hardware
// MTUs around this node carry. Without a known next-hop MTU the signalling is
// removed, so the link stays at the default MTU.
void clamp_signalled_mtu(const Transport& transport, Packet& packet, InterfaceId arrival, InterfaceId next) {
  const ByteView payload = packet.payload.view();
  if (payload.size() != SIGNALLED_REQUEST_SIZE) return;
  // Bytes 20 05 DC (hex) give field 0x2005DC: mode bits 0x200000 and a signalled MTU of 0x5DC,
  // which is 1500.
  const std::uint32_t field = (std::uint32_t{payload[64]} << 16) | (std::uint32_t{payload[65]} << 8) | payload[66];
  const std::uint32_t signalled = field & MTU_MASK;
  const std::uint32_t prev = hw_mtu(transport, arrival).value_or(UNKNOWN_HW_MTU);
  const std::optional<std::uint32_t> next_mtu = hw_mtu(transport, next);
  if (!next_mtu) {
    if (debug_on(transport.logger)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "No next-hop HW_MTU, disabling link MTU upgrade (signalled {})", signalled);
    }
    // Copied out first, because `payload` is a view of the very payload that assign replaces.
    const Bytes keys(payload.begin(), payload.begin() + LINK_KEYS_SIZE);
    packet.payload.assign(keys);
    return;
  }
  const std::uint32_t clamped = std::min({prev, *next_mtu, signalled});
  // The minimum includes the signalled value, so it can only be equal here, and the payload then
  // stays byte for byte as received.
  if (clamped >= signalled) return;
  Bytes rewritten(payload.begin(), payload.end());
  // Keeps the mode bits and replaces only the MTU: field 0x2005DC clamped to 1000 becomes
  // 0x2003E8, written back as 20 03 E8.
  const std::uint32_t out = (field & ~MTU_MASK) | clamped;
  rewritten[64] = static_cast<std::uint8_t>(out >> 16);
  rewritten[65] = static_cast<std::uint8_t>(out >> 8);
  rewritten[66] = static_cast<std::uint8_t>(out);
  packet.payload.assign(rewritten);
  if (debug_on(transport.logger)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "Clamped link request MTU from {} to {} (prev-hop HW_MTU={}, next-hop HW_MTU={})",
                              signalled, clamped, prev, *next_mtu);
  }
}

// Reports the drop as an event and in the statistics. The caller still returns success, since
// hearing a request meant for another node is no error.
void drop_overheard_request(Transport& transport, const Packet& packet, InterfaceId interface,
                            const Hash32& packet_hash) {
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Trace,
                              "Ignoring overheard link request for <{}> on {}, not the designated hop",
                              to_hex(packet.destination_hash), transport.interface_label(interface));
  }
  transport.events.emplace_back(PacketDropped{packet.destination_hash, interface, packet.hops,
                                              DropReason::OverheardTransportId, packet_hash_prefix(packet_hash)});
  transport.stats.drops.count(DropReason::OverheardTransportId);
}

}  // namespace link_request_detail

std::expected<void, TransportError> handle_link_request(Transport& transport, Packet packet, InterfaceId interface,
                                                        ByteView frame, const Hash32& packet_hash) {
  using namespace link_request_detail;
  // Copied, since local delivery moves the packet into the event while the destination is still
  // needed beside it.
  const Hash16 destination = packet.destination_hash;
  const bool local = transport.local_destinations.contains(destination);
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Trace, "handling link request dest=<{}> iface={} local={}",
                              to_hex(destination), transport.interface_label(interface), local);
  }
  if (local) {
    if (debug_on(transport.logger)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "Link request for <{}> received on {}, delivering to local destination",
                                to_hex(destination), transport.interface_label(interface));
    }
    transport.events.emplace_back(PacketDelivered{std::move(packet), destination, interface, packet_hash});
    return {};
  }

  const bool from_client = transport.is_local_client(interface);
  const PathEntry* path = transport.storage.get_path(destination);
  // A path of 0 hops counts as a destination on a local client, which lets the request through
  // even when it does not name this node.
  const bool dest_on_client = path != nullptr && path->hops == 0;
  // A request without a transport id never counts as addressed to this node.
  const bool to_us = packet.transport_id && *packet.transport_id == transport.transport_id;

  NextHop next;
  bool redirect = false;
  if (!from_client && !to_us && !dest_on_client) {
    // A destination a local client announced may still be reached through
    // that client when no path to it is known.
    const bool known = transport.has_local_clients() && path == nullptr &&
                       transport.storage.is_local_client_known_dest(destination);
    if (!known) {
      drop_overheard_request(transport, packet, interface, packet_hash);
      return {};
    }
    redirect = true;
  }

  if (redirect) {
    ++transport.stats.drops.lr_local_client_redirect;
    // The redirect was chosen only after has_local_clients() held, which front() relies on. This
    // first client stands for all of them in the link entry, the reverse entry and the MTU clamp.
    next.interface = transport.local_client_ids().front();
    next.to_local_clients = true;
    if (debug_on(transport.logger)) {
      transport.logger.event(log::TRANSPORT, log::Level::Debug, "LR_LOCAL_REDIRECT",
                             {{"dst", to_hex(destination)},
                              {"iface_in", lr_label(transport, interface)},
                              {"client", lr_label(transport, next.interface)}});
    }
  } else {
    // Relaying for others needs transport enabled. Requests from a local client, or for a
    // destination on one, pass without it.
    if (!from_client && !dest_on_client && !transport.config.enable_transport) return {};
    // Reached with no path when the request came from a local client or named this node; `path` is
    // dereferenced right after this block.
    if (path == nullptr) {
      if (debug_on(transport.logger)) {
        transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                  "Link request for <{}> on {}, no path known, dropping", to_hex(destination),
                                  transport.interface_label(interface));
      }
      transport.record_packet_drop(packet_hash, packet, interface, DropReason::NoPath);
      solicit_relay_path(transport, destination, interface);
      return {};
    }
    next.interface = path->interface;
    next.remaining_hops = path->hops;
    next.via_peer = path->via_peer;
    // A destination 0 or 1 hops away is the neighbour on that interface itself.
    if (path->hops >= 2) next.transport_id = path->next_hop;
  }

  const std::uint64_t now = transport.clock.now_ms();
  // Derived from the frame as received, not from `packet`, whose payload and header are changed
  // further down.
  const Hash16 link_id = link_id_from_request(frame);
  LinkEntry entry;
  entry.destination_hash = destination;
  entry.timestamp = now;
  entry.next_hop_interface = next.interface;
  entry.receiving_interface = interface;
  // Grows with the whole route: 2 hops travelled and 3 remaining give five per-hop allowances plus
  // the margin, cut to the maximum. The saturating add keeps a late clock value from wrapping to
  // an early deadline.
  entry.proof_timeout = saturating_add(
      now, std::min(LINK_PROOF_TIMEOUT_PER_HOP_MS * (std::uint64_t{packet.hops} + next.remaining_hops) +
                        LINK_PROOF_TIMEOUT_MARGIN_MS,
                    LINK_PROOF_TIMEOUT_MAX_MS));
  entry.remaining_hops = next.remaining_hops;
  entry.hops = packet.hops;
  entry.destination_signing_key = cached_signing_key(transport, destination);
  transport.storage.insert_link_entry(link_id, entry);
  if (debug_on(transport.logger)) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "LINK_ENTRY_SET",
                           {{"dst", to_hex(destination)},
                            {"remaining_hops", std::to_string(next.remaining_hops)},
                            {"packet_hops", std::to_string(packet.hops)},
                            {"recv", lr_label(transport, interface)},
                            {"next_hop", lr_label(transport, next.interface)}});
  }

  transport.storage.insert_reverse_entry(to_array<16>(ByteView(packet_hash)),
                                         ReverseEntry{now, interface, next.interface});

  // Looked up again, since the storage has been written to since the first lookup. Only the expiry
  // changes, so a path in use keeps its hops and next hop while its lifetime restarts from now.
  if (const PathEntry* current = transport.storage.get_path(destination)) {
    PathEntry refreshed = *current;
    refreshed.expires = saturating_add(now, path_lifetime_ms(transport, refreshed.interface));
    transport.storage.insert_path(destination, std::move(refreshed));
  }

  // Has to run before the packet is handed on below, as it edits the payload that is sent.
  clamp_signalled_mtu(transport, packet, interface, next.interface);

  if (next.transport_id) {
    packet.header_type = HeaderType::Header2;
    packet.transport_type = TransportType::Routed;
    packet.transport_id = next.transport_id;
  } else {
    packet.header_type = HeaderType::Header1;
    packet.transport_type = TransportType::Broadcast;
    // Without this a request that named this node would carry our own transport id onward in a
    // Header1 packet.
    packet.transport_id.reset();
  }
  if (debug_on(transport.logger)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "Forwarding link request for <{}> from {} to {}, {} hops remaining", to_hex(destination),
                              transport.interface_label(interface), transport.interface_label(next.interface),
                              next.remaining_hops);
  }

  const std::uint64_t prefix = packet_hash_prefix(packet_hash);
  if (!next.to_local_clients)
    return check_forward_hops(transport, next.interface, interface, packet, prefix, next.via_peer);
  // Starts out as success. Each client's outcome replaces the previous one, so the caller sees
  // that of the last client.
  std::expected<void, TransportError> result;
  for (InterfaceId client : transport.local_client_ids()) {
    result = check_forward_hops(transport, client, interface, packet, prefix, std::nullopt);
  }
  return result;
}

}  // namespace quonet_core::transport
