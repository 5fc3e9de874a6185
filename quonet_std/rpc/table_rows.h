#pragma once
// Rows of the table replies: one dictionary per record of a transport or
// node listing. Core times (milliseconds of the core clock) are shown as
// wall-clock seconds from the request's time base; interface ids by the name
// the transport registered for them.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quonet_core/node/node.h"
#include "quonet_core/transport/query.h"
#include "quonet_core/transport/storage_types.h"
#include "quonet_core/transport/transport.h"
#include "quonet_std/rpc/requests.h"
#include "quonet_std/rpc/value.h"

namespace quonet_std::rpc {

// The registered interface names, copied so rows can be made after the core
// lock is released.
using InterfaceNames = std::map<quonet_core::InterfaceId, std::string>;

// The names of the interfaces the node registered, under the core lock.
InterfaceNames interface_name_table(const quonet_core::transport::Transport& transport);

// base + t / 1000.0, the division first so 0 ms is exactly the base.
double rpc_time_value(double base, std::uint64_t time_ms);
// The registered name, or "unknown".
RpcValue rpc_interface_value(const InterfaceNames& names, quonet_core::InterfaceId interface);

// An announce-table record with its key.
struct AnnounceTableRecord {
  quonet_core::Hash16 destination{};
  quonet_core::transport::AnnounceEntry entry;
};

// An announce-rate record with its key.
struct RateTableRecord {
  quonet_core::Hash16 destination{};
  quonet_core::transport::AnnounceRateEntry entry;
};

void path_table_row(std::span<const quonet_core::transport::PathRow> records, double base, const InterfaceNames& names,
                    RpcItems& out);
void path_entry_row(std::span<const quonet_core::transport::TunnelPathRow> records, double base, RpcItems& out);
void tunnel_row(std::span<const quonet_core::transport::TunnelRow> records, double base, const InterfaceNames& names,
                RpcItems& out);
void reverse_table_row(std::span<const quonet_core::transport::ReverseRow> records, double base,
                       const InterfaceNames& names, RpcItems& out);
void announce_cache_row(std::span<const quonet_core::transport::AnnounceCacheRow> records, double base, RpcItems& out);
void announce_table_row(std::span<const AnnounceTableRecord> records, double base, const InterfaceNames& names,
                        RpcItems& out);
void link_table_row(std::span<const quonet_core::transport::LinkRow> records, double base, const InterfaceNames& names,
                    RpcItems& out);
// One row per name, in the order given.
void collections_census(std::span<const TransportTable> tables, std::uint64_t tunnel_count,
                        std::uint64_t local_link_count,
                        std::span<const quonet_core::transport::StorageTableSize> table_sizes, RpcItems& out);
void identity_row(std::span<const quonet_core::node::KnownIdentityRow> records, double base,
                  const InterfaceNames& names, RpcItems& out);
void blackhole_row(const std::map<quonet_core::Hash16, quonet_core::transport::BlackholeEntry>& entries,
                   RpcDictItems& out);

// The node's own links: link id, state, destination, age in whole seconds
// and the interface's name ("" when none).
RpcValue local_link_row(const quonet_core::node::NodeCore& core, std::uint64_t now_ms);

// The announce-table and announce-rate records, in key order.
std::vector<AnnounceTableRecord> announce_table_records(const quonet_core::transport::Transport& transport);
std::vector<RateTableRecord> rate_table_records(const quonet_core::transport::Transport& transport);

}  // namespace quonet_std::rpc
