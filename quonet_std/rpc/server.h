#pragma once
// The daemon's RPC server: an abstract Unix socket "vns/{instance}/rpc", an
// accept loop, and one task per connection that authenticates both ways,
// reads one request, hands it to the dispatcher and writes one reply.
//
// A local user reaches the socket before proving anything, so the server
// bounds what a connection may hold: a deadline to deliver the request, a
// deadline to take the reply, and a cap on connections served at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "quonet_core/bytes.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/rpc_error.h"
#include "quonet_std/rpc/value.h"

namespace asio {
class io_context;
}

namespace quonet_std::rpc {

// Log target of every RPC line.
inline constexpr std::string_view RPC_LOG_TARGET = "quonet_std::rpc";

// What every connection hands its decoded request to, with the encoding the
// reply must use. The dispatcher takes the core lock itself, only around its
// own work, and returns the encoded reply or the error that ends the
// connection without one.
struct RpcDispatchContext {
  std::function<std::expected<quonet_core::Bytes, RpcError>(const RpcValue& request, RpcEncoding encoding,
                                                            std::chrono::steady_clock::time_point start_instant)>
      dispatch;
  std::optional<std::filesystem::path> storage_dir;
};

struct RpcServerLimits {
  // From accept until the request is read (the handshake included).
  std::chrono::milliseconds request_deadline{5000};
  // For writing the reply.
  std::chrono::milliseconds reply_deadline{5000};
  // Connections served at once; beyond it clients wait in the backlog.
  std::size_t max_connections = 64;
  int backlog = 128;
};

// Binds and listens on "vns/{instance_name}/rpc" and starts the accept loop on
// `io`, which must be run by one thread. Returns at once; the loop and its
// connections live as long as `io` runs.
std::expected<void, std::error_code> start_rpc_server(asio::io_context& io, std::string_view instance_name,
                                                      const RpcKey& key,
                                                      std::chrono::steady_clock::time_point start_instant,
                                                      std::shared_ptr<const RpcDispatchContext> context,
                                                      const RpcServerLimits& limits = {});

}  // namespace quonet_std::rpc
