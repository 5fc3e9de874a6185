/*
 * Judges each received announce and either drops it, holds it back or turns it into a path entry
 * and hands it on for relaying. Control enters at handle_announce, which times process_announce,
 * or at handle_released_announce, which feeds held announces through the same route. The checks in
 * process_announce run in an order that matters: blackhole test, validation, echo and burst tests,
 * replay test, then the path decision. The helpers in announce_rx_detail answer single questions
 * for it, and two of them also change the transport's storage, hold table or drop counts. All
 * state lives in the Transport passed in, so nothing is remembered here between calls.
 */
#include "quonet_core/transport/internal/announce_rx.h"

#include <algorithm>

#include "quonet_core/log.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/internal/ingress.h"
#include "quonet_core/transport/internal/path_update.h"
#include "quonet_core/transport/internal/relay.h"
#include "quonet_core/transport/internal/wall_clock.h"

namespace quonet_core::transport {

namespace announce_rx_detail {

// Announces for a destination whose path request went out this recently are
// the answers to it and are never held back.
constexpr std::uint64_t PATH_REQUEST_ANSWER_WINDOW_MS = 15000;
// The bound is inclusive: a run of 100 ms is logged as ANN_SLOW, one of 99 ms is not.
constexpr std::uint64_t SLOW_ANNOUNCE_MS = 100;

// Gives 0 when `then` lies at or after `now`, since the unsigned subtraction would otherwise wrap
// to a huge age. With now 1000 and then 1200 the result is 0, so such an entry counts as fresh.
std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The sum is formed in int, so it can pass 255 before it is clamped: 254 and 2 give 255, where
// plain uint8_t arithmetic would wrap to 0 and make a distant announce look near.
std::uint8_t saturating_hops(std::uint8_t hops, std::uint8_t more) {
  return static_cast<std::uint8_t>(std::min<unsigned>(hops + more, 255));
}

const char* flag_word(bool value) { return value ? "true" : "false"; }

// Step 14: a copy of an announce this node scheduled for rebroadcast, heard
// back one or two hops further on, tells that a neighbour passed it on.
bool note_rebroadcast_heard(Transport& transport, const Packet& packet, const Hash16& destination, std::uint64_t now,
                            bool from_local) {
  // An entry exactly as old as the echo window already counts as too old. Returning false here
  // also means the caller will not treat the announce as rate limited.
  const AnnounceEntry* current = transport.storage.get_announce_entry(destination);
  if (current == nullptr || elapsed_ms(now, current->timestamp) >= transport.config.announce_echo_window_ms) {
    return false;
  }
  // Looked up before the entry is opened for change, so both branches of the callback share one
  // answer.
  const bool trace = transport.logger.enabled(log::TRANSPORT, log::Level::Trace);
  transport.storage.announce_entry_mut(destination, [&](AnnounceEntry& entry) {
    // With entry.hops at 3, a copy at 4 hops adds one to local_rebroadcasts, and the second such
    // copy stops the retries. A copy at 5 hops stops them at once, because it has travelled one
    // node beyond a neighbour. Any other hop count leaves the entry as it was.
    if (packet.hops == saturating_hops(entry.hops, 1)) {
      entry.local_rebroadcasts = saturating_hops(entry.local_rebroadcasts, 1);
      // The count goes up even while retries is 0, but the timeout is cleared only after a first
      // try, so an entry that has not been sent yet keeps its pending emission.
      if (entry.local_rebroadcasts >= 2 && entry.retries != 0) {
        entry.retransmit_timeout.reset();
        if (trace) {
          transport.logger.sentence(
              log::TRANSPORT, log::Level::Trace,
              "Rebroadcasted announce has been passed on to another node, no further tries needed",
              {{"dest", to_hex(destination)}});
        }
      }
    } else if (packet.hops == saturating_hops(entry.hops, 2) && entry.retries != 0 && entry.retransmit_timeout) {
      entry.retransmit_timeout.reset();
      if (trace) {
        transport.logger.sentence(log::TRANSPORT, log::Level::Trace,
                                  "Rebroadcasted announce has been forwarded by another node, no further tries needed",
                                  {{"dest", to_hex(destination)}});
      }
    }
  });
  // True says only that a recent entry exists and the sender is not a local client. It does not
  // say that the hop count matched or that the entry changed.
  return !from_local;
}

// Step 8: whether an announce for an unknown destination is to be held back
// because its interface is in an announce burst. Holds it when so.
bool held_in_burst(Transport& transport, const Packet& packet, const Hash16& destination, InterfaceId interface,
                   ByteView raw, std::uint64_t now) {
  // A destination with a known path is never held, so updates to existing paths keep flowing
  // during a burst.
  if (transport.storage.get_path(destination) != nullptr) return false;
  // Someone is waiting for this destination, so holding its announce would delay the answer.
  if (transport.storage.get_discovery_path_request(destination) != nullptr) return false;
  // No recorded request leaves `sent` empty and falls through to the burst tests. An answer after
  // 14999 ms still passes here, one after 15000 ms does not.
  if (auto sent = transport.storage.get_path_request_time(destination);
      sent && elapsed_ms(now, *sent) < PATH_REQUEST_ANSWER_WINDOW_MS) {
    return false;
  }
  if (!ingress_control_enabled(transport, interface)) return false;
  if (!ingress_burst_active(transport, interface)) return false;
  if (packet.hops >= HELD_RELEASE_HOP_BOUND) {
    // Never released once held: it would only take a place in the
    // interface's hold table for good.
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Debug,
                                "Dropped announce in ingress burst, too many hops to be released",
                                {{"dest", to_hex(destination)},
                                 {"hops", std::to_string(packet.hops)},
                                 {"max_hops", std::to_string(HELD_RELEASE_HOP_BOUND - 1)}});
    }
    // Returning true tells the caller that the announce is finished with, whether it was stored
    // or, as here, dropped.
    transport.stats.drops.count(DropReason::AnnounceOverMaxHops);
    return true;
  }

  // hold_announce may refuse. The announce is then lost and counted as a drop further down, but
  // the result is still true, so the caller does not process it.
  const bool held = hold_announce(transport, interface, destination, raw, packet.hops);
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    const std::string label = log_safe_text(transport.interface_label(interface));
    transport.logger.sentence(log::TRANSPORT, log::Level::Debug,
                              "Ingress burst limit active, holding excess announce for unknown destination",
                              {{"dest", to_hex(destination)},
                               {"iface", label},
                               {"hops", std::to_string(packet.hops)},
                               {"held", flag_word(held)}});
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "ANN_HELD",
                           {{"dst", to_hex(destination)},
                            {"hops", std::to_string(packet.hops)},
                            {"iface", label},
                            {"held", flag_word(held)}});
  }
  if (!held) transport.stats.drops.count(DropReason::IngressBurstAnnounce);
  return true;
}

// Step 11: a random hash the path already holds is a copy of an announce
// already judged, unless it may still improve the path.
bool is_replay(const Transport& transport, const Packet& packet, const AnnounceData& announce) {
  const PathEntry* path = transport.storage.get_path(announce.destination_hash);
  // Without a path there are no remembered hashes to compare with, so a first announce cannot be a
  // replay.
  if (path == nullptr) return false;
  if (std::find(path->random_blobs.begin(), path->random_blobs.end(), announce.random_hash) ==
      path->random_blobs.end()) {
    return false;
  }
  // When the current path is marked unresponsive, a known announce arriving by another way may be
  // what replaces it, so it goes on to path_decision even at a higher hop count.
  if (transport.storage.get_path_state(announce.destination_hash) ==
      PathState::Unresponsive) {
    return false;
  }
  // Fewer hops may improve the path. With equal or more hops, the copy is let through only if
  // offers_lower_cost says so.
  if (packet.hops < path->hops) return false;
  return !offers_lower_cost(transport, announce.destination_hash, path->next_hop.has_value(), path->hops, packet.hops,
                            !packet.transport_id.has_value());
}

}  // namespace announce_rx_detail

// Wraps process_announce with a clock reading on either side and returns its result unchanged. The
// time covers everything done for the announce, including the path update and relaying, so a slow
// step in any of them shows up in the event.
std::expected<void, TransportError> handle_announce(Transport& transport, const Packet& packet, InterfaceId interface,
                                                    ByteView raw, bool from_held, bool announce_prevalidated) {
  const std::uint64_t started = transport.clock.now_ms();
  auto result = process_announce(transport, packet, interface, raw, from_held, announce_prevalidated);
  const std::uint64_t took = announce_rx_detail::elapsed_ms(transport.clock.now_ms(), started);
  if (took >= announce_rx_detail::SLOW_ANNOUNCE_MS) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "ANN_SLOW",
                           {{"ms", std::to_string(took)},
                            {"iface", log_safe_text(transport.interface_label(interface))},
                            {"from_held", announce_rx_detail::flag_word(from_held)}});
  }
  return result;
}

// Passes from_held as true, which skips the burst test; otherwise a burst still active could hold
// the same announce again. Passes announce_prevalidated as false, so the announce goes through
// full validation. A success means only that no error arose: process_announce also reports success
// for announces it drops.
void handle_released_announce(Transport& transport, const ReleasedAnnounce& announce) {
  auto result = handle_announce(transport, announce.packet, announce.interface, announce.frame, true, false);
  if (!transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) return;
  const std::string label = log_safe_text(transport.interface_label(announce.interface));
  if (result) {
    transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "Released held announce",
                              {{"dest", to_hex(announce.destination)},
                               {"iface", label},
                               {"hops", std::to_string(announce.packet.hops)}});
  } else {
    transport.logger.sentence(log::TRANSPORT, log::Level::Debug,
                              fmt::format("Error releasing held announce: {}", display_text(result.error())),
                              {{"dest", to_hex(announce.destination)}, {"iface", label}});
  }
}

// Returns an error only when the announce cannot be parsed or fails validation. Every deliberate
// drop returns success, so callers cannot tell a drop from an accepted announce by the result; the
// drop counts and logs tell them apart.
std::expected<void, TransportError> process_announce(Transport& transport, const Packet& packet, InterfaceId interface,
                                                     ByteView raw, bool from_held, bool announce_prevalidated) {
  using namespace announce_rx_detail;
  const std::uint64_t now = transport.clock.now_ms();
  const bool is_path_response = packet.context == PacketContext::PathResponse;

  auto parsed = parse_announce(packet);
  if (!parsed) return std::unexpected(TransportError{parsed.error()});
  // Refers into `parsed`, which must stay alive until the final move into relay_announce. The
  // destination is copied out so that it does not depend on the announce.
  AnnounceData& announce = *parsed;
  const Hash16 destination = announce.destination_hash;

  // Before validation, so a blackholed identity costs no signature check.
  if (!transport.blackholed_identities.empty()) {
    const Hash16 identity = compute_identity_hash(announce);
    if (transport.blackholed_identities.contains(identity)) {
      if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
        transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "Dropped announce from blackholed identity",
                                  {{"dest", to_hex(destination)}, {"identity", to_hex(identity)}});
      }
      transport.stats.drops.count(DropReason::BlackholedAnnounce);
      return {};
    }
  }

  // A caller that sets announce_prevalidated vouches for the validation already done, and only the
  // hash comparison is repeated here. Setting it for an announce that was not validated would let
  // it through on that comparison alone.
  if (announce_prevalidated) {
    if (!announce_hash_matches(announce)) {
      return std::unexpected(TransportError{AnnounceError(AnnounceError::Kind::HashMismatch)});
    }
  } else if (auto invalid = validate_announce(announce)) {
    return std::unexpected(TransportError{*invalid});
  }

  // Comes after validation, so a forged announce cannot move the wall clock estimate, and before
  // the drops below, so valid echoes and held announces still contribute to it.
  const std::uint64_t emission = emission_secs(announce.random_hash);
  update_wall_estimate(transport, emission, now);

  if (transport.local_destinations.contains(destination)) {
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Trace, "Dropped announce for own destination (echo)",
                                {{"dest", to_hex(destination)}});
    }
    return {};
  }

  // A program attached to this node originates its own destinations only,
  // at 0 hops. Anything further away is a copy of what this node handed it:
  // taken as a path, it would route the destination into a leaf that
  // forwards nothing, and mark it as that program's own.
  if (packet.hops > 0 && transport.is_local_client(interface)) {
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "Dropped announce passed back by a local client",
                                {{"dest", to_hex(destination)},
                                 {"iface", log_safe_text(transport.interface_label(interface))},
                                 {"hops", std::to_string(packet.hops)}});
    }
    return {};
  }

  // Own echoes and copies passed back by local clients have returned by now, so they do not count
  // as arrivals on the interface. The arrival is recorded before the burst test that follows.
  record_announce_arrival(transport, interface, now);

  // from_held must be tested first, because held_in_burst does more than answer: it may store the
  // announce or count a drop.
  if (!from_held && held_in_burst(transport, packet, destination, interface, raw, now)) return {};

  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    const std::string label = transport.interface_label(interface);
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "received announce dest=<{}> iface={} hops={} path_response={}", to_hex(destination),
                              label, packet.hops, flag_word(is_path_response));
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "ANN_RX",
                           {{"dst", to_hex(destination)},
                            {"hops", std::to_string(packet.hops)},
                            {"iface", log_safe_text(label)},
                            {"path_response", flag_word(is_path_response)}});
  }

  // An announce at exactly max_hops is still accepted.
  if (packet.hops > transport.config.max_hops) {
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "Dropped announce, hops exceed max_hops",
                                {{"dest", to_hex(destination)},
                                 {"hops", std::to_string(packet.hops)},
                                 {"max_hops", std::to_string(transport.config.max_hops)}});
    }
    transport.stats.drops.count(DropReason::AnnounceOverMaxHops);
    return {};
  }

  // Local clients with more than 0 hops were dropped above, so from here on from_local implies a
  // hop count of 0.
  const bool from_local = transport.is_local_client(interface);
  if (is_replay(transport, packet, announce)) {
    // A neighbour's rebroadcast of an announce we relayed carries the random
    // hash we already hold, so it always ends here; it must still count as
    // heard, or our retries would never learn that it was passed on. Only
    // once our own first emission has gone out, though: before it, two
    // neighbours' copies would finish the entry unsent, and nodes that
    // hear the announce only through this one would never get it.
    if (const AnnounceEntry* entry = transport.storage.get_announce_entry(destination);
        entry != nullptr && entry->retries != 0) {
      note_rebroadcast_heard(transport, packet, destination, now, from_local);
    }
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Trace,
                                "Dropped announce, random hash already seen (replay)", {{"dest", to_hex(destination)}});
    }
    transport.stats.drops.count(DropReason::AnnounceReplay);
    return {};
  }

  // Replays have already returned, so copies dropped as such do not reach the loss record.
  if (!is_path_response && !from_local) {
    update_loss_record(transport, destination, emission, !packet.transport_id.has_value());
  }

  // The replay branch makes the same call but returns, so one packet is noted at most once.
  const bool rebroadcast_pending = note_rebroadcast_heard(transport, packet, destination, now, from_local);

  const PathDecision decision = path_decision(transport, packet, announce, interface, from_local, now);
  // Local clients still get the raw frame, but the path, the known destinations and the ratchets
  // stay untouched.
  if (decision.outcome == PathOutcome::LocalClientReplay) {
    forward_announce_to_local_clients(transport, raw, packet.hops, interface);
    return {};
  }

  // This and the ratchet below are stored before the decision is examined, so they are kept even
  // when the path is not updated.
  if (from_local) transport.storage.insert_local_client_known_dest(destination, now);
  if (announce.ratchet_public_key)
    transport.storage.insert_known_ratchet(destination, *announce.ratchet_public_key, now);

  // Both parts are needed: a new emission is not rate limited while an older one awaits
  // rebroadcast, nor is a repeated emission without a recent entry. An accepted announce may still
  // be rate limited; its path is then updated and the flag travels on to relay_announce.
  const bool rate_limited = rebroadcast_pending && decision.same_emission;
  if (!decision.accepted()) {
    if (rate_limited) {
      if (transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
        transport.logger.sentence(log::TRANSPORT, log::Level::Trace,
                                  "Dropped announce, rate limited (no path improvement)",
                                  {{"dest", to_hex(destination)}});
      }
      transport.stats.drops.count(DropReason::AnnounceRateLimited);
      return {};
    }
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
      transport.logger.messagef(
          log::TRANSPORT, log::Level::Trace,
          "Valid announce for <{}> {} hops away on {}, but path not updated (current path is equal or "
          "better)",
          to_hex(destination), packet.hops, transport.interface_label(interface));
    }
    // Kept so that later copies of this announce count as replays.
    if (const PathEntry* path = transport.storage.get_path(destination)) {
      // The stored path is read-only here, so a copy takes the new hash and is written back
      // through insert_path. Its next hop and hop count stay as they were, and max_random_blobs is
      // passed along as the limit on the list.
      PathEntry kept = *path;
      PathEntry::push_random_blob(kept.random_blobs, announce.random_hash, transport.config.max_random_blobs);
      transport.storage.insert_path(destination, std::move(kept));
    }
    return {};
  }

  // Reached only for accepted decisions, which is what allows reason to be dereferenced. It must
  // run before relay_announce, which takes the announce by move and leaves nothing dependable to
  // read from it.
  path_update(transport, packet, announce, interface, *decision.reason, now);
  relay_announce(transport,
                 AcceptedAnnounce{.packet = packet,
                                  .raw = raw,
                                  .interface = interface,
                                  .now = now,
                                  .is_path_response = is_path_response,
                                  .from_local = from_local,
                                  .rate_limited = rate_limited},
                 std::move(announce));
  return {};
}

}  // namespace quonet_core::transport
