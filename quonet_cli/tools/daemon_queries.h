#pragma once
// The questions qnpath and qnprobe ask the daemon about one destination over
// its RPC socket, each on a connection of its own.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/rpc_error.h"
#include "quonet_std/rpc/value.h"

namespace quonet_cli::tools {

// The daemon a tool talks to: its instance and the key its RPC admits.
struct DaemonRpc {
  std::string instance_name;
  quonet_std::rpc::RpcKey key;
};

// {"get": what, "destination_hash": the 16 bytes}.
asio::awaitable<std::expected<quonet_std::rpc::RpcValue, quonet_std::rpc::RpcError>> ask_about_destination(
    const DaemonRpc& daemon, std::string_view what, std::array<std::uint8_t, 16> destination);

// A reply as text: text as it is, a byte string as lowercase hexadecimal.
std::optional<std::string> reply_text(const quonet_std::rpc::RpcValue& reply);

// The next hop's hash, when the daemon names one in hexadecimal.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> query_next_hop(const DaemonRpc& daemon,
                                                                         std::array<std::uint8_t, 16> destination);

// The name of the interface the path leaves on, when the reply is text.
asio::awaitable<std::optional<std::string>> query_next_hop_if_name(const DaemonRpc& daemon,
                                                                   std::array<std::uint8_t, 16> destination);

}  // namespace quonet_cli::tools
