/*
 * Asks the daemon one question per call about a destination and reduces the reply to a plain
 * value. ask_about_destination passes the RPC error back, while the two query functions on top of
 * it fold a failed call and an unusable reply alike into nullopt, so their callers cannot tell the
 * two apart.
 */
#include "quonet_cli/tools/daemon_queries.h"

#include "quonet_cli/tools/hex_decode.h"
#include "quonet_core/bytes.h"
#include "quonet_std/rpc/client.h"
#include "quonet_std/rpc/socket_address.h"

namespace quonet_cli::tools {

namespace rpc = quonet_std::rpc;

// The body starts only when awaited, and `daemon` and `what` are borrowed, so both must outlive
// the await.
asio::awaitable<std::expected<rpc::RpcValue, rpc::RpcError>> ask_about_destination(
    const DaemonRpc& daemon, std::string_view what, std::array<std::uint8_t, 16> destination) {
  rpc::RpcValue request = rpc::make_dict_value({
      {rpc::make_string_value("get"), rpc::make_string_value(what)},
      {rpc::make_string_value("destination_hash"), rpc::make_bytes_value(destination)},
  });
  std::string socket_name = rpc::rpc_socket_name(daemon.instance_name);
  co_return co_await rpc::rpc_call(std::move(socket_name), daemon.key, std::move(request));
}

std::optional<std::string> reply_text(const rpc::RpcValue& reply) {
  if (const std::string* text = reply.get_string()) return *text;
  if (const quonet_core::Bytes* bytes = reply.get_bytes()) return quonet_core::to_hex(*bytes);
  return std::nullopt;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> query_next_hop(const DaemonRpc& daemon,
                                                                         std::array<std::uint8_t, 16> destination) {
  auto reply = co_await ask_about_destination(daemon, "next_hop", destination);
  if (!reply) co_return std::nullopt;
  auto text = reply_text(*reply);
  if (!text) co_return std::nullopt;
  // A byte-string reply was made into hex by reply_text and is decoded back here, so both forms of
  // reply give the same bytes.
  auto decoded = decode_hex(*text);
  if (!decoded) co_return std::nullopt;
  co_return std::move(*decoded);
}

asio::awaitable<std::optional<std::string>> query_next_hop_if_name(const DaemonRpc& daemon,
                                                                   std::array<std::uint8_t, 16> destination) {
  auto reply = co_await ask_about_destination(daemon, "next_hop_if_name", destination);
  if (!reply) co_return std::nullopt;
  // No reply_text here: a byte string would come out as hex digits, which are not an interface
  // name.
  if (const std::string* text = reply->get_string()) co_return *text;
  co_return std::nullopt;
}

}  // namespace quonet_cli::tools
