/*
 * Answers parsed RPC requests from the node core's state. The function built by
 * make_node_rpc_dispatch parses the value, calls prepare_rpc_reply under the core mutex, and after
 * unlocking takes the reply value and encodes it. Requests that change state or need little work
 * get their value at once; the larger listings are copied under the lock and turned into values
 * later by a stored function. rpc_reply_value and handle_rpc_request run the same steps in one go,
 * without that split.
 */
#include "quonet_std/rpc/dispatch.h"

#include <algorithm>

#include "quonet_core/log.h"
#include "quonet_core/transport/query.h"
#include "quonet_std/rpc/codec.h"
#include "quonet_std/rpc/table_rows.h"

namespace quonet_std::rpc {

namespace {

namespace qt = quonet_core::transport;
using quonet_core::Hash16;

// A request hash is used by its first 16 bytes; shorter ones give the
// request's fallback reply.
std::optional<Hash16> request_hash16(const quonet_core::Bytes& hash) {
  if (hash.size() < 16) return std::nullopt;
  Hash16 out{};
  std::copy_n(hash.begin(), 16, out.begin());
  return out;
}

constexpr double FIRST_HOP_BASE_S = 6.0;

// Replies carry signed 64-bit integers, so a count keeps its value only up to INT64_MAX.
RpcValue reply_count(std::uint64_t value) { return RpcValue::i64(static_cast<std::int64_t>(value)); }

// What a transport-tables reply shows, copied under the core lock. Only the
// listings the request names are taken.
struct TransportTablesCopy {
  std::vector<qt::StorageTableSize> sizes;
  std::uint64_t tunnel_count = 0;
  std::uint64_t local_link_count = 0;
  // The tables the request names, in its order. The listings below stay empty for a table that is
  // not named here.
  std::vector<TransportTable> rows;
  InterfaceNames names;
  // The wall-clock base that the row builders use for their times, fixed when the copy is made so
  // that all rows of a reply share it.
  double base = 0;
  std::vector<qt::PathRow> paths;
  std::vector<qt::ReverseRow> reverse;
  std::vector<qt::LinkRow> links;
  std::vector<AnnounceTableRecord> announces;
  std::vector<qt::AnnounceCacheRow> cache;
  std::vector<qt::TunnelRow> tunnels;
  // Already a reply value, unlike the record lists above, because local_link_row builds it
  // straight from the core.
  RpcValue local_links;
};

// Must run while the core lock is held. The sizes and the two counts are taken whatever the
// request names, because the census covers all tables. Each listing is assigned, not appended, so
// a table named twice is copied again but not doubled.
TransportTablesCopy copy_transport_tables(const quonet_core::node::NodeCore& core, const RpcRequest& request,
                                          double base, std::uint64_t now_ms) {
  const qt::Transport& t = core.transport;
  TransportTablesCopy copy;
  copy.sizes = t.storage.storage_table_sizes();
  copy.tunnel_count = t.tunnels.size();
  copy.local_link_count = core.links.size();
  copy.rows = request.rows;
  // Rows refer to interfaces by id; the names are copied too, so that they can be filled in
  // without going back to the transport.
  copy.names = interface_name_table(t);
  copy.base = base;
  for (TransportTable table : request.rows) {
    switch (table) {
      case TransportTable::PathTable:
        copy.paths = qt::path_table_entries(t);
        break;
      case TransportTable::ReverseTable:
        copy.reverse = qt::reverse_table_entries(t);
        break;
      case TransportTable::LinkTable:
        copy.links = qt::link_table_entries(t);
        break;
      case TransportTable::AnnounceTable:
        copy.announces = announce_table_records(t);
        break;
      case TransportTable::AnnounceCache:
        copy.cache = qt::announce_cache_entries(t);
        break;
      case TransportTable::Tunnels:
        copy.tunnels = qt::tunnel_entries(t);
        break;
      case TransportTable::LocalLinks:
        copy.local_links = local_link_row(core, now_ms);
        break;
    }
  }
  return copy;
}

// Takes the copy by value because the local links are moved out of it. It touches neither the core
// nor the transport, so it can run after the lock is released.
RpcValue transport_tables_value(TransportTablesCopy copy) {
  RpcItems collections;
  for (const auto& size : copy.sizes) {
    RpcDictItems row;
    // A cap of 0 is shown as none, not as a capacity of zero.
    row.emplace(make_string_value("capacity"), size.cap == 0 ? RpcValue::none() : reply_count(size.cap));
    row.emplace(make_string_value("entries"), reply_count(size.entries));
    row.emplace(make_string_value("name"), make_string_value(size.name));
    collections.push_back(RpcValue::dict(std::move(row)));
  }
  RpcItems census;
  // The census is given every table, while the row listings below follow only the request.
  collections_census(ALL_TRANSPORT_TABLES, copy.tunnel_count, copy.local_link_count, copy.sizes, census);

  RpcDictItems reply;
  reply.emplace(make_string_value("collections"), RpcValue::list(std::move(collections)));
  reply.emplace(make_string_value("table_sizes"), RpcValue::list(std::move(census)));
  RpcItems rows_for;
  const InterfaceNames& names = copy.names;
  const double base = copy.base;
  for (TransportTable table : copy.rows) {
    rows_for.push_back(make_string_value(transport_table_name(table)));
    RpcItems rows;
    switch (table) {
      case TransportTable::PathTable:
        path_table_row(copy.paths, base, names, rows);
        break;
      case TransportTable::ReverseTable:
        reverse_table_row(copy.reverse, base, names, rows);
        break;
      case TransportTable::LinkTable:
        link_table_row(copy.links, base, names, rows);
        break;
      case TransportTable::AnnounceTable:
        announce_table_row(copy.announces, base, names, rows);
        break;
      case TransportTable::AnnounceCache:
        announce_cache_row(copy.cache, base, rows);
        break;
      case TransportTable::Tunnels:
        tunnel_row(copy.tunnels, base, names, rows);
        break;
      case TransportTable::LocalLinks:
        // get_items can yield null, and the listing is then empty.
        if (RpcItems* links = copy.local_links.get_items()) rows = std::move(*links);
        break;
    }
    // emplace keeps the first entry for a key. If a table is named twice, its second listing is
    // dropped, which matters for the local links because their items have been moved out by then.
    reply.emplace(make_string_value(transport_table_name(table)), RpcValue::list(std::move(rows)));
  }
  // The names in request order, with one entry for each time a table was named.
  reply.emplace(make_string_value("rows_for"), RpcValue::list(std::move(rows_for)));
  return RpcValue::dict(std::move(reply));
}

// The path listing with the names it shows, copied under the core lock.
struct PathTableCopy {
  std::vector<qt::PathRow> paths;
  InterfaceNames names;
  // Without a value, paths of any length are listed.
  std::optional<std::int64_t> max_hops;
  double base = 0;
};

RpcValue path_table_value(const PathTableCopy& copy) {
  RpcItems rows;
  for (const qt::PathRow& r : copy.paths) {
    // The limit is inclusive: with max_hops 2, a path of 2 hops stays and one of 3 is left out.
    if (copy.max_hops && static_cast<std::int64_t>(r.hops) > *copy.max_hops) continue;
    RpcDictItems row;
    row.emplace(make_string_value("expires"), RpcValue::f64(rpc_time_value(copy.base, r.expires)));
    row.emplace(make_string_value("hash"), make_bytes_value(r.hash));
    row.emplace(make_string_value("hops"), reply_count(r.hops));
    row.emplace(make_string_value("interface"), rpc_interface_value(copy.names, r.interface));
    row.emplace(make_string_value("timestamp"), RpcValue::f64(rpc_time_value(copy.base, r.timestamp)));
    // A path without a via shows the destination's own hash here, so the field always holds bytes.
    row.emplace(make_string_value("via"), make_bytes_value(r.via.value_or(r.hash)));
    rows.push_back(RpcValue::dict(std::move(row)));
  }
  return RpcValue::list(std::move(rows));
}

// Unlike the path listing, this is built directly from the transport, so the caller must hold the
// core lock for the whole of it.
RpcValue rate_table_reply(const qt::Transport& t, double base) {
  RpcItems rows;
  for (const RateTableRecord& r : rate_table_records(t)) {
    RpcDictItems row;
    // Zero skips the conversion with the base and stays exactly 0.0, so a reader can tell it from
    // a real time.
    row.emplace(make_string_value("blocked_until"), r.entry.blocked_until == 0
                                                        ? RpcValue::f64(0.0)
                                                        : RpcValue::f64(rpc_time_value(base, r.entry.blocked_until)));
    row.emplace(make_string_value("hash"), make_bytes_value(r.destination));
    row.emplace(make_string_value("last"), RpcValue::f64(rpc_time_value(base, r.entry.last)));
    row.emplace(make_string_value("rate_violations"), reply_count(r.entry.rate_violations));
    // The key is present with an empty list for every row.
    row.emplace(make_string_value("timestamps"), RpcValue::list({}));
    rows.push_back(RpcValue::dict(std::move(row)));
  }
  return RpcValue::list(std::move(rows));
}

}  // namespace

// Gives the value up once: both branches move from the object, so it must not be taken twice. A
// stored function, if there is one, does its work here and not when the reply was prepared.
RpcValue PreparedRpcReply::take() && {
  if (make_) return std::move(make_)();
  return std::move(value_);
}

// Builds the whole value before returning, so a caller that holds the core lock keeps it for the
// large listings too.
RpcValue rpc_reply_value(quonet_core::node::NodeCore& core, const RpcRequest& request,
                         const RpcHandlerContext& context) {
  return prepare_rpc_reply(core, request, context).take();
}

// Reads and changes the core, so it needs the core lock. A function passed to later() may run once
// that lock is gone and must own what it uses; a captured reference to the core or transport would
// race with the node.
PreparedRpcReply prepare_rpc_reply(quonet_core::node::NodeCore& core, const RpcRequest& request,
                                   const RpcHandlerContext& context) {
  using K = RpcRequestKind;
  qt::Transport& t = core.transport;
  // Cut once for all kinds. A hash that is too short is no error here: each case that needs one
  // picks its own fallback, such as none, false, 0 or "unknown".
  const std::optional<Hash16> hash = request_hash16(request.hash);
  switch (request.kind) {
    case K::GetInterfaceStats:
      // The capture's initializer runs now, under the lock; only the lambda's body waits. It is
      // mutable so that it can move the records out.
      return PreparedRpcReply::later(
          [records = collect_interface_stats(core, {context.start_instant, context.stats, context.registry,
                                                    context.auto_interface_peers})]() mutable {
            return interface_stats_value(std::move(records));
          });
    case K::GetLinkCount:
      return reply_count(qt::link_table_entries(t).size());
    // Counts only validated rows of the link table, where GetLinkCount counts them all.
    case K::GetActiveLinkCount: {
      const auto links = qt::link_table_entries(t);
      return reply_count(static_cast<std::uint64_t>(
          std::count_if(links.begin(), links.end(), [](const qt::LinkRow& row) { return row.validated; })));
    }
    // Lists the node's local links, while the two counts above go over the transport's link table,
    // so the numbers need not agree.
    case K::GetLinkTable:
      return local_link_row(core, t.clock.now_ms());
    case K::GetPathTable:
      return PreparedRpcReply::later([copy = PathTableCopy{qt::path_table_entries(t), interface_name_table(t),
                                                           request.max_hops, wall_clock_base(context.start_instant)}] {
        return path_table_value(copy);
      });
    case K::GetTransportTables:
      return PreparedRpcReply::later(
          [copy = copy_transport_tables(core, request, wall_clock_base(context.start_instant), t.clock.now_ms())]() mutable {
            return transport_tables_value(std::move(copy));
          });
    // This listing is made into values at once, not deferred, so its rows are built under the
    // lock.
    case K::GetIdentityTable: {
      RpcItems rows;
      identity_row(core.list_known_identities(), wall_clock_base(context.start_instant), interface_name_table(t),
                   rows);
      return RpcValue::list(std::move(rows));
    }
    case K::GetDiscoveredInterfaces:
      // Without a storage directory or a listing function the reply is an empty list. Otherwise
      // both are captured by value, because the handler context is a local of the locked block in
      // make_node_rpc_dispatch and is gone when the function runs.
      if (!context.storage_dir || !context.discovered_interfaces) return RpcValue::list({});
      // The record files are read once the core lock is released.
      return PreparedRpcReply::later(
          [dir = *context.storage_dir, list = context.discovered_interfaces] { return list(dir); });
    case K::GetRateTable:
      return rate_table_reply(t, wall_clock_base(context.start_instant));
    case K::GetNextHop: {
      if (!hash) return RpcValue::none();
      auto path = qt::path_entry(t, *hash);
      if (!path) return RpcValue::none();
      // A path with no next hop recorded answers with the requested hash itself; none is kept for
      // an unknown path or a short hash.
      return make_bytes_value(path->next_hop.value_or(*hash));
    }
    // A short hash, an unknown path and an interface without a name all read as "unknown".
    case K::GetNextHopIfName: {
      if (!hash) return make_string_value("unknown");
      auto path = qt::path_entry(t, *hash);
      if (!path) return make_string_value("unknown");
      return make_string_value(qt::interface_name(t, path->interface).value_or("unknown"));
    }
    case K::GetFirstHopTimeout: {
      if (!hash) return RpcValue::f64(FIRST_HOP_BASE_S);
      auto bitrate = qt::path_interface_bitrate(t, *hash);
      // A bitrate of zero takes the base as well, which keeps the division below from dividing by
      // zero.
      if (!bitrate || *bitrate == 0) return RpcValue::f64(FIRST_HOP_BASE_S);
      // At 1000 this is 8 / 1000 * 500 + 6, or 10 seconds; the faster the interface, the closer
      // the result comes to the base.
      return RpcValue::f64(8.0 / static_cast<double>(*bitrate) * 500.0 + FIRST_HOP_BASE_S);
    }
    // These three kinds get none without any lookup.
    case K::GetPacketRssi:
    case K::GetPacketSnr:
    case K::GetPacketQ:
      return RpcValue::none();
    case K::GetLowestInterfaceBitrate: {
      auto lowest = min_interface_bitrate(core, context.stats, context.registry);
      return lowest ? reply_count(*lowest) : RpcValue::none();
    }
    case K::GetMediumPathTimeout: {
      auto lowest = min_interface_bitrate(core, context.stats, context.registry);
      if (!lowest || *lowest < 1) return RpcValue::f64(0.0);
      // The bitrate is raised to at least 5, which bounds the result: 1000 gives 8 + 6 = 14, while
      // 2 counts as 5 and gives 1600 + 6 = 1606. A lowest bitrate that is missing or zero has
      // already returned 0.0.
      return RpcValue::f64(2.0 * 4000.0 / static_cast<double>(std::max<std::uint64_t>(*lowest, 5)) + 6.0);
    }
    case K::GetBlackholedIdentities: {
      RpcDictItems entries;
      blackhole_row(t.blackholed_identities, entries);
      return RpcValue::dict(std::move(entries));
    }
    case K::IsBlackholed:
      return RpcValue::boolean(hash && t.blackholed_identities.contains(*hash));
    case K::DropPath:
      return RpcValue::boolean(hash && qt::remove_path_entry(t, *hash));
    case K::DropAllVia:
      // The reply is a number, so a short hash gives 0 and not false.
      return reply_count(hash ? qt::drop_all_via(t, *hash) : 0);
    case K::DropAnnounceQueues:
      // Each queue keeps its bitrate and pacing; only the waiting copies go.
      for (auto& [id, record] : t.interfaces)
        if (record.announce_queue) record.announce_queue->items.clear();
      // True even when no interface had a queue or nothing was waiting.
      return RpcValue::boolean(true);
    // Three outcomes: false for a short hash, true when blackhole_identity reports success, none
    // when it does not. The removal below follows the same pattern, with none for an identity that
    // was not listed.
    case K::BlackholeIdentity:
      if (!hash) return RpcValue::boolean(false);
      return qt::blackhole_identity(t, *hash, request.until, request.reason) ? RpcValue::boolean(true)
                                                                             : RpcValue::none();
    case K::UnblackholeIdentity:
      if (!hash) return RpcValue::boolean(false);
      return t.blackholed_identities.erase(*hash) != 0 ? RpcValue::boolean(true) : RpcValue::none();
    // From here to the last case a short hash and a failed call both read as false, so the client
    // cannot tell them apart.
    case K::DestinationDataUsed:
      return RpcValue::boolean(hash && t.storage.mark_destination_used(*hash, t.clock.now_ms()));
    case K::DestinationDataRetain:
      return RpcValue::boolean(hash && t.storage.retain_destination_data(*hash, t.clock.now_ms()));
    case K::DestinationDataUnretain:
      return RpcValue::boolean(hash && t.storage.unretain_destination_data(*hash, t.clock.now_ms()));
    case K::IdentityDataRetain:
      return RpcValue::boolean(hash && qt::retain_identity_data(t, *hash));
    case K::IdentityDataUnretain:
      return RpcValue::boolean(hash && qt::unretain_identity_data(t, *hash));
  }
  // Reached only by a kind that matches no case. With no default label, a compiler can warn when a
  // new kind is left out above.
  return RpcValue::none();
}

// Value and encoding are made in one call, so a lock held by the caller covers the encoding as
// well.
std::expected<quonet_core::Bytes, RpcError> handle_rpc_request(quonet_core::node::NodeCore& core,
                                                               const RpcRequest& request, RpcEncoding encoding,
                                                               const RpcHandlerContext& context) {
  return encode_rpc_reply(rpc_reply_value(core, request, context), encoding);
}

std::shared_ptr<const RpcDispatchContext> make_node_rpc_dispatch(RpcNodeAccess access) {
  auto context = std::make_shared<RpcDispatchContext>();
  // Has to come before the lambda below, which moves access away.
  context->storage_dir = access.storage_dir;
  context->dispatch =
      [access = std::move(access)](
          const RpcValue& value, RpcEncoding encoding,
          std::chrono::steady_clock::time_point start_instant) -> std::expected<quonet_core::Bytes, RpcError> {
    // Parsing needs no core state, so a malformed request is turned down before the mutex is
    // touched.
    auto request = parse_rpc_request_value(value);
    if (!request) return std::unexpected(request.error());
    // A request that does not parse is not logged as one.
    if (quonet_core::log::enabled(RPC_LOG_TARGET, quonet_core::log::Level::Debug)) {
      // Both texts are built only when debug logging is on.
      quonet_core::log::messagef(RPC_LOG_TARGET, quonet_core::log::Level::Debug, "RPC request: {} ({})",
                                 debug_text(*request), debug_text(encoding));
    }
    // Declared outside the locked block so that the reply outlives the lock; it is optional
    // because it can only be filled inside.
    std::optional<PreparedRpcReply> prepared;
    {
      auto core_lock = lock_or_recover(*access.core_mutex);
      RpcHandlerContext handler{
          start_instant, access.stats, access.registry, 0, access.storage_dir, access.discovered_interfaces};
      // The callback runs with the core mutex held, so it must not try to take that mutex itself.
      // Without a callback the count stays 0.
      if (access.auto_interface_peers) handler.auto_interface_peers = access.auto_interface_peers();
      prepared.emplace(prepare_rpc_reply(*access.core, *request, handler));
    }
    // The records were copied under the lock; the large replies are made
    // into values and encoded after it, so a big table never stalls the node.
    return encode_rpc_reply(std::move(*prepared).take(), encoding);
  };
  return context;
}

}  // namespace quonet_std::rpc
