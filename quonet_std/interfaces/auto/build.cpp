/*
 * Translates one configuration section into AutoInterfaceSettings and starts the orchestrator with
 * them. The settings are checked before anything is started, so a bad value comes back as an error
 * with nothing to undo. A successful start is handed to the registry, if there is one, and logged.
 */
#include "quonet_std/interfaces/auto/build.h"

#include "quonet_core/log.h"
#include "quonet_std/interfaces/auto/orchestrator.h"

namespace quonet_std::interfaces::auto_ {

namespace {

using quonet_core::log::Level;
using quonet_core::log::messagef;

}  // namespace

driver::BuildResult build_auto_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                         const driver::InterfaceBuildContext& context) {
  AutoInterfaceSettings s;
  s.id = index;
  s.name = config.name;
  s.shared_lines = context.shared_lines;
  if (config.multicast_address_type) {
    auto type = parse_multicast_address_type(config.name, *config.multicast_address_type);
    if (!type) return std::unexpected(RuntimeError::configuration(type.error()));
    s.multicast_address_type = *type;
  }
  // A key the section leaves out keeps the default from AutoInterfaceSettings.
  if (config.group_id) s.group_id = *config.group_id;
  if (config.discovery_port) s.discovery_port = *config.discovery_port;
  if (config.data_port) s.data_port = *config.data_port;
  // Runs after the override above, so it tests the port that will really be used.
  if (auto checked = check_discovery_port(config.name, s.discovery_port); !checked) {
    return std::unexpected(RuntimeError::configuration(checked.error()));
  }
  if (config.discovery_scope) s.discovery_scope = *config.discovery_scope;
  // Both lists are copied even when unset: select_nics treats an absent `devices` as no
  // restriction, which differs from an empty text.
  s.devices = config.devices;
  s.ignored_devices = config.ignored_devices;
  if (config.multicast_loopback) s.multicast_loopback = *config.multicast_loopback;
  // Every peer the orchestrator finds carries the section's access code.
  auto ifac = driver::build_interface_ifac(config);
  if (!ifac) return std::unexpected(ifac.error());
  s.ifac = *ifac;
  // Copied out for the log line below, because the settings are moved into the start call.
  const auto discovery_port = s.discovery_port;
  const auto data_port = s.data_port;
  const auto address_type = s.multicast_address_type;
  auto started = driver::build_factory(context).start_auto_interface(context.executor, context.next_interface_id,
                                                                     context.new_interface_tx, std::move(s));
  if (!started) return std::unexpected(started.error());
  if (context.registry) context.registry->register_auto_interface(std::move(*started));
  messagef(INTERFACE_BUILD_AUTO_LOG, Level::Info,
           "{}: starting orchestrator (discovery_port={}, data_port={}, multicast_address_type={})", config::AUTO_TYPE,
           discovery_port, data_port, debug_name(address_type));
  // Success with no entries: peers appear later, so the caller has no interface to take over here.
  return std::vector<InterfaceEntry>{};
}

}  // namespace quonet_std::interfaces::auto_
