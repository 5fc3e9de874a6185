/*
 * Turns transport and node records into RPC dictionaries for the table replies. Most row functions
 * work on records already collected, append to the caller's container and keep what it holds. They
 * take interface names from the copy made by interface_name_table and shift core times through
 * rpc_time_value with the caller's base. local_link_row, interface_name_table and the two record
 * collectors read the core or transport directly, so these must run while that state cannot
 * change.
 */
#include "quonet_std/rpc/table_rows.h"

namespace quonet_std::rpc {

namespace {

RpcValue row_key(std::string_view key) { return make_string_value(key); }

RpcValue row_hash(const quonet_core::Hash16& hash) { return make_bytes_value(hash); }

// Counts travel as signed 64-bit integers, so a value must not exceed 2^63 - 1 to keep its sign.
RpcValue row_count(std::uint64_t value) { return RpcValue::i64(static_cast<std::int64_t>(value)); }

RpcValue row_optional_interface(const InterfaceNames& names, const std::optional<quonet_core::InterfaceId>& id) {
  // None means the record has no interface; an id that is present but has no registered name
  // becomes "unknown" instead, so a reader can tell the two apart.
  return id ? rpc_interface_value(names, *id) : RpcValue::none();
}

RpcValue row_optional_time(double base, const std::optional<std::uint64_t>& time) {
  return time ? RpcValue::f64(rpc_time_value(base, *time)) : RpcValue::none();
}

}  // namespace

// The base is the wall-clock second at which the core clock read 0. Dividing as a double keeps the
// milliseconds: base 1000.0 and 2500 ms give 1002.5, where integer division would give 1002.0.
double rpc_time_value(double base, std::uint64_t time_ms) { return base + static_cast<double>(time_ms) / 1000.0; }

RpcValue rpc_interface_value(const InterfaceNames& names, quonet_core::InterfaceId interface) {
  auto found = names.find(interface);
  // Both branches are made views so the conditional has one type; make_string_value then copies
  // the text, and the result does not depend on the map's lifetime.
  return make_string_value(found == names.end() ? std::string_view("unknown") : std::string_view(found->second));
}

InterfaceNames interface_name_table(const quonet_core::transport::Transport& transport) {
  InterfaceNames names;
  // Unnamed interfaces are left out, which is why their ids later show as "unknown". The end hint
  // only saves time when ids come in ascending order; the map is right in any order.
  for (const auto& [id, record] : transport.interfaces)
    if (record.name) names.emplace_hint(names.end(), id, *record.name);
  return names;
}

// Makes one row per path, in the order of the records. Keys within a row must be distinct, because
// emplace keeps the first value and silently drops a second one.
void path_table_row(std::span<const quonet_core::transport::PathRow> records, double base, const InterfaceNames& names,
                    RpcItems& out) {
  for (const auto& r : records) {
    RpcDictItems row;
    row.emplace(row_key("announce_emitted"), row_count(r.announce_emitted));
    row.emplace(row_key("expires"), RpcValue::f64(rpc_time_value(base, r.expires)));
    row.emplace(row_key("hash"), row_hash(r.hash));
    row.emplace(row_key("hops"), row_count(r.hops));
    row.emplace(row_key("interface"), rpc_interface_value(names, r.interface));
    row.emplace(row_key("timestamp"), RpcValue::f64(rpc_time_value(base, r.timestamp)));
    // A path with no separate next hop shows its own destination hash here, so "via" is a hash in
    // each row and never None.
    row.emplace(row_key("via"), row_hash(r.via.value_or(r.hash)));
    out.push_back(RpcValue::dict(std::move(row)));
  }
}

// Same shape as a path_table_row, but without "interface": these rows are nested in a tunnel's
// row, which names the interface once for all its paths.
void path_entry_row(std::span<const quonet_core::transport::TunnelPathRow> records, double base, RpcItems& out) {
  for (const auto& r : records) {
    RpcDictItems row;
    row.emplace(row_key("announce_emitted"), row_count(r.announce_emitted));
    row.emplace(row_key("expires"), RpcValue::f64(rpc_time_value(base, r.expires)));
    row.emplace(row_key("hash"), row_hash(r.destination));
    row.emplace(row_key("hops"), row_count(r.hops));
    row.emplace(row_key("timestamp"), RpcValue::f64(rpc_time_value(base, r.timestamp)));
    row.emplace(row_key("via"), row_hash(r.next_hop.value_or(r.destination)));
    out.push_back(RpcValue::dict(std::move(row)));
  }
}

void tunnel_row(std::span<const quonet_core::transport::TunnelRow> records, double base, const InterfaceNames& names,
                RpcItems& out) {
  for (const auto& r : records) {
    // The nested list is built first and then moved into the row. A tunnel without paths gets an
    // empty list, not None.
    RpcItems paths;
    path_entry_row(r.paths, base, paths);
    RpcDictItems row;
    row.emplace(row_key("expires"), RpcValue::f64(rpc_time_value(base, r.expires)));
    // A tunnel may have no interface at the moment, which shows as None.
    row.emplace(row_key("interface"), row_optional_interface(names, r.interface));
    row.emplace(row_key("paths"), RpcValue::list(std::move(paths)));
    row.emplace(row_key("tunnel_id"), make_bytes_value(r.tunnel_id));
    out.push_back(RpcValue::dict(std::move(row)));
  }
}

// Both interfaces are plain ids in this record, so an unregistered one reads "unknown" and neither
// field can be None.
void reverse_table_row(std::span<const quonet_core::transport::ReverseRow> records, double base,
                       const InterfaceNames& names, RpcItems& out) {
  for (const auto& r : records) {
    RpcDictItems row;
    row.emplace(row_key("hash"), row_hash(r.hash));
    row.emplace(row_key("outbound_interface"), rpc_interface_value(names, r.outbound_interface));
    row.emplace(row_key("receiving_interface"), rpc_interface_value(names, r.receiving_interface));
    row.emplace(row_key("timestamp"), RpcValue::f64(rpc_time_value(base, r.timestamp)));
    out.push_back(RpcValue::dict(std::move(row)));
  }
}

void announce_cache_row(std::span<const quonet_core::transport::AnnounceCacheRow> records, double base, RpcItems& out) {
  for (const auto& r : records) {
    RpcDictItems row;
    row.emplace(row_key("hash"), row_hash(r.hash));
    // An entry with no recorded use gives None rather than a time equal to the base, which would
    // look like a use at core time 0.
    row.emplace(row_key("last_used"), row_optional_time(base, r.last_used));
    row.emplace(row_key("packet_length"), row_count(r.packet_length));
    row.emplace(row_key("retained"), RpcValue::boolean(r.retained));
    out.push_back(RpcValue::dict(std::move(row)));
  }
}

// Takes the copies made by announce_table_records, where each entry is paired with the destination
// it is stored under; that key supplies "hash".
void announce_table_row(std::span<const AnnounceTableRecord> records, double base, const InterfaceNames& names,
                        RpcItems& out) {
  for (const auto& [destination, e] : records) {
    RpcDictItems row;
    row.emplace(row_key("attached_interface"), row_optional_interface(names, e.attached_interface));
    row.emplace(row_key("block_rebroadcasts"), RpcValue::boolean(e.block_rebroadcasts));
    row.emplace(row_key("hash"), row_hash(destination));
    row.emplace(row_key("hops"), row_count(e.hops));
    row.emplace(row_key("local_rebroadcasts"), row_count(e.local_rebroadcasts));
    row.emplace(row_key("packet_length"), row_count(e.packet_length()));
    row.emplace(row_key("receiving_interface"), rpc_interface_value(names, e.receiving_interface));
    // None when the entry holds no retransmit time.
    row.emplace(row_key("retransmit_timeout"), row_optional_time(base, e.retransmit_timeout));
    row.emplace(row_key("retries"), row_count(e.retries));
    row.emplace(row_key("timestamp"), RpcValue::f64(rpc_time_value(base, e.timestamp)));
    out.push_back(RpcValue::dict(std::move(row)));
  }
}

// Each link's two sides are shown by interface name, and both times go through the same base, so
// "timestamp" and "proof_timeout" can be subtracted from each other directly.
void link_table_row(std::span<const quonet_core::transport::LinkRow> records, double base, const InterfaceNames& names,
                    RpcItems& out) {
  for (const auto& r : records) {
    RpcDictItems row;
    row.emplace(row_key("destination_hash"), row_hash(r.destination_hash));
    row.emplace(row_key("hops"), row_count(r.hops));
    row.emplace(row_key("link_id"), row_hash(r.link_id));
    row.emplace(row_key("next_hop_interface"), rpc_interface_value(names, r.next_hop_interface));
    row.emplace(row_key("proof_timeout"), RpcValue::f64(rpc_time_value(base, r.proof_timeout)));
    row.emplace(row_key("receiving_interface"), rpc_interface_value(names, r.receiving_interface));
    row.emplace(row_key("remaining_hops"), row_count(r.remaining_hops));
    row.emplace(row_key("timestamp"), RpcValue::f64(rpc_time_value(base, r.timestamp)));
    row.emplace(row_key("validated"), RpcValue::boolean(r.validated));
    out.push_back(RpcValue::dict(std::move(row)));
  }
}

// Reports how many entries each requested table holds. Tunnels and local links are counted by the
// caller; the other tables are looked up by name in table_sizes.
void collections_census(std::span<const TransportTable> tables, std::uint64_t tunnel_count,
                        std::uint64_t local_link_count,
                        std::span<const quonet_core::transport::StorageTableSize> table_sizes, RpcItems& out) {
  for (TransportTable table : tables) {
    const std::string_view name = transport_table_name(table);
    // Keeps its default value when table_sizes has no entry of that name, so the table still gets
    // a row.
    RpcValue entries;
    if (table == TransportTable::Tunnels) {
      entries = row_count(tunnel_count);
    } else if (table == TransportTable::LocalLinks) {
      entries = row_count(local_link_count);
    } else {
      // The names in table_sizes must match transport_table_name byte for byte; the first match
      // wins.
      for (const auto& size : table_sizes) {
        if (size.name == name) {
          entries = row_count(size.entries);
          break;
        }
      }
    }
    RpcDictItems row;
    row.emplace(row_key("entries"), std::move(entries));
    row.emplace(row_key("name"), make_string_value(name));
    out.push_back(RpcValue::dict(std::move(row)));
  }
}

// Whatever is not known about an identity is sent as None, so each row has the same seven keys.
void identity_row(std::span<const quonet_core::node::KnownIdentityRow> records, double base,
                  const InterfaceNames& names, RpcItems& out) {
  for (const auto& r : records) {
    RpcDictItems row;
    row.emplace(row_key("destination_hash"), row_hash(r.destination_hash));
    row.emplace(row_key("hops"), r.hops ? row_count(*r.hops) : RpcValue::none());
    row.emplace(row_key("identity"), row_hash(r.identity_hash));
    row.emplace(row_key("interface"), row_optional_interface(names, r.interface));
    row.emplace(row_key("last_seen"), row_optional_time(base, r.last_seen_ms));
    row.emplace(row_key("name"), r.name ? make_string_value(*r.name) : RpcValue::none());
    // Unlike the path rows, a missing next hop stays None here and is not replaced by the
    // destination's hash.
    row.emplace(row_key("via"), r.next_hop ? row_hash(*r.next_hop) : RpcValue::none());
    out.push_back(RpcValue::dict(std::move(row)));
  }
}

// Fills a dictionary keyed by identity hash rather than a list of rows, so a client can look an
// identity up directly.
void blackhole_row(const std::map<quonet_core::Hash16, quonet_core::transport::BlackholeEntry>& entries,
                   RpcDictItems& out) {
  for (const auto& [identity, e] : entries) {
    RpcDictItems row;
    row.emplace(row_key("reason"), e.reason ? make_string_value(*e.reason) : RpcValue::none());
    row.emplace(row_key("source"), row_hash(e.source));
    // The stored end time is sent as it is, with no base added; None means the entry has no end
    // time.
    row.emplace(row_key("until"), e.until ? RpcValue::f64(*e.until) : RpcValue::none());
    // An identity already present in the caller's dictionary has its row replaced.
    out.insert_or_assign(row_hash(identity), RpcValue::dict(std::move(row)));
  }
}

RpcValue local_link_row(const quonet_core::node::NodeCore& core, std::uint64_t now_ms) {
  // Link times are kept in whole seconds, so the clock is cut down to match: 12999 ms becomes 12.
  const std::uint64_t now_s = now_ms / 1000;
  RpcItems rows;
  for (const auto& [id, link] : core.links) {
    // The starting value also covers a status outside the listed enumerators.
    std::string_view state = "pending";
    switch (link.status) {
      case quonet_core::LinkStatus::Pending:
        state = "pending";
        break;
      case quonet_core::LinkStatus::Handshake:
        state = "handshake";
        break;
      case quonet_core::LinkStatus::Active:
        state = "active";
        break;
      case quonet_core::LinkStatus::Stale:
        state = "stale";
        break;
      case quonet_core::LinkStatus::Closed:
        state = "closed";
        break;
    }
    // Stays empty both for a link with no interface and for one whose interface has no name;
    // "unknown" is not used in this table.
    std::string_view interface_text;
    if (link.attached_interface) {
      auto name = quonet_core::transport::interface_name(core.transport, *link.attached_interface);
      if (name) interface_text = *name;
    }
    RpcDictItems row;
    // A link not yet established has no age and gives None. The comparison guards the unsigned
    // subtraction: established at 15 with the clock at 12 gives 0 instead of wrapping to a huge
    // number.
    row.emplace(
        row_key("age"),
        link.established_at_s
            ? RpcValue::f64(static_cast<double>(now_s > *link.established_at_s ? now_s - *link.established_at_s : 0))
            : RpcValue::none());
    row.emplace(row_key("destination_hash"), row_hash(link.destination_hash));
    row.emplace(row_key("interface"), make_string_value(interface_text));
    row.emplace(row_key("link_id"), make_bytes_value(link.link_id.bytes));
    row.emplace(row_key("state"), make_string_value(state));
    rows.push_back(RpcValue::dict(std::move(row)));
  }
  return RpcValue::list(std::move(rows));
}

// Lists the keys first, then looks each one up and copies its entry into the result. A key whose
// lookup finds nothing is skipped, so there may be fewer records than keys.
std::vector<AnnounceTableRecord> announce_table_records(const quonet_core::transport::Transport& transport) {
  std::vector<AnnounceTableRecord> records;
  for (const auto& key : transport.storage.announce_table_keys()) {
    if (const auto* entry = transport.storage.get_announce_entry(key)) records.push_back({key, *entry});
  }
  return records;
}

// Works as announce_table_records does, on the announce-rate entries.
std::vector<RateTableRecord> rate_table_records(const quonet_core::transport::Transport& transport) {
  std::vector<RateTableRecord> records;
  for (const auto& key : transport.storage.announce_rate_keys()) {
    if (const auto* entry = transport.storage.get_announce_rate(key)) records.push_back({key, *entry});
  }
  return records;
}

}  // namespace quonet_std::rpc
