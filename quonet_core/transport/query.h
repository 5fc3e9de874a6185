#pragma once
// Questions and orders from outside the packet path: the RPC handlers (status,
// table listings, next hops, path drops, blackholing, retaining cached data),
// the runtime's memory diagnostic and its interface set-up (ingress and egress
// control). Each runs under the core lock, changes only what it says, and
// queues no action and no event. Listings are copies the caller owns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/transport/storage_types.h"
#include "quonet_core/transport/transport.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

// The kind reported for an interface without a kind entry.
inline constexpr std::uint8_t UNKNOWN_INTERFACE_KIND = 11;

struct PathRow {
  Hash16 hash{};
  std::uint64_t expires = 0;
  InterfaceId interface = 0;
  // When the path was learned: its expiry less the lifetime its interface's
  // mode gives a path now; 0 when that would be negative.
  std::uint64_t timestamp = 0;
  // Seconds; the newest emission time among the path's announces, 0 for none.
  std::uint64_t announce_emitted = 0;
  std::uint8_t hops = 0;
  std::optional<Hash16> via;

  friend bool operator==(const PathRow&, const PathRow&) = default;
};

struct ReverseRow {
  Hash16 hash{};
  InterfaceId receiving_interface = 0;
  InterfaceId outbound_interface = 0;
  std::uint64_t timestamp = 0;

  friend bool operator==(const ReverseRow&, const ReverseRow&) = default;
};

struct LinkRow {
  Hash16 link_id{};
  Hash16 destination_hash{};
  std::uint64_t timestamp = 0;
  InterfaceId next_hop_interface = 0;
  InterfaceId receiving_interface = 0;
  std::uint64_t proof_timeout = 0;
  std::uint8_t remaining_hops = 0;
  std::uint8_t hops = 0;
  bool validated = false;

  friend bool operator==(const LinkRow&, const LinkRow&) = default;
};

struct AnnounceCacheRow {
  // The time of the destination's use record when it has one that is not
  // retained.
  std::optional<std::uint64_t> last_used;
  Hash16 hash{};
  std::uint64_t packet_length = 0;
  bool retained = false;

  friend bool operator==(const AnnounceCacheRow&, const AnnounceCacheRow&) = default;
};

struct TunnelPathRow {
  Hash16 destination{};
  std::uint64_t expires = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t announce_emitted = 0;
  std::uint8_t hops = 0;
  std::optional<Hash16> next_hop;

  friend bool operator==(const TunnelPathRow&, const TunnelPathRow&) = default;
};

struct TunnelRow {
  std::optional<InterfaceId> interface;
  std::vector<TunnelPathRow> paths;  // in destination order
  Hash32 tunnel_id{};
  std::uint64_t expires = 0;

  friend bool operator==(const TunnelRow&, const TunnelRow&) = default;
};

struct InterfaceRow {
  std::string name;
  std::optional<std::uint32_t> queue_bitrate;
  std::optional<std::uint32_t> configured_bitrate;
  InterfaceId interface = 0;
  std::uint8_t kind = UNKNOWN_INTERFACE_KIND;

  friend bool operator==(const InterfaceRow&, const InterfaceRow&) = default;
};

struct TransportMemoryReport {
  std::string text;
  // The sum of the report's estimated byte counts.
  std::uint64_t estimate = 0;
};

// True when a path existed. No PathLost event.
bool remove_path_entry(Transport& transport, const Hash16& destination);
// Removes every path whose next hop is `transport_id`; how many.
std::uint64_t drop_all_via(Transport& transport, const Hash16& transport_id);
std::optional<PathEntry> path_entry(const Transport& transport, const Hash16& destination);
// Borrowed from the interface's record: valid until the interface is renamed or
// removed.
std::optional<std::string_view> interface_name(const Transport& transport, InterfaceId interface);
// The bitrate of the path's interface: its announce queue's when it has a
// queue, else its configured one; none when that value is 0 or there is no
// path.
std::optional<std::uint32_t> path_interface_bitrate(const Transport& transport, const Hash16& destination);

// Listings, in key order.
std::vector<PathRow> path_table_entries(const Transport& transport);
std::vector<ReverseRow> reverse_table_entries(const Transport& transport);
std::vector<LinkRow> link_table_entries(const Transport& transport);
std::vector<AnnounceCacheRow> announce_cache_entries(const Transport& transport);
std::vector<TunnelRow> tunnel_entries(const Transport& transport);
std::vector<InterfaceRow> interface_entries(const Transport& transport);

// The identity hash of the key in the destination's cached announce; none
// when nothing is cached or the bytes are not an announce.
std::optional<Hash16> cached_announce_identity(const Transport& transport, const Hash16& destination);
// Retain (or release) the cached announces of every destination of the
// identity; true when any use record changed.
bool retain_identity_data(Transport& transport, const Hash16& identity);
bool unretain_identity_data(Transport& transport, const Hash16& identity);

// Lists the identity as blackholed (until: Unix seconds, none for ever) and
// drops every path whose cached announce names a blackholed identity. False,
// changing nothing, when the identity is listed already.
bool blackhole_identity(Transport& transport, const Hash16& identity, std::optional<double> until,
                        std::optional<std::string> reason);

// "--- Transport ---" and five lines of container sizes, with their sum.
TransportMemoryReport transport_memory_report(const Transport& transport);

// Ingress control is on unless switched off; egress control off unless switched
// on.
void set_ingress_control(Transport& transport, InterfaceId interface, bool on);
void set_egress_control(Transport& transport, InterfaceId interface, bool on);

}  // namespace quonet_core::transport
