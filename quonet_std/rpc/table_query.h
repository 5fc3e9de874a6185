#pragma once
// The tools' named "get" question to a shared instance. The reply stays an
// RPC value: a tool that prints JSON converts it with value_to_json, so JSON
// stays out of this header.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/rpc_error.h"
#include "quonet_std/rpc/value.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::rpc {

// {"get": name}; for "path_table" also "max_hops": None, so every path is
// listed.
RpcValue table_query_request(const std::string& name);

// An I/O failure as the runtime's I/O error; anything else (a refused login,
// a malformed reply) as a configuration error "shared-instance RPC error: {}".
RuntimeError table_query_error(const RpcError& error);

// One call on "vns/{instance}/rpc"; the reply as it came.
asio::awaitable<std::expected<RpcValue, RuntimeError>> query_path_table(std::string instance_name, std::string name,
                                                                        RpcKey key);

}  // namespace quonet_std::rpc
