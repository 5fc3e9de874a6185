#pragma once
// Request decoding with the choice of encoding, and reply encoding in the
// request's encoding.

#include <expected>
#include <utility>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/rpc_error.h"
#include "quonet_std/rpc/value.h"

namespace quonet_std::rpc {

// A request whose first byte is pickle's PROTO opcode (0x80) is pickle
// (PickleError "deserialize: {}" on failure); anything else, the empty
// request included, is MessagePack.
std::expected<std::pair<RpcValue, RpcEncoding>, RpcError> decode_rpc_value(quonet_core::ByteView request);

// MessagePack, or pickle protocol 3 (PickleError "serialize: {}" on failure).
std::expected<quonet_core::Bytes, RpcError> encode_rpc_reply(const RpcValue& value, RpcEncoding encoding);

}  // namespace quonet_std::rpc
