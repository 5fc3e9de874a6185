#pragma once
// What a node brings up before its event loop runs, as far as this build
// has it: the node's shared-instance role and the configured interfaces.
//
// A node serving a shared instance binds its local socket and starts its
// RPC server before any configured interface is built, so that a second
// daemon on the same name stops before it opens a port or dials out. A node
// attached to a shared instance builds no configured interface: its only
// interface is its connection to the daemon.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quonet_std/driver/node_handle.h"

namespace quonet_std::assembly {

inline constexpr std::string_view SERVICES_LOG = "quonet_std::assembly::services";

struct RuntimeServicesSettings {
  // The instance name this node serves, when it shares its instance.
  std::optional<std::string> serve_instance{};
  // The instance name this node attaches to as a client.
  std::optional<std::string> connect_instance{};
  std::shared_ptr<driver::SharedCore> core{};
  std::shared_ptr<InterfaceStatsTable> interface_stats{};
  std::optional<std::filesystem::path> storage_dir{};
};

// Runs the start steps against one start's context; the entries in creation
// order, or the error that ends the start.
std::expected<std::vector<driver::InterfaceEntry>, RuntimeError> start_runtime_services(
    driver::ServicesContext& services, const RuntimeServicesSettings& settings);

// The same steps as the hook a node handle calls on every start.
driver::RuntimeServices runtime_services(RuntimeServicesSettings settings);

}  // namespace quonet_std::assembly
