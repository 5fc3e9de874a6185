/*
 * Routes incoming proof packets and sends this node's own. handle_proof_packet tries the possible
 * owners in a fixed order: a receipt for a packet sent from here, a local link or destination,
 * then the link table or the reverse table, with the node's link layer as the last stop. What
 * stays here leaves as an event on transport.events; what goes on passes through
 * check_forward_hops. On the link table route the direction and hop count are judged first, a link
 * proof's signature next, and only then is the table changed. prove_packet builds and sends a
 * proof for a given packet hash.
 */
#include "quonet_core/transport/internal/proofs.h"

#include <span>
#include <string_view>
#include <vector>

#include "quonet_core/link_id.h"
#include "quonet_core/log.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/internal/forward.h"
#include "quonet_core/transport/internal/path_maintenance.h"
#include "quonet_core/transport/internal/path_update.h"

namespace quonet_core::transport {

namespace proofs_detail {

bool proof_log_on(const log::Logger& logger, log::Level level) { return logger.enabled(log::TRANSPORT, level); }

std::string proof_label(const Transport& transport, InterfaceId interface) {
  return log_safe_text(transport.interface_label(interface));
}

// A plain sentence with key=value fields gathered at run time.
void proof_sentence(log::Level level, std::string_view text, std::span<const log::Field> fields) {
  log::Sink* sink = log::sink();
  if (sink == nullptr || !sink->enabled(log::TRANSPORT, level)) return;
  sink->write(log::Record{log::TRANSPORT, level, {}, fields, text});
}

// The same for a line that anyone who can name a link in the table can
// repeat once per proof it sends: a flood of them is thinned per interface.
void peer_proof_sentence(Transport& transport, PeerLine line, InterfaceId interface, std::string_view text,
                         std::span<const log::Field> fields) {
  // No value means that the line is held back for this interface. An empty suffix lets the text
  // through as it stands; any other is appended to it.
  const auto suffix = transport.pass_peer_line(line, interface, transport.clock.now_ms());
  if (!suffix) return;
  if (suffix->empty()) {
    proof_sentence(log::Level::Warn, text, fields);
    return;
  }
  // The joined string is a temporary that lives until this call has returned, so the view made
  // from it must not be kept longer.
  proof_sentence(log::Level::Warn, std::string(text) + *suffix, fields);
}

bool is_client(const Transport& transport, InterfaceId interface) {
  return transport.is_local_client(interface);
}

// Link ids and destination hashes are looked up in their own sets.
bool proof_addressed_locally(const Transport& transport, const Packet& packet) {
  return packet.destination_type == DestinationType::Link
             ? transport.local_links.contains(packet.destination_hash)
             : transport.local_destinations.contains(packet.destination_hash);
}

// A proof about link traffic that matched nothing else goes to the node's
// link layer, which knows its own links; any other proof is of no use here.
std::expected<void, TransportError> deliver_or_ignore(Transport& transport, Packet packet, InterfaceId interface,
                                                      const Hash32& packet_hash) {
  if (packet.destination_type != DestinationType::Link) return {};
  // Copied first, because the packet is moved into the event ahead of this field in the same
  // initializer.
  const Hash16 destination = packet.destination_hash;
  transport.storage.add_packet_hash(packet_hash);
  transport.events.emplace_back(PacketDelivered{std::move(packet), destination, interface, std::nullopt});
  return {};
}

// The proof of a single packet this node forwarded goes back the way the
// packet came. The entry is used up by the first proof that finds it, even
// one that arrives on another interface than the packet left on: that proof
// is not forwarded, and a later copy finds nothing.
std::expected<void, TransportError> forward_via_reverse_table(Transport& transport, Packet packet,
                                                              InterfaceId interface, const Hash32& packet_hash,
                                                              bool from_client) {
  const Hash16& destination = packet.destination_hash;
  const ReverseEntry* entry = transport.storage.get_reverse_entry(destination);
  // The entry is used only if the packet came from a local client, transport is enabled, or the
  // proof itself comes from a local client. Otherwise it stays in the table untouched.
  if (entry != nullptr &&
      (is_client(transport, entry->receiving_interface) || transport.config.enable_transport || from_client)) {
    // Held by value, since entry points into storage and must not be used after the removal. A
    // proof on the wrong interface then falls through to deliver_or_ignore with the table entry
    // already gone.
    const ReverseEntry taken = *transport.storage.remove_reverse_entry(destination);
    if (taken.outbound_interface == interface) {
      if (proof_log_on(transport.logger, log::Level::Trace)) {
        transport.logger.messagef(log::TRANSPORT, log::Level::Trace,
                                  "Proof for <{}> forwarding via reverse table to {}", to_hex(destination),
                                  transport.interface_label(taken.receiving_interface));
      }
      return check_forward_hops(transport, taken.receiving_interface, interface, packet,
                                packet_hash_prefix(packet_hash), std::nullopt);
    }
  }
  return deliver_or_ignore(transport, std::move(packet), interface, packet_hash);
}

// Used for a bad size, key or signature, and for a hop mismatch that may not be rewritten. It only
// counts the drop; the caller must still stop the packet.
void drop_invalid_link_proof(Transport& transport, const Packet& packet, InterfaceId interface,
                             const Hash32& packet_hash) {
  transport.count_drop(packet_hash_prefix(packet_hash), packet, interface, DropReason::LrproofInvalid);
  transport.stats.drops.count(DropReason::LrproofInvalid);
}

// The fields shared by the records about a proof's hop count on a link.
std::vector<log::Field> link_hop_fields(const Packet& packet, const LinkEntry& entry) {
  return {{"link_id", to_hex(packet.destination_hash)},
          {"dest", to_hex(entry.destination_hash)},
          {"packet_hops", std::to_string(packet.hops)},
          {"hops", std::to_string(entry.hops)},
          {"remaining_hops", std::to_string(entry.remaining_hops)}};
}

// Checks a link proof about to pass through. True when it may go on: its
// signature holds, or the destination's key is unknown (with a warning).
bool link_proof_acceptable(Transport& transport, const Packet& packet, InterfaceId interface, const Hash32& packet_hash,
                           const LinkEntry& entry) {
  const ByteView payload = packet.payload.view();
  const std::string dest = to_hex(entry.destination_hash);
  // This check guards the slicing further down: the payload is a signature, then an X25519 key,
  // then signalling bytes in the longer form only.
  if (payload.size() != LINK_PROOF_SIZE && payload.size() != SIGNALLED_LINK_PROOF_SIZE) {
    const log::Field fields[] = {{"dest", dest}, {"len", std::to_string(payload.size())}};
    peer_proof_sentence(transport, PeerLine::LinkProofMalformedSize, interface, "Dropped LRPROOF, malformed proof size",
                        fields);
    drop_invalid_link_proof(transport, packet, interface, packet_hash);
    return false;
  }
  // judge_asymmetry asks for no rebalance when the key is unknown, so a proof that passes
  // unchecked here can't move the stored hop counts or the path.
  if (!entry.destination_signing_key) {
    const log::Field fields[] = {{"link_id", to_hex(packet.destination_hash)}};
    peer_proof_sentence(transport, PeerLine::LinkProofUnvalidated, interface,
                        "forwarding LRPROOF without signature validation — announce not cached for link", fields);
    return true;
  }
  auto key = parse_proof_signing_key(*entry.destination_signing_key);
  if (!key) {
    const log::Field fields[] = {{"dest", dest}};
    peer_proof_sentence(transport, PeerLine::LinkProofMalformedKey, interface, "Dropped LRPROOF, malformed Ed25519 key",
                        fields);
    drop_invalid_link_proof(transport, packet, interface, packet_hash);
    return false;
  }
  // The link id and the signing key come from the packet header and the table entry, not from the
  // payload, which ties the signature to this link and this destination. For a proof of
  // LINK_PROOF_SIZE the last subspan is empty, so both sizes are handled alike.
  const Bytes signed_data =
      link::link_proof_signed_data(link::LinkId{packet.destination_hash},
                                   to_array<X25519_KEY_SIZE>(payload.subspan(ED25519_SIGNATURE_SIZE, X25519_KEY_SIZE)),
                                   *entry.destination_signing_key, payload.subspan(LINK_PROOF_SIZE));
  if (!verify_signature(*key, signed_data, payload.first(ED25519_SIGNATURE_SIZE))) {
    const log::Field fields[] = {{"dest", dest}};
    peer_proof_sentence(transport, PeerLine::LinkProofBadSignature, interface,
                        "Dropped LRPROOF, signature verification failed", fields);
    drop_invalid_link_proof(transport, packet, interface, packet_hash);
    return false;
  }
  return true;
}

// Which way a proof crosses the link, and with what hop count.
struct LinkCrossing {
  // Forward sends the packet on through out. The other three end it in forward_via_link_table and
  // differ in what is logged and counted.
  enum class Verdict : std::uint8_t { Forward, Echo, Invalid, UnknownDirection };
  Verdict verdict = Verdict::Forward;
  InterfaceId out = 0;
  std::optional<std::uint8_t> rewrite_hops;
  // Asks forward_via_link_table to move the stored hop count and the path to the count the packet
  // arrived with.
  bool rebalance = false;
};

// A proof whose hop count differs from the count frozen for its direction
// travelled another way than the link request: it is sent on with the frozen
// count (so the far end sees what it expects), or dropped when that
// correction is switched off.
void judge_asymmetry(Transport& transport, const Packet& packet, InterfaceId in, const LinkEntry& entry,
                     bool towards_initiator, LinkCrossing& crossing) {
  // A proof bound for the initiator is measured against remaining_hops, one going the other way
  // against hops. With remaining_hops 3, a proof arriving with 4 hops leaves with 3, or is judged
  // Invalid when rewriting is off.
  const std::uint8_t frozen = towards_initiator ? entry.remaining_hops : entry.hops;
  if (packet.hops == frozen) return;
  const bool rewrite = transport.config.rewrite_asymmetric_proof_hops;
  if (proof_log_on(transport.logger, log::Level::Warn)) {
    const PathSummary summary = path_summary(transport, entry, transport.clock.now_ms());
    std::vector<log::Field> fields = link_hop_fields(packet, entry);
    fields.push_back({"dir", towards_initiator ? "next_hop" : "received"});
    if (rewrite) fields.push_back({"rewritten_to", std::to_string(frozen)});
    fields.push_back({"path_hops_now", summary.path_hops_now});
    fields.push_back({"path_age_ms", summary.path_age_ms});
    fields.push_back({"path_next_hop", summary.path_next_hop});
    fields.push_back({"path_iface", summary.path_iface});
    std::string_view text;
    if (towards_initiator) {
      text = rewrite ? "LRPROOF hop asymmetry: rewriting forwarded hops to the frozen count (remaining_hops)"
                     : "LRPROOF hop asymmetry: dropping proof, hops match neither frozen count (remaining_hops)";
    } else {
      text = rewrite ? "LRPROOF hop asymmetry: rewriting forwarded hops to the frozen count (taken hops)"
                     : "LRPROOF hop asymmetry: dropping proof, hops match neither frozen count (taken hops)";
    }
    peer_proof_sentence(transport, PeerLine::LinkProofHopAsymmetry, in, text, fields);
  }
  if (!rewrite) {
    crossing.verdict = LinkCrossing::Verdict::Invalid;
    return;
  }
  // The packet itself is not altered yet; forward_via_link_table writes the count at the very end,
  // after it has used the real one. Rebalancing needs a known signing key, so that
  // link_proof_acceptable has verified the signature before anything is moved.
  crossing.rewrite_hops = frozen;
  // The destination's validated link proof tells the true length of the
  // path towards it; only the first one may move the path.
  crossing.rebalance = towards_initiator && packet.context == PacketContext::Lrproof &&
                       entry.destination_signing_key.has_value() && !entry.validated;
}

LinkCrossing cross_link(Transport& transport, const Packet& packet, InterfaceId in, const LinkEntry& entry) {
  const InterfaceId n = entry.next_hop_interface;
  const InterfaceId r = entry.receiving_interface;
  const std::uint8_t h = packet.hops;
  LinkCrossing crossing;
  // With remaining_hops 2 and hops 3, a link proof passes with 2 hops and is an echo with 3, while
  // any other proof passes with either. A proof that came in on some other interface is an echo
  // whatever its count.
  if (n == r) {
    // Both directions share one interface: only the frozen counts tell a
    // proof from its own echo.
    const bool forward =
        h == entry.remaining_hops ? in == n : packet.context != PacketContext::Lrproof && in == n && h == entry.hops;
    crossing.verdict = forward ? LinkCrossing::Verdict::Forward : LinkCrossing::Verdict::Echo;
    crossing.out = n;
    return crossing;
  }
  // Normally a proof comes back over the next-hop interface. The second half lets one local client
  // answer for another, after which forward_via_link_table can make the answering client the next
  // hop. Ruling out r keeps proofs from the initiator's side for the branch below.
  if (in == n || (is_client(transport, in) && is_client(transport, n) && in != r)) {
    crossing.out = r;
    judge_asymmetry(transport, packet, in, entry, true, crossing);
    return crossing;
  }
  if (in == r) {
    crossing.out = n;
    judge_asymmetry(transport, packet, in, entry, false, crossing);
    return crossing;
  }
  crossing.verdict = LinkCrossing::Verdict::UnknownDirection;
  return crossing;
}

std::expected<void, TransportError> forward_via_link_table(Transport& transport, Packet packet, InterfaceId in,
                                                           const Hash32& packet_hash, const LinkEntry& entry) {
  const Hash16 link_id = packet.destination_hash;
  const bool link_proof = packet.context == PacketContext::Lrproof;
  const LinkCrossing crossing = cross_link(transport, packet, in, entry);
  switch (crossing.verdict) {
    case LinkCrossing::Verdict::Forward:
      break;
    case LinkCrossing::Verdict::Echo:
      if (proof_log_on(transport.logger, log::Level::Debug)) {
        std::vector<log::Field> fields = link_hop_fields(packet, entry);
        fields.push_back({"iface", proof_label(transport, in)});
        proof_sentence(log::Level::Debug, "same-interface link repeat: hops match neither frozen count, dropping echo",
                       fields);
      }
      transport.record_packet_drop(packet_hash, packet, in, DropReason::LinkRepeatEcho);
      return {};
    case LinkCrossing::Verdict::Invalid:
      drop_invalid_link_proof(transport, packet, in, packet_hash);
      return {};
    case LinkCrossing::Verdict::UnknownDirection:
      if (proof_log_on(transport.logger, log::Level::Debug)) {
        transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                  "Dropped proof for <{}> on {}, unknown link direction (next_hop={}, recv={})",
                                  to_hex(link_id), transport.interface_label(in),
                                  transport.interface_label(entry.next_hop_interface),
                                  transport.interface_label(entry.receiving_interface));
      }
      return {};
  }

  // This must stand ahead of all changes to the table: a link proof that fails here leaves the
  // entry, the path and the timestamp as they were.
  if (link_proof && !link_proof_acceptable(transport, packet, in, packet_hash, entry)) return {};

  if (crossing.rebalance) {
    // The stored count moves to the packet's count, and rebalance_path is given the same number
    // for the destination's path. If remaining_hops was 3 and the proof has 4, later proofs
    // arriving with 4 hops match the entry and need no rewriting.
    const std::uint8_t before = entry.remaining_hops;
    const std::uint8_t after = packet.hops;
    transport.storage.get_link_entry_mut(link_id, [after](LinkEntry& e) { e.remaining_hops = after; });
    const PathUpdateOutcome outcome = rebalance_path(transport, entry.destination_hash, after);
    if (proof_log_on(transport.logger, log::Level::Warn)) {
      const log::Field fields[] = {{"link_id", to_hex(link_id)},
                                   {"dest", to_hex(entry.destination_hash)},
                                   {"packet_hops", std::to_string(packet.hops)},
                                   {"remaining_hops_before", std::to_string(before)},
                                   {"remaining_hops_after", std::to_string(after)},
                                   {"path_rebalance", debug_text(outcome)},
                                   {"dir", "next_hop"}};
      proof_sentence(log::Level::Warn,
                     "LRPROOF hop asymmetry: rebalanced link and path to the validated proof's hop count", fields);
    }
  }

  const std::uint64_t now = transport.clock.now_ms();
  // The first proof to get this far stamps and validates the entry, and setting validated also
  // rules out any later rebalancing. After that a link proof no longer renews the timestamp, while
  // other proofs still do.
  transport.storage.get_link_entry_mut(link_id, [&](LinkEntry& e) {
    if (!e.validated) {
      e.timestamp = now;
      e.validated = true;
      // A local client that answered for another client becomes the link's client.
      if (in != e.next_hop_interface && is_client(transport, in) && is_client(transport, e.next_hop_interface)) {
        e.next_hop_interface = in;
      }
    }
    if (!link_proof) e.timestamp = now;
  });
  if (!link_proof) transport.storage.add_packet_hash(packet_hash);

  if (proof_log_on(transport.logger, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "Proof for <{}> forwarding via link table to {}",
                              to_hex(link_id), transport.interface_label(crossing.out));
  }
  // This has to follow the rebalancing, which reads packet.hops as the true count. With 3 frozen
  // and 4 arrived, a rebalanced table now says 4, but this packet still goes out with 3.
  if (crossing.rewrite_hops) packet.hops = *crossing.rewrite_hops;
  return check_forward_hops(transport, crossing.out, in, packet, packet_hash_prefix(packet_hash), std::nullopt);
}

}  // namespace proofs_detail

// Each step either takes the packet and returns, or leaves it whole for the next one. A proof that
// is dropped or ignored still yields success; an error can come only from check_forward_hops.
std::expected<void, TransportError> handle_proof_packet(Transport& transport, Packet packet, InterfaceId interface,
                                                        const Hash32& packet_hash) {
  using namespace proofs_detail;
  const Hash16 destination = packet.destination_hash;
  const ByteView payload = packet.payload.view();
  const bool link_proof = packet.context == PacketContext::Lrproof;
  if (proof_log_on(transport.logger, log::Level::Trace)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Trace, "handling proof dest=<{}> iface={} proof_len={}",
                              to_hex(destination), transport.interface_label(interface), payload.size());
  }
  if (link_proof && proof_log_on(transport.logger, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "LRPROOF arrived dest=<{}> iface={} hops={} proof_len={}", to_hex(destination),
                              transport.interface_label(interface), packet.hops, payload.size());
  }

  // A proof of a packet this node sent. The node checks its signature.
  const bool explicit_form = payload.size() == EXPLICIT_PROOF_SIZE;
  const Receipt* receipt = nullptr;
  // The key is the first 16 bytes of the proven packet's hash. An explicit proof carries them at
  // the front of its payload, an implicit one has them as its destination hash. A payload of any
  // other size skips the lookup.
  const Hash16 receipt_key = explicit_form ? to_array<16>(payload) : destination;
  if (explicit_form || payload.size() == IMPLICIT_PROOF_SIZE) receipt = transport.storage.get_receipt(receipt_key);
  if (receipt != nullptr) {
    if (proof_log_on(transport.logger, log::Level::Trace)) {
      const log::Field fields[] = {{"dest", to_hex(destination)}};
      proof_sentence(log::Level::Trace,
                     explicit_form ? "Proof matched local receipt (explicit format)"
                                   : "Proof matched local receipt (implicit format)",
                     fields);
    }
    Bytes proof;
    proof.reserve(EXPLICIT_PROOF_SIZE);
    // Both forms leave here in the explicit layout: an implicit proof gets the full packet hash
    // from the receipt put in front.
    if (!explicit_form) proof.insert(proof.end(), receipt->packet_hash.begin(), receipt->packet_hash.end());
    proof.insert(proof.end(), payload.begin(), payload.end());
    // The receipt is left in the storage, so a further proof of the same packet raises another
    // event until something else removes it.
    transport.events.emplace_back(ProofReceived{std::move(proof), receipt_key, *receipt});
    return {};
  }

  if (proof_addressed_locally(transport, packet)) {
    if (proof_log_on(transport.logger, log::Level::Debug)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "Proof for <{}> delivered to local destination on {}", to_hex(destination),
                                transport.interface_label(interface));
    }
    transport.storage.add_packet_hash(packet_hash);
    transport.events.emplace_back(PacketDelivered{std::move(packet), destination, interface, std::nullopt});
    return {};
  }

  const bool from_client = is_client(transport, interface);
  const LinkEntry* link = transport.storage.get_link_entry(destination);
  const bool for_client = link != nullptr && is_client(transport, link->receiving_interface);
  // With transport disabled, the link table serves local clients only: the proof comes from one,
  // or the link's receiving side is one. Other proofs may still try the reverse table, which makes
  // its own test of who may use an entry; a link proof is never looked up there.
  if (!transport.config.enable_transport && !from_client && !for_client) {
    if (!link_proof)
      return forward_via_reverse_table(transport, std::move(packet), interface, packet_hash, from_client);
    if (proof_log_on(transport.logger, log::Level::Debug)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "LRPROOF for <{}> on {}: transport={} from_local={} for_local={}", to_hex(destination),
                                transport.interface_label(interface), transport.config.enable_transport, from_client,
                                for_client);
    }
    return deliver_or_ignore(transport, std::move(packet), interface, packet_hash);
  }
  if (link == nullptr) {
    if (!link_proof)
      return forward_via_reverse_table(transport, std::move(packet), interface, packet_hash, from_client);
    if (proof_log_on(transport.logger, log::Level::Debug)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "LRPROOF for <{}> on {}: no link_table entry found",
                                to_hex(destination), transport.interface_label(interface));
    }
    return deliver_or_ignore(transport, std::move(packet), interface, packet_hash);
  }
  // Copied because the storage is changed while the entry is still being read: rebalancing and
  // validation both write to the table.
  const LinkEntry entry = *link;
  if (link_proof && proof_log_on(transport.logger, log::Level::Debug)) {
    transport.logger.messagef(
        log::TRANSPORT, log::Level::Debug,
        "LRPROOF link_table hit dest=<{}> iface={} hops={} entry(next_hop={} remaining={} recv={} hops={})",
        to_hex(destination), transport.interface_label(interface), packet.hops,
        transport.interface_label(entry.next_hop_interface), entry.remaining_hops,
        transport.interface_label(entry.receiving_interface), entry.hops);
  }
  return forward_via_link_table(transport, std::move(packet), interface, packet_hash, entry);
}

// Signs the packet hash and sends the proof over the given interface, or along the known path to
// destination if no interface is given. via_peer counts only together with an interface; otherwise
// the path's own peer is used.
std::expected<void, TransportError> prove_packet(Transport& transport, const Hash32& packet_hash,
                                                 const Hash16& destination, const Identity& signer,
                                                 std::optional<InterfaceId> interface, std::optional<Hash16> via_peer) {
  auto proof = sign_packet_proof(signer, packet_hash);
  if (!proof) return std::unexpected(TransportError{NoPath{}});
  // The proof is addressed to the first 16 bytes of the proven packet's hash, not to the
  // destination. handle_proof_packet uses that same value as the receipt key of an implicit proof
  // and as the key into the reverse table.
  const Hash16 proven = to_array<16>(ByteView(packet_hash));
  const Packet packet = new_proof_packet(proven, *proof);
  const bool debug = transport.logger.enabled(log::TRANSPORT, log::Level::Debug);
  // Logged before the route is known, so a PROOF_GEN with no PROOF_SEND after it means that no
  // path was found.
  if (debug) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "PROOF_GEN",
                           {{"for_pkt", to_hex(proven)}, {"to_dst", to_hex(destination)}});
  }

  InterfaceId out = 0;
  std::optional<Hash16> peer;
  if (interface) {
    out = *interface;
    peer = via_peer;
  } else {
    const PathEntry* path = transport.storage.get_path(destination);
    if (path == nullptr) return std::unexpected(TransportError{NoPath{}});
    out = path->interface;
    peer = path->via_peer;
  }
  if (debug) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "PROOF_SEND",
                           {{"pkt", to_hex(proven)},
                            {"iface", proofs_detail::proof_label(transport, out)},
                            {"peer", peer ? to_hex(*peer) : std::string("none")}});
  }
  return transport.send_packet_on_interface(out, packet, std::nullopt, peer);
}

std::expected<Identity, IdentityError> parse_proof_signing_key(const Ed25519Key& key) {
  // Only the Ed25519 half of the identity is used to verify.
  IdentityKey public_key{};
  // In the combined key the X25519 half comes first, so the signing key is written behind it, from
  // byte 32 on.
  std::copy(key.begin(), key.end(), public_key.begin() + X25519_KEY_SIZE);
  return identity_from_public_key(public_key);
}

// Describes the current path to the link's destination as text for log fields, with "none" in all
// four when there is no path. The age is worked back from the expiry time and the lifetime.
PathSummary path_summary(const Transport& transport, const LinkEntry& entry, std::uint64_t now) {
  const PathEntry* path = transport.storage.get_path(entry.destination_hash);
  if (path == nullptr) return {"none", "none", "none", "none"};
  const std::uint64_t lifetime = path_lifetime_ms(transport, path->interface);
  // With expires 10000000 and a lifetime of 3600000 the path was learned at 6400000, and at now
  // 7000000 its age is 600000. Both subtractions are held at 0, since unsigned values would wrap.
  // The lifetime is the interface's present one, so a changed mode or setting shifts the age
  // shown.
  const std::uint64_t learned = path->expires >= lifetime ? path->expires - lifetime : 0;
  return {std::to_string(path->hops), std::to_string(now > learned ? now - learned : 0),
          path->next_hop ? to_hex(*path->next_hop) : std::string("none"),
          proofs_detail::proof_label(transport, path->interface)};
}

}  // namespace quonet_core::transport
