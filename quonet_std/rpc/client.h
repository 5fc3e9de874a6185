#pragma once
// The client side of the RPC: one connection per call, authenticated both
// ways, one request, one reply, all within one deadline.

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/rpc_error.h"
#include "quonet_std/rpc/value.h"

namespace quonet_std::rpc {

// Over the connect, the handshake, the request and the reply.
inline constexpr std::chrono::seconds RPC_CALL_DEADLINE{5};

// Connects to the abstract socket `socket_name`, authenticates with `key`,
// sends the encoded request as one frame and returns the reply frame's payload
// (at most RPC_WRITE_CEILING bytes). A full backlog is waited out within the
// deadline; a refused connect fails at once.
asio::awaitable<std::expected<quonet_core::Bytes, RpcError>> rpc_call_bytes(std::string socket_name, RpcKey key,
                                                                            quonet_core::Bytes request);

// One request and its reply. Requests always go out as MessagePack; the reply
// is read as MessagePack, at most 1024 levels deep ("msgpack decode: {}").
asio::awaitable<std::expected<RpcValue, RpcError>> rpc_call(std::string socket_name, RpcKey key, RpcValue request);

// The request in MessagePack ("msgpack encode: {}", or the refusal of a value
// MessagePack cannot carry).
std::expected<quonet_core::Bytes, RpcError> encode_rpc_request(const RpcValue& request);

// A `Dict` of the pairs; a later equal key replaces an earlier one.
RpcValue make_dict_value(std::vector<std::pair<RpcValue, RpcValue>> pairs);

}  // namespace quonet_std::rpc
