/*
 * Turns the parts a builder has gathered into a stopped node. The settings fill the transport and
 * node configurations, the transport moves into a core holder, and that holder goes into the node
 * together with the handle settings. Processors, remote management and loop services are installed
 * last, because they need the finished node.
 */
#include "quonet_std/assembly/node_assembly.h"

#include "quonet_std/assembly/loop_discovery.h"
#include "quonet_std/clock.h"
#include "quonet_std/services/remote_management.h"

namespace quonet_std::assembly {

std::unique_ptr<driver::VarimeshNode> assemble_node(driver::BuiltNode built, quonet_core::RandomSource& random) {
  // This reference stays valid throughout because built.settings is not moved from; the moves
  // below take other members of built.
  const driver::BuilderNodeSettings& s = built.settings;
  quonet_core::transport::TransportConfig config;
  config.path_lifetime_secs = s.path_lifetime_secs;
  config.enable_transport = s.transport_enabled;
  config.max_links = s.link_limit;
  config.keepalive_interval = s.keepalive_interval;
  config.path_entries_dump = s.path_entries_dump;
  config.path_choice_hops_and_loss = s.path_choice == config::PathChoiceSetting::hops_and_loss;
  config.max_hops = s.hop_limit;

  quonet_core::node::NodeSettings node_settings;
  node_settings.window_policy = s.window_policy;
  node_settings.management_announce_interval_ms = s.management_announce_interval_ms;
  node_settings.respond_to_probes = s.respond_to_probes;
  node_settings.remote_management_enabled = s.remote_management_enabled;
  node_settings.remote_management_allowed = s.remote_management_allowed;

  // build_driver always settles the transport identity.
  quonet_core::Identity identity = *s.transport_identity;
  // One clock serves both: the transport is constructed from it and the holder is given a shared
  // pointer to it.
  auto clock = std::make_shared<SystemClock>();
  quonet_core::transport::Transport transport(config, *clock, std::move(built.storage.tables), std::move(identity));
  transport.logger = s.logger;
  auto holder = std::make_shared<driver::NodeCoreHolder>(clock, std::move(built.storage.persistence),
                                                         std::move(transport), std::move(node_settings), random);
  // Runs under the core lock, which the temporary guard holds until the call returns. It has to
  // follow the holder's construction, which is where the transport and the node settings come
  // together.
  quonet_core::node::create_service_destinations(lock_or_recover(holder->core).get());

  driver::NodeHandleSettings handle;
  handle.interface_configs = std::move(built.interfaces);
  handle.storage_path = built.storage_dir;
  // The configuration directory is taken to be the parent of the storage directory: /node/storage
  // gives /node.
  handle.config_dir = built.storage_dir.parent_path();
  handle.discover_interfaces = built.discover_interfaces;
  handle.network_identity = std::move(built.network_identity);
  handle.discovery_job_interval_secs = built.discovery_job_interval_secs;
  handle.autoconnect_discovered_interfaces = built.autoconnect_discovered_interfaces;
  handle.create_event_channels = built.create_event_channels;
  handle.control_channel_capacity = built.control_channel_capacity;
  handle.data_channel_capacity = built.data_channel_capacity;
  handle.flush_interval_secs = built.flush_interval_secs;
  handle.shared_instance = built.instance_name;
  handle.attached_instance = built.pass_through.client_instance_name;
  handle.socket_hook = std::move(built.pass_through.socket_hook);
  handle.corrupt_every = built.pass_through.corrupt_every;
  handle.channel_radio_ports = std::move(built.pass_through.channel_radio_ports);
  handle.shared_hook = std::move(built.pass_through.shared_hook);
  auto node = std::make_unique<driver::VarimeshNode>(std::move(holder), std::move(handle));
  // build_driver let at most one through.
  for (driver::ProcessorSlot& processor : built.pass_through.core_processors)
    node->install_core_processor(std::move(processor));
  services::install_remote_management(*node);
  // Registers the function without calling it, so no discovery state exists yet. It draws from the
  // system random source, whatever random was passed here.
  node->set_loop_services(start_loop_discovery);
  return node;
}

}  // namespace quonet_std::assembly
