// The drain that ends every node call: what the transport reported during
// the call becomes node work (local delivery, fresh path responses, proofs,
// receipts) and node events, and the transport's frames leave together with
// the node's events and the next wake-up time.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/node/link_payload.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/internal/announce_queue.h"
#include "quonet_core/transport/internal/path_request.h"
#include "quonet_core/transport/internal/proofs.h"

namespace quonet_core::node {

namespace fan_in_detail {

constexpr std::string_view TARGET = NODE_LOG_TARGET;
// Report buffers up to this capacity are kept from one drain to the next.
constexpr std::size_t SPARE_REPORTS_KEPT = 64;

Hash16 first16(const Hash32& hash) {
  Hash16 out{};
  std::copy_n(hash.begin(), out.size(), out.begin());
  return out;
}

}  // namespace fan_in_detail

NodeOutput NodeCore::process_transport_output() {
  NodeOutput out = take_transport_output();
  out.next_wake_ms = next_deadline();
  return out;
}

NodeOutput NodeCore::take_transport_output() {
  // Reports the transport queues while this drain runs (a drop recorded by
  // local delivery, say) stay queued for the next drain.
  // The two report buffers trade places, so both keep their capacity: a
  // buffer given away with the reports would make the transport allocate
  // and grow a new one (moving a whole packet) for every packet handled.
  std::vector<transport::TransportEvent> reports;
  reports.swap(transport.events);
  transport.events.swap(spare_transport_reports);

  for (auto& report : reports) {
    std::visit(
        [this](auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, transport::AnnounceReceived>) {
            // The transport reports only announces whose signature held
            // under their own key (checked by the transport, or by the
            // caller before it took the core lock), and a key that verifies
            // a signature decodes: the key is stored as it came, without
            // building a key object that would cost a point decoding and an
            // import under the lock.
            transport::KnownIdentity known;
            known.public_key = r.announce.public_key;
            known.app_data = r.announce.app_data;
            known.time = transport.clock.now_ms();
            if (const Bytes* cached = transport.storage.get_cached_announce(r.announce.destination_hash)) {
              known.packet_hash = packet_hash(*cached);
            }
            transport.storage.insert_known_identity(r.announce.destination_hash, known);
            queue_event(event::AnnounceReceived{std::move(r.announce), r.interface});
          } else if constexpr (std::is_same_v<T, transport::PacketDelivered>) {
            deliver_local(r);
          } else if constexpr (std::is_same_v<T, transport::PathFound>) {
            queue_event(event::PathFound{r.destination_hash, r.interface, r.hops});
          } else if constexpr (std::is_same_v<T, transport::PathLost>) {
            queue_event(event::PathLost{r.destination_hash});
          } else if constexpr (std::is_same_v<T, transport::PathRequestReceived>) {
            answer_path_request(r);
          } else if constexpr (std::is_same_v<T, transport::InterfaceDownEvent>) {
            queue_event(event::InterfaceDown{r.interface});
          } else if constexpr (std::is_same_v<T, transport::ProofRequested>) {
            handle_proof_request(r);
          } else if constexpr (std::is_same_v<T, transport::ProofReceived>) {
            handle_proof_received(r);
          } else if constexpr (std::is_same_v<T, transport::ReceiptTimedOut>) {
            queue_event(event::DeliveryFailed{DELIVERY_FAILED_TIMEOUT, r.packet_hash});
          } else if constexpr (std::is_same_v<T, transport::AnnounceLearnedNotRelayed>) {
            queue_event(event::AnnounceLearnedNotRelayed{r.destination_hash, static_cast<std::uint8_t>(r.closed_reason),
                                                         static_cast<std::uint8_t>(r.discovery_state)});
          } else if constexpr (std::is_same_v<T, transport::RelayDecided>) {
            queue_event(event::RelayDecided{r.outbound_interface, r.destination_hash,
                                                            r.packet_hash_prefix, static_cast<std::uint8_t>(r.decision),
                                                            r.hops});
          } else if constexpr (std::is_same_v<T, transport::PacketDropped>) {
            queue_event(event::PacketDropped{
                r.destination_hash, r.interface, r.hops, static_cast<std::uint8_t>(r.reason), r.packet_hash_prefix});
          } else if constexpr (std::is_same_v<T, transport::AnnounceTransmitted>) {
            queue_event(event::AnnounceTransmitted{r.interface, r.destination_hash,
                                                   static_cast<std::uint8_t>(r.occasion), r.hops});
          }
        },
        report);
  }

  // A burst's buffer (an announce flood's thousands of reports) is not kept.
  if (reports.capacity() <= fan_in_detail::SPARE_REPORTS_KEPT) {
    reports.clear();
    spare_transport_reports = std::move(reports);
  }
  settle_finished_resources(pending_events.size());

  NodeOutput out;
  out.actions = std::move(transport.pending_actions);
  transport.pending_actions.clear();
  out.events = std::move(pending_events);
  pending_events.clear();
  // Events queued by the node itself were resolved when queued (a close in
  // this same call has taken its origin out by now); this pass covers any
  // other and leaves resolved ids as they are.
  if (!link_id_origins.empty()) {
    for (NodeEvent& e : out.events) {
      if (LinkId* id = event_link_id(e)) *id = origin_link_id(*id);
    }
  }
  return out;
}

void NodeCore::deliver_local(const transport::PacketDelivered& delivered) {
  using fan_in_detail::TARGET;
  const Packet& packet = delivered.packet;
  const InterfaceId interface = delivered.interface;
  if (transport.logger.enabled(TARGET, log::Level::Debug)) {
    transport.logger.messagef(TARGET, log::Level::Debug, "node: PacketReceived dest=<{}> type={} ctx={} iface={}",
                              to_hex(delivered.destination_hash), debug_text(packet.packet_type),
                              debug_text(packet.context), transport.interface_label(interface));
  }
  if (!is_known_context(packet.context)) {
    transport.record_packet_drop(delivered.packet_hash, packet, interface, transport::DropReason::UnknownContext);
    transport.logger.sentence(TARGET, log::Level::Debug, "Dropped locally-addressed packet, unrecognised context byte",
                              {{"context", std::to_string(static_cast<unsigned>(packet.context))}});
    return;
  }

  const bool link_path = packet.packet_type == PacketType::LinkRequest || packet.packet_type == PacketType::Proof ||
                         (packet.packet_type == PacketType::Data && links.contains(LinkId{packet.destination_hash}));
  if (link_path) {
    // A resource step reads the parsed packet alone: its bytes are not made
    // again, which for a transfer's parts would be a copy and a hash of
    // every byte received.
    if (packet.packet_type == PacketType::Data && is_resource_step(packet.context)) {
      handle_link_packet(packet, {}, delivered.packet_hash, transport.clock.now_ms(), interface);
      return;
    }
    Bytes packed(packet.packed_size());
    auto length = pack_packet(packet, packed);
    if (!length) {
      transport.logger.sentence(TARGET, log::Level::Warn, "repack_packet failed — dropping packet",
                                {{"error", std::string(display_text(length.error()))}});
      return;
    }
    // Both hashes are packet hashes, which the hops byte a relay raised does
    // not change; only a packet altered in transit differs.
    if (delivered.packet_hash && packet_hash(packed) != *delivered.packet_hash) {
      transport.logger.message(TARGET, log::Level::Warn, "REPACK HASH MISMATCH — proof chain will fail");
    }
    handle_link_packet(packet, packed, delivered.packet_hash, transport.clock.now_ms(), interface);
    return;
  }

  std::optional<PrecomputedDelivery> precomputed = std::move(precomputed_delivery);
  precomputed_delivery.reset();
  if (precomputed && precomputed->destination_hash != packet.destination_hash) {
    precomputed_delivery = std::move(precomputed);
    precomputed.reset();
  }

  auto it = destinations.find(packet.destination_hash);
  if (it == destinations.end()) {
    if (packet.destination_type == DestinationType::Link) {
      transport.record_packet_drop(delivered.packet_hash, packet, interface, transport::DropReason::LinkDataNoLink);
    }
    transport.logger.message(TARGET, log::Level::Trace, "Dropped packet, no destination registered");
    return;
  }
  const Destination& destination = it->second;
  Bytes data;
  switch (destination.destination_type) {
    case DestinationType::Single:
      if (precomputed) {
        if (destination.ratchets_enforced && !precomputed->decrypted_with_ratchet) {
          transport.logger.message(TARGET, log::Level::Trace, "Dropped packet, ratchet enforcement");
          return;
        }
        data = std::move(precomputed->plaintext);
      } else {
        auto plain = decrypt_for_destination(destination, packet.payload.view());
        if (!plain) {
          transport.record_packet_drop(delivered.packet_hash, packet, interface,
                                       transport::DropReason::SingleDecryptFail);
          transport.logger.message(TARGET, log::Level::Trace, "Dropped packet, decryption failed");
          return;
        }
        data = std::move(*plain);
      }
      break;
    case DestinationType::Group: {
      auto plain = decrypt_for_destination(destination, packet.payload.view());
      if (!plain) {
        transport.record_packet_drop(delivered.packet_hash, packet, interface, transport::DropReason::GroupDecryptFail);
        transport.logger.message(TARGET, log::Level::Trace, "Dropped packet, group decryption failed");
        return;
      }
      data = std::move(*plain);
      break;
    }
    default: {
      const ByteView payload = packet.payload.view();
      data.assign(payload.begin(), payload.end());
      break;
    }
  }
  queue_event(event::PacketReceived{packet.destination_hash, std::move(data), interface});
}


void NodeCore::answer_path_request(const transport::PathRequestReceived& request) {
  using fan_in_detail::TARGET;
  const Hash16& hash = request.destination_hash;
  auto it = destinations.find(hash);
  if (it != destinations.end() && it->second.explicit_hash) {
    transport.logger.messagef(TARGET, log::Level::Debug, "Path request for explicit-hash <{}> answered with silence",
                              to_hex(hash));
  } else if (it != destinations.end()) {
    const std::uint64_t now = transport.clock.now_ms();
    auto packed = build_packed_announce(it->second, now, std::nullopt);
    if (packed) {
      transport.storage.insert_cached_announce(hash, *packed);
      transport::set_aside_announce_entry(transport, hash);
      transport.storage.insert_announce_entry(
          hash, transport::own_path_response_entry(*packed, request.requesting_interface, now));
      transport.logger.messagef(TARGET, log::Level::Debug, "Fresh path response generated for <{}>", to_hex(hash));
    } else {
      transport.logger.messagef(TARGET, log::Level::Warn, "Failed to generate fresh path response for <{}>: {}",
                                to_hex(hash), display_text(packed.error()));
    }
  }
  queue_event(event::PathRequestReceived{hash});
}

void NodeCore::handle_proof_request(const transport::ProofRequested& request) {
  auto it = destinations.find(request.destination_hash);
  if (it == destinations.end()) return;
  const Destination& destination = it->second;
  if (destination.proof_strategy == PROVE_APP) {
    queue_event(event::PacketProofRequested{request.packet_hash, request.destination_hash,
                                                            request.interface, request.via_peer});
  } else if (destination.proof_strategy == PROVE_ALL && destination.identity) {
    auto result = transport::prove_packet(transport, request.packet_hash, request.destination_hash,
                                          *destination.identity, request.interface, request.via_peer);
    if (!result) {
      transport.logger.messagef(fan_in_detail::TARGET, log::Level::Warn, "failed to send auto-proof for PROVE_ALL: {}",
                                transport::display_text(result.error()));
    }
  }
}

void NodeCore::handle_proof_received(const transport::ProofReceived& received) {
  const transport::Receipt& receipt = received.receipt;
  const Hash16 key = fan_in_detail::first16(receipt.packet_hash);
  const Hash16& destination_hash = receipt.value_b;
  std::optional<Identity> signer;
  if (auto it = destinations.find(destination_hash); it != destinations.end() && it->second.identity) {
    signer = it->second.identity;
  } else if (const transport::KnownIdentity* known = transport.storage.get_known_identity(destination_hash)) {
    if (auto identity = identity_from_public_key(known->public_key)) signer = std::move(*identity);
  }
  if (!signer || !verify_packet_proof(*signer, received.proof, receipt.packet_hash)) {
    queue_event(event::DeliveryFailed{DELIVERY_FAILED_INVALID_PROOF, key});
    return;
  }
  if (const transport::Receipt* stored = transport.storage.get_receipt(key)) {
    transport::Receipt delivered = *stored;
    delivered.status = transport::RECEIPT_DELIVERED;
    transport.storage.insert_receipt(key, delivered);
  }
  queue_event(event::PacketDeliveryConfirmed{key});
}

void NodeCore::settle_finished_resources(std::size_t visited) {
  for (std::size_t i = 0; i < visited; ++i) {
    bool outgoing = false;
    bool failed = false;
    LinkId link_id;
    Hash32 resource_hash{};
    if (const auto* done = std::get_if<event::ResourceCompleted>(&pending_events[i])) {
      outgoing = done->outgoing;
      link_id = done->link_id;
      resource_hash = done->resource_hash;
    } else if (const auto* lost = std::get_if<event::ResourceFailed>(&pending_events[i])) {
      outgoing = lost->outgoing;
      failed = true;
      link_id = lost->link_id;
      resource_hash = lost->resource_hash;
    } else {
      continue;
    }
    auto& entries = outgoing ? outgoing_request_resources : incoming_response_resources;
    auto entry = entries.find(resource_hash);
    if (entry == entries.end()) continue;
    const Hash16 request_id = entry->second;
    auto request = pending_requests.find(request_id);
    // The event already names the link by the id the application first saw.
    if (request == pending_requests.end() || origin_link_id(request->second.link_id) != link_id) continue;
    entries.erase(entry);
    if (failed) {
      take_pending_request(request_id);
      queue_event(event::RequestTimedOut{link_id, request_id});
      continue;
    }
    const bool response_under_way = std::any_of(incoming_response_resources.begin(), incoming_response_resources.end(),
                                                [&](const auto& e) { return e.second == request_id; });
    if (!response_under_way) request->second.timer_started_at = transport.clock.now_ms();
  }
}

}  // namespace quonet_core::node
