#pragma once
// The client side of the RPC: one connection per call, authenticated both
// ways, one request, one reply, all within one deadline.

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/wire_types.h"

namespace quonet_std::rpc {

// Over the connect, the handshake, the request and the reply.
inline constexpr std::chrono::seconds RPC_CALL_DEADLINE{5};

// Connects to the abstract socket `socket_name`, authenticates with `key`,
// sends the encoded request as one frame and returns the reply frame's payload
// (at most RPC_WRITE_CEILING bytes). A full backlog is waited out within the
// deadline; a refused connect fails at once.
asio::awaitable<std::expected<quonet_core::Bytes, RpcError>> rpc_call_bytes(std::string socket_name, RpcKey key,
                                                                            quonet_core::Bytes request);

}  // namespace quonet_std::rpc
