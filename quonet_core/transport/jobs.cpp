#include "quonet_core/transport/jobs.h"

#include <algorithm>
#include <string>
#include <vector>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"
#include "quonet_core/text.h"
#include "quonet_core/transport/bounded_map.h"
#include "quonet_core/transport/internal/announce_queue.h"
#include "quonet_core/transport/internal/announce_rx.h"
#include "quonet_core/transport/internal/discovery.h"
#include "quonet_core/transport/internal/ingress.h"
#include "quonet_core/transport/internal/path_request.h"

namespace quonet_core::transport {

namespace jobs_detail {

std::optional<std::uint64_t> earlier_of(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// The first millisecond at which an expiry that removes entries strictly
// past `deadline` removes one.
std::optional<std::uint64_t> first_past(std::optional<std::uint64_t> deadline) {
  if (!deadline) return std::nullopt;
  return saturating_add(*deadline, 1);
}

void log_link_entry_expired(const log::Logger& logger, const Hash16& link_id, const LinkEntry& entry, std::uint64_t now,
                            std::uint64_t deadline) {
  if (!logger.enabled(log::TRANSPORT, log::Level::Debug)) return;
  logger.event(log::TRANSPORT, log::Level::Debug, "LINK_ENTRY_EXPIRED",
               {{"link", to_hex(link_id)},
                {"validated", entry.validated ? "true" : "false"},
                {"age_ms", std::to_string(saturating_sub(now, entry.timestamp))},
                {"deadline_ms", std::to_string(deadline)}});
}

// A link request that was never proven: the path it took may be broken, so
// the path is marked or dropped and asked for again.
void follow_up_unproven_link(Transport& transport, const LinkEntry& entry, std::uint64_t now) {
  const Hash16& destination = entry.destination_hash;
  const std::optional<std::uint64_t> requested = transport.storage.get_path_request_time(destination);
  const bool recent = requested && saturating_sub(now, *requested) < PATH_REQUEST_RECENT_MS;
  const PathEntry* path = transport.storage.get_path(destination);

  if (path != nullptr && (entry.hops != 0 || recent)) {
    // A request already on its way will refresh the path; and a path of
    // several hops whose request came from further away says nothing about
    // the link towards this node, so only the one-hop cases act.
    if (recent) return;
    if (path->hops != 1 && entry.hops != 1) return;
    if (transport.config.enable_transport) {
      transport.storage.set_path_state(destination, PathState::Unresponsive);
    }
  }
  if (!transport.config.enable_transport && transport.storage.remove_path(destination)) {
    transport.events.emplace_back(PathLost{destination});
  }
  auto sent = originate_path_request(transport, destination, std::nullopt, timed_path_request_tag(now, destination));
  if (!sent) {
    transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "path request failed (best-effort)",
                              {{"e", log_safe_text(display_text(sent.error()))}});
  }
}

void expire_link_table(Transport& transport, std::uint64_t now) {
  for (const auto& [link_id, entry] : transport.storage.expire_link_entries(now, LINK_ENTRY_TIMEOUT_MS)) {
    const std::uint64_t deadline =
        entry.validated ? saturating_add(entry.timestamp, LINK_ENTRY_TIMEOUT_MS) : entry.proof_timeout;
    log_link_entry_expired(transport.logger, link_id, entry, now, deadline);
    if (!entry.validated) follow_up_unproven_link(transport, entry, now);
  }
}

void write_path_entries(const Transport& transport, std::uint64_t now) {
  for (const auto& [destination, path] : transport.storage.path_destinations()) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "PATH_TABLE_ENTRY",
                           {{"dst", to_hex(destination)},
                            {"hops", std::to_string(path.hops)},
                            {"iface", log_safe_text(transport.interface_label(path.interface))},
                            {"next_hop", path.next_hop ? to_hex(*path.next_hop) : std::string("None")},
                            {"expires_in_ms", std::to_string(path.expires > now ? path.expires - now : 0)}});
  }
}

void write_drop_summary(const Transport& transport) {
  const DropSummary& drops = transport.stats.drops;
  std::vector<log::Field> fields;
  fields.reserve(DROP_REASON_COUNT + 4);
  for (std::size_t i = 0; i < DROP_REASON_COUNT; ++i) {
    fields.push_back({drop_reason_field(static_cast<DropReason>(i)), std::to_string(drops.by_reason[i])});
  }
  fields.push_back({"total", std::to_string(drops.total)});
  fields.push_back({"lr_local_client_redirect", std::to_string(drops.lr_local_client_redirect)});
  fields.push_back({"path_request_pending_suppressed", std::to_string(drops.path_request_pending_suppressed)});
  fields.push_back({"path_request_retry_withheld", std::to_string(drops.path_request_retry_withheld)});
  transport.logger.event_fields(log::TRANSPORT, log::Level::Debug, "PKT_DROP_SUMMARY", fields);
}

void write_status_records(Transport& transport, std::uint64_t now) {
  if (saturating_sub(now, transport.job_times.path_table_log_ms) < STATUS_LOG_INTERVAL_MS) return;
  transport.job_times.path_table_log_ms = now;
  // The records are only written; with nobody listening there is nothing to build.
  const bool logging = transport.logger.enabled(log::TRANSPORT, log::Level::Debug);
  if (logging) {
    transport.logger.event(log::TRANSPORT, log::Level::Debug, "PATH_TABLE",
                           {{"size", std::to_string(transport.storage.path_count())}});
  }
  if (transport.config.path_entries_dump &&
      saturating_sub(now, transport.job_times.path_entries_dump_ms) >= PATH_ENTRIES_DUMP_INTERVAL_MS) {
    transport.job_times.path_entries_dump_ms = now;
    if (logging) write_path_entries(transport, now);
  }
  if (logging) write_drop_summary(transport);
}

}  // namespace jobs_detail

void run_jobs(Transport& transport) {
  using namespace jobs_detail;
  const std::uint64_t now = transport.clock.now_ms();

  for (const Hash16& destination : transport.storage.expire_paths(now)) {
    transport.events.emplace_back(PathLost{destination});
  }
  transport.storage.expire_reverse_entries(now, REVERSE_ENTRY_MAX_AGE_MS);
  for (const Receipt& receipt : transport.storage.expire_receipts(now)) {
    transport.events.emplace_back(ReceiptTimedOut{to_array<16>(ByteView(receipt.packet_hash))});
  }

  run_announce_queue(transport, now);
  drain_announce_queues(transport, now);

  expire_link_table(transport, now);

  transport.storage.prune_path_states();
  const std::uint64_t t = transport.clock.now_ms();
  transport.storage.expire_local_client_known_dests(t, LOCAL_CLIENT_KNOWN_DEST_MAX_AGE_MS);
  transport.storage.expire_known_ratchets(t, KNOWN_RATCHET_MAX_AGE_MS);
  transport.storage.expire_discovery_path_requests(t);
  transport.storage.expire_path_requests(t, PATH_REQUEST_RECENT_MS);

  // Announces of the node's own destinations and of its local clients' stay
  // cached whether or not a path leads to them.
  transport.storage.cull_announce_cache_keeping_local_clients(transport.local_destinations, t);

  // Each waits at most 15 s for its client, so the map stays small.
  std::erase_if(transport.discovery.local_client_requests, [now](const auto& item) { return item.second.deadline <= now; });

  for (const ReleasedAnnounce& announce : run_ingress_jobs(transport)) handle_released_announce(transport, announce);

  write_status_records(transport, now);
}

namespace jobs_detail {

Transport::TimedTablesDeadline timed_tables_deadline_of(const Storage& storage) {
  Transport::TimedTablesDeadline found;
  found.changes = storage.timed_table_changes();
  found.known = true;
  // Paths, receipts and link entries are removed once the clock has passed
  // their time, not at it: asking for the time itself would get a tick that
  // removes nothing and asks for the same time again.
  found.at = first_past(storage.earliest_path_expiry());
  found.at = earlier_of(found.at, first_past(storage.earliest_receipt_timeout()));
  found.at = earlier_of(found.at, first_past(storage.earliest_link_deadline(LINK_ENTRY_TIMEOUT_MS)));
  // An announce entry without a packet stays until it is replaced or
  // finished by heard rebroadcasts, neither of which a tick brings about:
  // the storage leaves it out.
  found.at = earlier_of(found.at, storage.earliest_announce_retransmit());
  found.discovery_pending = storage.has_discovery_path_requests();
  return found;
}

const Transport::TimedTablesDeadline& timed_tables_deadline(const Transport& transport) {
  Transport::TimedTablesDeadline& kept = transport.timed_tables_deadline;
  if (!kept.known || kept.changes != transport.storage.timed_table_changes()) {
    kept = timed_tables_deadline_of(transport.storage);
  }
  return kept;
}

std::optional<std::uint64_t> next_deadline_from(const Transport& transport,
                                                const Transport::TimedTablesDeadline& tables) {
  const std::uint64_t now = transport.clock.now_ms();
  std::optional<std::uint64_t> deadline = earlier_of(tables.at, announce_queues_deadline(transport, now));
  if (tables.discovery_pending) {
    deadline = earlier_of(deadline, saturating_add(transport.discovery.last_retry_ms, DISCOVERY_RETRY_INTERVAL_MS));
  }
  if (transport.config.enable_transport) {
    deadline = earlier_of(deadline, saturating_add(now, TRANSPORT_TICK_BOUND_MS));
  }
  return deadline;
}

}  // namespace jobs_detail

std::optional<std::uint64_t> next_deadline_ms(const Transport& transport) {
  return jobs_detail::next_deadline_from(transport, jobs_detail::timed_tables_deadline(transport));
}

std::optional<std::uint64_t> next_deadline_recomputed(const Transport& transport) {
  return jobs_detail::next_deadline_from(transport, jobs_detail::timed_tables_deadline_of(transport.storage));
}

std::size_t expire_blackholes(Transport& transport, double now_unix_secs) {
  const std::uint64_t t = transport.clock.now_ms();
  if (t < saturating_add(transport.job_times.blackhole_check_ms, BLACKHOLE_CHECK_INTERVAL_MS)) return 0;
  transport.job_times.blackhole_check_ms = t;

  std::size_t removed = 0;
  for (auto it = transport.blackholed_identities.begin(); it != transport.blackholed_identities.end();) {
    if (!it->second.until || !(*it->second.until < now_unix_secs)) {
      ++it;
      continue;
    }
    transport.logger.sentence(log::TRANSPORT, log::Level::Debug, "Removed expired blackhole entry",
                              {{"identity", to_hex(it->first)}});
    it = transport.blackholed_identities.erase(it);
    ++removed;
  }
  if (removed > 0) {
    transport.logger.sentence(log::TRANSPORT, log::Level::Info, "Removed expired blackholed identities",
                              {{"count", std::to_string(removed)}});
  }
  return removed;
}

}  // namespace quonet_core::transport
