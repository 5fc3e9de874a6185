/*
 * Answers questions about a Transport's tables and makes a few direct changes to them. The table
 * listings read storage, the tunnel map or the interface map and build rows of their own, so later
 * changes to the tables don't reach them. Work aimed at an identity goes through the cached
 * announces: a destination counts as the identity's when the hash computed from its cached
 * announce matches, and one without a usable cached announce is passed over. Path removals run in
 * two passes, first collecting keys and then removing them.
 */
#include "quonet_core/transport/query.h"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "quonet_core/announce.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/packet.h"
#include "quonet_core/saturating.h"
#include "quonet_core/transport/internal/path_update.h"

namespace quonet_core::transport {

namespace query_detail {


// Folds zero into none, so the caller has a single "no bitrate" answer: 0 gives none, 1200 gives
// 1200.
std::optional<std::uint32_t> nonzero(std::uint32_t value) {
  if (value == 0) return std::nullopt;
  return value;
}

// Calls `change`(destination) for every cached announce of the identity; true
// when any call did.
template <typename Change>
bool change_identity_data(const Transport& transport, const Hash16& identity, Change&& change) {
  // Gathers the result instead of returning at the first success, because every matching
  // destination has to be visited.
  bool changed = false;
  for (const Hash16& destination : transport.storage.announce_cache_keys()) {
    auto owner = cached_announce_identity(transport, destination);
    // `change` stands last so that it runs only for a match. The owner is worked out anew for each
    // cached announce, so the cost grows with the whole cache and not with the identity's share of
    // it.
    if (owner && *owner == identity && change(destination)) changed = true;
  }
  return changed;
}

}  // namespace query_detail

bool remove_path_entry(Transport& transport, const Hash16& destination) {
  // Only the presence of the removed entry is kept, so an unknown destination gives false.
  return transport.storage.remove_path(destination).has_value();
}

std::uint64_t drop_all_via(Transport& transport, const Hash16& transport_id) {
  // Keys are gathered first so that no path is removed while the loop is still walking the
  // listing.
  std::vector<Hash16> doomed;
  for (const auto& [destination, entry] : transport.storage.path_destinations()) {
    // The next hop is optional and must be tested before it is read; a path without one is kept.
    if (entry.next_hop && *entry.next_hop == transport_id) doomed.push_back(destination);
  }
  for (const Hash16& destination : doomed) transport.storage.remove_path(destination);
  return doomed.size();
}

std::optional<PathEntry> path_entry(const Transport& transport, const Hash16& destination) {
  const PathEntry* entry = transport.storage.get_path(destination);
  if (entry == nullptr) return std::nullopt;
  // Hands out a copy, so the caller holds no pointer into storage that a later removal could leave
  // dangling.
  return *entry;
}

std::optional<std::string_view> interface_name(const Transport& transport, InterfaceId interface) {
  const InterfaceRecord* record = transport.find_interface(interface);
  // An unknown interface and a known one without a name both give none.
  if (record == nullptr || !record->name) return std::nullopt;
  return std::string_view(*record->name);
}

std::optional<std::uint32_t> path_interface_bitrate(const Transport& transport, const Hash16& destination) {
  const PathEntry* path = transport.storage.get_path(destination);
  if (path == nullptr) return std::nullopt;
  const InterfaceRecord* record = transport.find_interface(path->interface);
  if (record == nullptr) return std::nullopt;
  // A queue decides the answer even when its bitrate is 0: with a queue at 0 and a configured 9600
  // the result is none, not 9600.
  if (record->announce_queue) return query_detail::nonzero(record->announce_queue->bitrate);
  if (record->bitrate) return query_detail::nonzero(record->bitrate->bitrate);
  return std::nullopt;
}

std::vector<PathRow> path_table_entries(const Transport& transport) {
  auto paths = transport.storage.path_destinations();
  std::vector<PathRow> rows;
  rows.reserve(paths.size());
  for (const auto& [destination, entry] : paths) {
    const std::uint64_t lifetime = path_lifetime_ms(transport, entry.interface);
    // Both times are unsigned, so the subtraction is guarded: expires 5000 with lifetime 3000
    // gives 2000, while expires 2000 with lifetime 3000 gives 0 instead of wrapping to a huge
    // number.
    rows.push_back(PathRow{
        .hash = destination,
        .expires = entry.expires,
        .interface = entry.interface,
        .timestamp = entry.expires > lifetime ? entry.expires - lifetime : 0,
        .announce_emitted = latest_emission_time(entry.random_blobs),
        .hops = entry.hops,
        .via = entry.next_hop,
    });
  }
  return rows;
}

std::vector<ReverseRow> reverse_table_entries(const Transport& transport) {
  std::vector<ReverseRow> rows;
  for (const Hash16& key : transport.storage.reverse_table_keys()) {
    const ReverseEntry* entry = transport.storage.get_reverse_entry(key);
    // A key whose entry can't be found is skipped, so there may be fewer rows than keys.
    if (entry == nullptr) continue;
    rows.push_back(ReverseRow{key, entry->receiving_interface, entry->outbound_interface, entry->timestamp});
  }
  return rows;
}

std::vector<LinkRow> link_table_entries(const Transport& transport) {
  std::vector<LinkRow> rows;
  for (const Hash16& link_id : transport.storage.link_table_keys()) {
    const LinkEntry* entry = transport.storage.get_link_entry(link_id);
    if (entry == nullptr) continue;
    rows.push_back(LinkRow{
        .link_id = link_id,
        .destination_hash = entry->destination_hash,
        .timestamp = entry->timestamp,
        .next_hop_interface = entry->next_hop_interface,
        .receiving_interface = entry->receiving_interface,
        .proof_timeout = entry->proof_timeout,
        .remaining_hops = entry->remaining_hops,
        .hops = entry->hops,
        .validated = entry->validated,
    });
  }
  return rows;
}

std::vector<AnnounceCacheRow> announce_cache_entries(const Transport& transport) {
  std::vector<AnnounceCacheRow> rows;
  for (const Hash16& destination : transport.storage.announce_cache_keys()) {
    const Bytes* packet = transport.storage.get_cached_announce(destination);
    if (packet == nullptr) continue;
    // Reports the size of the cached packet without copying its bytes; the use record is looked up
    // separately from the packet.
    rows.push_back(AnnounceCacheRow{
        .last_used = transport.storage.destination_use(destination),
        .hash = destination,
        .packet_length = packet->size(),
        .retained = transport.storage.destination_use_entry(destination),
    });
  }
  return rows;
}

std::vector<TunnelRow> tunnel_entries(const Transport& transport) {
  std::vector<TunnelRow> rows;
  rows.reserve(transport.tunnels.size());
  for (const auto& [tunnel_id, tunnel] : transport.tunnels) {
    // A tunnel without an interface or without paths still gets a row, with those parts empty.
    TunnelRow row{.interface = tunnel.interface, .paths = {}, .tunnel_id = tunnel_id, .expires = tunnel.expires};
    row.paths.reserve(tunnel.paths.size());
    for (const auto& [destination, path] : tunnel.paths) {
      row.paths.push_back(TunnelPathRow{
          .destination = destination,
          .expires = path.expires,
          .timestamp = path.timestamp,
          .announce_emitted = latest_emission_time(path.random_blobs),
          .hops = path.hops,
          .next_hop = path.next_hop,
      });
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<InterfaceRow> interface_entries(const Transport& transport) {
  std::vector<InterfaceRow> rows;
  for (const auto& [interface, record] : transport.interfaces) {
    // Nameless interfaces are left out, so the listing can be shorter than the interface map.
    if (!record.name) continue;
    InterfaceRow row;
    row.name = *record.name;
    row.interface = interface;
    // A missing part leaves the row's default in place. Unlike path_interface_bitrate, a bitrate
    // of 0 is passed on as 0, and both bitrates are reported side by side.
    if (record.announce_queue) row.queue_bitrate = record.announce_queue->bitrate;
    if (record.bitrate) row.configured_bitrate = record.bitrate->bitrate;
    if (record.kind) row.kind = *record.kind;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The link between destinations and identities used by both change_identity_data and
// blackhole_identity.
std::optional<Hash16> cached_announce_identity(const Transport& transport, const Hash16& destination) {
  auto announce = cached_announce_data(transport, destination);
  if (!announce) return std::nullopt;
  return compute_identity_hash(*announce);
}

bool retain_identity_data(Transport& transport, const Hash16& identity) {
  // The clock is read once, so every destination handled in this call gets the same time.
  const std::uint64_t now = transport.clock.now_ms();
  return query_detail::change_identity_data(transport, identity, [&](const Hash16& destination) {
    return transport.storage.retain_destination_data(destination, now);
  });
}

bool unretain_identity_data(Transport& transport, const Hash16& identity) {
  const std::uint64_t now = transport.clock.now_ms();
  return query_detail::change_identity_data(transport, identity, [&](const Hash16& destination) {
    return transport.storage.unretain_destination_data(destination, now);
  });
}

bool blackhole_identity(Transport& transport, const Hash16& identity, std::optional<double> until,
                        std::optional<std::string> reason) {
  // An existing entry wins: if the identity is listed until 100, a call with 200 leaves 100 in
  // place and sweeps no paths.
  if (transport.blackholed_identities.contains(identity)) return false;
  // Must come before the sweep below, which tests owners against this table and would otherwise
  // miss the new identity.
  transport.blackholed_identities.emplace(
      identity, BlackholeEntry{.until = until, .source = transport.transport_id, .reason = reason});

  std::vector<Hash16> doomed;
  for (const auto& [destination, entry] : transport.storage.path_destinations()) {
    auto owner = cached_announce_identity(transport, destination);
    // Tests against the whole table, so paths of identities listed earlier go too. Being listed is
    // enough; `until` isn't compared with the clock here. A path whose owner can't be determined
    // stays.
    if (owner && transport.blackholed_identities.contains(*owner)) doomed.push_back(destination);
  }
  for (const Hash16& destination : doomed) {
    transport.storage.remove_path(destination);
    // Checked first so that the hex text isn't built for each path when debug logging is off.
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
      transport.logger.sentence(log::TRANSPORT, log::Level::Debug,
                                "Removed path table entry associated with blackholed identity",
                                {{"dest", to_hex(destination)}});
    }
  }
  if (!doomed.empty()) {
    transport.logger.sentence(log::TRANSPORT, log::Level::Info,
                              "Removed destinations associated with blackholed identities "
                              "from path table",
                              {{"count", std::to_string(doomed.size())}});
  }
  return true;
}

TransportMemoryReport transport_memory_report(const Transport& transport) {
  // Raw sizes of the records as counted here; the estimate multiplies them by
  // what the container adds per entry.
  constexpr std::uint64_t QUEUED_ANNOUNCE_OVERHEAD = 17;
  // Fixed figures rather than sizeof, so they don't follow changes to the record types.
  constexpr std::uint64_t LOCAL_DESTINATION_BYTES = 16;
  constexpr std::uint64_t TUNNEL_BYTES = 80;
  constexpr std::uint64_t TUNNEL_PATH_BYTES = 80;
  constexpr std::uint64_t RANDOM_BLOB_BYTES = 10;

  std::uint64_t queues = 0, queued = 0, queue_raw = 0;
  for (const auto& [interface, record] : transport.interfaces) {
    // An interface without a queue isn't counted; one with an empty queue is, but adds no bytes.
    if (!record.announce_queue) continue;
    const AnnounceQueue& queue = *record.announce_queue;
    ++queues;
    queued += queue.items.size();
    // Packets of 100 and 50 bytes add 117 + 67 = 184.
    for (const QueuedAnnounce& item : queue.items) queue_raw += item.packet.size() + QUEUED_ANNOUNCE_OVERHEAD;
  }
  const std::uint64_t queue_estimate = queue_raw;

  const std::uint64_t local_count = transport.local_destinations.size();
  const std::uint64_t local_raw = local_count * LOCAL_DESTINATION_BYTES;
  // Ten destinations give 160 raw bytes and an estimate of 480.
  const std::uint64_t local_estimate = local_raw * 3;

  std::uint64_t tunnel_paths = 0, tunnel_raw = transport.tunnels.size() * TUNNEL_BYTES;
  for (const auto& [tunnel_id, tunnel] : transport.tunnels) {
    tunnel_paths += tunnel.paths.size();
    for (const auto& [destination, path] : tunnel.paths) {
      // One tunnel with two paths of three blobs each comes to 80 + 2 * (80 + 30) = 300 raw bytes,
      // estimated at 900.
      tunnel_raw += TUNNEL_PATH_BYTES + RANDOM_BLOB_BYTES * path.random_blobs.size();
    }
  }
  const std::uint64_t tunnel_estimate = tunnel_raw * 3;

  // Held announces live in two places, the transport's own map and each interface's record, and
  // both are added. Only packet bytes are counted, with no fixed size per entry.
  std::uint64_t held = transport.held_announces.size(), held_raw = 0;
  for (const auto& [interface, record] : transport.interfaces) {
    held += record.held.size();
    for (const auto& [destination, announce] : record.held) held_raw += announce.frame.size();
  }
  for (const auto& [destination, entry] : transport.held_announces) held_raw += entry.packet.size();
  // Multiplying before dividing keeps the half until the end: 101 gives 303 / 2 = 151, where
  // dividing first would give 150.
  const std::uint64_t held_estimate = held_raw * 3 / 2;

  std::uint64_t actions_raw = 0;
  for (const Action& action : transport.pending_actions) {
    // Needs every alternative of Action to have a `data` member with size(); one without it won't
    // compile. Only that payload is counted.
    actions_raw += std::visit([](const auto& a) -> std::uint64_t { return a.data.size(); }, action);
  }
  const std::uint64_t actions_estimate = actions_raw;

  TransportMemoryReport report;
  report.text = "--- Transport ---\n";
  // The factors named in these texts are literals, so a change to a multiplier above needs the
  // matching text changed too.
  report.text += fmt::format(
      "announce_queues: {} interfaces, {} total queued, "
      "raw {} bytes, estimated {} bytes (deque 1x)\n",
      queues, queued, queue_raw, queue_estimate);
  report.text += fmt::format(
      "local_destinations: {} entries, raw {} bytes, "
      "estimated {} bytes (set 3x)\n",
      local_count, local_raw, local_estimate);
  report.text += fmt::format(
      "tunnels: {} tunnels, {} paths, raw {} bytes, "
      "estimated {} bytes (map 3x)\n",
      transport.tunnels.size(), tunnel_paths, tunnel_raw, tunnel_estimate);
  report.text += fmt::format(
      "held_announces: {} entries, raw {} bytes, "
      "estimated {} bytes (map 1.5x)\n",
      held, held_raw, held_estimate);
  report.text += fmt::format(
      "pending_actions: {} entries, raw {} bytes, "
      "estimated {} bytes (list 1x)\n",
      transport.pending_actions.size(), actions_raw, actions_estimate);
  report.estimate = queue_estimate + local_estimate + tunnel_estimate + held_estimate + actions_estimate;
  return report;
}

void set_ingress_control(Transport& transport, InterfaceId interface, bool on) {
  if (on) {
    // On is the default, so the override is cleared instead of storing true. An interface without
    // a record is left alone, as there is nothing to clear.
    if (InterfaceRecord* record = transport.find_interface(interface)) record->ingress_control.reset();
  } else {
    transport.interface_record(interface).ingress_control = false;
  }
}

void set_egress_control(Transport& transport, InterfaceId interface, bool on) {
  if (on) {
    // The mirror of set_ingress_control: here on is the stored exception, and off clears it if the
    // interface has a record.
    transport.interface_record(interface).egress_control = true;
  } else if (InterfaceRecord* record = transport.find_interface(interface)) {
    record->egress_control.reset();
  }
}

}  // namespace quonet_core::transport
