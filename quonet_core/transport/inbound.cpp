/*
 * Takes one received frame from raw bytes to the handler for its packet type. The stages run in a
 * fixed order, because each relies on the one before: the access code comes off, the bytes are
 * unpacked, the hop count is settled, packets meant for another relay or too far from home are
 * dropped, and the packet hash is looked up in and added to the duplicate cache. The helpers in
 * inbound_detail decide whether a packet may repeat and report drops. All state lives in the
 * Transport passed in, so nothing is kept here between frames.
 */
#include "quonet_core/transport/inbound.h"

#include <algorithm>

#include "quonet_core/ifac.h"
#include "quonet_core/log.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/internal/announce_rx.h"
#include "quonet_core/transport/internal/data.h"
#include "quonet_core/transport/internal/link_request.h"
#include "quonet_core/transport/internal/proofs.h"

namespace quonet_core::transport {

namespace inbound_detail {

// Announces from local clients are not hop-counted, so a destination whose
// path is 0 hops long is one a local client announced.
bool lives_on_local_client(const Transport& transport, const Hash16& destination) {
  // A destination with no known path gives null and counts as not local. The test for 0 relies on
  // inbound() leaving the hop count of local clients' packets as it was.
  const PathEntry* path = transport.storage.get_path(destination);
  return path != nullptr && path->hops == 0;
}

std::string type_word(const Packet& packet) { return std::string(debug_text(packet.packet_type)); }

// Contexts whose packets are legitimately repeated (resource parts and
// requests, cache requests, channel traffic, keepalives), so the duplicate
// cache must not swallow them.
bool context_repeats(PacketContext context) {
  switch (context) {
    case PacketContext::Resource:
    case PacketContext::ResourceReq:
    case PacketContext::ResourcePrf:
    case PacketContext::CacheRequest:
    case PacketContext::Channel:
    case PacketContext::Keepalive:
      return true;
    default:
      return false;
  }
}

// True when a repeat of this packet must still reach its handler. That alone does not keep its
// hash out of the cache: inbound() decides on recording separately, so a Resource packet without a
// link-table entry is let through and recorded all the same.
bool skips_duplicate_check(const Transport& transport, const Packet& packet, bool from_local_client,
                           bool has_link_entry) {
  const Hash16& destination = packet.destination_hash;
  // Single announces are checked for replays by their random hash instead.
  if (packet.packet_type == PacketType::Announce && packet.destination_type == DestinationType::Single) return true;
  if (from_local_client && has_link_entry) return true;
  // A link request for a destination that is neither here nor at a local client falls through to
  // the context tests below, so a relayed one is normally checked like other traffic.
  if (packet.packet_type == PacketType::LinkRequest) {
    if (from_local_client) return true;
    if (transport.local_destinations.contains(destination) || lives_on_local_client(transport, destination)) {
      return true;
    }
  }
  if (context_repeats(packet.context)) return true;
  // A link proof may repeat when the link is one of this node's own; for other links a hash
  // already in the cache drops it.
  return packet.context == PacketContext::Lrproof && transport.local_links.contains(destination);
}

// Does not test the log level itself: the caller has a hash to pass early only when PKT debug
// logging is on. The hop count shown is the adjusted one, and the length is that of the frame
// without its access code.
void write_pkt_rx(const Transport& transport, const Hash32& hash, InterfaceId interface, const Packet& packet,
                  std::size_t length) {
  transport.logger.event(log::PKT, log::Level::Debug, "PKT_RX",
                         {{"ph", packet_hash_prefix_hex(packet_hash_prefix(hash))},
                          {"iface", log_safe_text(transport.interface_label(interface))},
                          {"type", type_word(packet)},
                          {"dst", to_hex(packet.destination_hash)},
                          {"hops", std::to_string(packet.hops)},
                          {"len", std::to_string(length)}});
}

// Requires packet.transport_id to be set, as it is dereferenced for the logs; inbound() checks
// that first. `logged_hash` is empty unless PKT debug logging is on.
void drop_overheard(Transport& transport, const Packet& packet, InterfaceId interface,
                    const std::optional<Hash32>& logged_hash) {
  const Hash16& destination = packet.destination_hash;
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Trace,
                              "Dropped packet for <{}> on {}, transport ID mismatch: transport_id=<{}> expected=<{}>",
                              to_hex(destination), transport.interface_label(interface), to_hex(*packet.transport_id),
                              to_hex(transport.transport_id));
  }
  // The level is tested first, so the destination and path lookups cost nothing when the line
  // would not be written.
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug) &&
      (transport.local_destinations.contains(destination) || lives_on_local_client(transport, destination))) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "PKT_LOCAL_DROP",
                           {{"dst", to_hex(destination)},
                            {"iface", log_safe_text(transport.interface_label(interface))},
                            {"type", type_word(packet)},
                            {"hops", std::to_string(packet.hops)},
                            {"transport_id", to_hex(*packet.transport_id)},
                            {"expected", to_hex(transport.transport_id)},
                            {"reason", std::string(drop_reason_word(DropReason::OverheardTransportId))}});
  }
  // The per-packet drop record needs a hash, and none is computed just for it. The event and the
  // counter below do not depend on logging.
  if (logged_hash) {
    transport.count_drop(packet_hash_prefix(*logged_hash), packet, interface, DropReason::OverheardTransportId);
  }
  transport.events.emplace_back(
      PacketDropped{destination, interface, packet.hops, DropReason::OverheardTransportId, std::nullopt});
  transport.stats.drops.count(DropReason::OverheardTransportId);
}

void drop_duplicate(Transport& transport, const Packet& packet, InterfaceId interface, const Hash32& hash) {
  const Hash16& destination = packet.destination_hash;
  const std::uint64_t prefix = packet_hash_prefix(hash);
  if (packet.context == PacketContext::Lrproof && transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "Dropped duplicate LRPROOF for <{}> on {}",
                              to_hex(destination), transport.interface_label(interface));
  }
  if (transport.logger.enabled(log::PKT, log::Level::Debug)) {
    transport.logger.event(log::PKT, log::Level::Debug, "DEDUP_DROP",
                           {{"ph", packet_hash_prefix_hex(prefix)},
                            {"dst", to_hex(destination)},
                            {"iface", log_safe_text(transport.interface_label(interface))},
                            {"type", type_word(packet)},
                            {"context", debug_text(packet.context)}});
  }
  // An empty transport ID never equals ours, so the event is for packets that named this node as
  // their relay and had been seen before.
  if (packet.packet_type != PacketType::Announce && packet.transport_id == transport.transport_id) {
    transport.events.emplace_back(
        RelayDecided{std::nullopt, destination, prefix, RelayDecision::DuplicateForUs, packet.hops});
  }
  transport.stats.drops.count(DropReason::Duplicate);
}

}  // namespace inbound_detail

// A dropped packet is not an error: it is counted and the call returns success. An error means
// that the frame could not be unpacked or that a handler returned one. `precomputed_hash`, when
// given, must be what packet_hash() yields for exactly this frame, because it is used unchecked
// for the duplicate cache and the handlers.
std::expected<void, TransportError> inbound(Transport& transport, InterfaceId interface, ByteView frame,
                                            std::optional<Hash32> precomputed_hash, bool announce_prevalidated) {
  using namespace inbound_detail;
  // Counted before any check, so the total includes frames that are dropped or malformed.
  ++transport.stats.packets_received;

  // The access code: verified and removed, or the frame is not for this interface.
  Bytes unmasked;
  // Null for an unknown interface, which is then treated as one without an access code and not as
  // a local client.
  const InterfaceRecord* record = transport.find_interface(interface);
  if (record != nullptr && record->ifac) {
    auto verified = ifac_verify(*record->ifac, frame);
    if (!verified) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Trace,
                                "Dropping packet: IFAC verification failed on iface {}",
                                transport.interface_label(interface));
      transport.stats.drops.count(DropReason::Ifac);
      return {};
    }
    unmasked = std::move(*verified);
    // From here on `frame` views `unmasked`, which is declared outside this block so that the
    // bytes outlive the handlers that receive the view.
    frame = unmasked;
    // Both were worked out over the masked bytes.
    precomputed_hash.reset();
    // The top bit of the first byte marks a frame that carries an access code. This interface has
    // no code to check it with, so the frame is dropped before its bytes are read as a packet.
    announce_prevalidated = false;
  } else if (!frame.empty() && (frame[0] & 0x80) != 0) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Trace, "Dropping IFAC-tagged packet on non-IFAC iface {}",
                              transport.interface_label(interface));
    transport.stats.drops.count(DropReason::Ifac);
    return {};
  }

  auto unpacked = unpack_packet(frame);
  if (!unpacked) return std::unexpected(TransportError{unpacked.error()});
  Packet& packet = *unpacked;
  // Loads while the frame is hashed below.
  transport.storage.prefetch_path_index(packet.destination_hash);

  // Local clients hand over packets this node originates for them, so their
  // hop is not counted.
  const bool from_local_client = record != nullptr && record->local_client;
  // The link to a shared instance is not counted either, as long as this node has no local clients
  // of its own.
  const bool uncounted_hop = from_local_client || (transport.shared_instance_interface == interface &&
                                                   !transport.has_local_clients());
  // The count stops at 255 instead of wrapping to 0, which would make a distant destination look
  // local. A packet sent with 0 hops becomes 1 when it comes from the network; from a local client
  // it goes to 1 and back to 0.
  packet.hops = packet.hops == 255 ? 255 : static_cast<std::uint8_t>(packet.hops + 1);
  if (uncounted_hop) --packet.hops;

  const Hash16& destination = packet.destination_hash;
  // Hashed this early only for the log. Otherwise hashing waits until the cheap drops below are
  // past, so a packet they reject costs no hash.
  std::optional<Hash32> logged_hash;
  if (transport.logger.enabled(log::PKT, log::Level::Debug))
    logged_hash = precomputed_hash ? *precomputed_hash : packet_hash(frame);
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Trace, "incoming packet ptype={} dest=<{}> iface={} hops={}",
                              debug_text(packet.packet_type), to_hex(destination), transport.interface_label(interface),
                              packet.hops);
  }
  if (logged_hash) write_pkt_rx(transport, *logged_hash, interface, packet, frame.size());

  // Announces pass whatever transport ID they carry. The return comes before the duplicate cache
  // is touched, so an overheard copy does not mark its packet as seen.
  if (packet.header_type == HeaderType::Header2 && packet.transport_id && packet.packet_type != PacketType::Announce &&
      *packet.transport_id != transport.transport_id) {
    drop_overheard(transport, packet, interface, logged_hash);
    return {};
  }

  if (packet.destination_type == DestinationType::Group || packet.destination_type == DestinationType::Plain) {
    if (packet.packet_type == PacketType::Announce) {
      if (transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
        transport.logger.messagef(log::TRANSPORT, log::Level::Trace,
                                  "Dropped invalid PLAIN/GROUP announce for <{}> on {}", to_hex(destination),
                                  transport.interface_label(interface));
      }
      if (logged_hash)
        transport.count_drop(packet_hash_prefix(*logged_hash), packet, interface, DropReason::InvalidAnnounce);
      transport.stats.drops.count(DropReason::InvalidAnnounce);
      return {};
    }
    // The count already includes this reception: a neighbour's own packet sent with 0 hops is at 1
    // and passes, while one already at 1 on arrival reaches 2 and is dropped.
    if (packet.hops >= 2) {
      if (transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
        transport.logger.messagef(log::TRANSPORT, log::Level::Trace,
                                  "Dropped PLAIN/GROUP packet for <{}> on {}, hops={}, not direct", to_hex(destination),
                                  transport.interface_label(interface), packet.hops);
      }
      if (logged_hash) {
        transport.count_drop(packet_hash_prefix(*logged_hash), packet, interface, DropReason::PlainGroupMultihop);
      }
      transport.stats.drops.count(DropReason::PlainGroupMultihop);
      return {};
    }
  }

  // Computed at most once per frame: the logged hash is reused first, then the caller's, and
  // packet_hash() runs only if neither exists.
  const Hash32 hash = logged_hash ? *logged_hash : precomputed_hash ? *precomputed_hash : packet_hash(frame);
  transport.storage.prefetch_for_packet(hash, destination);

  // Checking and recording are separate choices. An ordinary data packet without a link entry gets
  // both; with a link entry, coming from the network, it is looked up but not added; a Single
  // announce without a link entry is added but not looked up.
  const bool has_link_entry = transport.storage.get_link_entry(destination) != nullptr;
  const bool checked = !skips_duplicate_check(transport, packet, from_local_client, has_link_entry);
  // With a link-table entry the link's own handlers decide what is recorded;
  // a link proof is recorded only once it has been checked.
  const bool recorded =
      !has_link_entry && !(packet.packet_type == PacketType::Proof && packet.context == PacketContext::Lrproof);
  // Most packets are both checked and recorded: one lookup does both.
  const bool duplicate = checked && recorded ? !transport.storage.record_new_packet_hash(hash)
                                             : checked && transport.storage.has_packet_hash(hash);
  if (duplicate) {
    drop_duplicate(transport, packet, interface, hash);
    return {};
  }
  // Checked packets that are to be recorded were added by the combined lookup above, so this
  // covers the ones that skipped the check.
  if (recorded && !checked) transport.storage.add_packet_hash(hash);

  // `destination` refers into `packet`, and two of the handlers take the packet by move, so
  // nothing after the switch may read either. There is no default case, which lets compilers that
  // check enum switches point out a packet type without a handler.
  switch (packet.packet_type) {
    case PacketType::Data:
      return handle_data_packet(transport, packet, interface, hash, to_array<16>(ByteView(hash)));
    case PacketType::Announce:
      return handle_announce(transport, packet, interface, frame, false, announce_prevalidated);
    case PacketType::LinkRequest:
      return handle_link_request(transport, std::move(packet), interface, frame, hash);
    case PacketType::Proof:
      return handle_proof_packet(transport, std::move(packet), interface, hash);
  }
  return {};
}

}  // namespace quonet_core::transport
