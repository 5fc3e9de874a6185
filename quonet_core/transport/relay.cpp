/*
 * Takes an announce whose path has already been updated and settles whether, when and why it is
 * sent on. relay_announce drives the work: it notes the discovery state, consults the rate
 * limiter, gathers the verdicts in a RelayChoice, and lets relay_schedule turn them into an
 * announce table entry or none. After that the frame is cached, copied to local clients and
 * reported through events. The lasting state lives in the Transport passed in, so the order of
 * steps in relay_announce is what keeps one announce's reads and writes consistent.
 */
#include "quonet_core/transport/internal/relay.h"

#include <algorithm>
#include <optional>
#include <string>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/bounded_map.h"
#include "quonet_core/transport/internal/path_request.h"
#include "quonet_core/transport/internal/forward.h"
#include "quonet_core/transport/internal/announce_queue.h"
#include "quonet_core/transport/internal/discovery.h"

namespace quonet_core::transport {

namespace relay_detail {

// Defaults of a rate policy whose target is set but whose other values are not.
constexpr std::uint32_t DEFAULT_RATE_GRACE = 5;
// The violation counter stops at 255 and a block needs a count strictly above the grace, so a
// grace of 255 means the count alone cannot block a destination.
constexpr std::uint32_t MAX_RATE_GRACE = 255;

const char* relay_flag_word(bool value) { return value ? "true" : "false"; }

// The timeout instant itself counts as expired: a request with timeout 5000 is Open at 4999 and
// Expired at 5000. An expired request can still be found here until the storage sweep removes it,
// which is why Expired and None are told apart.
DiscoveryState discovery_state_at(const Transport& transport, const Hash16& destination, std::uint64_t now) {
  const DiscoveryPathRequest* pending = transport.storage.get_discovery_path_request(destination);
  if (pending == nullptr) return DiscoveryState::None;
  return now >= pending->timeout ? DiscoveryState::Expired : DiscoveryState::Open;
}

// When and how often the announce table is to send the announce on; none
// when it gets no entry at all.
struct RelaySchedule {
  // False means no table entry at all; the other two fields then carry no meaning.
  bool make_entry = false;
  // Empty together with make_entry means the announce is filed but has no time at which to go out.
  std::optional<std::uint64_t> retransmit_at;
  // Starting value of the entry's retry counter: 1 for entries due at once, 0 for jittered or
  // unscheduled ones.
  std::uint8_t retries = 0;
};

// Filled step by step in relay_announce. There rate_blocked is set only for ordinary announces and
// local_answer only for path responses.
struct RelayChoice {
  bool rate_blocked = false;
  bool should_rebroadcast = false;
  // A path response a local client sent for a request it was handed.
  bool local_answer = false;
};

// The tests run from strongest to weakest, and the first that matches decides. A local client's
// answer goes out at `now` whatever the limits say, since some node is waiting for it; a limited
// announce or an unasked path response gets no entry; the rest depends on should_rebroadcast.
RelaySchedule relay_schedule(const Transport& transport, const AcceptedAnnounce& accepted, const Hash16& destination,
                             const RelayChoice& choice) {
  const std::uint64_t now = accepted.now;
  if (choice.rate_blocked) {
    if (choice.local_answer) return {true, now, 1};
    return {};
  }
  if ((accepted.rate_limited || accepted.is_path_response) && !choice.local_answer) return {};
  if (choice.local_answer) return {true, now, 1};
  // A local client's own announce goes out without jitter, as no neighbour is about to repeat the
  // same frame at this moment.
  if (accepted.from_local && choice.should_rebroadcast) return {true, now, 1};
  // With the earlier cases gone, should_rebroadcast is false here only when transport is disabled
  // and the announce came from elsewhere. It is still filed, just without a send time.
  if (!choice.should_rebroadcast) return {true, std::nullopt, 0};
  // Neighbours that heard the same announce spread their rebroadcasts apart.
  const std::uint64_t jitter =
      announce_jitter(transport, destination, accepted.raw, 0, announce_jitter_window_ms(transport));
  // Saturating, so a time near the top of the range cannot wrap round to one long past and fire at
  // once.
  return {true, saturating_add(now, jitter), 0};
}

void log_rebroadcast_decision(const Transport& transport, const AcceptedAnnounce& accepted, const Hash16& destination,
                              const RelayChoice& choice) {
  // Tested before the fields are built, so the hex and number strings cost nothing when Debug is
  // off.
  if (!transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) return;
  transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "announce rebroadcast decision",
                            {{"dest", to_hex(destination)},
                             {"hops", std::to_string(accepted.packet.hops)},
                             {"transport", relay_flag_word(transport.config.enable_transport)},
                             {"from_local", relay_flag_word(accepted.from_local)},
                             {"is_path_response", relay_flag_word(accepted.is_path_response)},
                             {"rate_blocked", relay_flag_word(choice.rate_blocked)},
                             {"rate_limited", relay_flag_word(accepted.rate_limited)},
                             {"should_rebroadcast", relay_flag_word(choice.should_rebroadcast)}});
}

void store_relay_entry(Transport& transport, const AcceptedAnnounce& accepted, const Hash16& destination,
                       const RelaySchedule& schedule) {
  AnnounceEntry entry;
  entry.retransmit_timeout = schedule.retransmit_at;
  // The raw frame is only a view into the caller's buffer, while the entry outlives this call, so
  // the bytes are copied.
  entry.packet.assign(accepted.raw.begin(), accepted.raw.end());
  entry.timestamp = accepted.now;
  entry.receiving_interface = accepted.interface;
  entry.hops = accepted.packet.hops;
  entry.retries = schedule.retries;
  drop_set_aside_announce(transport, destination);
  file_announce_entry(transport, destination, std::move(entry));
  // An entry without a send time is filed silently; a log line for it would claim a rebroadcast
  // that is not scheduled.
  if (schedule.retransmit_at && transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "announce queued for rebroadcast dest=<{}> hops={} retransmit_at_ms={} retries={}",
                              to_hex(destination), accepted.packet.hops, *schedule.retransmit_at, schedule.retries);
  }
}

void report_not_relayed(Transport& transport, const Hash16& destination, const AcceptedAnnounce& accepted,
                        bool rate_blocked, DiscoveryState discovery) {
  // The caller reports only when the schedule made no entry, and that happens for a block, a limit
  // or a path response. Once the first two are ruled out, the path response is the one reason
  // left.
  const NotRelayedReason reason = rate_blocked            ? NotRelayedReason::RateBlocked
                                  : accepted.rate_limited ? NotRelayedReason::RateLimited
                                                          : NotRelayedReason::PathResponse;
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "ANNOUNCE_LEARNED_NOT_RELAYED",
                           {{"dst", to_hex(destination)},
                            {"closed", std::string(not_relayed_text(reason))},
                            {"discovery", std::string(discovery_state_text(discovery))}});
  }
  // Queued whatever the log level is, so the node learns of the outcome even with logging off.
  transport.events.emplace_back(
      AnnounceLearnedNotRelayed{destination, reason, discovery});
}

}  // namespace relay_detail

std::string_view not_relayed_text(NotRelayedReason reason) {
  switch (reason) {
    case NotRelayedReason::PathResponse:
      return "path_response";
    case NotRelayedReason::RateBlocked:
      return "rate_blocked";
    case NotRelayedReason::RateLimited:
      return "rate_limited";
  }
  // Reached only by a value outside the enumerators; discovery_state_text ends with a fallback of
  // the same kind.
  return "path_response";
}

std::string_view discovery_state_text(DiscoveryState state) {
  switch (state) {
    case DiscoveryState::None:
      return "none";
    case DiscoveryState::Open:
      return "open";
    case DiscoveryState::Expired:
      return "expired";
  }
  return "none";
}

// Decides and records in one go, so call it once per announce. Take a target of 10 s, no penalty,
// grace 5 and an announce every second from 0 s: those at 1 to 5 s raise the count to 5 and pass,
// the one at 6 s makes it 6 and is blocked until 5 + 10 = 15 s. One at 16 s is 11 s after the last
// passed, so the count falls to 5 and it passes.
bool announce_rate_blocked(Transport& transport, InterfaceId interface, const Hash16& destination, std::uint64_t now) {
  using namespace relay_detail;
  const InterfaceRecord* record = transport.find_interface(interface);
  // Local clients are exempt and leave no rate record. An interface without a record gets no
  // exemption and is judged by the policy derived from empty settings.
  if (record != nullptr && record->local_client) return false;

  std::optional<AnnounceRatePolicy> settings;
  if (record != nullptr) settings = record->announce_rate;
  const AnnounceRatePolicy policy = announce_rate_policy(settings, transport.config.enable_transport);
  if (!policy.target_secs) return false;
  // The multiplication is done in 64 bits, so a large number of seconds cannot wrap on its way to
  // milliseconds.
  const std::uint64_t target_ms = std::uint64_t{*policy.target_secs} * 1000;
  const std::uint64_t penalty_ms = std::uint64_t{policy.penalty_secs.value_or(0)} * 1000;
  const std::uint32_t grace = std::min(policy.grace.value_or(DEFAULT_RATE_GRACE), MAX_RATE_GRACE);

  const AnnounceRateEntry* current = transport.storage.get_announce_rate(destination);
  if (current == nullptr) {
    // The first announce only sets the baseline that later gaps are measured from.
    transport.storage.insert_announce_rate(destination, AnnounceRateEntry{now, 0, 0});
    return false;
  }
  // Announces that arrive during a block change neither the count nor `last`, so they do not
  // prolong it. The end instant itself is still blocked.
  if (now <= current->blocked_until) return true;

  // Worked on as a copy, since `current` points into the table that the insertions below write to.
  AnnounceRateEntry entry = *current;
  // A gap of exactly the target is no violation. If the clock has stepped back, the subtraction
  // gives 0 and the gap counts as too short.
  if (saturating_sub(now, entry.last) < target_ms) {
    if (entry.rate_violations < 255) ++entry.rate_violations;
  } else if (entry.rate_violations > 0) {
    // Good spacing pays the count back one step at a time instead of clearing it.
    --entry.rate_violations;
  }
  if (entry.rate_violations > grace) {
    // Counted from the last announce let through, not from this one.
    entry.blocked_until = saturating_add(saturating_add(entry.last, target_ms), penalty_ms);
    transport.storage.insert_announce_rate(destination, entry);
    return true;
  }
  // Moved only for announces let through, so gaps are measured between those and not between
  // attempts.
  entry.last = now;
  transport.storage.insert_announce_rate(destination, entry);
  return false;
}

// The window is the retry bound itself, so a change to that bound also changes how far first
// rebroadcasts are spread.
std::uint64_t announce_jitter_window_ms(const Transport& transport) { return retry_bound(transport); }

void relay_announce(Transport& transport, const AcceptedAnnounce& accepted, AnnounceData announce) {
  using namespace relay_detail;
  // Copied out because `announce` is moved into the last event while the hash is needed all the
  // way down.
  const Hash16 destination = announce.destination_hash;
  const bool enabled = transport.config.enable_transport;

  // Read before the request is answered, so that the report at the end tells the state as it stood
  // when the announce arrived.
  const DiscoveryState discovery = discovery_state_at(transport, destination, accepted.now);
  if (enabled) answer_discovery_path_request(transport, destination, accepted.packet.hops, accepted.raw);
  const bool discovery_answered = enabled && discovery == DiscoveryState::Open;

  RelayChoice choice;
  // Path responses bypass the limiter: they are not held back by it and do not count against the
  // destination's announce rate.
  if (!accepted.is_path_response) {
    choice.rate_blocked = announce_rate_blocked(transport, accepted.interface, destination, accepted.now);
    if (choice.rate_blocked && transport.logger.enabled(log::TRANSPORT, log::Level::Trace)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Trace,
                                "Announce rebroadcast blocked by per-destination rate limit",
                                {{"dest", to_hex(destination)}});
    }
  }

  if (accepted.from_local) transport.storage.insert_local_client_dest(accepted.interface, destination);

  choice.should_rebroadcast =
      (enabled || accepted.from_local) && !accepted.is_path_response && !choice.rate_blocked && !accepted.rate_limited;
  log_rebroadcast_decision(transport, accepted, destination, choice);

  // The erase is both test and settlement. A second response for the same destination finds
  // nothing to erase, is no longer a local answer and gets no entry.
  if (accepted.is_path_response && accepted.from_local) {
    // The answer a local client was waiting to give: the request is settled.
    choice.local_answer = transport.discovery.local_client_requests.erase(destination) > 0;
  }
  const RelaySchedule schedule = relay_schedule(transport, accepted, destination, choice);
  if (schedule.make_entry) store_relay_entry(transport, accepted, destination, schedule);

  // Cached whether or not it is relayed, so a limited announce still serves later path responses.
  transport.storage.insert_cached_announce(destination, Bytes(accepted.raw.begin(), accepted.raw.end()));
  forward_announce_to_local_clients(transport, accepted.raw, accepted.packet.hops, accepted.interface);

  // Reported only when the node would normally pass it on, yet it got no entry, no open discovery
  // request was there to be answered and no local clients are attached.
  if (!schedule.make_entry && (enabled || accepted.from_local) && !discovery_answered &&
      !transport.has_local_clients()) {
    report_not_relayed(transport, destination, accepted, choice.rate_blocked, discovery);
  }

  ++transport.stats.announces_accepted;
  transport.events.emplace_back(PathFound{destination, accepted.interface, accepted.packet.hops});
  transport.events.emplace_back(AnnounceReceived{std::move(announce), accepted.interface});
}

void forward_announce_to_local_clients(Transport& transport, ByteView raw, std::uint8_t hops,
                                       InterfaceId receiving_interface) {
  // Checked before unpacking, so a node without local clients does no parsing here.
  if (!transport.has_local_clients() || hops > forward_hop_limit(transport)) return;
  auto unpacked = unpack_packet(raw);
  if (!unpacked) return;
  Packet& packet = *unpacked;
  packet.header_type = HeaderType::Header2;
  packet.transport_type = TransportType::Routed;
  packet.transport_id = transport.transport_id;
  // The raw frame still carries the hop count it arrived with; the count made on receipt replaces
  // it.
  packet.hops = hops;
  // Sized for the larger header, then cut to the length actually written.
  Bytes frame(packet.payload.size() + HEADER2_SIZE);
  auto written = pack_packet(packet, frame);
  if (!written) return;
  frame.resize(*written);

  // Worked out once for all the copies; empty when packet logging is off.
  const std::optional<std::uint64_t> prefix = transport.packet_log_hash(frame);
  // A path response may be the answer a client is waiting for: never shed.
  const bool answer = packet.context == PacketContext::PathResponse;
  for (InterfaceId client : transport.local_client_ids()) {
    if (client == receiving_interface) continue;
    if (answer) {
      transport.transmit(client, frame, prefix, std::nullopt);
    } else {
      transport.transmit_relayed(client, frame, prefix);
    }
  }
}

}  // namespace quonet_core::transport
