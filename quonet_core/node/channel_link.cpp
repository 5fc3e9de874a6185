// The node's side of link channels: sending a message, receiving and proving
// envelopes, settling proofs of them, and the retransmission timer.
//
// Envelopes are proven by their packet hash, which leaves out the hops byte,
// so the sender's receipt (taken over the packet as built) matches the proof
// a receiver behind relays computes.

#include <algorithm>
#include <limits>
#include <string>

#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/node/node.h"
#include "quonet_core/node/link_payload.h"
#include "quonet_core/packet.h"

namespace quonet_core::node {

namespace node_channel_detail {

// Carries payloads over a link's channel in both directions. On the way out, send_on_link has the
// channel wrap the payload in an envelope, builds a packet from it, records a receipt under the
// envelope's sequence and transmits; run_channel_timers repeats build, receipt and send for
// envelopes the channel reports as due, and closes the link when the channel gives up. On the way
// in, handle_channel_packet decrypts, passes the envelope to the channel, queues events for what
// is in order and answers with proofs from send_channel_proof. Both directions share the link
// table and the per-link channel, and data_channel_free_slots limits how much reaches the host.
constexpr std::string_view LINK_MGMT = "quonet_core::node::link_management";
constexpr std::uint64_t CHANNEL_WARN_INTERVAL_MS = 5000;


// True when a summary warning is due; `warned_at` is then moved to now.
bool channel_warning_due(std::optional<std::uint64_t>& warned_at, std::uint64_t now_ms, std::uint64_t& elapsed_s) {
  // The min makes a clock reading earlier than the last warning count as zero time passed instead
  // of wrapping to a huge value. With a warning at 10000, a call at 14000 returns false and leaves
  // elapsed_s untouched; one at 16000 returns true with elapsed_s 6. Before the first warning the
  // elapsed time counts from clock zero.
  const std::uint64_t since = warned_at.value_or(0);
  if (warned_at && now_ms - std::min(now_ms, since) < CHANNEL_WARN_INTERVAL_MS) return false;
  elapsed_s = (now_ms - std::min(now_ms, since)) / 1000;
  warned_at = now_ms;
  return true;
}

}  // namespace node_channel_detail

using namespace node_channel_detail;

// Refusals are ordered: unknown link, paced interface, inactive link, then the channel's own
// limits. The first three return before the channel is touched, so they use up no sequence number.
std::expected<NodeOutput, SendError> NodeCore::send_on_link(const LinkId& given, ByteView payload) {
  const LinkId link_id = resolve_link_id(given);
  reschedule_link(link_id);
  auto it = links.find(link_id);
  if (it == links.end()) return std::unexpected(SendError::Kind::NoLink);
  link::Link& link = it->second;
  const std::uint64_t now = transport.clock.now_ms();
  // Pacing is tested before the link's status, so an inactive link on a paced interface reports
  // the delay, with the time at which the interface is ready again. The refusal counter stops at
  // its maximum instead of wrapping to zero.
  if (link.attached_interface) {
    auto paced = interface_pacing.find(*link.attached_interface);
    if (paced != interface_pacing.end() && paced->second > now) {
      if (link.paced_refusals != std::numeric_limits<std::uint64_t>::max()) ++link.paced_refusals;
      return std::unexpected(SendError::pacing_delay(paced->second));
    }
  }
  if (link.status != LinkStatus::Active) return std::unexpected(SendError::Kind::LinkFailed);
  const std::uint64_t rtt = link::effective_rtt_ms(link);
  link::Channel& channel = link::ensure_channel(link, rtt);
  auto envelope = link::send_message(channel, 0, payload, link::link_mdu(link.mtu), now, rtt);
  if (!envelope) {
    switch (envelope.error().kind) {
      case ChannelError::Kind::PacingDelay:
        return std::unexpected(SendError::pacing_delay(envelope.error().ready_at_ms));
      case ChannelError::Kind::Busy:
        return std::unexpected(SendError::Kind::Busy);
      case ChannelError::Kind::TooLarge:
        // The link is healthy: only this message does not fit.
        return std::unexpected(SendError::Kind::TooLarge);
      default:
        return std::unexpected(SendError::Kind::LinkFailed);
    }
  }
  // From here on the envelope is the channel's: a packet that cannot be built
  // now is sent again by the retransmission timer.
  auto packet = link::build_link_data_packet(link, *envelope, PacketContext::Channel, random);
  if (!packet) return std::unexpected(SendError::Kind::LinkFailed);
  // send_message has already advanced next_tx_seq, so the envelope just made carries the value
  // before it. The cast keeps this right across the 16-bit wrap: when next_tx_seq is 0, the
  // sequence is 65535. The receipt is registered before the packet is transmitted.
  link::register_channel_receipt(link_receipts, *packet, link_id, static_cast<std::uint16_t>(channel.next_tx_seq - 1),
                                 now);
  // A link bound to an interface transmits there directly; otherwise the transport routes by
  // destination hash. A routing failure is only logged and the call still succeeds, because the
  // channel holds the envelope for retransmission.
  if (link.attached_interface) {
    transport.transmit(*link.attached_interface, *packet, transport.packet_log_hash(*packet), std::nullopt);
    if (direct_link_sends != std::numeric_limits<std::uint64_t>::max()) ++direct_link_sends;
  } else if (auto sent = transport.send_to_destination(link.destination_hash, *packet); !sent) {
    transport.logger.sentence(LINK_MGMT, log::Level::Warn, "send_to_destination failed — packet lost",
                              {{"e", std::string(transport::display_text(sent.error()))}});
  }
  return process_transport_output();
}

// Signs with the owner identity's key when there is one and falls back to the link's own key. None
// means nothing could be signed; callers then send no proof but keep the delivery they have
// already made.
std::optional<Bytes> NodeCore::send_channel_proof(const link::Link& link, const LinkId& link_id,
                                                  const Hash32& packet_hash) {
  std::optional<SigningKey> signer;
  if (link.owner_identity) signer = signing_key_of(*link.owner_identity);
  if (!signer && link.own_signing_key) signer = link.own_signing_key;
  if (!signer) {
    transport.logger.sentence(LINK_MGMT, log::Level::Warn, "link_mgr: channel proof skipped — no signing key",
                              {{"link", link_hex_id(link_id)}});
    return std::nullopt;
  }
  auto proof = link::build_link_data_proof(link, packet_hash, *signer);
  if (!proof) {
    transport.logger.sentence(LINK_MGMT, log::Level::Warn, "link_mgr: channel proof build failed",
                              {{"hash", to_hex(packet_hash)},
                               {"link", link_hex_id(link_id)},
                               {"error", display_text(proof.error())}});
    return std::nullopt;
  }
  transport.logger.sentence(LINK_MGMT, log::Level::Debug, "link_mgr: channel proof generated",
                            {{"hash", to_hex(packet_hash)},
                             {"link", link_hex_id(link_id)},
                             {"proof_len", std::to_string(proof->size())}});
  return std::move(*proof);
}

void NodeCore::handle_channel_packet(const LinkId& link_id, const Packet& packet, ByteView packed,
                                     std::uint64_t now_ms, std::uint64_t now_s) {
  auto it = links.find(link_id);
  if (it == links.end()) {
    transport.logger.sentence(LINK_MGMT, log::Level::Trace, "Channel packet for unknown link, ignoring",
                              {{"link", link_hex_id(link_id)}});
    return;
  }
  link::Link& link = it->second;
  if (link.status != LinkStatus::Active) {
    transport.logger.sentence(LINK_MGMT, log::Level::Trace, "Channel packet for non-active link, ignoring",
                              {{"link", link_hex_id(link_id)}});
    return;
  }
  // Recorded ahead of the slot check, so a packet refused for lack of host room still counts as
  // inbound activity on the link.
  link.last_inbound_s = now_s;
  link.has_inbound = true;

  // An unset slot count means no limit. At zero the packet is dropped before decryption and before
  // the channel sees it, so no proof goes out and the sender tries again.
  if (data_channel_free_slots && *data_channel_free_slots == 0) {
    if (channel_refused_count != std::numeric_limits<std::uint64_t>::max()) ++channel_refused_count;
    std::uint64_t elapsed_s = 0;
    if (channel_warning_due(channel_refused_warned_at_ms, now_ms, elapsed_s)) {
      transport.logger.messagef(LINK_MGMT, log::Level::Warn,
                                "link_mgr: channel packet refused — host sink full, {} refused in last {}s (sender "
                                "will retransmit)",
                                channel_refused_count, elapsed_s);
      // Cleared only when a warning is logged, so refusals during the quiet interval are included
      // in the next total.
      channel_refused_count = 0;
    }
    return;
  }

  auto opened = open_link_payload(link, packet.payload.view());
  if (!opened) {
    transport.logger.sentence(LINK_MGMT, log::Level::Debug, "Channel packet decryption failed",
                              {{"link", link_hex_id(link_id)}});
    return;
  }
  Bytes plain = std::move(*opened);
  // The receive ring holds up to 512 envelopes; one larger than a link packet
  // of this link may carry would let a peer park far more than the link's
  // traffic in it.
  if (plain.size() > link::link_mdu(link.mtu)) {
    transport.logger.sentence(LINK_MGMT, log::Level::Debug, "link_mgr: channel receive failed",
                              {{"e", debug_text(ChannelError(ChannelError::Kind::TooLarge))}});
    return;
  }

  link::Channel& channel = link::ensure_channel(link, link::effective_rtt_ms(link));
  const Hash32 hash = packet_hash(packed);
  // Proofs are collected here and sent in the last loop, after the final use of the link and
  // channel references.
  std::vector<Bytes> proofs;
  bool ring_full = false;
  auto deliver = [&](link::Envelope envelope) {
    queue_event(
        event::MessageReceived{link_id, envelope.msgtype, envelope.sequence, std::move(envelope.payload)});
  };
  // An in-order envelope is delivered and proven at once. A buffered one gets no proof until the
  // drain below delivers it, so a proof always means the message was handed on.
  auto outcome = link::receive_envelope(channel, plain, hash);
  if (outcome) {
    switch (outcome->kind) {
      case link::ChannelReceive::Kind::InOrder:
        // Logged before deliver, which moves the envelope's payload away.
        transport.logger.sentence(LINK_MGMT, log::Level::Debug, "link_mgr: channel message received (in-order)",
                                  {{"seq", std::to_string(outcome->envelope.sequence)},
                                   {"msgtype", std::to_string(outcome->envelope.msgtype)},
                                   {"len", std::to_string(outcome->envelope.payload.size())}});
        deliver(std::move(outcome->envelope));
        if (data_channel_free_slots && *data_channel_free_slots > 0) --*data_channel_free_slots;
        if (auto proof = send_channel_proof(link, link_id, hash)) proofs.push_back(std::move(*proof));
        break;
      case link::ChannelReceive::Kind::Buffered:
        transport.logger.message(LINK_MGMT, log::Level::Debug, "link_mgr: channel message buffered (out-of-order)");
        break;
      case link::ChannelReceive::Kind::BufferedAgain:
        break;
      // Already received, so no second event is queued, but it is proven again: a repeat suggests
      // that the sender did not get the earlier proof.
      case link::ChannelReceive::Kind::Duplicate:
        if (auto proof = send_channel_proof(link, link_id, hash)) proofs.push_back(std::move(*proof));
        break;
    }
  } else if (outcome.error().kind == ChannelError::Kind::RxRingFull) {
    ring_full = true;
  } else {
    transport.logger.sentence(LINK_MGMT, log::Level::Debug, "link_mgr: channel receive failed",
                              {{"e", debug_text(outcome.error())}});
  }

  // Runs whatever the outcome above, even a full ring, so envelopes held back when slots ran out
  // can leave on a later packet. For example, with 3 slots free and 6, 7 and 8 held, the arrival
  // of 5 takes one slot, the limit becomes 2, 6 and 7 are delivered, and 8 stays held.
  if (link.channel) {
    // The min against size_t's maximum keeps a large 64-bit slot count from being truncated where
    // size_t is narrower.
    const std::size_t limit =
        data_channel_free_slots
            ? static_cast<std::size_t>(std::min<std::uint64_t>(*data_channel_free_slots,
                                                               std::numeric_limits<std::size_t>::max()))
            : std::numeric_limits<std::size_t>::max();
    auto drained = link::drain_in_order(*link.channel, limit);
    if (data_channel_free_slots) *data_channel_free_slots -= std::min<std::uint64_t>(*data_channel_free_slots, drained.size());
    for (auto& held : drained) {
      deliver(std::move(held.envelope));
      // Uses the hash stored with the held envelope, since the proof must match the packet that
      // brought it, not the one being handled now.
      if (auto proof = send_channel_proof(link, link_id, held.packet_hash)) proofs.push_back(std::move(*proof));
    }
  }

  if (ring_full) {
    if (channel_ring_full_count != std::numeric_limits<std::uint64_t>::max()) ++channel_ring_full_count;
    std::uint64_t elapsed_s = 0;
    if (channel_warning_due(channel_ring_full_warned_at_ms, now_ms, elapsed_s)) {
      transport.logger.messagef(LINK_MGMT, log::Level::Warn,
                                "link_mgr: channel rx_ring full — {} messages dropped in last {}s (cap={})",
                                channel_ring_full_count, elapsed_s, link::CHANNEL_RX_RING_CAP);
      channel_ring_full_count = 0;
    }
  }

  for (const Bytes& proof : proofs) send_or_drop(link_id, proof);
}

void NodeCore::run_channel_timers(const std::vector<LinkId>& due, std::uint64_t now_ms) {
  for (const LinkId& link_id : due) {
    // Looked up afresh for each id, since a listed link may be gone or may have no channel.
    auto it = links.find(link_id);
    if (it == links.end() || !it->second.channel) continue;
    link::Link& link = it->second;
    const std::uint64_t rtt = link::effective_rtt_ms(link);
    auto actions = link::poll_channel_retransmits(*link.channel, now_ms, rtt);
    for (auto& action : actions) {
      if (action.kind == link::ChannelAction::Kind::Retransmit) {
        transport.logger.sentence(LINK_MGMT, log::Level::Debug, "link_mgr: queuing channel retransmit",
                                  {{"seq", std::to_string(action.sequence)}});
        // Starts as an error so that a link neither Active nor Stale falls into the failure branch
        // without a build. Stale links still retransmit here, although send_on_link accepts new
        // messages only on Active ones.
        std::expected<Bytes, LinkError> packet = std::unexpected(LinkError(LinkError::Kind::InvalidState));
        if (link.status == LinkStatus::Active || link.status == LinkStatus::Stale) {
          packet = link::build_link_data_packet(link, action.envelope, PacketContext::Channel, random);
        }
        if (!packet) {
          transport.logger.messagef(
              LINK_MGMT, log::Level::Warn,
              "link_mgr: channel retransmit seq={} on link <{}> built nothing ({}, state {}); try {} is spent unsent",
              action.sequence, link_hex_id(link_id), debug_text(packet.error()),
              static_cast<unsigned>(link.status), static_cast<unsigned>(action.tries));
          continue;
        }
        // The packet is rebuilt from the envelope on each try, so it gets its own receipt under
        // the unchanged sequence number.
        link::register_channel_receipt(link_receipts, *packet, link_id, action.sequence, now_ms);
        queue_event(event::ChannelRetransmit{link_id, action.sequence, action.tries});
        send_or_drop(link_id, *packet);
        continue;
      }
      transport.logger.message(LINK_MGMT, log::Level::Debug, "link_mgr: channel teardown — closing link");
      auto close = link::build_link_close_packet(link, random);
      link.status = LinkStatus::Closed;
      if (close) send_or_drop(link_id, *close);
      // Copied out first because remove_link ends the life of the entry that `link` refers to, and
      // finish_link_close still needs both values.
      const bool initiator = link.initiator;
      const Hash16 destination = link.destination_hash;
      remove_link(link_id);
      finish_link_close(link_id, LinkCloseReason::ChannelExhausted, initiator, destination);
      // Leaves the remaining actions alone: they belong to a link that no longer exists, and
      // `link` must not be used again.
      break;
    }
  }
}

}  // namespace quonet_core::node
