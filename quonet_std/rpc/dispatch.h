#pragma once
// Answers the RPC socket's requests against the node core.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "quonet_core/bytes.h"
#include "quonet_core/node/node.h"
#include "quonet_std/rpc/interface_stats_reply.h"
#include "quonet_std/rpc/requests.h"
#include "quonet_std/rpc/rpc_error.h"
#include "quonet_std/rpc/server.h"
#include "quonet_std/rpc/value.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std::rpc {

// What a request is answered from besides the core.
struct RpcHandlerContext {
  std::chrono::steady_clock::time_point start_instant{};
  InterfaceStatsTable* stats = nullptr;
  InterfaceRegistryTable* registry = nullptr;
  // The AutoInterface orchestrators' peers, summed by the caller.
  std::uint64_t auto_interface_peers = 0;
  std::optional<std::filesystem::path> storage_dir{};
  // The listing of the discovered interfaces kept under the storage
  // directory; interface discovery, above the RPC, supplies it. Without it
  // the listing is empty.
  std::function<RpcValue(const std::filesystem::path& storage_dir)> discovered_interfaces{};
};

// A reply as taken under the core lock: the value itself, or for the large
// listings the records copied from the core and the step that makes them
// into the value, run once the lock is released.
class PreparedRpcReply {
 public:
  PreparedRpcReply(RpcValue value) : value_(std::move(value)) {}  // NOLINT: a plain reply converts
  static PreparedRpcReply later(std::move_only_function<RpcValue()> make) {
    PreparedRpcReply reply{RpcValue::none()};
    reply.make_ = std::move(make);
    return reply;
  }
  // Needs no lock.
  RpcValue take() &&;

 private:
  RpcValue value_;
  std::move_only_function<RpcValue()> make_;
};

// The caller holds the core lock; requests that change state change it here.
PreparedRpcReply prepare_rpc_reply(quonet_core::node::NodeCore& core, const RpcRequest& request,
                                   const RpcHandlerContext& context);

// The reply value, made at once. The caller holds the core lock.
RpcValue rpc_reply_value(quonet_core::node::NodeCore& core, const RpcRequest& request,
                         const RpcHandlerContext& context);

// The reply encoded in the request's encoding.
std::expected<quonet_core::Bytes, RpcError> handle_rpc_request(quonet_core::node::NodeCore& core,
                                                               const RpcRequest& request, RpcEncoding encoding,
                                                               const RpcHandlerContext& context);

// The core as the RPC server reaches it: the core and the mutex that guards it.
struct RpcNodeAccess {
  TrackedMutexBase* core_mutex = nullptr;
  quonet_core::node::NodeCore* core = nullptr;
  InterfaceStatsTable* stats = nullptr;
  InterfaceRegistryTable* registry = nullptr;
  // Counts the AutoInterface peers; called under the core lock.
  std::function<std::uint64_t()> auto_interface_peers{};
  std::optional<std::filesystem::path> storage_dir{};
  std::function<RpcValue(const std::filesystem::path& storage_dir)> discovered_interfaces{};
};

// The server's dispatch seam filled with the request decoding and
// handle_rpc_request, the core locked only around each request.
std::shared_ptr<const RpcDispatchContext> make_node_rpc_dispatch(RpcNodeAccess access);

}  // namespace quonet_std::rpc
