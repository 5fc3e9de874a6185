// Local destinations, request handlers, the two service destinations the
// node can make for itself, and what the RPC server reads of them.

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/query.h"

namespace quonet_core::node {

namespace destinations_detail {

// Keeps the node's tables of destinations and request handlers, makes the service destinations,
// and builds the identity listing and memory report. Each service destination is made from the
// transport identity, registered under its hash, added to the management list and given a place in
// one shared announce time. The remote management one also gets a request handler, registered
// under the same hash after the destination itself. If building a service destination fails, the
// error is logged and none of these tables change. The listing and the report only read, joining
// stored announces with path, identity and destination records.
constexpr std::string_view TARGET = NODE_LOG_TARGET;
constexpr std::uint64_t FIRST_MANAGEMENT_ANNOUNCE_MS = 15000;
constexpr std::uint64_t MANAGEMENT_ANNOUNCE_SPREAD_MS = 5000;

// Two destinations count as the same when the name hash matches and either both lack an identity
// or both have identities with equal hashes. Keys, strategies and ratchet state are not compared,
// so registering a destination again with other settings raises no replacement warning.
bool same_destination(const Destination& a, const Destination& b) {
  if (a.name_hash != b.name_hash) return false;
  if (a.identity.has_value() != b.identity.has_value()) return false;
  return !a.identity || a.identity->hash() == b.identity->hash();
}

// The sum of the "estimated N bytes" figures of a memory report.
std::uint64_t report_estimate(std::string_view report) {
  constexpr std::string_view MARK = "estimated ";
  std::uint64_t total = 0;
  // Each search resumes behind the digits just read, so the loop moves forward and ends. A report
  // with "estimated 120 bytes" and "estimated 30 bytes" gives 150; a mark with no digit behind it
  // adds 0.
  for (std::size_t at = report.find(MARK); at != std::string_view::npos; at = report.find(MARK, at)) {
    at += MARK.size();
    std::uint64_t value = 0;
    while (at < report.size() && report[at] >= '0' && report[at] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(report[at] - '0');
      ++at;
    }
    total += value;
  }
  return total;
}

}  // namespace destinations_detail

void NodeCore::register_destination(Destination destination) {
  // The hash is copied out first because the destination is moved into the table below, while the
  // hash is still needed for the ratchet lookup and the log lines.
  const Hash16 hash = destination.destination_hash;
  if (destination.direction == Direction::In) transport.local_destinations.insert(hash);
  if (auto existing = destinations.find(hash);
      existing != destinations.end() && !destinations_detail::same_destination(existing->second, destination)) {
    transport.logger.messagef(
        destinations_detail::TARGET, log::Level::Warn,
        "register_destination replaces a different destination under <{}> (explicit-hash collision or "
        "misuse; last registration wins)",
        to_hex(hash));
  }
  // The reference points at the stored entry, so the ratchet keys loaded below land in the table
  // and not in the moved-from argument.
  Destination& registered = destinations.insert_or_assign(hash, std::move(destination)).first->second;
  if (registered.ratchets_enabled) {
    // Having no stored keys is normal and passes silently. Keys that cannot be parsed cost a
    // warning only: the destination stays registered.
    if (auto stored = transport.storage.ratchet_key_entries(hash)) {
      if (auto loaded = parse_ratchet_list(registered, *stored); !loaded) {
        transport.logger.messagef(destinations_detail::TARGET, log::Level::Warn,
                                  "Failed to load persisted ratchet keys for <{}>: {}", to_hex(hash),
                                  display_text(loaded.error()));
      }
    }
    // The time is reset whether keys were loaded, absent or unreadable.
    registered.last_ratchet_time_ms = 0;
  }
}

void NodeCore::register_request_handler(const Hash16& destination, std::string_view path, RequestPolicy policy,
                                        std::vector<Hash16> allowed) {
  // Handlers are keyed by destination and path hash because a request carries the hash of its
  // path, not the text. The text is kept in the handler so that the request event can name it.
  // Registering the same pair again replaces the policy and the allow list.
  const Hash16 path_hash = truncated_hash(as_bytes(path));
  request_handlers.insert_or_assign(std::pair{destination, path_hash},
                                    RequestHandler{std::string(path), policy, std::move(allowed)});
}

namespace destinations_detail {

// The transport identity as the owner of a service destination. The
// identity record is shared, so no private key bytes are copied out.
std::expected<Destination, std::string> service_destination(const Identity& identity,
                                                            const std::vector<std::string>& aspects) {
  if (!identity.has_private_key()) return std::unexpected(std::string(display_text(IdentityError::NoPrivateKey)));
  auto destination = create_destination(identity, Direction::In, DestinationType::Single, "vnstransport", aspects);
  if (!destination) return std::unexpected(std::string(display_text(destination.error())));
  return std::move(*destination);
}

void schedule_management_announce(NodeCore& node) {
  // A time that is already set stands, so when both service destinations are created the second
  // joins the announce planned for the first.
  if (node.next_management_announce_ms) return;
  const auto draw = node.random.bytes<4>();
  const std::uint32_t value = (std::uint32_t{draw[0]} << 24) | (std::uint32_t{draw[1]} << 16) |
                              (std::uint32_t{draw[2]} << 8) | std::uint32_t{draw[3]};
  // The first announce falls 15000 to 19999 ms from now. A drawn value of 12345 leaves 2345 after
  // the modulo, so the delay is 17345 ms.
  node.next_management_announce_ms =
      node.transport.clock.now_ms() + FIRST_MANAGEMENT_ANNOUNCE_MS + value % MANAGEMENT_ANNOUNCE_SPREAD_MS;
}

}  // namespace destinations_detail

void NodeCore::create_probe_destination() {
  auto destination = destinations_detail::service_destination(transport.identity, {"probe"});
  if (!destination) {
    transport.logger.messagef(destinations_detail::TARGET, log::Level::Warn, "Cannot create probe destination: {}",
                              destination.error());
    return;
  }
  // Every packet that asks for a proof is proven by the node itself: that
  // proof is the whole probe answer.
  destination->proof_strategy = PROVE_ALL;
  const Hash16 hash = destination->destination_hash;
  register_destination(std::move(*destination));
  probe_destination = hash;
  management_destinations.push_back(hash);
  destinations_detail::schedule_management_announce(*this);
  transport.logger.messagef(destinations_detail::TARGET, log::Level::Info, "Probe responder at <{}> active",
                            to_hex(hash));
  transport.logger.messagef(destinations_detail::TARGET, log::Level::Info,
                            "[IDENTITY] probe_destination={} aspect=vnstransport.probe", to_hex(hash));
}

void NodeCore::create_remote_management_destination(std::vector<Hash16> allowed) {
  auto destination = destinations_detail::service_destination(transport.identity, {"remote", "management"});
  if (!destination) {
    transport.logger.messagef(destinations_detail::TARGET, log::Level::Warn,
                              "Cannot create remote management destination: {}", destination.error());
    return;
  }
  const Hash16 hash = destination->destination_hash;
  register_destination(std::move(*destination));
  // An empty allow list refuses every request for this path, since the policy admits only peers
  // whose identity hash is listed.
  register_request_handler(hash, "/status", RequestPolicy::AllowList, std::move(allowed));
  management_destination = hash;
  management_destinations.push_back(hash);
  destinations_detail::schedule_management_announce(*this);
  transport.logger.messagef(destinations_detail::TARGET, log::Level::Info, "Remote management responder at <{}> active",
                            to_hex(hash));
}

void create_service_destinations(NodeCore& node) {
  if (node.settings.respond_to_probes) node.create_probe_destination();
  if (node.settings.remote_management_enabled) {
    node.create_remote_management_destination(node.settings.remote_management_allowed);
  }
}

std::vector<KnownIdentityRow> NodeCore::list_known_identities() const {
  std::vector<Hash16> keys = transport.storage.announce_cache_keys();
  // Sorting by destination hash makes the row order independent of the order in which storage
  // returns its keys.
  std::sort(keys.begin(), keys.end());
  std::vector<KnownIdentityRow> rows;
  for (const Hash16& key : keys) {
    const Bytes* cached = transport.storage.get_cached_announce(key);
    // A key whose announce is gone, does not unpack or does not parse is left out of the listing;
    // the remaining keys are still reported.
    if (cached == nullptr) continue;
    auto packet = unpack_packet(*cached);
    if (!packet) continue;
    auto announce = parse_announce(*packet);
    if (!announce) continue;
    KnownIdentityRow row;
    row.destination_hash = key;
    row.identity_hash = truncated_hash(announce->public_key);
    // Only destinations registered on this node can supply a name here; for others the row's name
    // stays at its default.
    if (auto local = destinations.find(key); local != destinations.end() && !local->second.full_name.empty()) {
      row.name = local->second.full_name;
    }
    if (const transport::PathEntry* path = transport.storage.get_path(key)) {
      row.hops = path->hops;
      row.interface = path->interface;
      row.next_hop = path->next_hop;
      // The last-seen time is path data: without a path there is none.
      if (const transport::KnownIdentity* known = transport.storage.get_known_identity(key)) {
        row.last_seen_ms = known->time;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string NodeCore::memory_diagnostic() const {
  const std::string storage_report =
      transport.storage.persistence_memory_report() + transport.storage.storage_memory_report();
  const transport::TransportMemoryReport transport_report = transport::transport_memory_report(transport);
  std::string out = "=== Memory Diagnostic ===\n";
  out += storage_report;
  out += transport_report.text;
  if (!out.ends_with('\n')) out += '\n';
  // Storage figures are read back out of the report text, while the transport supplies its own
  // sum. Scanning the transport text as well could count its figures twice.
  const std::uint64_t total = destinations_detail::report_estimate(storage_report) + transport_report.estimate;
  out += fmt::format("=== Total estimated: {} bytes ===\n", total);
  return out;
}

}  // namespace quonet_core::node
