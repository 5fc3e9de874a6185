#pragma once
// The request vocabulary of the RPC socket: the dictionary a client sends,
// decoded into one of the requests the dispatcher answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/rpc_error.h"
#include "quonet_std/rpc/value.h"

namespace quonet_std::rpc {

enum class RpcRequestKind : std::uint8_t {
  GetInterfaceStats,
  GetLinkCount,
  GetLinkTable,
  GetPathTable,
  GetTransportTables,
  GetIdentityTable,
  GetDiscoveredInterfaces,
  GetRateTable,
  GetNextHop,
  GetNextHopIfName,
  GetFirstHopTimeout,
  GetPacketRssi,
  GetPacketSnr,
  GetPacketQ,
  GetLowestInterfaceBitrate,
  GetMediumPathTimeout,
  GetActiveLinkCount,
  GetBlackholedIdentities,
  IsBlackholed,
  DropPath,
  DropAllVia,
  DropAnnounceQueues,
  BlackholeIdentity,
  UnblackholeIdentity,
  DestinationDataUsed,
  DestinationDataRetain,
  DestinationDataUnretain,
  IdentityDataRetain,
  IdentityDataUnretain,
};

inline constexpr std::size_t RPC_REQUEST_KIND_COUNT = 29;

// The tables a "transport_tables" request may ask rows of, in census order.
enum class TransportTable : std::uint8_t {
  PathTable,
  ReverseTable,
  LinkTable,
  AnnounceTable,
  AnnounceCache,
  Tunnels,
  LocalLinks,
};

inline constexpr TransportTable ALL_TRANSPORT_TABLES[] = {
    TransportTable::PathTable,     TransportTable::ReverseTable,  TransportTable::LinkTable,
    TransportTable::AnnounceTable, TransportTable::AnnounceCache, TransportTable::Tunnels,
    TransportTable::LocalLinks,
};

// "path_table", "reverse_table", ...
std::string_view transport_table_name(TransportTable table);

// One decoded request. Which fields carry meaning depends on the kind; the
// hash is kept as received, whatever its length.
struct RpcRequest {
  RpcRequestKind kind = RpcRequestKind::GetInterfaceStats;
  // destination_hash, packet_hash or identity_hash, by kind.
  quonet_core::Bytes hash{};
  std::optional<std::int64_t> max_hops{};
  std::vector<TransportTable> rows{};
  std::optional<double> until{};
  std::optional<std::string> reason{};

  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

// The variant's name, e.g. "GetPathTable".
std::string_view rpc_request_name(RpcRequestKind kind);
// "DropPath { destination_hash: Bytes(...) }"; the name alone without fields.
std::string debug_text(const RpcRequest& request);

// "rows" of a "transport_tables" request: first occurrences in request order.
std::expected<std::vector<TransportTable>, RpcError> parse_transport_table_rows(const RpcDictItems& dict);
// A decoded value to a request.
std::expected<RpcRequest, RpcError> parse_rpc_request_value(const RpcValue& value);
// The request bytes to a request and the encoding its reply must use.
std::expected<std::pair<RpcRequest, RpcEncoding>, RpcError> parse_rpc_request(quonet_core::ByteView request);

}  // namespace quonet_std::rpc
