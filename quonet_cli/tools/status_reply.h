#pragma once
// What one status fetch of qnstatus yields, and how a remote node's answer to
// "/status" turns into it. The answer is MessagePack from the network: it is
// read with a nesting limit and every value is converted, none trusted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/msgpack_value.h"

namespace quonet_cli::tools {

struct StatusReport {
  nlohmann::json stats;  // the interface-statistics record
  std::optional<std::int64_t> link_count;
};

// nil → null, non-finite floats → null, byte strings, extensions and texts
// that are not UTF-8 → lower-case hex text, maps → objects keyed by
// msgpack_key_text (a later duplicate key replaces an earlier one).
nlohmann::json msgpack_to_json(const quonet_std::rpc::MsgpackValue& value);

// A map key as object key: nil "null", scalars their display text, UTF-8
// text unchanged, other texts and byte strings as hex, containers and
// extensions their display text as MessagePack values.
std::string msgpack_key_text(const quonet_std::rpc::MsgpackValue& key);

// An inline reply: the array [statistics, link count?].
std::expected<StatusReport, std::string> decode_status_response(quonet_core::ByteView data);
// A reply that travelled as a resource: [request id, [statistics, link count?]].
std::expected<StatusReport, std::string> decode_status_resource(quonet_core::ByteView data);
std::expected<StatusReport, std::string> decode_status_array(const quonet_std::rpc::MsgpackValue& value);

}  // namespace quonet_cli::tools
