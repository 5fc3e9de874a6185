/*
 * Judges whether an announce may replace the path held for its destination, and writes the new
 * path when told to. path_decision weighs hop count, emission time, expiry and state, and gives a
 * reason that path_update takes for its log record. The decision stores no path; at most it marks
 * the current one responsive or counts a replay. The two meet in the entry's random blobs:
 * path_update adds to them, and path_decision reads the latest emission out of them. Loss records,
 * kept per destination, only matter when path_choice_hops_and_loss is on.
 */
#include "quonet_core/transport/internal/path_update.h"

#include <bit>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/internal/tunnels.h"
#include "quonet_core/transport/internal/wall_clock.h"

namespace quonet_core::transport {

namespace path_update_detail {

PathDecision accept(PathReason reason, bool same_emission) {
  return PathDecision{PathOutcome::Accepted, reason, same_emission};
}

PathDecision reject() { return PathDecision{PathOutcome::Rejected, std::nullopt, true}; }

// The path table's length, for the PATH_ADD record only.
std::uint64_t path_table_len(const Transport& transport) {
  for (const StorageTableSize& row : transport.storage.storage_table_sizes()) {
    if (row.name == "path_table") return row.entries;
  }
  return 0;
}

}  // namespace path_update_detail

std::string_view path_reason_word(PathReason reason) {
  switch (reason) {
    case PathReason::NewDestination:
      return "new_destination";
    case PathReason::NewerEmission:
      return "newer_emission";
    case PathReason::SameEmissionFewerHops:
      return "same_emission_fewer_hops";
    case PathReason::SameEmissionLowerCost:
      return "same_emission_lower_cost";
    case PathReason::ExpiredPath:
      return "expired_path";
    case PathReason::NewerEmissionWorseHops:
      return "newer_emission_worse_hops";
    case PathReason::UnresponsiveSameEmission:
      return "unresponsive_same_emission";
    case PathReason::SameEmissionLowerCostWorseHops:
      return "same_emission_lower_cost_worse_hops";
  }
  return "unknown";
}

// Keeps a tally of emissions heard directly from a destination. The newest emission stays open in
// heard_direct, because a direct copy may still follow a relayed one; it moves into history only
// when a newer emission arrives. An emission older than the last one changes nothing.
void update_loss_record(Transport& transport, const Hash16& destination, std::uint64_t emission, bool direct) {
  if (!transport.config.path_choice_hops_and_loss) return;
  auto& records = transport.loss_records;
  if (auto it = records.find(destination); it != records.end()) {
    LossRecord& record = it->second;
    if (emission > record.last_emission) {
      // The closing emission's result enters at bit 0 and the oldest falls off past bit 15. With
      // history 0b10 and heard_direct true, a newer emission gives 0b101, and samples goes from 2
      // to 3.
      record.history = static_cast<std::uint16_t>((record.history << 1) | (record.heard_direct ? 1 : 0));
      if (record.samples < MAX_LOSS_SAMPLES) ++record.samples;
      record.last_emission = emission;
      record.heard_direct = direct;
    } else if (emission == record.last_emission) {
      record.heard_direct = record.heard_direct || direct;
    }
    return;
  }
  // At the limit one record gives way before the new one goes in: the first in the container's own
  // order, not necessarily the oldest. The new record starts with no samples, since its first
  // emission is still open.
  if (records.size() >= MAX_LOSS_RECORDS) records.erase(records.begin());
  records.emplace(destination, LossRecord{emission, 0, 0, direct});
}

bool offers_lower_cost(const Transport& transport, const Hash16& destination, bool path_has_next_hop,
                       std::uint8_t path_hops, std::uint8_t announce_hops, bool announce_direct) {
  if (!transport.config.path_choice_hops_and_loss) return false;
  auto it = transport.loss_records.find(destination);
  // Loss counts as known from three closed emissions on. The open one is then added to both
  // figures: history 0b101, samples 3 and heard_direct true give 3 successes in 4 tries.
  const bool known = it != transport.loss_records.end() && it->second.samples > 2;
  std::uint16_t successes = 0;
  std::uint16_t tries = 0;
  if (it != transport.loss_records.end()) {
    successes = static_cast<std::uint16_t>(std::popcount(it->second.history) + (it->second.heard_direct ? 1 : 0));
    tries = static_cast<std::uint16_t>(it->second.samples + 1);
  }
  const bool announce_measured = known && announce_hops == 1 && announce_direct;
  const bool path_measured = known && path_hops == 1 && !path_has_next_hop;
  // Both costs carry the same successes and tries, as the record belongs to the destination and
  // not to a route. They can differ only in the hop count and in the measured flag, which is set
  // just for a one-hop route with no relay.
  const PathCost announce_cost{static_cast<std::uint16_t>(announce_measured ? 1 : 0), successes, tries, announce_hops};
  const PathCost path_cost{static_cast<std::uint16_t>(path_measured ? 1 : 0), successes, tries, path_hops};
  return path_cost_less(announce_cost, path_cost);
}

// Empty when nothing is cached and also when the cached bytes fail to unpack or parse; callers
// treat these cases alike.
std::optional<AnnounceData> cached_announce_data(const Transport& transport, const Hash16& destination) {
  const Bytes* cached = transport.storage.get_cached_announce(destination);
  if (cached == nullptr) return std::nullopt;
  auto packet = unpack_packet(*cached);
  if (!packet) return std::nullopt;
  auto announce = parse_announce(*packet);
  if (!announce) return std::nullopt;
  return std::move(*announce);
}

std::optional<std::uint64_t> cached_emission_secs(const Transport& transport, const Hash16& destination) {
  auto announce = cached_announce_data(transport, destination);
  if (!announce) return std::nullopt;
  return emission_secs(announce->random_hash);
}

void mark_path_responsive(Transport& transport, const Hash16& destination) {
  if (transport.storage.get_path(destination) == nullptr) return;
  transport.storage.set_path_state(destination, PathState::Responsive);
}

// Access point and roaming interfaces have lifetimes of their own; an unknown interface, an unset
// mode or any other mode gets the configured one. The multiplication saturates, so a huge number
// of seconds can't wrap round to a short lifetime.
std::uint64_t path_lifetime_ms(const Transport& transport, InterfaceId interface) {
  if (const InterfaceRecord* record = transport.find_interface(interface); record != nullptr && record->mode) {
    if (*record->mode == static_cast<std::uint8_t>(InterfaceMode::AccessPoint)) return ACCESS_POINT_PATH_LIFETIME_MS;
    if (*record->mode == static_cast<std::uint8_t>(InterfaceMode::Roaming)) return ROAMING_PATH_LIFETIME_MS;
  }
  return saturating_mul(transport.config.path_lifetime_secs, 1000);
}

PathDecision path_decision(Transport& transport, const Packet& packet, const AnnounceData& announce,
                           InterfaceId interface, bool from_local, std::uint64_t now) {
  using path_update_detail::accept;
  using path_update_detail::reject;
  const Hash16& destination = packet.destination_hash;
  const std::uint64_t emission = emission_secs(announce.random_hash);
  const std::uint8_t hops = packet.hops;
  const bool direct = !packet.transport_id.has_value();

  const PathEntry* current = transport.storage.get_path(destination);
  if (current == nullptr) {
    // With no path to compare against, an outside announce for a local client's destination is
    // checked against the cached announce. If that holds emission 500, the new one must carry 501
    // or more; with no readable cached announce it is accepted.
    if (from_local || !transport.storage.is_local_client_known_dest(destination)) {
      return accept(PathReason::NewDestination, false);
    }
    const std::optional<std::uint64_t> cached = cached_emission_secs(transport, destination);
    if (!cached || *cached < emission) return accept(PathReason::NewDestination, false);
    transport.logger.sentence(
        log::TRANSPORT, log::Level::Debug,
        "Dropped announce for a local client's destination, not newer than our own cached emission (replay)",
        {{"dest", to_hex(destination)}, {"iface", log_safe_text(transport.interface_label(interface))}});
    transport.stats.drops.count(DropReason::AnnounceReplay);
    return PathDecision{PathOutcome::LocalClientReplay, std::nullopt, false};
  }

  // Marking the path responsive changes the storage, so keep what is needed.
  const std::uint8_t path_hops = current->hops;
  const std::uint64_t expires = current->expires;
  const bool path_has_next_hop = current->next_hop.has_value();
  const std::uint64_t latest = latest_emission_time(std::span<const RandomHash>(current->random_blobs));

  if (hops <= path_hops) {
    // An equal or shorter route wins outright with a newer emission. For the same emission, hop
    // mode demands strictly fewer hops, so 2 against 2 is refused, while cost mode leaves the
    // choice to path_cost_less.
    const bool by_cost = transport.config.path_choice_hops_and_loss;
    const bool better = by_cost ? offers_lower_cost(transport, destination, path_has_next_hop, path_hops, hops, direct)
                                : hops < path_hops;
    if (emission > latest) {
      mark_path_responsive(transport, destination);
      return accept(PathReason::NewerEmission, false);
    }
    if (emission == latest && better) {
      mark_path_responsive(transport, destination);
      return accept(by_cost ? PathReason::SameEmissionLowerCost : PathReason::SameEmissionFewerHops, true);
    }
    return reject();
  }

  // From here on the announce has more hops than the path. An expired path gives way whatever the
  // emission, even an older one, and it counts as expired from the very millisecond in expires.
  if (now >= expires) {
    mark_path_responsive(transport, destination);
    return accept(PathReason::ExpiredPath, false);
  }
  if (emission > latest) {
    mark_path_responsive(transport, destination);
    return accept(PathReason::NewerEmissionWorseHops, false);
  }
  if (emission < latest) return reject();
  // Only an equal emission gets this far. A longer route is then let in when the current path is
  // marked unresponsive, and otherwise only in cost mode, since offers_lower_cost is false without
  // it.
  if (transport.storage.get_path_state(destination) == PathState::Unresponsive) {
    return accept(PathReason::UnresponsiveSameEmission, false);
  }
  if (offers_lower_cost(transport, destination, path_has_next_hop, path_hops, hops, direct)) {
    mark_path_responsive(transport, destination);
    return accept(PathReason::SameEmissionLowerCostWorseHops, true);
  }
  return reject();
}

bool path_update(Transport& transport, const Packet& packet, const AnnounceData& announce, InterfaceId interface,
                 PathReason reason, std::uint64_t now) {
  const Hash16& destination = packet.destination_hash;
  PathEntry entry;
  // The new entry inherits the blobs already seen, within the configured limit. Starting from an
  // empty list would make path_decision forget earlier emissions and take a replayed announce for
  // a newer one.
  if (const PathEntry* current = transport.storage.get_path(destination)) entry.random_blobs = current->random_blobs;
  PathEntry::push_random_blob(entry.random_blobs, announce.random_hash, transport.config.max_random_blobs);
  entry.expires = saturating_add(now, path_lifetime_ms(transport, interface));
  entry.interface = interface;
  entry.next_hop = packet.transport_id;
  entry.via_peer = transport.current_via_peer;
  entry.hops = packet.hops;
  transport.storage.insert_path(destination, std::move(entry));

  // Read back because entry was moved away, and because the result reports whether the storage
  // really holds the path.
  const PathEntry* stored = transport.storage.get_path(destination);
  const bool ok = stored != nullptr;
  // The tunnel copies what it keeps and leaves the storage alone, so the
  // stored entry can be handed over as it is.
  if (stored != nullptr) associate_tunnel_path(transport, interface, destination, *stored, now);

  if (!transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) return ok;
  const std::string dest_hex = to_hex(destination);
  const std::string iface = log_safe_text(transport.interface_label(interface));
  std::vector<log::Field> fields{{"dst", dest_hex}, {"hops", std::to_string(packet.hops)}, {"iface", iface}};
  if (packet.transport_id) fields.push_back({"next_hop", to_hex(*packet.transport_id)});
  fields.push_back({"source", "announce"});
  fields.push_back({"reason", std::string(path_reason_word(reason))});
  fields.push_back({"ok", ok ? "true" : "false"});
  fields.push_back({"table_len", std::to_string(path_update_detail::path_table_len(transport))});
  transport.logger.event_fields(log::TRANSPORT, log::Level::Debug, "PATH_ADD", fields);

  if (packet.transport_id) {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "Destination <{}> is now {} hops away via <{}> on {}",
                              dest_hex, packet.hops, to_hex(*packet.transport_id), iface);
  } else {
    transport.logger.messagef(log::TRANSPORT, log::Level::Debug, "Destination <{}> is now {} hops away (direct) on {}",
                              dest_hex, packet.hops, iface);
  }
  return ok;
}

}  // namespace quonet_core::transport
