#pragma once
// Turns a configuration and a few programmatic settings into everything the
// node driver needs to start: the storage directory and its loaded tables,
// the transport identity, the optional discovery network identity, the node
// settings and the ordered interface records. It builds no interface and
// starts nothing; it runs on the caller's thread and does blocking file work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/identity.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_core/resource/window.h"
#include "quonet_core/transport/storage_types.h"
#include "quonet_std/config/config.h"
#include "quonet_std/driver/node_handle.h"
#include "quonet_std/driver/processors.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/runtime_error.h"
#include "quonet_std/storage/file_storage.h"

namespace quonet_std::driver {

using TableCaps = quonet_core::transport::StorageCaps;

inline constexpr const char* BUILDER_LOG = "quonet_std::driver::builder";

// The node settings the builder fills, each a plain value: setting the
// allowed list does not switch remote management on.
struct BuilderNodeSettings {
  std::optional<std::uint64_t> keepalive_interval;
  std::optional<std::uint64_t> link_limit;
  std::uint64_t path_lifetime_secs = 604800;
  std::uint64_t management_announce_interval_ms = 7200000;
  bool transport_enabled = false;
  bool path_entries_dump = false;
  config::PathChoiceSetting path_choice = config::PathChoiceSetting::hops;
  std::uint8_t hop_limit = 128;
  std::optional<quonet_core::Identity> transport_identity;
  std::vector<quonet_core::Hash16> remote_management_allowed;
  bool respond_to_probes = false;
  bool remote_management_enabled = false;
  quonet_core::resource::ResourceWindowPolicy window_policy = quonet_core::resource::ResourceWindowPolicy::Current;
  // The node's logger: its label marks the build's records, the core's and
  // the runtime's, so several nodes in one process tell theirs apart.
  quonet_core::log::Logger logger;
};

// Values the builder only moves to the driver; the daemon sets none of them.
struct DriverPassThrough {
  // The shared-instance name a client program connects to.
  std::optional<std::string> client_instance_name;
  // The hook through which interfaces open their network connections: it
  // sees every outgoing TCP socket before its connect.
  interfaces::SocketHook socket_hook;
  // Radio ports backed by in-process channels, for tests and simulators.
  std::vector<ChannelRadioPort> channel_radio_ports;
  // Corrupt about one byte in this many written by the TCP interfaces
  // (fault testing).
  std::optional<std::uint64_t> corrupt_every;
  std::shared_ptr<void> shared_hook;
  // The node runs at most one; a longer list fails the build.
  std::vector<ProcessorSlot> core_processors;
};

struct NodeBuilder {
  BuilderNodeSettings settings;
  DriverPassThrough pass_through;
  std::optional<std::uint64_t> flush_interval_secs;
  std::optional<std::uint64_t> control_channel_capacity;
  std::optional<std::uint64_t> data_channel_capacity;
  std::optional<std::uint64_t> keepalive_interval;
  std::optional<std::uint64_t> autoconnect_discovered_interfaces;
  std::optional<std::uint64_t> discovery_job_interval_secs;
  std::optional<config::Config> config;
  std::optional<std::uint64_t> max_links;
  std::vector<config::InterfaceConfig> interfaces;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> storage_dir;
  std::optional<std::string> instance_name;
  bool create_event_channels = true;
  std::optional<bool> enable_transport;
  std::optional<bool> shared_instance;
  std::optional<bool> discover_interfaces;
  quonet_core::RandomSource* random = nullptr;  // the system's source when null
};

// What build_driver hands to the driver: the driver itself starts from it.
struct BuiltNode {
  BuilderNodeSettings settings;
  TableCaps caps;
  std::filesystem::path storage_dir;
  storage::FileStorage::Opened storage;
  std::optional<quonet_core::Identity> network_identity;
  std::vector<config::InterfaceConfig> interfaces;
  DriverPassThrough pass_through;
  bool create_event_channels = true;
  std::uint64_t flush_interval_secs = 0;
  std::uint64_t control_channel_capacity = 0;
  std::uint64_t data_channel_capacity = 0;
  std::optional<std::string> instance_name;  // only when shared_instance is on
  std::uint64_t autoconnect_discovered_interfaces = 0;
  std::uint64_t discovery_job_interval_secs = 0;
  bool discover_interfaces = false;
};

std::expected<BuiltNode, RuntimeError> build_driver(NodeBuilder builder);

// The table limits of the storage profile with the configured overrides.
TableCaps table_caps_for(const config::VarimeshConfig& config);

// A 32-digit hexadecimal identity hash, blanks around it allowed; anything
// else warns and gives nothing.
std::optional<quonet_core::Hash16> parse_remote_management_allowed(std::string_view entry);

// The configured interfaces sorted by name (ties by map key), then the given ones.
std::vector<config::InterfaceConfig> ordered_interfaces(const config::Config& config,
                                                        const std::vector<config::InterfaceConfig>& extra);

// "~" expanded from HOME, then a relative path joined to the storage directory.
std::filesystem::path network_identity_path(const std::filesystem::path& configured,
                                            const std::filesystem::path& storage_dir);

}  // namespace quonet_std::driver
