// The node's side of links: the link packet dispatcher (handshake, data,
// keep-alives, identification, close, proofs of data, requests and
// responses), the operations that open and close links and send requests,
// and the bookkeeping every link operation shares.
//
// Packets are named by their packet hash, which leaves out the hops byte: a
// request id or a data proof computed by the sender (hops 0) must match the
// one computed by a receiver behind relays.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "quonet_core/hash.h"
#include "quonet_core/link_id.h"
#include "quonet_core/log.h"
#include "quonet_core/msgpack.h"
#include "quonet_core/node/node.h"
#include "quonet_core/node/link_payload.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/operations.h"
#include "quonet_core/transport/query.h"

namespace quonet_core::node {

namespace node_links_detail {

// Carries a link from request to close on both sides. An initiator stores a pending link and sends
// a request; the responder answers with a proof, and the initiator's RTT packet completes the
// responder's half. Data, requests, proofs and identification then run over the active link, each
// handler finding it in the shared links table by id. Operations called by the application first
// resolve the id they are given, and events are translated back to the id the application knows.
// Closing is two steps in fixed order, remove_link and then finish_link_close, because the first
// still needs the id mapping that the second erases.
constexpr std::string_view TARGET = NODE_LOG_TARGET;
constexpr std::uint64_t MS_PER_HOP = 6000;
constexpr std::uint64_t FIRST_HOP_BITS_NUMERATOR = 4000000;
// Equals the bit numerator above divided by 300 bits per second, rounded down: 4000000 / 300 =
// 13333 ms.
constexpr std::uint64_t ASSUMED_RELAYED_FIRST_HOP_MS = 13333;
constexpr std::uint64_t REQUEST_TIMEOUT_GRACE_MS = 11250;
constexpr std::uint64_t FALLBACK_UNIX_OFFSET_S = 1791397216;
constexpr std::uint64_t MAX_REQUEST_TIMESTAMP_S = 0xFFFFFFFFFFULL;
constexpr double MIN_SIGNALLED_RTT_S = 0.5;
constexpr std::size_t IDENTIFY_PLAINTEXT_SIZE = 128;

std::string hex16(const Hash16& h) { return link::fmt_hash_hex(h); }

// The phase by its variant name, with the time it carries.
std::string link_phase_text(const LinkPhase& phase) {
  // Established leaves the switch without a time because none is printed for it.
  switch (phase.kind) {
    case LinkPhase::Kind::PendingOutgoing:
      return fmt::format("PendingOutgoing {{ created_at_ms: {} }}", phase.created_at_ms);
    case LinkPhase::Kind::PendingIncoming:
      return fmt::format("PendingIncoming {{ proof_sent_at_ms: {} }}", phase.proof_sent_at_ms);
    case LinkPhase::Kind::Established:
      break;
  }
  return "Established";
}

// Clamps at the largest 64-bit value instead of wrapping, so a huge configured time cannot turn
// into a short one. The test subtracts from the maximum because the sum itself could already have
// wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The check for zero comes first because it guards the division; a product with zero is simply
  // zero.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Takes the allowances of the interface the link runs over. An interface that is no longer known
// leaves the link's current values alone.
void raise_delay_allowances(link::Link& link, const transport::Transport& transport, InterfaceId interface) {
  const transport::InterfaceRecord* record = transport.find_interface(interface);
  if (record == nullptr) return;
  link::raise_link_delay_allowance_a(link, record->delay_allowances.a);
  link::raise_link_delay_allowance_b(link, record->delay_allowances.b);
}

// Gives no value both for an unknown interface and for a known one without an MTU, so callers need
// to handle just one absent case.
std::optional<std::uint32_t> interface_mtu(const transport::Transport& transport, InterfaceId interface) {
  const transport::InterfaceRecord* record = transport.find_interface(interface);
  return record == nullptr ? std::nullopt : record->mtu;
}

// (stale_s + grace) x 1000, grace = trunc(4 x RTT s) + 5.
std::uint64_t inactivity_timeout_ms(const link::Link& link) {
  std::uint64_t grace = 5;
  // With stale_s of 20 and an RTT of 700000 us, 4 x 0.7 s is cut from 2.8 to 2, the grace becomes
  // 7 and the result is 27000 ms. A link without a measured RTT keeps the plain 5 s.
  if (link.rtt_us) grace += static_cast<std::uint64_t>(4.0 * static_cast<double>(*link.rtt_us) / 1e6);
  return saturating_mul(saturating_add(link.stale_s, grace), 1000);
}

void log_established(const log::Logger& logger, const link::Link& link, bool initiator) {
  logger.messagef(
      log::LINK, log::Level::Debug,
      "LINK_ESTAB link={} rtt_ms={} keepalive_s={} stale_s={} inactivity_timeout_ms={} hops={} initiator={}",
      link_hex_id(link.link_id), link::effective_rtt_ms(link), link.keepalive_s, link.stale_s, inactivity_timeout_ms(link),
      link.hops, initiator);
}

// The flag is kept beside the time because the clock is in whole seconds: traffic in the clock's
// first second is stored as time 0, which alone would look like no traffic.
void mark_inbound(link::Link& link, std::uint64_t now_s) {
  link.last_inbound_s = now_s;
  link.has_inbound = true;
}

void confirm_rtt_by_traffic(const log::Logger& logger, link::Link& link) {
  // Only the initiator sends the RTT packet, so only it has something to confirm. Traffic from the
  // peer shows that the link works on its side too, so the recorded send time is cleared. Later
  // calls return here.
  if (!link.initiator || link.rtt_confirmed) return;
  link.rtt_confirmed = true;
  link.rtt_sent_at_ms.reset();
  logger.messagef(TARGET, log::Level::Debug, "Link <{}> RTT confirmed by inbound traffic", link_hex_id(link.link_id));
}

}  // namespace node_links_detail

using namespace node_links_detail;

// ---------------------------------------------------------------- bookkeeping

LinkId NodeCore::resolve_link_id(const LinkId& link_id) const {
  // A link can be held in the table under another id than the one the application was given.
  // Operations taking an id from outside go through here first; an id without an alias is taken to
  // be current already.
  auto alias = link_id_aliases.find(link_id);
  return alias == link_id_aliases.end() ? link_id : alias->second;
}

// The reverse of resolve_link_id, from the current id to the one the application first saw. An id
// without an entry comes back unchanged, so applying it twice does no harm.
LinkId NodeCore::origin_link_id(const LinkId& link_id) const {
  auto origin = link_id_origins.find(link_id);
  return origin == link_id_origins.end() ? link_id : origin->second;
}

void NodeCore::queue_event(NodeEvent event) {
  // Translation happens at queueing and not just at the drain, because finish_link_close may erase
  // the mapping before the drain runs. With no mapping present the event is not inspected at all.
  if (!link_id_origins.empty()) {
    if (LinkId* id = event_link_id(event)) *id = origin_link_id(*id);
  }
  pending_events.push_back(std::move(event));
}

// Sends over the interface the link is attached to, and falls back to the path towards the
// destination when there is none yet. An unknown link drops the packet silently. The link must
// still be in the table, so a close packet has to be sent before remove_link. This overload copies
// the bytes.
void NodeCore::send_or_drop(const LinkId& link_id, ByteView packet) {
  auto it = links.find(link_id);
  if (it == links.end()) return;
  if (it->second.attached_interface) {
    transport.transmit(*it->second.attached_interface, Bytes(packet.begin(), packet.end()),
                       transport.packet_log_hash(packet), std::nullopt);
    return;
  }
  send_via_path(it->second.destination_hash, packet);
}

void NodeCore::send_or_drop(const LinkId& link_id, Bytes&& packet) {
  auto it = links.find(link_id);
  if (it == links.end()) return;
  if (it->second.attached_interface) {
    // The hash is taken in its own statement because the next call gives the buffer away; inside
    // one argument list the order of the two would not be fixed.
    const auto log_hash = transport.packet_log_hash(packet);
    transport.transmit(*it->second.attached_interface, std::move(packet), log_hash, std::nullopt);
    return;
  }
  send_via_path(it->second.destination_hash, packet);
}

// A failed send is logged and not reported to the caller, so no operation that sends this way can
// tell from its result that the packet was lost.
void NodeCore::send_via_path(const Hash16& destination, ByteView packet) {
  if (auto sent = transport.send_to_destination(destination, packet); !sent) {
    transport.logger.sentence(TARGET, log::Level::Warn, "send_to_destination failed — packet lost",
                              {{"e", std::string(display_text(sent.error()))}});
  }
}

// Takes the link out of every table that refers to it by its current id: timers, request retries,
// the pending set, the transport's local links and aliases. Unfinished resources in either
// direction are reported as failed first, since their hashes are lost with the link. Receipts,
// pending requests and the origin mapping are left to finish_link_close. The id passed in must not
// be a reference into the links table, because it is still read after the entry is erased.
void NodeCore::remove_link(const LinkId& link_id) {
  auto it = links.find(link_id);
  if (it == links.end()) return;
  const LinkId event_id = origin_link_id(link_id);
  const ResourceError closed(ResourceError::Kind::LinkClosed);
  if (it->second.outgoing_resource) {
    queue_event(
        event::ResourceFailed{true, closed, event_id, it->second.outgoing_resource->resource_hash});
  }
  if (it->second.incoming_resource) {
    queue_event(
        event::ResourceFailed{false, closed, event_id, it->second.incoming_resource->resource_hash});
  }
  links.erase(it);
  unschedule_link(link_id);
  link_request_retries.erase(link_id);
  pending_outgoing_links.erase(link_id);
  transport.local_links.erase(link_id.bytes);
  std::erase_if(link_id_aliases, [&](const auto& entry) { return entry.second == link_id; });
}

// Runs after remove_link and settles what outlives the link object. The reason, role and
// destination come as arguments because the link itself is gone by now.
void NodeCore::finish_link_close(const LinkId& link_id, LinkCloseReason reason, bool initiator,
                                 const Hash16& destination) {
  LinkId event_id = link_id;
  // The application's id is saved before the mapping is erased. The LinkClosed event below could
  // no longer be translated by queue_event.
  if (auto origin = link_id_origins.find(link_id); origin != link_id_origins.end()) {
    event_id = origin->second;
    link_id_origins.erase(origin);
  }
  // Receipts may have been stored under the current id or under the first one, so both are
  // cleared; when the two are equal one pass is enough.
  link::drop_link_receipts(link_receipts, link_id);
  if (event_id != link_id) link::drop_link_receipts(link_receipts, event_id);
  // Requests still waiting on this link are dropped without an event of their own; LinkClosed
  // stands for their end.
  std::erase_if(pending_requests,
                [&](const auto& entry) { return entry.second.link_id == link_id || entry.second.link_id == event_id; });
  // Depends on the step before: an entry is stale once its request has left pending_requests.
  // Clearing both maps here also keeps the drain from reporting a timeout for a request that ended
  // with the link.
  std::erase_if(outgoing_request_resources,
                [&](const auto& entry) { return !pending_requests.contains(entry.second); });
  std::erase_if(incoming_response_resources,
                [&](const auto& entry) { return !pending_requests.contains(entry.second); });
  // A timeout on a link this node opened suggests that the path no longer works, so it is dropped
  // and asked for again. Nodes with transport enabled, responders and other close reasons leave
  // the path as it is.
  if (reason == LinkCloseReason::Timeout && initiator && !transport.config.enable_transport) {
    transport.invalidate_path(destination);
    Hash16 tag{};
    const std::uint64_t now = transport.clock.now_ms();
    // The tag is the time in milliseconds, high byte first, followed by the first 8 bytes of the
    // destination hash. A time of 0x0102 fills bytes 6 and 7 with 01 and 02, so requests made at
    // different times carry different tags.
    for (std::size_t i = 0; i < 8; ++i) tag[i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    std::copy_n(destination.begin(), 8, tag.begin() + 8);
    if (auto requested = transport::originate_path_request(transport, destination, std::nullopt, tag); !requested) {
      transport.logger.sentence(TARGET, log::Level::Debug, "path request failed (best-effort)",
                                {{"e", std::string(display_text(requested.error()))}});
    }
  }
  queue_event(event::LinkClosed{reason, initiator, event_id, destination});
}

// Acts on a stale link and nothing else, so handlers can call it for any packet without checking
// first. An unknown id is ignored as well.
void NodeCore::recover_stale_link(const LinkId& link_id, std::uint64_t now_s) {
  auto it = links.find(link_id);
  if (it == links.end() || it->second.status != LinkStatus::Stale) return;
  it->second.status = LinkStatus::Active;
  mark_inbound(it->second, now_s);
  queue_event(event::LinkRecovered{link_id});
  transport.logger.sentence(TARGET, log::Level::Debug, "link_mgr: recovered from stale", {{"link", link_hex_id(link_id)}});
}

// ---------------------------------------------------------------- dispatcher

void NodeCore::handle_link_packet(const Packet& packet, ByteView packed, const std::optional<Hash32>& frame_hash,
                                  std::uint64_t now_ms, InterfaceId interface) {
  // Whatever a packet does to its link (traffic, a proof, a channel or
  // resource step) may bring one of the link's timers forward.
  if (packet.packet_type != PacketType::LinkRequest) reschedule_link(LinkId{packet.destination_hash});
  // For resource steps the packed bytes come in empty, so the data branch must not hash them
  // before it has looked at the context. The frame hash goes only to the proof branch, which needs
  // it to record a drop.
  switch (packet.packet_type) {
    case PacketType::LinkRequest:
      handle_link_request(packet, packed, now_ms, interface);
      return;
    case PacketType::Proof:
      handle_link_proof(packet, packed, frame_hash, now_ms, interface);
      return;
    case PacketType::Data:
      handle_link_data(packet, packed, now_ms);
      return;
    default:
      return;
  }
}

// Accepts a link on the responder's side: find the destination, sort out duplicates, check the
// budget, validate, store the link and answer with a signed proof. The proof is the only reply a
// requester gets; each refusal on the way sends nothing back.
void NodeCore::handle_link_request(const Packet& packet, ByteView packed, std::uint64_t now_ms, InterfaceId interface) {
  auto dest = destinations.find(packet.destination_hash);
  if (dest == destinations.end()) {
    transport.logger.sentence(TARGET, log::Level::Trace, "Link request ignored, destination does not accept links",
                              {{"dest", hex16(packet.destination_hash)}});
    return;
  }
  const LinkId link_id{link_id_from_request(packed)};
  // Duplicates are handled before the budget check, so a repeated request for a half-open link
  // still gets its proof when the table is full. The same request bytes give the same id, which is
  // how a repeat is recognised.
  if (auto existing = links.find(link_id); existing != links.end()) {
    link::Link& link = existing->second;
    if (link.phase.kind != LinkPhase::Kind::PendingIncoming) {
      transport.logger.sentence(TARGET, log::Level::Trace, "Link request ignored, link already exists",
                                {{"link", link_hex_id(link_id)}});
      return;
    }
    // Without a stored proof there is nothing to repeat, and the link is left as it was.
    if (!link.stored_proof) return;
    if (link.attached_interface) {
      transport.logger.sentence(TARGET, log::Level::Debug, "Re-sending proof for duplicate link request",
                                {{"link", link_hex_id(link_id)}});
      if (auto sent = transport.send_on_interface(*link.attached_interface, *link.stored_proof,
                                                  transport.packet_log_hash(*link.stored_proof), std::nullopt);
          !sent) {
        transport.logger.sentence(TARGET, log::Level::Debug, "proof re-send failed",
                                  {{"e", std::string(display_text(sent.error()))}});
      }
    } else if (auto suffix =
                   transport.pass_peer_line(transport::PeerLine::ProofResendWithoutInterface, interface, now_ms)) {
      transport.logger.sentence(TARGET, log::Level::Warn, "Cannot re-send proof: no attached interface" + *suffix,
                                {{"link", link_hex_id(link_id)}});
    }
    return;
  }
  // The limit counts all links in the table, incoming and outgoing, pending and established. With
  // a maximum of 10, the eleventh is refused. No configured maximum means no limit.
  if (const auto max = transport.config.max_links; max && links.size() >= *max) {
    transport.logger.messagef(log::LINK, log::Level::Debug, "LINK_REFUSED reason=budget links={} max={} dest={}",
                              links.size(), *max, hex16(packet.destination_hash));
    queue_event(event::LinkRefused{packet.destination_hash, links.size(), *max});
    return;
  }
  const std::optional<std::uint32_t> mtu_limit = interface_mtu(transport, interface);
  // The MTU of the receiving interface is handed over as a limit; without a known one the
  // validation gets none.
  auto made = link::validate_link_request(packet.payload.view(), link_id, packet.destination_hash, random, mtu_limit);
  if (!made) {
    // Anyone can send these at will, at no cost: a flood is thinned.
    if (auto suffix = transport.pass_peer_line(transport::PeerLine::DroppedLinkRequest, interface, now_ms)) {
      transport.logger.sentence(TARGET, log::Level::Warn, "Dropped link request" + *suffix,
                                {{"link", link_hex_id(link_id)},
                                 {"iface", transport.interface_label(interface)},
                                 {"e", std::string(debug_text(made.error()))}});
    }
    return;
  }
  // The reference stays usable only until remove_link is called for this id, which is why the
  // failure branch below returns straight after it.
  link::Link& link = links.insert_or_assign(link_id, std::move(*made)).first->second;
  reschedule_link(link_id);
  link.attached_interface = interface;
  link.hops = packet.hops;
  raise_delay_allowances(link, transport, interface);
  link::set_keepalive_interval(link, transport.config.keepalive_interval);
  // The transport keeps its own set of link ids that end at this node. It has to change together
  // with the links table; remove_link takes the id out again.
  transport.local_links.insert(link_id.bytes);
  transport.logger.messagef(TARGET, log::Level::Debug, "Incoming link request <{}> for <{}> accepted on {}",
                            link_hex_id(link_id), hex16(packet.destination_hash), transport.interface_label(interface));
  transport.logger.event(TARGET, log::Level::Debug, "LINK_LOCAL",
                         {{"link", link_hex_id(link_id)},
                          {"dst", hex16(packet.destination_hash)},
                          {"iface", transport.interface_label(interface)}});
  transport.logger.messagef(log::LINK, log::Level::Debug, "LINK_REQUEST_RX link={} dest={} t_ms={} hops={} iface={}",
                            link_hex_id(link_id), hex16(packet.destination_hash), now_ms, packet.hops,
                            transport.interface_label(interface));

  const Destination& destination = dest->second;
  // Both strategies are taken over at acceptance, so changing them on the destination later does
  // not affect links that are already open.
  link.proof_strategy = destination.proof_strategy;
  link.resource_strategy = destination.resource_strategy;
  // An identity without a private key could not sign data proofs later, so it is not attached to
  // the link.
  if (destination.identity && destination.identity->has_private_key()) {
    link::set_owner_identity(link, destination.identity);
  }
  // A destination without an identity cannot sign the proof: that is the
  // destination not being registered for links, not a fault of the link.
  auto proof = destination.identity ? link::build_link_proof(link, destination)
                                    : std::expected<Bytes, LinkError>(
                                          std::unexpected(LinkError::Kind::DestinationNotRegistered));
  if (!proof) {
    transport.logger.sentence(TARGET, log::Level::Debug, "auto-accept: establishment proof send failed",
                              {{"e", std::string(debug_text(proof.error()))}, {"link", link_hex_id(link_id)}});
    // A link that can never complete would hold a place under max_links for
    // good; nothing was sent, so it goes without an event.
    remove_link(link_id);
    return;
  }
  // The proof is stored and the phase set before sending. Should the send fail or the proof get
  // lost, the initiator's repeated request finds this phase and gets the same bytes again.
  link::set_stored_proof(link, *proof);
  link.phase = LinkPhase::pending_incoming(transport.clock.now_ms());
  transport.logger.event(TARGET, log::Level::Debug, "PROOF_GEN",
                         {{"for_pkt", link_hex_id(link_id)}, {"to_dst", hex16(link.destination_hash)}});
  transport.logger.messagef(log::LINK, log::Level::Debug, "LINK_PROOF_TX link={} dest={} t_ms={} proof_len={}",
                            link_hex_id(link_id), hex16(link.destination_hash), now_ms, proof->size());
  transport.logger.event(TARGET, log::Level::Debug, "PROOF_SEND",
                         {{"pkt", link_hex_id(link_id)}, {"iface", transport.interface_label(interface)}});
  // A failed send does not undo the link: it stays half open and can still be completed through a
  // repeated request.
  if (auto sent = transport.send_on_interface(interface, *proof, transport.packet_log_hash(*proof), std::nullopt);
      !sent) {
    transport.logger.sentence(TARGET, log::Level::Debug, "send_on_interface failed",
                              {{"e", std::string(display_text(sent.error()))}});
  }
}

// Sorts proofs by context and size. A contextless proof of exactly PACKET_PROOF_SIZE confirms
// data, ResourcePrf belongs to a transfer, and everything else is tried as the answer to a link
// request, where the link's phase decides whether it is wanted.
void NodeCore::handle_link_proof(const Packet& packet, ByteView, const std::optional<Hash32>& frame_hash,
                                 std::uint64_t now_ms, InterfaceId interface) {
  transport.logger.messagef(TARGET, log::Level::Debug, "handle_link_proof: link=<{}> context={} proof_len={} iface={}",
                            hex16(packet.destination_hash), debug_text(packet.context), packet.payload.size(),
                            interface);
  if (packet.context == PacketContext::None && packet.payload.size() == PACKET_PROOF_SIZE) {
    handle_data_proof(packet, now_ms);
    return;
  }
  if (packet.context == PacketContext::ResourcePrf) {
    handle_resource_proof(LinkId{packet.destination_hash}, packet.payload.view(), now_ms);
    return;
  }
  handle_establishment_proof(packet, frame_hash, now_ms, interface);
}

void NodeCore::handle_establishment_proof(const Packet& packet, const std::optional<Hash32>& frame_hash,
                                          std::uint64_t now_ms, InterfaceId interface) {
  const LinkId link_id{packet.destination_hash};
  auto it = links.find(link_id);
  if (it == links.end()) {
    transport.record_packet_drop(frame_hash, packet, interface, transport::DropReason::LrproofNoLink);
    transport.logger.messagef(TARGET, log::Level::Debug,
                              "handle_link_proof: link <{}> not found in self.links ({} links tracked)",
                              link_hex_id(link_id), links.size());
    return;
  }
  link::Link& link = it->second;
  transport.logger.messagef(log::LINK, log::Level::Debug, "LINK_PROOF_RX link={} t_ms={} proof_len={} iface={}",
                            link_hex_id(link_id), now_ms, packet.payload.size(), interface);
  // A second copy of the proof ends here, because the first one moved the phase to established.
  // The clock and RTT set by the first copy are therefore not overwritten.
  if (link.phase.kind != LinkPhase::Kind::PendingOutgoing) {
    transport.logger.messagef(TARGET, log::Level::Debug,
                              "handle_link_proof: link <{}> phase={}, expected PendingOutgoing", link_hex_id(link_id),
                              link_phase_text(link.phase));
    return;
  }
  if (link.status != LinkStatus::Pending || !link.initiator) {
    transport.logger.messagef(TARGET, log::Level::Debug,
                              "handle_link_proof: link <{}> state={} initiator={}, expected Pending+initiator",
                              link_hex_id(link_id), debug_text(link.status), link.initiator);
    return;
  }
  // The interface that brought the proof becomes the link's own, so from here on send_or_drop uses
  // it directly and no longer looks up a path.
  link.attached_interface = interface;
  raise_delay_allowances(link, transport, interface);
  if (auto verified = link::verify_link_proof(link, packet.payload.view()); !verified) {
    transport.logger.messagef(TARGET, log::Level::Debug,
                              "handle_link_proof: link <{}> proof verification failed, closing", link_hex_id(link_id));
    // Role and destination are copied out because the link reference dies with remove_link, while
    // finish_link_close still needs both values.
    const bool initiator = link.initiator;
    const Hash16 destination = link.destination_hash;
    remove_link(link_id);
    finish_link_close(link_id, LinkCloseReason::InvalidProof, initiator, destination);
    return;
  }
  // The hop count was a guess from the path table, or 1 with no path, when the request left. Once
  // the proof has verified, its count replaces the guess in the link and is passed on to the
  // stored path.
  if (packet.hops != link.hops) {
    const std::uint8_t before = link.hops;
    link.hops = packet.hops;
    const auto outcome = transport::rebalance_path(transport, link.destination_hash, packet.hops);
    transport.logger.sentence(
        TARGET, log::Level::Warn,
        "LRPROOF hop asymmetry at link terminus: rebalanced link and path to the validated proof's hop count",
        {{"link", link_hex_id(link_id)},
         {"dest", hex16(link.destination_hash)},
         {"packet_hops", std::to_string(packet.hops)},
         {"link_hops_before", std::to_string(before)},
         {"path_rebalance", std::string(debug_text(outcome))}});
  }
  const std::uint64_t created = link.phase.created_at_ms;
  // A clock that has not moved, or stands before the creation time, gives 0 rather than wrapping.
  // Created at 1000 and proven at 1250 gives 250 ms, stored as 250000 us. A zero result leaves
  // rtt_us unset, as no real measurement exists.
  const std::uint64_t rtt_ms = now_ms > created ? now_ms - created : 0;
  if (created < now_ms) link.rtt_us = saturating_mul(rtt_ms, 1000);
  link.phase = LinkPhase::established();
  // The proof ends the request phase, so the retry record and the pending mark go; the link itself
  // stays in the table.
  link_request_retries.erase(link_id);
  pending_outgoing_links.erase(link_id);
  link::update_keepalive_from_rtt(link, static_cast<double>(rtt_ms) / 1000.0);
  link.established_at_s = now_ms / 1000;
  mark_inbound(link, now_ms / 1000);
  transport.logger.messagef(TARGET, log::Level::Debug, "Link <{}> established with RTT {}ms", link_hex_id(link_id), rtt_ms);
  log_established(transport.logger, link, true);
  // The peer is told at least half a second: a measured 250 ms is signalled as 0.5, while 800 ms
  // goes out as 0.8. The link's own RTT and keepalive use the unrounded value.
  const double signalled = std::max(static_cast<double>(rtt_ms) / 1000.0, MIN_SIGNALLED_RTT_S);
  auto rtt_packet = link::build_rtt_packet(link, random, signalled);
  // The event is queued before the packet is checked, so the application learns of the link even
  // when the RTT packet could not be built.
  queue_event(event::LinkEstablished{true, link_id, link.destination_hash});
  if (!rtt_packet) {
    transport.logger.messagef(TARGET, log::Level::Warn,
                              "handle_link_proof: link <{}> established but build_rtt_packet failed: {}",
                              link_hex_id(link_id), debug_text(rtt_packet.error()));
    return;
  }
  link.rtt_sent_at_ms = now_ms;
  // The sum is formed in a wider type and capped at 255, so the 8-bit counter cannot wrap to 0.
  // The send time stays set until traffic from the peer confirms the link.
  link.rtt_attempts = static_cast<std::uint8_t>(std::min<unsigned>(link.rtt_attempts + 1u, 255u));
  send_or_drop(link_id, *rtt_packet);
}

// Confirms a packet sent over a link. The caller has checked the payload length, which makes the
// fixed-size reads safe to perform. The first 16 bytes find the receipt, and the full hash stored
// there is what the signature is checked against.
void NodeCore::handle_data_proof(const Packet& packet, std::uint64_t now_ms) {
  const ByteView payload = packet.payload.view();
  Hash16 truncated{};
  std::copy_n(payload.begin(), truncated.size(), truncated.begin());
  transport.logger.sentence(TARGET, log::Level::Debug, "link_mgr: data proof received",
                            {{"proof_hash", to_hex(payload.first(32))},
                             {"truncated", hex16(truncated)},
                             {"link", hex16(packet.destination_hash)},
                             {"receipts", std::to_string(link_receipts.entries.size())}});
  auto target = link::find_receipt(link_receipts, truncated);
  if (!target) {
    transport.logger.sentence(TARGET, log::Level::Debug, "link_mgr: data proof — no matching receipt",
                              {{"receipts", std::to_string(link_receipts.entries.size())}});
    return;
  }
  // The receipt must belong to the link the proof came over; a proof naming a packet of another
  // link is ignored and that receipt stays.
  if (target->link_id.bytes != packet.destination_hash) {
    transport.logger.message(TARGET, log::Level::Debug, "link_mgr: data proof — link_id mismatch");
    return;
  }
  auto it = links.find(target->link_id);
  if (it == links.end() || !link::verify_link_data_proof(it->second, payload, target->full_hash)) {
    transport.logger.message(TARGET, log::Level::Debug, "link_mgr: data proof — signature validation failed");
    return;
  }
  const std::uint64_t now_s = now_ms / 1000;
  recover_stale_link(target->link_id, now_s);
  mark_inbound(it->second, now_s);
  confirm_rtt_by_traffic(transport.logger, it->second);
  // The receipt is taken out only after the signature held, so a proof that fails leaves it
  // waiting for a valid one. Once taken, a repeated proof finds nothing and cannot confirm the
  // packet twice.
  auto taken = link::take_receipt(link_receipts, truncated);
  transport.logger.sentence(TARGET, log::Level::Debug, "link_mgr: data proof validated — delivered",
                            {{"receipts", std::to_string(link_receipts.entries.size())}});
  // A channel tracks its messages by sequence number, so a receipt of that kind must also release
  // the message there. Receipts of other kinds need just the event.
  if (taken && taken->kind == link::RECEIPT_KIND_CHANNEL && it->second.channel) {
    link::handle_channel_delivery(*it->second.channel, taken->sequence, now_ms, link::effective_rtt_ms(it->second));
  }
  queue_event(event::LinkDeliveryConfirmed{target->full_hash, target->link_id});
}

// Decides by context what a data packet means, and hands resource, channel, identification and RTT
// packets to their handlers. Requests, responses, keepalives, closes and plain data are opened or
// checked here.
void NodeCore::handle_link_data(const Packet& packet, ByteView packed, std::uint64_t now_ms) {
  const LinkId link_id{packet.destination_hash};
  const std::uint64_t now_s = now_ms / 1000;
  // Comes before the status checks below, which accept active links only: otherwise the first
  // request or data packet after a silence would be dropped while the link was still marked stale.
  recover_stale_link(link_id, now_s);
  auto it = links.find(link_id);
  if (it == links.end()) {
    transport.logger.sentence(TARGET, log::Level::Trace, "Link data packet for unknown link, ignoring",
                              {{"link", link_hex_id(link_id)}});
    return;
  }
  link::Link& link = it->second;
  confirm_rtt_by_traffic(transport.logger, link);
  const PacketContext context = packet.context;
  if (context != PacketContext::Keepalive && context != PacketContext::LinkClose && context != PacketContext::Lrrtt &&
      transport.logger.enabled(log::LINK, log::Level::Debug)) {
    transport.logger.messagef(log::LINK, log::Level::Debug, "LINK_ACTIVITY link={} kind=data t_ms={} ctx={}",
                              link_hex_id(link_id), now_ms, debug_text(context));
  }
  // Resource parts come by the thousand: their packed bytes may be empty.
  if (is_resource_step(context)) {
    handle_resource_packet(link_id, packet, now_ms);
    return;
  }
  // Resource steps have returned by now, so the cases below may hash the packed bytes.
  switch (context) {
    case PacketContext::Channel:
      handle_channel_packet(link_id, packet, packed, now_ms, now_s);
      return;
    case PacketContext::Request: {
      if (link.status != LinkStatus::Active) return;
      mark_inbound(link, now_s);
      auto plain = open_link_payload(link, packet.payload.view());
      if (!plain) {
        transport.logger.sentence(TARGET, log::Level::Debug, "Request packet decryption failed",
                                  {{"link", link_hex_id(link_id)}});
        return;
      }
      // The request id is the truncated hash of the packet as received. The sender computes the
      // same value from the packet it built, so the id itself never has to be transmitted with the
      // request.
      handle_request(link_id, truncated_packet_hash(packed), *plain);
      return;
    }
    case PacketContext::Response: {
      if (link.status != LinkStatus::Active) return;
      mark_inbound(link, now_s);
      auto plain = open_link_payload(link, packet.payload.view());
      if (!plain) {
        transport.logger.sentence(TARGET, log::Level::Debug, "Response packet decryption failed",
                                  {{"link", link_hex_id(link_id)}});
        return;
      }
      handle_response(link_id, *plain);
      return;
    }
    case PacketContext::Keepalive: {
      mark_inbound(link, now_s);
      if ((link.status != LinkStatus::Active && link.status != LinkStatus::Stale) || packet.payload.size() != 1) return;
      const std::uint8_t byte = packet.payload.view()[0];
      // The two roles are not symmetric: the responder answers a request byte, and the initiator
      // merely counts the answers. Since an answer is never answered, the exchange cannot go round
      // in circles.
      if (!link.initiator) {
        if (byte != link::KEEPALIVE_REQUEST) return;
        if (auto answer = link::build_keepalive_packet(link)) send_or_drop(link_id, *answer);
      } else if (byte == link::KEEPALIVE_ANSWER) {
        if (link.keepalives_acked != std::numeric_limits<std::uint64_t>::max()) ++link.keepalives_acked;
        transport.logger.messagef(
            log::LINK, log::Level::Debug,
            "LINK_ACTIVITY link={} kind=keepalive_resp t_ms={} keepalives_sent={} keepalives_acked={}", link_hex_id(link_id),
            now_s * 1000, link.keepalives_sent, link.keepalives_acked);
      }
      return;
    }
    case PacketContext::LinkIdentify:
      handle_link_identify(link_id, packet, now_s);
      return;
    case PacketContext::LinkClose: {
      // A close that does not verify is ignored and the link lives on.
      if (!link::verify_link_close(link, packet.payload.view())) return;
      transport.logger.messagef(TARGET, log::Level::Debug, "Link <{}> closed by peer", link_hex_id(link_id));
      const bool initiator = link.initiator;
      const Hash16 destination = link.destination_hash;
      remove_link(link_id);
      finish_link_close(link_id, LinkCloseReason::PeerClosed, initiator, destination);
      return;
    }
    case PacketContext::Lrrtt:
      handle_rtt(link_id, packet, now_ms);
      return;
    default:
      break;
  }
  // A context that is known but has no case above goes on as plain data; an unknown one stops
  // here, unopened.
  if (!is_known_context(context)) {
    transport.logger.sentence(TARGET, log::Level::Debug, "Link packet with unrecognised context byte, not interpreted",
                              {{"link", link_hex_id(link_id)}, {"ctx", std::to_string(static_cast<unsigned>(context))}});
    return;
  }
  // Plain link data.
  if (link.status != LinkStatus::Active) {
    transport.logger.sentence(TARGET, log::Level::Trace, "Data packet for non-active link, ignoring",
                              {{"link", link_hex_id(link_id)}});
    return;
  }
  mark_inbound(link, now_s);
  auto plain = open_link_payload(link, packet.payload.view());
  if (!plain) {
    transport.logger.sentence(TARGET, log::Level::Debug, "Plain data packet decryption failed",
                              {{"link", link_hex_id(link_id)}});
    return;
  }
  // Only a proof needs the packet hash; plain data goes without it.
  if (link.proof_strategy == PROVE_ALL) {
    // The owner identity's key comes first, then the link's own signing key. With neither, no
    // proof is sent, yet the data is still delivered below.
    std::optional<SigningKey> signer;
    if (link.owner_identity) signer = signing_key_of(*link.owner_identity);
    if (!signer && link.own_signing_key) signer = link.own_signing_key;
    if (signer) {
      if (auto proof = link::build_link_data_proof(link, packet_hash(packed), *signer)) send_or_drop(link_id, *proof);
    }
  } else if (link.proof_strategy == PROVE_APP) {
    // The proof request is queued ahead of the data event, so the application sees it first. It
    // carries the packet hash, which the data event does not.
    queue_event(event::LinkProofRequested{packet_hash(packed), link_id});
  }
  queue_event(event::LinkDataReceived{link_id, std::move(*plain)});
}

// The last handshake step on the responder's side. The status test limits it to a link still in
// handshake, and an RTT packet that cannot be opened or read leaves the link waiting.
void NodeCore::handle_rtt(const LinkId& link_id, const Packet& packet, std::uint64_t now_ms) {
  auto it = links.find(link_id);
  if (it == links.end() || it->second.status != LinkStatus::Handshake || it->second.initiator) return;
  link::Link& link = it->second;
  auto rtt = link::handle_rtt_packet(link, packet.payload.view());
  if (!rtt) return;
  link::update_keepalive_from_rtt(link, *rtt);
  link.established_at_s = now_ms / 1000;
  mark_inbound(link, now_ms / 1000);
  link.phase = LinkPhase::established();
  transport.logger.messagef(TARGET, log::Level::Debug, "Link <{}> established (responder), RTT {:.3}s", link_hex_id(link_id),
                            *rtt);
  log_established(transport.logger, link, false);
  queue_event(event::LinkEstablished{false, link_id, link.destination_hash});
}

// Lets the initiator of an active link prove who it is. Nothing about the peer is stored until
// length, key, signature and blackhole list have all been passed, and a failed check leaves the
// link open as it was.
void NodeCore::handle_link_identify(const LinkId& link_id, const Packet& packet, std::uint64_t now_s) {
  auto it = links.find(link_id);
  if (it == links.end()) return;
  link::Link& link = it->second;
  if (link.initiator) {
    transport.logger.sentence(TARGET, log::Level::Debug, "LinkIdentify rejected: we are initiator",
                              {{"link", link_hex_id(link_id)}});
    return;
  }
  if (link.status != LinkStatus::Active) return;
  mark_inbound(link, now_s);
  auto plain = open_link_payload(link, packet.payload.view());
  if (!plain) {
    transport.logger.sentence(TARGET, log::Level::Debug, "LinkIdentify decryption failed", {{"link", link_hex_id(link_id)}});
    return;
  }
  if (plain->size() != IDENTIFY_PLAINTEXT_SIZE) {
    transport.logger.sentence(TARGET, log::Level::Debug, "LinkIdentify rejected: wrong plaintext length",
                              {{"link", link_hex_id(link_id)}, {"len", std::to_string(plain->size())}});
    return;
  }
  // The 128 bytes are a 64-byte public key followed by a 64-byte signature. The length check above
  // is what allows these slices to be cut without further tests.
  const ByteView public_key = ByteView(*plain).first(64);
  const ByteView signature = ByteView(*plain).subspan(64, 64);
  auto identity = identity_from_public_key(public_key);
  if (!identity) {
    transport.logger.sentence(TARGET, log::Level::Debug, "LinkIdentify rejected: invalid public key",
                              {{"link", link_hex_id(link_id)}, {"e", std::string(debug_text(identity.error()))}});
    return;
  }
  // The signature covers the link id and then the public key. Including the link id ties it to
  // this link, so the same payload would not verify on another one. The order must match
  // identify_on_link.
  Bytes signed_data(link_id.bytes.begin(), link_id.bytes.end());
  signed_data.insert(signed_data.end(), public_key.begin(), public_key.end());
  if (!verify_signature(*identity, signed_data, signature)) {
    transport.logger.sentence(TARGET, log::Level::Debug, "LinkIdentify rejected: invalid signature",
                              {{"link", link_hex_id(link_id)}});
    return;
  }
  const Hash16 identity_hash = identity->hash();
  if (transport.blackholed_identities.contains(identity_hash)) {
    transport.logger.sentence(TARGET, log::Level::Debug, "Terminating incoming link from blackholed identity",
                              {{"link", link_hex_id(link_id)}, {"identity", hex16(identity_hash)}});
    // The close packet goes out while the link is still in the table, since send_or_drop looks it
    // up there. The application gets LinkClosed with the blackhole reason and no LinkIdentified
    // event.
    auto close = link::build_link_close_packet(link, random);
    link.status = LinkStatus::Closed;
    if (close) send_or_drop(link_id, *close);
    const bool initiator = link.initiator;
    const Hash16 destination = link.destination_hash;
    remove_link(link_id);
    finish_link_close(link_id, LinkCloseReason::Blackholed, initiator, destination);
    return;
  }
  transport.logger.sentence(TARGET, log::Level::Debug, "Link peer identified",
                            {{"link", link_hex_id(link_id)}, {"identity", hex16(identity_hash)}});
  link::set_remote_identity(link, *identity);
  queue_event(event::LinkIdentified{link_id, identity_hash});
}

// ---------------------------------------------------------------- requests

void NodeCore::handle_request(const LinkId& link_id, const Hash16& request_id, ByteView plaintext) {
  auto it = links.find(link_id);
  if (it == links.end()) return;
  const link::Link& link = it->second;
  auto body = parse_request_body(plaintext);
  if (!body) {
    if (body.error().error == RequestBodyError::PathHashWrongLength) {
      transport.logger.messagef(TARGET, log::Level::Debug, "Request: path_hash wrong length ({})",
                                body.error().path_hash_length);
    } else {
      transport.logger.message(TARGET, log::Level::Debug, log_text(body.error().error));
    }
    return;
  }
  // The link's destination is part of the key, so a path registered for one destination cannot be
  // reached over a link to another.
  auto handler = request_handlers.find({link.destination_hash, body->path_hash});
  if (handler == request_handlers.end()) {
    transport.logger.sentence(TARGET, log::Level::Trace, "Request: no handler for (destination, path_hash), dropping",
                              {{"link", link_hex_id(link_id)}, {"path_hash", hex16(body->path_hash)}});
    return;
  }
  switch (handler->second.policy) {
    case RequestPolicy::AllowNone:
      transport.logger.message(TARGET, log::Level::Trace, "Request: AllowNone policy, dropping");
      return;
    case RequestPolicy::AllowAll:
      break;
    case RequestPolicy::AllowList: {
      const auto& allowed = handler->second.allowed;
      // The peer must have identified itself on this link before the request. An unidentified peer
      // is refused even though it may be on the list, because there is no identity to compare.
      if (!link.remote_identity ||
          std::find(allowed.begin(), allowed.end(), link.remote_identity->hash()) == allowed.end()) {
        transport.logger.message(TARGET, log::Level::Debug, "Request: identity not in allow list, dropping");
        return;
      }
      break;
    }
  }
  transport.logger.event(
      TARGET, log::Level::Debug, "REQUEST_RX",
      {{"link", link_hex_id(link_id)}, {"request_id", hex16(request_id)}, {"path_hash", hex16(body->path_hash)}});
  queue_event(event::RequestReceived{handler->second.path, std::move(body->data), link_id,
                                                     link.destination_hash, request_id, body->path_hash,
                                                     body->requested_at});
}

// Matches a response to a waiting request by the id inside it. The link must match as well, so a
// response that arrives over a different link is ignored and the request keeps waiting.
void NodeCore::handle_response(const LinkId& link_id, ByteView plaintext) {
  auto body = read_response_body(plaintext);
  if (!body) {
    transport.logger.message(TARGET, log::Level::Debug, log_text(body.error()));
    return;
  }
  auto pending = pending_requests.find(body->request_id);
  if (pending == pending_requests.end() || pending->second.link_id != link_id) {
    transport.logger.sentence(TARGET, log::Level::Trace, "Response: no pending request found, ignoring",
                              {{"link", link_hex_id(link_id)}, {"request_id", hex16(body->request_id)}});
    return;
  }
  // The bytes are copied into a buffer of their own, which the event then carries beyond the life
  // of the plaintext.
  Bytes data(body->data.begin(), body->data.end());
  take_pending_request(body->request_id);
  queue_event(event::ResponseReceived{std::move(data), link_id, body->request_id});
}

std::expected<NodeOutput, NodeError> NodeCore::send_response(const LinkId& given, const Hash16& request_id,
                                                             ByteView data) {
  const LinkId link_id = resolve_link_id(given);
  reschedule_link(link_id);
  auto it = links.find(link_id);
  if (it == links.end()) return std::unexpected(NodeError::LinkNotFound);
  if (it->second.status != LinkStatus::Active) return std::unexpected(NodeError::LinkNotActive);
  // The response is sent as a single packet, so the data and its wrapping together must fit the
  // link. Larger data is refused here before anything is encrypted or sent.
  if (data.size() + RESPONSE_BODY_OVERHEAD > link::link_mdu(it->second.mtu)) {
    return std::unexpected(NodeError::PayloadTooLarge);
  }
  const Bytes body = build_response_body(request_id, data);
  auto packet = link::link_encrypt(it->second, body, PacketContext::Response, random);
  if (!packet) return std::unexpected(NodeError::EncryptionFailed);
  transport.logger.event(
      TARGET, log::Level::Debug, "RESPONSE_TX",
      {{"len", std::to_string(body.size())}, {"link", link_hex_id(link_id)}, {"request_id", hex16(request_id)}});
  send_or_drop(link_id, *packet);
  return process_transport_output();
}

std::expected<std::pair<Hash16, NodeOutput>, NodeError> NodeCore::send_link_request(
    const LinkId& given, std::string_view path, std::optional<ByteView> body, std::optional<std::uint64_t> timeout_ms) {
  const LinkId link_id = resolve_link_id(given);
  reschedule_link(link_id);
  auto it = links.find(link_id);
  if (it == links.end()) return std::unexpected(NodeError::LinkNotFound);
  link::Link& link = it->second;
  if (link.status != LinkStatus::Active) return std::unexpected(NodeError::LinkNotActive);
  // Must hash the path exactly as register_request_handler does, or the peer would find no
  // handler.
  const Hash16 path_hash = truncated_hash(ByteView(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));

  std::uint64_t seconds = 0;
  // The timestamp comes from the best source at hand: the system's time, then a stored estimate
  // moved forward by the time elapsed since it was taken, then a fixed base plus the node's clock.
  // An estimate of 1000 s taken at 5000 ms gives 1003 s at 8000 ms.
  if (auto unix_s = transport.clock.unix_time_secs()) {
    seconds = *unix_s;
  } else if (transport.wall_clock.estimate) {
    const std::uint64_t now = transport.clock.now_ms();
    const std::uint64_t elapsed =
        now > transport.wall_clock.estimate->taken_at_ms ? now - transport.wall_clock.estimate->taken_at_ms : 0;
    seconds = saturating_add(transport.wall_clock.estimate->seconds, elapsed / 1000);
  } else {
    // Keeps the value near a plausible date when no time is known at all: a clock at 60000 ms
    // gives 1791397276.
    seconds = transport.clock.now_ms() / 1000 + FALLBACK_UNIX_OFFSET_S;
  }
  // The cap is 2^40 - 1, well under the 2^53 up to which a double holds whole numbers exactly, so
  // the conversion below loses nothing.
  seconds = std::min(seconds, MAX_REQUEST_TIMESTAMP_S);

  Bytes request;
  // The request is an array of three: time, path hash and body. The body is appended as it stands,
  // so it must already be exactly one encoded msgpack value; anything else would break the array.
  // A missing body is written as nil to keep the count right.
  msgpack::write_fixarray_header(request, 3);
  msgpack::write_float64(request, static_cast<double>(seconds));
  msgpack::write_bin(request, path_hash);
  if (body) {
    request.insert(request.end(), body->begin(), body->end());
  } else {
    msgpack::write_nil(request);
  }
  // Checked on the finished encoding, so time, path hash and headers count towards the limit along
  // with the body.
  if (request.size() > link::link_mdu(link.mtu)) return std::unexpected(NodeError::PayloadTooLarge);
  auto packet = link::build_link_data_packet(link, request, PacketContext::Request, random);
  if (!packet) return std::unexpected(NodeError::EncryptionFailed);
  // The id can be known only now, because it is derived from the finished packet. Encryption must
  // not be repeated afterwards, or the peer would derive a different id.
  const Hash16 request_id = truncated_packet_hash(*packet);
  // With an effective RTT of 250 ms and no timeout given, the wait is 6 x 250 + 11250 = 12750 ms.
  // A timeout from the caller is used as it is, even when it is 0.
  const std::uint64_t timeout =
      timeout_ms ? *timeout_ms
                 : saturating_add(saturating_mul(link::effective_rtt_ms(link), 6), REQUEST_TIMEOUT_GRACE_MS);
  // The resolved link id is stored, not the one the caller passed, because handle_response
  // compares it with the id that packets arrive under.
  pending_requests.insert_or_assign(request_id, PendingRequest{transport.clock.now_ms(), link_id, request_id, timeout});
  send_or_drop(link_id, *packet);
  return std::pair{request_id, process_transport_output()};
}

// The sending counterpart of handle_link_identify. Only the initiator of an active link may
// identify itself, as the receiving side refuses it from a responder.
std::expected<NodeOutput, LinkError> NodeCore::identify_on_link(const LinkId& given, const Identity& identity) {
  const LinkId link_id = resolve_link_id(given);
  reschedule_link(link_id);
  auto it = links.find(link_id);
  if (it == links.end()) return std::unexpected(LinkError::Kind::NotFound);
  link::Link& link = it->second;
  if (!link.initiator || link.status != LinkStatus::Active) return std::unexpected(LinkError::Kind::InvalidState);
  const Ed25519Key& ed = identity.ed25519_public_key();
  const X25519Key& x = identity.x25519_public_key();
  // The X25519 key goes before the Ed25519 key. The receiver reads the 64 bytes as one public key
  // and checks the signature over them in this order.
  Bytes signed_data(link_id.bytes.begin(), link_id.bytes.end());
  signed_data.insert(signed_data.end(), x.begin(), x.end());
  signed_data.insert(signed_data.end(), ed.begin(), ed.end());
  auto signature = identity_sign(identity, signed_data);
  if (!signature) return std::unexpected(LinkError::Kind::NoIdentity);
  // The link id is signed but not sent: the receiver already knows it from the packet's
  // destination field and puts it in front itself.
  Bytes payload(signed_data.begin() + link_id.bytes.size(), signed_data.end());
  payload.insert(payload.end(), signature->begin(), signature->end());
  if (!link.token_key) return std::unexpected(LinkError::Kind::InvalidState);
  auto packet = link::build_link_data_packet(link, payload, PacketContext::LinkIdentify, random);
  if (!packet) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  send_or_drop(link_id, *packet);
  return process_transport_output();
}

// ---------------------------------------------------------------- opening and closing

std::expected<NodeCore::InitiatedLink, LinkError> NodeCore::initiate_link(
    const Hash16& destination, const Ed25519Key& signing_key, std::optional<std::uint64_t> first_hop_timeout_ms) {
  // A link to a key off the curve could never verify its proof: it would
  // send requests until it timed out and hold a place under max_links.
  if (!ed25519_key_valid(signing_key)) {
    transport.logger.sentence(TARGET, log::Level::Debug, "set_destination_keys failed", {{"e", "invalid Ed25519 key"}});
    return std::unexpected(LinkError(LinkError::Kind::InvalidRequest));
  }
  // The refusal is told twice: as an error to the caller and as an event. This return does not
  // drain the queue, so the event leaves with a later drain.
  if (const auto max = transport.config.max_links; max && links.size() >= *max) {
    transport.logger.messagef(log::LINK, log::Level::Debug, "LINK_REFUSED reason=budget links={} max={} dest={}",
                              links.size(), *max, hex16(destination));
    queue_event(event::LinkRefused{destination, links.size(), *max});
    LinkError error(LinkError::Kind::TableFull);
    error.max = static_cast<std::size_t>(*max);
    return std::unexpected(error);
  }
  const transport::PathEntry* path = transport.storage.get_path(destination);
  // With no path the destination is taken to be one hop away. The proof corrects this count if it
  // turns out to be wrong.
  const std::uint8_t hops = path ? path->hops : 1;
  std::optional<Hash16> next_hop;
  // A next hop is named only when at least one relay lies between, that is from 2 hops up; a
  // direct neighbour is addressed without one.
  if (path && path->hops >= 2 && path->next_hop) next_hop = path->next_hop;
  std::optional<std::uint32_t> signalled_mtu;
  if (path) signalled_mtu = interface_mtu(transport, path->interface);
  const std::uint64_t now = transport.clock.now_ms();

  link::Link link;
  link.initiator = true;
  link.destination_hash = destination;
  link::regenerate_link_keys(link, random);
  link.timeout_jitter_permille = link::draw_timeout_jitter_permille(random);
  link::set_keepalive_interval(link, transport.config.keepalive_interval);
  // The request signals an MTU only if the path's interface has one; the default passed otherwise
  // is accompanied by a false flag. This must follow the key generation, since the request carries
  // the link's public keys.
  auto request = link::build_link_request_packet(link, next_hop, hops, signalled_mtu.has_value(),
                                                 signalled_mtu.value_or(link::DEFAULT_LINK_MTU));
  if (!request) return std::unexpected(request.error());
  link.hops = hops;

  if (first_hop_timeout_ms) {
    // The caller's value includes one hop's share, which is taken off here: 20000 leaves 14000 ms.
    // Values up to 6000 give 0 instead of wrapping.
    link.first_hop_timeout_ms = *first_hop_timeout_ms > MS_PER_HOP ? *first_hop_timeout_ms - MS_PER_HOP : 0;
  } else {
    // Zero stands for an unknown bitrate, whether there is no path or the interface reports none.
    // With neither a bitrate nor a relayed path, the link keeps its default first-hop time.
    std::uint64_t bitrate = 0;
    if (path) bitrate = transport::path_interface_bitrate(transport, destination).value_or(0);
    if (bitrate != 0) {
      link.first_hop_timeout_ms =
          static_cast<std::uint32_t>(FIRST_HOP_BITS_NUMERATOR) / static_cast<std::uint32_t>(bitrate);
    } else if (path && path->hops >= 2) {
      link.first_hop_timeout_ms = ASSUMED_RELAYED_FIRST_HOP_MS;
      transport.logger.sentence(
          "quonet_core::node::link_management", log::Level::Debug,
          "next hop bitrate unknown on a relayed path, first hop term falls back to the assumed bitrate",
          {{"hops", std::to_string(path->hops)}, {"assumed_bps", "300"}});
    }
  }
  if (path) {
    raise_delay_allowances(link, transport, path->interface);
  }
  // The destination's key is stored in the link so that the returning proof can be checked against
  // it.
  link.peer_signing_key = signing_key;
  link.request_sent_at_ms = now;
  link.phase = LinkPhase::pending_outgoing(now);
  // The id is copied before the link is moved into the table. It exists only after the request was
  // built, because both sides derive it from the request.
  const LinkId link_id = link.link_id;
  links.insert_or_assign(link_id, std::move(link));
  reschedule_link(link_id);
  transport.local_links.insert(link_id.bytes);
  // At least two retries are allowed even for a direct neighbour, and one per hop beyond that: 1
  // hop gives 2, 5 hops give 5. The 1 stored beside it counts the attempt made below.
  const std::uint8_t retries = std::max<std::uint8_t>(hops, 2);
  link_request_retries.insert_or_assign(link_id, LinkRequestRetry{retries, 1});
  pending_outgoing_links.insert(link_id);

  // Without a usable path the request is broadcast, in case the destination can be reached
  // directly. The result tells the caller which of the two happened; both leave the link pending.
  const bool routed = transport.send_to_destination(destination, *request).has_value();
  if (!routed) transport.broadcast(*request);
  transport.logger.messagef(log::LINK, log::Level::Debug,
                            "LINK_REQUEST_TX link={} dest={} t_ms={} hops={} routed={} attempt=1 retries_left={}",
                            link_hex_id(link_id), hex16(destination), now, hops, routed, retries);
  return InitiatedLink{routed, link_id, process_transport_output()};
}

NodeOutput NodeCore::close_link(const LinkId& given) {
  const LinkId link_id = resolve_link_id(given);
  reschedule_link(link_id);
  auto it = links.find(link_id);
  // Closing an unknown or already closed link is no error: the caller gets whatever output is
  // waiting.
  if (it == links.end()) return process_transport_output();
  link::Link& link = it->second;
  auto packet = link::build_link_close_packet(link, random);
  link.status = LinkStatus::Closed;
  // Sent before remove_link, because send_or_drop needs the table entry to find the interface. If
  // the packet could not be built, the link is still closed on this side and the peer is not told.
  if (packet) send_or_drop(link_id, *packet);
  const bool initiator = link.initiator;
  const Hash16 destination = link.destination_hash;
  remove_link(link_id);
  finish_link_close(link_id, LinkCloseReason::Normal, initiator, destination);
  return process_transport_output();
}

}  // namespace quonet_core::node
