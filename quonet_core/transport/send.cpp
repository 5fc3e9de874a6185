// The send side: every frame the transport sends leaves through here as an
// action, with its PKT_TX record.

#include <algorithm>
#include <cstring>

#include "quonet_core/log.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/internal/forward.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::transport {

namespace {

// The hop count is the second byte of a frame; a frame too short to have one is logged as 0.
std::string frame_hops_text(ByteView frame) { return std::to_string(frame.size() >= 2 ? frame[1] : 0); }

// `label`() names the interface; called only when the record is written,
// as every relayed frame passes here.
template <typename Label>
void write_pkt_tx(const log::Logger& logger, std::optional<std::uint64_t> prefix, Label&& label, ByteView frame) {
  if (!logger.enabled(log::PKT, log::Level::Debug)) return;
  const std::string iface = label();
  // Callers that already know the hash hand it in, so that hashing the frame again is needed only
  // when they do not, and only when the record is really written.
  const std::uint64_t ph = prefix ? *prefix : packet_hash_prefix(packet_hash(frame));
  logger.event(log::PKT, log::Level::Debug, "PKT_TX",
               {{"ph", packet_hash_prefix_hex(ph)},
                {"iface", log_safe_text(iface)},
                {"hops", frame_hops_text(frame)},
                {"len", std::to_string(frame.size())}});
}

// A Header1 packet routed through a next hop travels as Header2: transport
// type Routed, the next hop's transport id after the hops byte.
Bytes with_next_hop(ByteView bytes, const Hash16& next_hop) {
  // Inserts 16 bytes between the hops byte and the rest: bytes 0 and 1 are flags and hops, 2 to 17
  // the next hop's id, 18 onwards the old content from byte 2. A 100-byte frame becomes 116 bytes.
  // The input must have at least two bytes, or the length of the last copy would wrap;
  // send_to_destination makes sure of that before it calls.
  Bytes frame(bytes.size() + 16);
  // Keeps the low four bits and replaces the high four, so 0x02 becomes 0x52. The 0x40 bit set
  // here is the one send_to_destination tests, so a rewritten frame no longer counts as Header1.
  frame[0] = static_cast<std::uint8_t>((bytes[0] & 0x0F) | 0x50);
  frame[1] = bytes[1];
  std::memcpy(frame.data() + 2, next_hop.data(), 16);
  std::memcpy(frame.data() + 18, bytes.data() + 2, bytes.size() - 2);
  return frame;
}

}  // namespace

// Lets a caller that sends one frame to several interfaces hash it once. Empty when packet logging
// is off, in which case write_pkt_tx returns before it would need a hash.
std::optional<std::uint64_t> Transport::packet_log_hash(ByteView frame) const {
  if (!logger.enabled(log::PKT, log::Level::Debug)) return std::nullopt;
  return packet_hash_prefix(packet_hash(frame));
}

// Queues an action and performs no I/O itself. It does not touch packets_sent; callers that count
// their packets do so next to the call.
void Transport::transmit(InterfaceId interface, Bytes frame, std::optional<std::uint64_t> packet_hash_prefix,
                         std::optional<Hash16> via_peer) {
  // Written before the frame is moved into the action, because the record reads its bytes and
  // length.
  write_pkt_tx(logger, packet_hash_prefix, [&] { return interface_label(interface); }, frame);
  pending_actions.emplace_back(SendPacketAction{interface, std::move(frame), via_peer});
}

// Differs from transmit in the flag set on the action and in carrying no peer.
// forward_announce_to_local_clients uses it for copies that are not path responses.
void Transport::transmit_relayed(InterfaceId interface, Bytes frame,
                                 std::optional<std::uint64_t> packet_hash_prefix) {
  write_pkt_tx(logger, packet_hash_prefix, [&] { return interface_label(interface); }, frame);
  pending_actions.emplace_back(SendPacketAction{interface, std::move(frame), std::nullopt, true});
}

// One action and one PKT_TX record stand for the whole broadcast, with `bcast` in place of an
// interface name. The excluded interface and the skip list travel with the action for whoever
// carries it out.
void Transport::push_broadcast(Bytes frame, std::optional<InterfaceId> exclude, std::vector<InterfaceId> skip,
                               std::optional<Hash16> via_peer, std::optional<std::uint64_t> packet_hash_prefix) {
  write_pkt_tx(logger, packet_hash_prefix, [] { return std::string("bcast"); }, frame);
  pending_actions.emplace_back(BroadcastAction{exclude, std::move(frame), std::move(skip), via_peer});
}

// Sends to a named interface without looking up a path, checking pacing or recording the packet
// hash, all of which send_to_destination does. It has no failing case; the result type matches
// that of its siblings.
std::expected<void, TransportError> Transport::send_on_interface(InterfaceId interface, ByteView bytes,
                                                                 std::optional<std::uint64_t> packet_hash_prefix,
                                                                 std::optional<Hash16> via_peer) {
  transmit(interface, Bytes(bytes.begin(), bytes.end()), packet_hash_prefix, via_peer);
  ++stats.packets_sent;
  return {};
}

std::expected<void, TransportError> Transport::send_packet_on_interface(InterfaceId interface, const Packet& packet,
                                                                        std::optional<std::uint64_t> packet_hash_prefix,
                                                                        std::optional<Hash16> via_peer) {
  auto packed = pack_packet(packet);
  // Packing comes first, so a packet that cannot be packed is neither queued nor counted.
  if (!packed) return std::unexpected(TransportError{packed.error()});
  transmit(interface, std::move(*packed), packet_hash_prefix, via_peer);
  ++stats.packets_sent;
  return {};
}

// Sends along the stored path. Each refusal comes before the hash is recorded and before the
// counter moves, so a refused packet leaves neither behind and the caller can offer the same bytes
// again.
std::expected<void, TransportError> Transport::send_to_destination(const Hash16& destination, ByteView bytes) {
  auto path = storage.get_path(destination);
  if (!path) return std::unexpected(TransportError{NoPath{}});

  // A path over a downed interface is reported as NoPath, the same as no path at all, but the
  // entry stays in storage and is usable again once the interface is up.
  if (is_down(path->interface)) {
    if (logger.enabled(log::TRANSPORT, log::Level::Debug)) {
      std::vector<log::Field> fields{{"dst", to_hex(destination)},
                                     {"iface", log_safe_text(interface_label(path->interface))}};
      if (path->next_hop) fields.push_back({"next_hop", to_hex(*path->next_hop)});
      fields.push_back({"reason", "iface-offline"});
      logger.event_fields(log::TRANSPORT, log::Level::Debug, "OUTBOUND_WITHHELD", fields);
    }
    return std::unexpected(TransportError{NoPath{}});
  }

  if (logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    std::vector<log::Field> fields{{"dst", to_hex(destination)},
                                   {"iface", log_safe_text(interface_label(path->interface))}};
    if (path->next_hop) fields.push_back({"next_hop", to_hex(*path->next_hop)});
    if (path->via_peer) fields.push_back({"via_peer", to_hex(*path->via_peer)});
    fields.push_back({"online", "y"});
    logger.event_fields(log::TRANSPORT, log::Level::Debug, "OUTBOUND_ROUTE", fields);
  }

  const std::uint64_t now = clock.now_ms();
  // The error carries the time at which the interface becomes ready, so the caller knows when to
  // try again. At exactly that time the packet is let through.
  if (const InterfaceRecord* record = find_interface(path->interface);
      record != nullptr && record->ready_at && now < *record->ready_at) {
    return std::unexpected(TransportError{PacingDelay{*record->ready_at}});
  }

  // Hashed over the caller's bytes, before any rewriting. Recording it means that has_packet_hash
  // recognises this packet from now on.
  const Hash32 hash = packet_hash(bytes);
  storage.add_packet_hash(hash);

  // A clear 0x40 bit marks Header1. The length test also protects with_next_hop, which reads the
  // first two bytes; a shorter frame is sent unchanged.
  const bool header1 = bytes.size() >= 2 && (bytes[0] & 0x40) == 0;
  // The next hop's id is added beyond one hop, or at exactly one hop when a shared instance
  // interface exists. So without such an interface a path of 1 hop sends the frame as it is and
  // one of 2 hops rewrites it.
  const bool rewrite =
      header1 && path->next_hop && (path->hops > 1 || (path->hops == 1 && shared_instance_interface.has_value()));
  Bytes frame = rewrite ? with_next_hop(bytes, *path->next_hop) : Bytes(bytes.begin(), bytes.end());
  // Logged under the hash of the original bytes even when the frame was rewritten, so the record
  // matches the hash stored above.
  transmit(path->interface, std::move(frame), packet_hash_prefix(hash), path->via_peer);
  ++stats.packets_sent;
  return {};
}

// Counts as one packet sent, however many interfaces end up carrying it.
void Transport::broadcast(ByteView bytes) {
  const Hash32 hash = packet_hash(bytes);
  storage.add_packet_hash(hash);
  ++stats.packets_sent;

  std::vector<InterfaceId> skip;
  // Unpacking is worth its cost only if some interface has a mode or a duty hold; otherwise the
  // skip list stays empty.
  const bool restricted = std::any_of(interfaces.begin(), interfaces.end(), [](const auto& entry) {
    return entry.second.mode.has_value() || entry.second.duty_hold;
  });
  if (restricted) {
    // Only announces are kept off particular interfaces. Other packet types, and bytes that do not
    // unpack, go out with an empty skip list.
    if (auto packet = unpack_packet(bytes); packet && packet->packet_type == PacketType::Announce) {
      skip = broadcast_skip_list(packet->destination_hash, local_destinations.contains(packet->destination_hash));
    }
  }
  push_broadcast(Bytes(bytes.begin(), bytes.end()), std::nullopt, std::move(skip), std::nullopt,
                 packet_hash_prefix(hash));
}

bool Transport::invalidate_path(const Hash16& destination) {
  // The event follows only a real removal, so a second call for the same destination returns false
  // and reports nothing.
  if (!storage.remove_path(destination)) return false;
  events.emplace_back(PathLost{destination});
  return true;
}

// The full account of a drop: counter, event and log record. A missing hash leaves the event's
// prefix empty and shows as `local` in the record.
void Transport::record_packet_drop(const std::optional<Hash32>& hash, const Packet& packet, InterfaceId interface,
                                   DropReason reason) {
  stats.drops.count(reason);
  std::optional<std::uint64_t> prefix;
  if (hash) prefix = packet_hash_prefix(*hash);
  events.emplace_back(PacketDropped{packet.destination_hash, interface, packet.hops, reason, prefix});
  if (logger.enabled(log::PKT, log::Level::Debug)) {
    write_pkt_drop(prefix ? packet_hash_prefix_hex(*prefix) : std::string("local"), packet, interface, reason);
  }
}

// Writes the log record only, whatever its name suggests. A caller that wants the drop in the
// statistics must count it separately, as check_forward_hops does.
void Transport::count_drop(std::uint64_t prefix, const Packet& packet, InterfaceId interface, DropReason reason) const {
  if (!logger.enabled(log::PKT, log::Level::Debug)) return;
  write_pkt_drop(packet_hash_prefix_hex(prefix), packet, interface, reason);
}

// Does not test the log level itself; both callers do so before they build the arguments.
void Transport::write_pkt_drop(std::string ph, const Packet& packet, InterfaceId interface, DropReason reason) const {
  logger.event(log::PKT, log::Level::Debug, "PKT_DROP",
               {{"ph", std::move(ph)},
                {"dst", to_hex(packet.destination_hash)},
                {"type", std::string(debug_text(packet.packet_type))},
                {"hops", std::to_string(packet.hops)},
                {"iface_in", log_safe_text(interface_label(interface))},
                {"reason", std::string(drop_reason_word(reason))}});
}

// The configured limit applies up to a ceiling of 127: 64 stays 64, while 200 becomes 127.
std::uint8_t forward_hop_limit(const Transport& transport) {
  return std::min<std::uint8_t>(transport.config.max_hops, 127);
}

// Does the forwarding as well as the check. Success means the packet was dealt with, not that it
// was sent: one over the hop limit is dropped and still returns without error. Only a failed
// packing yields an error. A hop count equal to the limit is forwarded.
std::expected<void, TransportError> check_forward_hops(Transport& transport, InterfaceId out_interface,
                                                       InterfaceId in_interface, const Packet& packet,
                                                       std::uint64_t packet_hash_prefix,
                                                       std::optional<Hash16> via_peer) {
  const std::uint8_t limit = forward_hop_limit(transport);
  const Hash16& destination = packet.destination_hash;
  if (packet.hops <= limit) {
    // Packed before anything reports the packet as forwarded, so a packet
    // that cannot be sent is not counted or announced as sent.
    auto frame = pack_packet(packet);
    if (!frame) return std::unexpected(TransportError{frame.error()});
    if (transport.logger.enabled(log::PKT, log::Level::Debug)) {
      transport.logger.event(log::PKT, log::Level::Debug, "PKT_FORWARD",
                             {{"ph", packet_hash_prefix_hex(packet_hash_prefix)},
                              {"dst", to_hex(destination)},
                              {"type", std::string(debug_text(packet.packet_type))},
                              {"hops", std::to_string(packet.hops)},
                              {"iface_in", log_safe_text(transport.interface_label(in_interface))},
                              {"iface_out", log_safe_text(transport.interface_label(out_interface))},
                              {"next_hop", packet.transport_id ? to_hex(*packet.transport_id) : std::string("none")}});
    }
    transport.events.emplace_back(
        RelayDecided{out_interface, destination, packet_hash_prefix, RelayDecision::Forwarded, packet.hops});
    // A forwarded packet counts here and in packets_sent, and a link packet in
    // link_packets_forwarded too, so these totals overlap and must not be added up.
    ++transport.stats.packets_forwarded;
    if (packet.destination_type == DestinationType::Link) ++transport.stats.link_packets_forwarded;
    transport.transmit(out_interface, std::move(*frame), packet_hash_prefix, via_peer);
    ++transport.stats.packets_sent;
    return {};
  }

  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "Dropped packet on {}, max hops exceeded (hops={}, max={})",
                              transport.interface_label(out_interface), packet.hops, limit);
  }
  // Only the log record; the event and the statistics follow separately. The event names no
  // outgoing interface, since the packet left through none.
  transport.count_drop(packet_hash_prefix, packet, in_interface, DropReason::ForwardMaxHops);
  transport.events.emplace_back(
      RelayDecided{std::nullopt, destination, packet_hash_prefix, RelayDecision::OverHopLimit, packet.hops});
  transport.stats.drops.count(DropReason::ForwardMaxHops);
  return {};
}

}  // namespace quonet_core::transport
