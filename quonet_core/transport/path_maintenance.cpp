/*
 * Corrects stored paths when a peer disappears or a different hop count is shown. Both operations
 * read and write the path table in the transport's storage. Removal judges each path on the
 * interface by its via peer, its next hop or the maker of its cached announce, then reports the
 * affected destinations to the caller. Rebalancing changes only the hop count and returns an
 * outcome telling whether it was adopted, unchanged, held or had no entry.
 */
#include "quonet_core/transport/internal/path_maintenance.h"

#include <string>

#include "quonet_core/announce.h"
#include "quonet_core/log.h"
#include "quonet_core/packet.h"
#include "quonet_core/text.h"

namespace quonet_core::transport {

namespace path_maintenance_detail {

// Whether the destination's cached announce was made by the peer's identity:
// a direct path leads to the peer only when the peer announced it.
bool announced_by_peer(const Transport& transport, const Hash16& destination, const Hash16& peer) {
  // A missing or unreadable announce counts as not the peer's, so a direct path is kept when its
  // origin cannot be shown.
  const Bytes* cached = transport.storage.get_cached_announce(destination);
  if (!cached) return false;
  auto packet = unpack_packet(*cached);
  if (!packet) return false;
  auto announce = parse_announce(*packet);
  if (!announce) return false;
  return compute_identity_hash(*announce) == peer;
}

// The announce is parsed only for a path without a next hop. A next hop other than the peer
// settles the answer as false, whoever made the announce.
bool depends_on_peer(const Transport& transport, const Hash16& destination, const PathEntry& path, const Hash16& peer) {
  if (path.via_peer == peer) return true;
  if (path.next_hop) return *path.next_hop == peer;
  return announced_by_peer(transport, destination, peer);
}

}  // namespace path_maintenance_detail

std::vector<Hash16> remove_paths_via_peer(Transport& transport, InterfaceId interface, const Hash16& peer) {
  // Destinations are collected first and removed afterwards, so the table does not change while it
  // is being walked.
  std::vector<Hash16> removed;
  for (const auto& [destination, path] : transport.storage.path_destinations()) {
    if (path.interface != interface) continue;
    if (path_maintenance_detail::depends_on_peer(transport, destination, path, peer)) removed.push_back(destination);
  }
  for (const Hash16& destination : removed) {
    transport.storage.remove_path(destination);
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
      transport.logger.messagef(log::TRANSPORT, log::Level::Debug,
                                "Path to <{}> was removed since peer <{}> on {} is gone", to_hex(destination),
                                to_hex(peer), log_safe_text(transport.interface_label(interface)));
    }
  }
  return removed;
}

PathUpdateOutcome rebalance_path(Transport& transport, const Hash16& destination, std::uint8_t hops) {
  const PathEntry* current = transport.storage.get_path(destination);
  if (!current) return PathUpdateOutcome::no_entry();
  if (current->hops == hops) return PathUpdateOutcome::unchanged(hops);

  // A path with a next hop at 3 hops accepts 2 but refuses 1; a path without a next hop accepts
  // either.
  if (hops > 1 || !current->next_hop) {
    PathEntry entry = *current;
    // Saved before the insert, after which `current` is no longer read because its entry has been
    // replaced.
    const std::uint8_t before = entry.hops;
    entry.hops = hops;
    transport.storage.insert_path(destination, std::move(entry));
    if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
      transport.logger.event(
          log::TRANSPORT, log::Level::Debug, "PATH_REBALANCE",
          {{"dst", to_hex(destination)}, {"from", std::to_string(before)}, {"to", std::to_string(hops)}});
    }
    return PathUpdateOutcome::adopted(before, hops);
  }

  // A proof that a path through a next hop is 0 or 1 hops long contradicts
  // the next hop; keep the announced hop count.
  if (transport.logger.enabled(log::TRANSPORT, log::Level::Debug)) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "PATH_REBALANCE_HELD",
                           {{"dst", to_hex(destination)},
                            {"from", std::to_string(current->hops)},
                            {"refused", std::to_string(hops)},
                            {"next_hop", to_hex(*current->next_hop)},
                            {"iface", log_safe_text(transport.interface_label(current->interface))}});
  }
  return PathUpdateOutcome::held_for_next_hop(current->hops, hops);
}

}  // namespace quonet_core::transport
