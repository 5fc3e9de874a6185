#pragma once
// The answering side of remote management: a "/status" request that the
// management destination admitted (only identities on its allow list get
// this far) is answered with the node's interface statistics, and with the
// size of the link table when the request asks for it. A reply too large for
// one link packet goes back as a response resource.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_core/node/node_event.h"
#include "quonet_std/driver/completion_mirror.h"
#include "quonet_std/driver/dispatch.h"
#include "quonet_std/driver/node_handle.h"
#include "quonet_std/driver/node_types.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/rpc/interface_stats_reply.h"

namespace quonet_std::services {

inline constexpr std::string_view REMOTE_MANAGEMENT_LOG = "quonet_std::services::remote_management";
inline constexpr std::string_view REMOTE_STATUS_PATH = "/status";

// What the reply is built from besides the core; absent tables count as empty.
struct RemoteManagementContext {
  std::chrono::steady_clock::time_point start_instant = std::chrono::steady_clock::now();
  std::shared_ptr<InterfaceStatsTable> stats;
  std::shared_ptr<rpc::InterfaceRegistryTable> registry;
  // The AutoInterface peers of every orchestrator.
  std::function<std::uint64_t()> auto_interface_peers;
  std::shared_ptr<driver::CompletionMirror> mirror;
};

// True only for a MessagePack array whose first element is true; any other
// body, readable or not, asks for no link count.
bool remote_status_wants_link_count(quonet_core::ByteView data);

// The reply's output, or none (another path, another destination, or a
// failure already warned of).
std::optional<quonet_core::node::NodeOutput> handle_remote_status(
    const RemoteManagementContext& context, driver::SharedCore& core,
    const quonet_core::node::event::RequestReceived& request);

// The dispatcher's handler around handle_remote_status.
driver::RemoteManagementHandler remote_management_handler(RemoteManagementContext context);

// Gives a node whose core holds a management destination its answering
// side, reading the node's own statistics, registry and completion mirror.
// A node without the destination gets no handler.
void install_remote_management(driver::VarimeshNode& node);

}  // namespace quonet_std::services
