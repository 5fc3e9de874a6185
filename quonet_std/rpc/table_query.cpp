/*
 * Asks a shared instance for one named table in a single RPC call and turns a failed call into a
 * runtime error.
 */
#include "quonet_std/rpc/table_query.h"

#include "quonet_std/rpc/client.h"
#include "quonet_std/rpc/socket_address.h"

namespace quonet_std::rpc {

RpcValue table_query_request(const std::string& name) {
  std::vector<std::pair<RpcValue, RpcValue>> pairs{{make_string_value("get"), make_string_value(name)}};
  // None is sent rather than a number, and request_max_hops reads it as no limit given.
  if (name == "path_table") pairs.emplace_back(make_string_value("max_hops"), RpcValue::none());
  return make_dict_value(std::move(pairs));
}

RuntimeError table_query_error(const RpcError& error) {
  if (error.kind == RpcError::Kind::Io) return RuntimeError::io(error.io.message());
  return RuntimeError::configuration("shared-instance RPC error: " + error.display());
}

// The parameters are taken by value so the coroutine owns them while it is suspended; all three
// are moved into the call.
asio::awaitable<std::expected<RpcValue, RuntimeError>> query_path_table(std::string instance_name, std::string name,
                                                                        RpcKey key) {
  std::string socket_name = rpc_socket_name(instance_name);
  RpcValue request = table_query_request(name);
  auto reply = co_await rpc_call(std::move(socket_name), std::move(key), std::move(request));
  if (!reply) co_return std::unexpected(table_query_error(reply.error()));
  co_return std::move(*reply);
}

}  // namespace quonet_std::rpc
