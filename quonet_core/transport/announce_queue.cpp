/*
 * Sends announces from two waiting places: the storage's table of entries with a retransmit time,
 * and the per-interface queues that hold frames until airtime is free. run_announce_queue sorts
 * table entries into finished, deferred and due, and a due one is copied into a record, sent to
 * one interface, through the queues or as a broadcast, and then rescheduled or replaced by
 * follow_up. A frame that meets a busy queue waits there until drain_announce_queues takes it. All
 * of this works on the shared Transport, whose storage and interfaces may change during emission,
 * so the scans collect first and act afterwards. The deadline functions report when the next run
 * has something to do.
 */
#include "quonet_core/transport/internal/announce_queue.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/packet.h"
#include "quonet_core/saturating.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/bounded_map.h"
#include "quonet_core/transport/internal/forward.h"
#include "quonet_core/transport/internal/path_request.h"

namespace quonet_core::transport {

namespace annq_detail {

constexpr std::string_view ANNOUNCE_TRACE = "quonet_core::transport::announce_trace";

// Shifts the bytes in from the last to the first, so the result is the same on hosts of either
// byte order. Bytes 01 02 followed by six zeros give 0x0201, which is 513. The caller must supply
// at least eight bytes.
std::uint64_t read_le64(const std::uint8_t* bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

// Makes room before adding, so the ring keeps the newest ANNOUNCE_TX_RING_SIZE times and the
// oldest leave from the front.
void append_tx_time(Transport& transport, InterfaceId interface, std::uint64_t time) {
  TimeRing& ring = transport.interface_record(interface).announce_tx_times;
  while (ring.size() >= ANNOUNCE_TX_RING_SIZE) ring.pop_front();
  ring.push_back(time);
}

// The emission time of an announce, 0 when the payload does not parse.
std::uint64_t emission_of(const Packet& packet) {
  auto data = parse_announce(packet);
  // The 0 matters to emit_queued: a copy replaces a queued one just when its emission is greater,
  // so an announce that does not parse never displaces one already waiting.
  if (!data) return 0;
  return latest_emission_time(std::span<const RandomHash>(&data->random_hash, 1));
}

std::string target_text(std::optional<InterfaceId> target) {
  return target ? "Some(" + std::to_string(*target) + ")" : std::string("None");
}

void log_ann_tx(const log::Logger& logger, AnnounceOccasion occasion, const Hash16& destination, std::uint8_t hops,
                std::string_view iface) {
  // Checked before the fields are built, so the hex and text conversions cost nothing while debug
  // logging is off.
  if (!logger.enabled(log::TRANSPORT, log::Level::Debug)) return;
  logger.event(log::TRANSPORT, log::Level::Debug, "ANN_TX",
               {{"occasion", std::string(occasion_text(occasion))},
                {"dst", to_hex(destination)},
                {"hops", std::to_string(hops)},
                {"iface", log_safe_text(iface)}});
}

// `with_closed` repeats the reason in a second field named "closed". The callers here set it for
// duty holds and leave it out for a busy or full queue and for an interface mode.
void log_ann_tx_suppressed(const Transport& transport, const Hash16& destination, std::uint8_t hops,
                           InterfaceId interface, AnnounceSuppression reason, bool with_closed) {
  if (!transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) return;
  std::vector<log::Field> fields{{"dst", to_hex(destination)},
                                 {"hops", std::to_string(hops)},
                                 {"iface", log_safe_text(transport.interface_label(interface))},
                                 {"suppressed", "true"},
                                 {"reason", std::string(suppression_text(reason))}};
  if (with_closed) fields.push_back({"closed", std::string(suppression_text(reason))});
  transport.logger.event_fields(log::TRANSPORT, log::Level::Debug, "ANN_TX_SUPPRESSED", fields);
}

// A transmission: the record's copy sent now, counted and reported.
void report_transmission(Transport& transport, InterfaceId interface, const Hash16& destination, std::uint8_t hops,
                         AnnounceOccasion occasion) {
  log_ann_tx(transport.logger, occasion, destination, hops, transport.interface_label(interface));
  transport.events.emplace_back(AnnounceTransmitted{interface, destination, occasion, hops});
}

void count_forward_max_hops(Transport& transport) {
  transport.stats.drops.count(DropReason::ForwardMaxHops);
}

// What the scan copies out of a due entry; the entry itself may change
// before the emission.
struct EmissionRecord {
  Hash16 destination{};
  Bytes packet;
  // send_record leaves this interface out when it notes transmission times.
  InterfaceId receiving_interface = 0;
  // When present, the record goes to this one interface through emit_targeted and skips both the
  // queues and the broadcast.
  std::optional<InterfaceId> attached_interface;
  bool block_rebroadcasts = false;
  // Written into the sent copy. Above 0 it also makes send_record rewrite the header as a relayed
  // one; 0 keeps the header the packet was stored with.
  std::uint8_t hops = 0;
};

// Puts the announce put aside for the destination back into the table.
bool restore_held_announce(Transport& transport, const Hash16& destination) {
  // The entry is moved out and erased from the set-aside map before it is filed, so it is not in
  // both places. The result tells follow_up whether the destination's slot has been taken over, in
  // which case no retry may be scheduled on top.
  auto held = transport.held_announces.find(destination);
  if (held == transport.held_announces.end()) return false;
  AnnounceEntry restored = std::move(held->second);
  transport.held_announces.erase(held);
  file_announce_entry(transport, destination, std::move(restored));
  return true;
}

// Needs `attached_interface` to be present, which send_record checks before calling. An early
// return here sends nothing, but follow_up still runs afterwards and advances the entry's retries.
void emit_targeted(Transport& transport, const EmissionRecord& record, const Packet& copy) {
  const InterfaceId target = *record.attached_interface;
  const std::uint8_t limit = forward_hop_limit(transport);
  // A record exactly at the limit still goes out; with a limit of 8, hops 8 passes and hops 9 is
  // dropped and counted.
  if (record.hops > limit) {
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "Dropped targeted path response, max hops exceeded",
                                {{"dest", to_hex(record.destination)},
                                 {"hops", std::to_string(record.hops)},
                                 {"max_hops", std::to_string(limit)}});
    }
    count_forward_max_hops(transport);
    return;
  }
  // A duty hold stops answers relayed for others, while those for the node's own destinations go
  // out regardless.
  if (!transport.local_destinations.contains(record.destination) && transport.is_duty_held(target)) {
    log_ann_tx_suppressed(transport, record.destination, record.hops, target, AnnounceSuppression::DutyHold, true);
    return;
  }
  auto packed = pack_packet(copy);
  if (!packed) return;
  // Logged ahead of the transmission because the size is read from `packed`, which is moved away
  // by the call below.
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "Sending targeted path response for <{}> to iface:{} ({} bytes)",
                              to_hex(record.destination), target, packed->size());
  }
  transport.transmit(target, std::move(*packed), std::nullopt, std::nullopt);
  append_tx_time(transport, target, transport.clock.now_ms());
  report_transmission(transport, target, record.destination, record.hops, AnnounceOccasion::PathResponse);
}

// Handles relayed announces when at least one interface has a queue. Interfaces with a queue send
// now or store the frame, depending on their airtime; named interfaces without one send now. Log
// lines and events follow once both passes are over.
void emit_queued(Transport& transport, const EmissionRecord& record, const Packet& copy) {
  if (record.hops > forward_hop_limit(transport)) {
    count_forward_max_hops(transport);
    return;
  }
  std::array<std::uint8_t, MTU> buffer;
  auto length = pack_packet(copy, buffer);
  if (!length) return;
  // A view into the stack buffer, valid until this function returns. Whatever outlives the call, a
  // pending action or a queued item, therefore takes its own copy of the bytes.
  const ByteView frame(buffer.data(), *length);

  const std::uint64_t t = transport.clock.now_ms();
  const Hash32 hash = packet_hash(frame);
  transport.storage.add_packet_hash(hash);

  const Hash16& destination = record.destination;
  const bool is_local = transport.local_destinations.contains(destination);
  const std::vector<InterfaceId> suppressed = transport.broadcast_skip_list(destination, is_local);
  const std::uint64_t emission = emission_of(copy);
  // The binary search relies on broadcast_skip_list returning its ids in ascending order; an
  // unsorted list would let suppressed interfaces through.
  auto is_suppressed = [&](InterfaceId id) { return std::binary_search(suppressed.begin(), suppressed.end(), id); };
  // The skip list does not say why an interface is on it, so the mode is asked again: if the mode
  // allows the announce, the duty hold is the reason left. An interface barred by both is reported
  // under its mode.
  auto skip_reason = [&](InterfaceId id) {
    return transport.mode_allows_announce(id, destination, is_local) ? AnnounceSuppression::DutyHold
                                                                     : AnnounceSuppression::InterfaceMode;
  };

  std::vector<std::pair<InterfaceId, AnnounceOccasion>> sent;
  std::vector<std::pair<InterfaceId, AnnounceSuppression>> held_back;
  auto send_copy = [&](InterfaceId id) {
    transport.pending_actions.emplace_back(SendPacketAction{id, Bytes(frame.begin(), frame.end()), std::nullopt});
  };

  for (auto& [id, interface] : transport.interfaces) {
    if (!interface.announce_queue) continue;
    AnnounceQueue& queue = *interface.announce_queue;
    // Tested first, so a suppressed interface neither stores the frame nor has its next sending
    // time moved.
    if (is_suppressed(id)) {
      held_back.emplace_back(id, skip_reason(id));
    } else if (t < queue.next_tx_at) {
      // The length is tested before the search for the same destination, so a full queue also
      // turns away a newer announce for a destination it already holds.
      if (queue.items.size() < transport.config.max_queued_announces) {
        auto same = std::find_if(queue.items.begin(), queue.items.end(),
                                 [&](const QueuedAnnounce& item) { return item.destination == destination; });
        if (same == queue.items.end()) {
          // The empty peer field later tells drain_announce_queues that this is a rebroadcast and
          // not a reoffer.
          queue.items.push_back(
              QueuedAnnounce{Bytes(frame.begin(), frame.end()), destination, t, emission, std::nullopt, record.hops});
        } else if (emission > same->emission) {
          // Replaced in place: the newer announce keeps the older one's turn.
          same->packet.assign(frame.begin(), frame.end());
          same->queued_at = t;
          same->emission = emission;
          same->hops = record.hops;
        }
        // Reported whether the frame was added, replaced an older one or was ignored because the
        // queued one is at least as recent.
        held_back.emplace_back(id, AnnounceSuppression::AirtimeCap);
      } else {
        held_back.emplace_back(id, AnnounceSuppression::QueueFull);
      }
    } else {
      send_copy(id);
      // Reserves the airtime of the frame just sent. Until that time has passed, further announces
      // for this interface go to its queue.
      queue.next_tx_at = saturating_add(t, announce_airtime_ms(queue, frame.size()));
      sent.emplace_back(id, AnnounceOccasion::Transit);
    }
  }
  for (const auto& [id, interface] : transport.interfaces) {
    // Interfaces with a queue were dealt with in the first pass; taking them again here would send
    // the frame twice.
    if (!interface.name || interface.announce_queue) continue;
    if (is_suppressed(id)) {
      held_back.emplace_back(id, skip_reason(id));
    } else {
      send_copy(id);
      sent.emplace_back(id, AnnounceOccasion::Uncapped);
    }
  }
  // Counts the announce once, however many interfaces it went to.
  ++transport.stats.packets_forwarded;

  const bool pkt_log = transport.logger.enabled(log::PKT, log::Level::Debug);
  for (const auto& [id, occasion] : sent) {
    if (pkt_log) {
      transport.logger.event(log::PKT, log::Level::Debug, "PKT_TX",
                             {{"ph", packet_hash_prefix_hex(packet_hash_prefix(hash))},
                              {"iface", log_safe_text(transport.interface_label(id))},
                              {"hops", std::to_string(frame.size() >= 2 ? frame[1] : 0)},
                              {"len", std::to_string(frame.size())}});
    }
    report_transmission(transport, id, destination, record.hops, occasion);
  }
  for (const auto& [id, reason] : held_back) {
    log_ann_tx_suppressed(transport, destination, record.hops, id, reason, reason == AnnounceSuppression::DutyHold);
  }
}

// Used for announces with 0 hops, and for relayed ones when no interface has a queue. It issues a
// single broadcast with a skip list instead of one send per interface, so the log line names "all"
// and the event carries no interface.
void emit_broadcast(Transport& transport, const EmissionRecord& record, const Packet& copy) {
  const std::uint8_t limit = forward_hop_limit(transport);
  if (record.hops > limit) {
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "Dropped broadcast packet, max hops exceeded",
                                {{"hops", std::to_string(record.hops)}, {"max_hops", std::to_string(limit)}});
    }
    count_forward_max_hops(transport);
    return;
  }
  auto packed = pack_packet(copy);
  if (!packed) return;
  // Taken while `packed` still holds the frame; the broadcast below moves it away but needs the
  // hash prefix as well.
  const Hash32 hash = packet_hash(*packed);
  transport.storage.add_packet_hash(hash);

  // The node's own announces go out everywhere: modes and duty holds limit
  // only what it relays for others.
  std::vector<InterfaceId> skip;
  if (copy.header_type == HeaderType::Header2) {
    skip = transport.broadcast_skip_list(record.destination, transport.local_destinations.contains(record.destination));
  }
  transport.push_broadcast(std::move(*packed), std::nullopt, std::move(skip), std::nullopt, packet_hash_prefix(hash));
  ++transport.stats.packets_forwarded;

  const AnnounceOccasion occasion = record.hops == 0 ? AnnounceOccasion::Local : AnnounceOccasion::Uncapped;
  log_ann_tx(transport.logger, occasion, record.destination, record.hops, "all");
  transport.events.emplace_back(
      AnnounceTransmitted{std::nullopt, record.destination, occasion, record.hops});
}

// Rebuilds the packet from the stored bytes, stamps it for this hop and picks one of the three
// routes. If the bytes do not unpack, nothing is sent, and follow_up still moves the entry on.
void send_record(Transport& transport, const EmissionRecord& record) {
  auto unpacked = unpack_packet(record.packet);
  if (!unpacked) return;
  Packet& copy = *unpacked;
  copy.hops = record.hops;
  // A relayed copy carries this node's transport id in place of whatever the stored packet held.
  // emit_broadcast later reads the Header2 set here as the sign that modes and duty holds apply.
  if (record.hops > 0) {
    copy.header_type = HeaderType::Header2;
    copy.transport_type = TransportType::Routed;
    copy.transport_id = transport.transport_id;
  }
  // Set on each emission, so the context in the stored packet does not matter: entries that block
  // rebroadcasts leave as path responses, the others with no context.
  copy.context = record.block_rebroadcasts ? PacketContext::PathResponse : PacketContext::None;

  if (record.attached_interface) {
    emit_targeted(transport, record, copy);
    return;
  }
  const bool queued = std::any_of(transport.interfaces.begin(), transport.interfaces.end(),
                                  [](const auto& entry) { return entry.second.announce_queue.has_value(); });
  // Announces with 0 hops take the broadcast even when queues exist, so the airtime cap does not
  // delay them here.
  if (record.hops > 0 && queued) {
    emit_queued(transport, record, copy);
  } else {
    emit_broadcast(transport, record, copy);
  }
  // Reached after the queued and broadcast routes alone. emit_targeted notes the time of its one
  // interface itself, which is why that branch returned earlier.
  const std::uint64_t t = transport.clock.now_ms();
  for (const auto& [id, interface] : transport.interfaces) {
    if (interface.name && id != record.receiving_interface) append_tx_time(transport, id, t);
  }
}

// retry_bound << shift, kept from overflowing.
std::uint64_t widened_bound(std::uint64_t bound, unsigned shift) {
  // Comparing with the maximum shifted right finds an overflow before it happens and gives the
  // maximum instead. A bound of 5000 with shift 2 gives 20000. The shift must stay below 64;
  // follow_up passes at most 4.
  if (bound > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::numeric_limits<std::uint64_t>::max();
  return bound << shift;
}

// Settles the destination's entry after a sending attempt. Past the hop maximum the entry is
// removed; otherwise an announce that was set aside takes its place; failing both, the entry gets
// its next time and one more retry.
void follow_up(Transport& transport, const EmissionRecord& record, std::uint64_t now) {
  const Hash16& destination = record.destination;
  if (record.hops > transport.config.max_hops) {
    transport.storage.remove_announce_entry(destination);
    restore_held_announce(transport, destination);
    return;
  }
  // The restored entry brings its own timing and retry count, so the rescheduling below must not
  // touch it.
  if (restore_held_announce(transport, destination)) return;

  const AnnounceEntry* current = transport.storage.get_announce_entry(destination);
  const unsigned r = current ? current->retries : 0;
  // The salt changes with the retry number, so successive retries of the same packet get different
  // jitter. The cap keeps it within one byte.
  const auto salt = static_cast<std::uint8_t>(std::min(r + 1, 255u));
  // The range for the jitter doubles with the retries already made: 1, 2, 4, 8 and then 16 times
  // the base, where the shift stops growing.
  const std::uint64_t bound = widened_bound(retry_bound(transport), std::min(r, 4u));
  const std::uint64_t jitter = announce_jitter(transport, destination, record.packet, salt, bound);
  const std::uint64_t next_at = saturating_add(saturating_add(now, ANNOUNCE_RETRY_DELAY_MS), jitter);
  const auto retries = static_cast<std::uint8_t>(std::min(r + 1, 255u));
  const bool rescheduled = transport.storage.announce_entry_mut(destination, [&](AnnounceEntry& entry) {
    entry.retransmit_timeout = next_at;
    entry.retries = retries;
  });
  if (rescheduled && transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                              "announce retry scheduled dest=<{}> retries={} next_at_ms={}", to_hex(destination),
                              retries, next_at);
  }
}

void emit_record(Transport& transport, const EmissionRecord& record, std::uint64_t now) {
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug) ||
      transport.logger.enabled(ANNOUNCE_TRACE, log::Level::Debug)) {
    // Looked up for the log alone, and before follow_up, which changes the retry count.
    const AnnounceEntry* current = transport.storage.get_announce_entry(record.destination);
    const unsigned retries = current ? current->retries : 0;
    const std::string destination = to_hex(record.destination);
    const std::string target = target_text(record.attached_interface);
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "announce retry firing dest=<{}> retries={} target={}",
                              destination, retries, target);
    transport.logger.messagef(ANNOUNCE_TRACE, log::Level::Debug, "ANNOUNCE_EMIT dest={} retries={} hops={} target={}",
                              destination, retries, record.hops, target);
  }
  send_record(transport, record);
  // Runs even if send_record gave up early. Otherwise the entry would keep its past retransmit
  // time and come up as due in each later scan.
  follow_up(transport, record, now);
}

// When an untargeted entry may go out: now, when some interface has airtime
// (or none reports its airtime); otherwise the earliest clearance.
std::optional<std::uint64_t> untargeted_deferral(const Transport& transport, std::uint64_t now) {
  // With `now` at 300 and interfaces ready at 500 and 800, the result is 500. One interface that
  // is ready, or that reports no ready time, ends the search with no deferral. Interfaces without
  // an MTU are not considered.
  std::optional<std::uint64_t> earliest;
  for (const auto& [id, interface] : transport.interfaces) {
    if (!interface.mtu) continue;
    if (!interface.ready_at || *interface.ready_at <= now) return std::nullopt;
    earliest = earliest ? std::min(*earliest, *interface.ready_at) : *interface.ready_at;
  }
  return earliest;
}

// An interface that is not found does not defer the entry, which then goes on to emission like any
// other due one.
std::optional<std::uint64_t> targeted_deferral(const Transport& transport, InterfaceId target, std::uint64_t now) {
  const InterfaceRecord* interface = transport.find_interface(target);
  if (interface != nullptr && interface->ready_at && *interface->ready_at > now) return interface->ready_at;
  return std::nullopt;
}

}  // namespace annq_detail

std::string_view occasion_text(AnnounceOccasion occasion) {
  switch (occasion) {
    case AnnounceOccasion::Transit:
      return "transit";
    case AnnounceOccasion::Local:
      return "local";
    case AnnounceOccasion::Uncapped:
      return "uncapped";
    case AnnounceOccasion::PathResponse:
      return "path-response";
    case AnnounceOccasion::Reoffer:
      return "reoffer";
  }
  // Reached just for a value that matches none of the enumerators.
  return "transit";
}

std::string_view suppression_text(AnnounceSuppression reason) {
  switch (reason) {
    case AnnounceSuppression::AirtimeCap:
      return "airtime_cap";
    case AnnounceSuppression::QueueFull:
      return "queue_full";
    case AnnounceSuppression::InterfaceMode:
      return "interface_mode";
    case AnnounceSuppression::DutyHold:
      return "duty_hold";
  }
  return "airtime_cap";
}

// Derives the delay from the packet hash, salt, destination and transport id instead of a random
// generator, so the same inputs repeat the same value while nodes with different ids tend to
// spread out. The result lies between 0 and bound - 1: a mixed value of 1234567 with bound 5000
// gives 4567.
std::uint64_t announce_jitter(const Transport& transport, const Hash16& destination, ByteView packet, std::uint8_t salt,
                              std::uint64_t bound) {
  // Also keeps the remainder below from dividing by zero.
  if (bound == 0) return 0;
  const Hash32 h = packet_hash(packet);
  const std::array<std::uint8_t, 1> salt_byte{salt};
  const Hash32 d = full_hash({ByteView(h), ByteView(salt_byte)});
  const std::uint64_t x = annq_detail::read_le64(d.data()) ^ annq_detail::read_le64(destination.data()) ^
                          annq_detail::read_le64(transport.transport_id.data());
  return x % bound;
}

// Time in milliseconds the frame takes at the announces' share of the bitrate. At 1000 bit/s and 2
// percent the share is 20 bit/s, so 200 bytes, or 1600 bits, take 80000 ms.
std::uint64_t announce_airtime_ms(const AnnounceQueue& queue, std::size_t length) {
  const std::uint64_t share = std::uint64_t{queue.bitrate} * queue.cap_percent;
  // Below 100 the division by 100 would give 0 and the next line would divide by it. Such a queue
  // charges no airtime.
  if (share < 100) return 0;
  return (std::uint64_t{length} * 8000) / (share / 100);
}

// Takes the larger of the fixed bound and three times the longest frame airtime, so slow
// interfaces widen the jitter. An airtime of 4000 asks for 12000. The product is capped at the
// maximum instead of wrapping.
std::uint64_t retry_bound(const Transport& transport) {
  std::uint64_t bound = ANNOUNCE_RETRY_BOUND_MS;
  for (const auto& [id, interface] : transport.interfaces) {
    if (!interface.frame_airtime) continue;
    const std::uint64_t airtime = *interface.frame_airtime;
    const std::uint64_t three = airtime > std::numeric_limits<std::uint64_t>::max() / 3
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : airtime * 3;
    bound = std::max(bound, three);
  }
  return bound;
}

// Sorts the entries first, then applies removals, deferrals and emissions in that order. An entry
// restored in place of a removed one is not in `due`, so it waits for a later run.
void run_announce_queue(Transport& transport, std::uint64_t now) {
  std::vector<Hash16> finished;
  std::vector<std::pair<Hash16, std::uint64_t>> deferred;
  std::vector<annq_detail::EmissionRecord> due;
  if (!transport.held_announces.empty()) drop_orphaned_set_asides(transport);

  // Only the entries the storage files as finished, past their echo window
  // or due can change in this run; the tests below sort them as before.
  for (const Hash16& destination :
       transport.storage.announce_entries_due(now, transport.config.announce_echo_window_ms)) {
    const AnnounceEntry* entry = transport.storage.get_announce_entry(destination);
    if (!entry) continue;
    // `retries` grows by one per emission attempt. An entry that starts at 0 is emitted, becomes
    // 1, is emitted again, becomes 2 and is removed here; one that starts at 1 is emitted once.
    if (entry->retries > 1 || entry->local_rebroadcasts > 1) {
      finished.push_back(destination);
      continue;
    }
    // Without a retransmit time nothing more is to be sent, but the entry stays until its echo
    // window has passed. The saturating difference gives 0 for a timestamp later than `now`, which
    // keeps the entry.
    if (!entry->retransmit_timeout) {
      if (saturating_sub(now, entry->timestamp) >= transport.config.announce_echo_window_ms) {
        finished.push_back(destination);
      }
      continue;
    }
    if (*entry->retransmit_timeout > now) continue;
    if (entry->packet.empty()) continue;
    const std::optional<std::uint64_t> wait =
        entry->attached_interface ? annq_detail::targeted_deferral(transport, *entry->attached_interface, now)
                                  : annq_detail::untargeted_deferral(transport, now);
    // Waiting for airtime moves the entry's time without using up a retry.
    if (wait) {
      deferred.emplace_back(destination, *wait);
      continue;
    }
    // Copies the packet too, because emitting an earlier record can change the table before this
    // one's turn.
    due.push_back(annq_detail::EmissionRecord{destination, entry->packet, entry->receiving_interface,
                                              entry->attached_interface, entry->block_rebroadcasts, entry->hops});
  }

  for (const Hash16& destination : finished) {
    transport.storage.remove_announce_entry(destination);
    annq_detail::restore_held_announce(transport, destination);
  }
  for (const auto& [destination, at] : deferred) {
    const AnnounceEntry* entry = transport.storage.get_announce_entry(destination);
    if (!entry) continue;
    // Works on a copy, since `entry` points into the storage that file_announce_entry is about to
    // change.
    AnnounceEntry rewritten = *entry;
    rewritten.retransmit_timeout = at;
    file_announce_entry(transport, destination, std::move(rewritten));
  }
  for (const annq_detail::EmissionRecord& record : due) annq_detail::emit_record(transport, record, now);
}

// Takes at most one announce per interface and call. The picks are made in a first pass and
// transmitted in a second, so no transmission runs while the interfaces and their queues are being
// walked.
void drain_announce_queues(Transport& transport, std::uint64_t now) {
  std::vector<std::pair<InterfaceId, QueuedAnnounce>> taken;
  for (auto& [id, interface] : transport.interfaces) {
    if (!interface.announce_queue) continue;
    AnnounceQueue& queue = *interface.announce_queue;
    // The test for an empty queue also protects the search below, which steps past the first item.
    if (queue.items.empty() || queue.next_tx_at > now) continue;
    if (interface.duty_hold) continue;
    // Fewest hops first, then the longest waiting; among equals the front.
    auto pick = queue.items.begin();
    for (auto it = std::next(pick); it != queue.items.end(); ++it) {
      // Given as hops and queueing time, the items (3, 10), (1, 50) and (1, 20) yield the third.
      // The strict comparisons leave full ties with the item nearer the front.
      if (it->hops < pick->hops || (it->hops == pick->hops && it->queued_at < pick->queued_at)) pick = it;
    }
    QueuedAnnounce item = std::move(*pick);
    queue.items.erase(pick);
    // Computed before the item is moved into `taken`, while its packet size can still be read.
    queue.next_tx_at = saturating_add(now, announce_airtime_ms(queue, item.packet.size()));
    taken.emplace_back(id, std::move(item));
  }
  for (auto& [id, item] : taken) {
    // A peer on the item marks it as a reoffer, and this is tested before the hops decide between
    // local and transit.
    const AnnounceOccasion occasion = item.via_peer    ? AnnounceOccasion::Reoffer
                                      : item.hops == 0 ? AnnounceOccasion::Local
                                                       : AnnounceOccasion::Transit;
    transport.transmit(id, std::move(item.packet), std::nullopt, item.via_peer);
    annq_detail::append_tx_time(transport, id, transport.clock.now_ms());
    annq_detail::report_transmission(transport, id, item.destination, item.hops, occasion);
  }
}

void schedule_own_announce_retries(Transport& transport, const Hash16& destination, ByteView packet) {
  const std::uint64_t t = transport.clock.now_ms();
  // Salt 0 is left to this first delay; follow_up starts its salts at 1.
  const std::uint64_t jitter = announce_jitter(transport, destination, packet, 0, retry_bound(transport));
  AnnounceEntry entry;
  entry.retransmit_timeout = saturating_add(saturating_add(t, jitter), ANNOUNCE_RETRY_DELAY_MS);
  entry.packet.assign(packet.begin(), packet.end());
  entry.timestamp = t;
  entry.receiving_interface = OWN_ANNOUNCE_INTERFACE;
  entry.hops = 0;
  // Starting at 1 allows a single emission from the table: follow_up raises it to 2 and the next
  // scan that meets the entry removes it.
  entry.retries = 1;
  const std::uint64_t next_at = *entry.retransmit_timeout;
  // An announce left set aside would be restored by follow_up after the first emission and take
  // this entry's place.
  drop_set_aside_announce(transport, destination);
  file_announce_entry(transport, destination, std::move(entry));
  transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                            "own announce retry scheduled dest=<{}> retries={} next_at_ms={}", to_hex(destination), 1,
                            next_at);
}

// Offers the cached announces of known paths to one peer on one interface, and returns how many
// were sent or newly queued. Those already queued or turned away by a full queue are not counted.
std::uint64_t reoffer_announces(Transport& transport, InterfaceId interface, const Hash16& peer) {
  if (!transport.config.enable_transport) return 0;
  const std::uint64_t t = transport.clock.now_ms();
  const std::uint8_t limit = forward_hop_limit(transport);
  std::uint64_t count = 0;

  for (const auto& [destination, path] : transport.storage.path_destinations()) {
    // A path expires at the very moment `expires` is reached, not after it.
    if (!(t < path.expires) || path.hops == 0) continue;
    if (transport.local_destinations.contains(destination)) continue;
    // Skips what the peer itself supplied or is the next hop for, since it would learn nothing
    // from it.
    if (path.next_hop == peer || path.via_peer == peer) continue;
    if (transport.is_duty_held(interface)) continue;
    if (!transport.mode_allows_announce(interface, destination, false)) continue;
    const Bytes* cached = transport.storage.get_cached_announce(destination);
    if (!cached) continue;
    auto copy = unpack_packet(*cached);
    if (!copy) continue;
    if (path.hops > limit) continue;
    // The same rewriting as for a relayed rebroadcast, with the hop count taken from the path and
    // not from the cached packet.
    copy->header_type = HeaderType::Header2;
    copy->transport_type = TransportType::Routed;
    copy->transport_id = transport.transport_id;
    copy->context = PacketContext::None;
    copy->hops = path.hops;
    auto packed = pack_packet(*copy);
    if (!packed) continue;

    InterfaceRecord* target = transport.find_interface(interface);
    AnnounceQueue* queue = target != nullptr && target->announce_queue ? &*target->announce_queue : nullptr;
    // Without a queue the frame goes out at once. With a free one, the first reoffer pushes the
    // next time ahead, so the following destinations in this loop usually find it busy and are
    // queued.
    if (queue == nullptr || queue->next_tx_at <= t) {
      if (queue != nullptr) queue->next_tx_at = saturating_add(t, announce_airtime_ms(*queue, packed->size()));
      transport.transmit(interface, std::move(*packed), std::nullopt, peer);
      annq_detail::append_tx_time(transport, interface, transport.clock.now_ms());
      annq_detail::report_transmission(transport, interface, destination, path.hops, AnnounceOccasion::Reoffer);
      ++count;
      continue;
    }

    // The queue is busy. Unlike a rebroadcast, a reoffer looks for the
    // destination before it looks at the queue's length.
    auto& items = queue->items;
    AnnounceSuppression reason = AnnounceSuppression::AirtimeCap;
    const bool queued = std::any_of(items.begin(), items.end(),
                                    [&](const QueuedAnnounce& item) { return item.destination == destination; });
    if (!queued) {
      if (items.size() < transport.config.max_queued_announces) {
        const std::uint64_t emission = annq_detail::emission_of(*copy);
        // Storing the peer lets the drain address the frame to it and report a reoffer.
        items.push_back(QueuedAnnounce{std::move(*packed), destination, t, emission, peer, path.hops});
        ++count;
      } else {
        reason = AnnounceSuppression::QueueFull;
      }
    }
    annq_detail::log_ann_tx_suppressed(transport, destination, path.hops, interface, reason, false);
  }
  return count;
}

// Builds the entry without filing it. The attached interface leads it through emit_targeted, and
// blocking rebroadcasts gives it the path response context.
AnnounceEntry own_path_response_entry(ByteView packet, InterfaceId requesting_interface, std::uint64_t now) {
  AnnounceEntry entry;
  entry.retransmit_timeout = saturating_add(now, OWN_PATH_RESPONSE_DELAY_MS);
  entry.attached_interface = requesting_interface;
  entry.packet.assign(packet.begin(), packet.end());
  entry.timestamp = now;
  entry.receiving_interface = OWN_ANNOUNCE_INTERFACE;
  entry.block_rebroadcasts = true;
  entry.hops = 0;
  // Sent once: the emission reschedules it with retries 2 and the next scan
  // removes it (restoring any entry it displaced).
  entry.retries = 1;
  entry.local_rebroadcasts = 0;
  return entry;
}

// The earlier of the two sources: the interface queues and the table's next retransmission.
// Nothing is returned when neither has work waiting.
std::optional<std::uint64_t> announce_queue_deadline(const Transport& transport, std::uint64_t now) {
  std::optional<std::uint64_t> earliest = announce_queues_deadline(transport, now);
  // An entry without a packet stays until it is replaced or finished by
  // heard rebroadcasts, neither of which a tick brings about: the storage
  // leaves it out.
  if (auto at = transport.storage.earliest_announce_retransmit()) earliest = earliest ? std::min(*earliest, *at) : *at;
  return earliest;
}

std::optional<std::uint64_t> announce_queues_deadline(const Transport& transport, std::uint64_t now) {
  std::optional<std::uint64_t> earliest;
  auto consider = [&](std::uint64_t at) { earliest = earliest ? std::min(*earliest, at) : at; };
  for (const auto& [id, interface] : transport.interfaces) {
    if (!interface.announce_queue) continue;
    const AnnounceQueue& queue = *interface.announce_queue;
    if (queue.items.empty()) continue;
    if (queue.next_tx_at <= now && interface.duty_hold) {
      // The drain leaves a held queue alone, and the hold lifts only in a
      // later budget update: look again later instead of ticking at once.
      consider(saturating_add(now, retry_bound(transport)));
    } else {
      // May lie at or before `now`, which means the queue can be drained at once.
      consider(queue.next_tx_at);
    }
  }
  return earliest;
}

}  // namespace quonet_core::transport
