/*
 * Turns the dictionary a client sends into one typed request, and turns requests back into text
 * for diagnostics. Bytes go through the codec first, then the decoded value is matched on its
 * leading key, such as "get" or "drop", and the command under that key picks the kind. One mapping
 * from kind to hash field serves both directions, so parsing and printing agree on which hash a
 * request carries. A failed parse gives an error and no partial request. Nothing here keeps state
 * between calls.
 */
#include "quonet_std/rpc/requests.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quonet_std/rpc/codec.h"

namespace quonet_std::rpc {

namespace {

// Indexed by the numeric value of RpcRequestKind, so the order must match the enum exactly:
// GetNextHop has value 8 and its name is the ninth entry. A missing entry would still compile and
// leave an empty name at the end, while one too many would not compile.
constexpr std::array<std::string_view, RPC_REQUEST_KIND_COUNT> RPC_REQUEST_NAMES = {
    "GetInterfaceStats",
    "GetLinkCount",
    "GetLinkTable",
    "GetPathTable",
    "GetTransportTables",
    "GetIdentityTable",
    "GetDiscoveredInterfaces",
    "GetRateTable",
    "GetNextHop",
    "GetNextHopIfName",
    "GetFirstHopTimeout",
    "GetPacketRssi",
    "GetPacketSnr",
    "GetPacketQ",
    "GetLowestInterfaceBitrate",
    "GetMediumPathTimeout",
    "GetActiveLinkCount",
    "GetBlackholedIdentities",
    "IsBlackholed",
    "DropPath",
    "DropAllVia",
    "DropAnnounceQueues",
    "BlackholeIdentity",
    "UnblackholeIdentity",
    "DestinationDataUsed",
    "DestinationDataRetain",
    "DestinationDataUnretain",
    "IdentityDataRetain",
    "IdentityDataUnretain",
};

// A kind carries at most one hash, which is why a single value is enough to say which dictionary
// key fills RpcRequest::hash.
enum class RequestHashField : std::uint8_t { None, Destination, Packet, Identity };

// The default means that a new kind taking a hash must be listed here. Otherwise the "get" parser
// would accept it without its hash, and debug_text would not print one.
RequestHashField request_hash_field(RpcRequestKind kind) {
  using K = RpcRequestKind;
  switch (kind) {
    case K::GetNextHop:
    case K::GetNextHopIfName:
    case K::GetFirstHopTimeout:
    case K::DropPath:
    case K::DropAllVia:
    case K::DestinationDataUsed:
    case K::DestinationDataRetain:
    case K::DestinationDataUnretain:
      return RequestHashField::Destination;
    case K::GetPacketRssi:
    case K::GetPacketSnr:
    case K::GetPacketQ:
      return RequestHashField::Packet;
    case K::IsBlackholed:
    case K::BlackholeIdentity:
    case K::UnblackholeIdentity:
    case K::IdentityDataRetain:
    case K::IdentityDataUnretain:
      return RequestHashField::Identity;
    default:
      return RequestHashField::None;
  }
}

// Gives the wire key, which is also used as the label in debug_text. The empty result for None is
// not used as a key, since callers here ask only for kinds that have a hash.
std::string_view hash_field_key(RequestHashField field) {
  switch (field) {
    case RequestHashField::Destination:
      return "destination_hash";
    case RequestHashField::Packet:
      return "packet_hash";
    case RequestHashField::Identity:
      return "identity_hash";
    case RequestHashField::None:
      break;
  }
  return "";
}

RpcError request_format_error(std::string text) { return RpcError::invalid_message_format(std::move(text)); }

// Reads the hash field the kind needs; "missing {key}" without it.
std::expected<RpcRequest, RpcError> request_with_hash(const RpcDictItems& dict, RpcRequestKind kind) {
  const std::string_view key = hash_field_key(request_hash_field(kind));
  // Only presence is checked. The length is not, so code that uses the hash must be ready for any
  // size.
  auto hash = dict_get_bytes(dict, key);
  if (!hash) return std::unexpected(request_format_error(fmt::format("missing {}", key)));
  RpcRequest request;
  request.kind = kind;
  request.hash = std::move(*hash);
  return request;
}

// Looks the command up by exact text in a small table, then fills in only what that kind needs.
// For example, "next_hop" maps to GetNextHop, whose hash field is Destination, so the dictionary
// must also hold "destination_hash" or the result is "missing destination_hash".
std::expected<RpcRequest, RpcError> parse_get_request(const RpcDictItems& dict, const std::string& command) {
  using K = RpcRequestKind;
  struct GetCommand {
    std::string_view text;
    K kind;
  };
  static constexpr GetCommand commands[] = {
      {"interface_stats", K::GetInterfaceStats},
      {"link_count", K::GetLinkCount},
      {"link_table", K::GetLinkTable},
      {"path_table", K::GetPathTable},
      {"transport_tables", K::GetTransportTables},
      {"identities", K::GetIdentityTable},
      {"discovered_interfaces", K::GetDiscoveredInterfaces},
      {"rate_table", K::GetRateTable},
      {"next_hop", K::GetNextHop},
      {"next_hop_if_name", K::GetNextHopIfName},
      {"first_hop_timeout", K::GetFirstHopTimeout},
      {"packet_rssi", K::GetPacketRssi},
      {"packet_snr", K::GetPacketSnr},
      {"packet_q", K::GetPacketQ},
      {"lowest_interface_bitrate", K::GetLowestInterfaceBitrate},
      {"medium_path_timeout", K::GetMediumPathTimeout},
      {"active_link_count", K::GetActiveLinkCount},
      {"blackholed_identities", K::GetBlackholedIdentities},
      {"is_blackholed", K::IsBlackholed},
  };
  for (const GetCommand& c : commands) {
    if (c.text != command) continue;
    // Returning here skips the max_hops and rows steps below, which is fine because neither of
    // those two kinds takes a hash. A kind needing both a hash and another field would have to be
    // handled before this line.
    if (request_hash_field(c.kind) != RequestHashField::None) return request_with_hash(dict, c.kind);
    RpcRequest request;
    request.kind = c.kind;
    if (c.kind == K::GetPathTable) request.max_hops = request_max_hops(dict);
    if (c.kind == K::GetTransportTables) {
      auto rows = parse_transport_table_rows(dict);
      // A bad row name fails the whole request instead of being dropped from the list.
      if (!rows) return std::unexpected(rows.error());
      request.rows = std::move(*rows);
    }
    return request;
  }
  return std::unexpected(request_format_error(fmt::format("unknown get command: {}", command)));
}

// The first two commands need "destination_hash", while "announce_queues" takes no argument and
// leaves every other field at its default.
std::expected<RpcRequest, RpcError> parse_drop_request(const RpcDictItems& dict, const std::string& command) {
  if (command == "path") return request_with_hash(dict, RpcRequestKind::DropPath);
  if (command == "all_via") return request_with_hash(dict, RpcRequestKind::DropAllVia);
  if (command == "announce_queues") return RpcRequest{.kind = RpcRequestKind::DropAnnounceQueues};
  return std::unexpected(request_format_error(fmt::format("unknown drop command: {}", command)));
}

// Wrapping the hash in a bytes value makes it print the same way as bytes inside any other RPC
// value.
std::string debug_hash_text(const quonet_core::Bytes& hash) { return debug_text(make_bytes_value(hash)); }

}  // namespace

std::string_view transport_table_name(TransportTable table) {
  switch (table) {
    case TransportTable::PathTable:
      return "path_table";
    case TransportTable::ReverseTable:
      return "reverse_table";
    case TransportTable::LinkTable:
      return "link_table";
    case TransportTable::AnnounceTable:
      return "announce_table";
    case TransportTable::AnnounceCache:
      return "announce_cache";
    case TransportTable::Tunnels:
      return "tunnels";
    case TransportTable::LocalLinks:
      return "local_links";
  }
  return "";
}

// at() checks the range, so a kind cast from a number of 29 or more throws std::out_of_range
// instead of reading past the table.
std::string_view rpc_request_name(RpcRequestKind kind) { return RPC_REQUEST_NAMES.at(static_cast<std::size_t>(kind)); }

// Collects the fields first, the hash ahead of those special to the kind, so that the braces
// appear only if there is something to put in them. GetPathTable with max_hops 3 gives
// "GetPathTable { max_hops: Some(3) }", and GetLinkCount gives just its name.
std::string debug_text(const RpcRequest& request) {
  std::vector<std::string> fields;
  const RequestHashField hash_field = request_hash_field(request.kind);
  if (hash_field != RequestHashField::None)
    fields.push_back(fmt::format("{}: {}", hash_field_key(hash_field), debug_hash_text(request.hash)));
  switch (request.kind) {
    case RpcRequestKind::GetPathTable:
      fields.push_back(fmt::format(
          "max_hops: {}", request.max_hops ? fmt::format("Some({})", *request.max_hops) : std::string("None")));
      break;
    case RpcRequestKind::GetTransportTables: {
      std::vector<std::string> names;
      for (TransportTable table : request.rows) names.push_back(fmt::format("\"{}\"", transport_table_name(table)));
      fields.push_back(fmt::format("rows: [{}]", fmt::join(names, ", ")));
      break;
    }
    case RpcRequestKind::BlackholeIdentity:
      fields.push_back(
          fmt::format("until: {}", request.until ? fmt::format("Some({})", *request.until) : std::string("None")));
      // The debug format quotes and escapes the reason, so line breaks or quotes in client text
      // cannot blur the output.
      fields.push_back(
          fmt::format("reason: {}", request.reason ? fmt::format("Some({:?})", *request.reason) : std::string("None")));
      break;
    default:
      break;
  }
  const std::string_view name = rpc_request_name(request.kind);
  if (fields.empty()) return std::string(name);
  return fmt::format("{} {{ {} }}", name, fmt::join(fields, ", "));
}

std::expected<std::vector<TransportTable>, RpcError> parse_transport_table_rows(const RpcDictItems& dict) {
  std::vector<TransportTable> rows;
  auto found = dict.find(std::string_view("rows"));
  // An absent "rows", or one that is not a list, is not an error: it gives the same empty result
  // as an empty list.
  if (found == dict.end() || found->second.kind() != RpcValue::Kind::List) return rows;
  for (const RpcValue& element : *found->second.get_items()) {
    const std::string* text = element.get_string();
    if (text == nullptr) return std::unexpected(request_format_error("transport_tables rows must be strings"));
    std::optional<TransportTable> table;
    // Matching against transport_table_name keeps the accepted names and the printed ones the
    // same. A table must be in ALL_TRANSPORT_TABLES to be requestable.
    for (TransportTable candidate : ALL_TRANSPORT_TABLES)
      if (transport_table_name(candidate) == *text) table = candidate;
    if (!table) return std::unexpected(request_format_error(fmt::format("unknown transport table: {}", *text)));
    // Repeats are dropped, so ["tunnels", "link_table", "tunnels"] becomes Tunnels, LinkTable. The
    // result can thus never be longer than the set of tables, however long the client's list is.
    if (std::find(rows.begin(), rows.end(), *table) == rows.end()) rows.push_back(*table);
  }
  return rows;
}

// The keys are tried in a fixed order and the first usable one decides: a dictionary with both
// "get" and "drop" is a get. Once a key is chosen there is no falling back, so an unknown get
// command fails even if a valid "drop" is present.
std::expected<RpcRequest, RpcError> parse_rpc_request_value(const RpcValue& value) {
  const RpcDictItems* dict = value.kind() == RpcValue::Kind::Dict ? value.get_dict() : nullptr;
  if (dict == nullptr) return std::unexpected(request_format_error("expected dict"));

  if (auto command = dict_get_string(*dict, "get")) return parse_get_request(*dict, *command);
  if (auto command = dict_get_string(*dict, "drop")) return parse_drop_request(*dict, *command);
  if (auto identity = dict_get_bytes(*dict, "blackhole_identity")) {
    RpcRequest request;
    request.kind = RpcRequestKind::BlackholeIdentity;
    request.hash = std::move(*identity);
    auto until = dict->find(std::string_view("until"));
    // Both extras are optional. An "until" that get_f64 does not yield leaves the field empty, and
    // the request still succeeds.
    if (until != dict->end() && until->second.get_f64() != nullptr) request.until = *until->second.get_f64();
    request.reason = dict_get_string(*dict, "reason");
    return request;
  }
  if (auto identity = dict_get_bytes(*dict, "unblackhole_identity")) {
    RpcRequest request;
    request.kind = RpcRequestKind::UnblackholeIdentity;
    request.hash = std::move(*identity);
    return request;
  }
  if (auto operation = dict_get_string(*dict, "destination_data")) {
    // Tested before the operation, so a request with no hash and an unknown operation reports the
    // missing hash. The hash itself is read again by request_with_hash below.
    if (!dict_get_bytes(*dict, "destination_hash"))
      return std::unexpected(request_format_error("missing destination_hash"));
    // Has no initial value: each branch must either set it or return before it is used.
    RpcRequestKind kind;
    if (*operation == "used") {
      kind = RpcRequestKind::DestinationDataUsed;
    } else if (*operation == "retain") {
      kind = RpcRequestKind::DestinationDataRetain;
    } else if (*operation == "unretain") {
      kind = RpcRequestKind::DestinationDataUnretain;
    } else {
      return std::unexpected(request_format_error(fmt::format("unknown destination_data operation: {}", *operation)));
    }
    return request_with_hash(*dict, kind);
  }
  if (auto operation = dict_get_string(*dict, "identity_data")) {
    // Same order of checks as for destination_data, but here "used" is not an operation and ends
    // in the unknown-operation error.
    if (!dict_get_bytes(*dict, "identity_hash")) return std::unexpected(request_format_error("missing identity_hash"));
    RpcRequestKind kind;
    if (*operation == "retain") {
      kind = RpcRequestKind::IdentityDataRetain;
    } else if (*operation == "unretain") {
      kind = RpcRequestKind::IdentityDataUnretain;
    } else {
      return std::unexpected(request_format_error(fmt::format("unknown identity_data operation: {}", *operation)));
    }
    return request_with_hash(*dict, kind);
  }
  return std::unexpected(request_format_error("unrecognized request"));
}

// Errors from decoding and from parsing are passed on unchanged. The encoding found while decoding
// is returned beside the request because the request itself does not record it.
std::expected<std::pair<RpcRequest, RpcEncoding>, RpcError> parse_rpc_request(quonet_core::ByteView request) {
  auto decoded = decode_rpc_value(request);
  if (!decoded) return std::unexpected(decoded.error());
  auto parsed = parse_rpc_request_value(decoded->first);
  if (!parsed) return std::unexpected(parsed.error());
  return std::pair{std::move(*parsed), decoded->second};
}

}  // namespace quonet_std::rpc
