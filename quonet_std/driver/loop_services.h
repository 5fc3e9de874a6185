#pragma once
// What the event loop runs of the services above the driver: interface
// discovery's self-advertising, its once-a-second job (autoconnect and the
// bootstrap rule) and what that job keeps per interface. The driver only
// calls this face; the node's assembly supplies what is behind it
// (assembly/loop_discovery.h), so the driver reads without the services.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quonet_core/identity.h"
#include "quonet_core/transport/egress.h"
#include "quonet_std/config/config.h"
#include "quonet_std/driver/dispatch.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/interface_stats.h"

namespace quonet_std::driver {

inline constexpr std::chrono::seconds DISCOVERY_JOB_PERIOD{1};

// An interface the discovery job tears down, and why.
struct InterfaceTeardown {
  InterfaceId id = 0;
  std::string_view reason;  // "auto-connected" or "bootstrap-only"
};

class LoopServices {
 public:
  virtual ~LoopServices() = default;
  // Whether the once-a-second discovery job runs.
  virtual bool runs_discovery_job() const = 0;
  // How often self-advertising is checked; none when this node does not
  // advertise.
  virtual std::optional<std::chrono::seconds> advertise_period() const = 0;
  // One discovery job; the interfaces to tear down.
  virtual std::vector<InterfaceTeardown> run_discovery_job(SharedCore& core,
                                                           const quonet_core::transport::IfacTable& ifac,
                                                           InterfaceStatsTable& stats,
                                                           const asio::any_io_executor& loop_executor) = 0;
  // One self-advertise tick: its output, when it announced.
  virtual std::optional<NodeOutput> advertise_tick(SharedCore& core, std::chrono::steady_clock::time_point now) = 0;
  // The configuration of the bootstrap-only interface an id is attached for.
  virtual const config::InterfaceConfig* bootstrap_config_for(InterfaceId id) const = 0;
  // An interface has gone.
  virtual void forget_interface(InterfaceId id) = 0;
};

// What the node gives the services as it starts.
struct LoopServicesSettings {
  // The configured interfaces in configuration order, enabled or not.
  std::vector<config::InterfaceConfig> interface_configs;
  std::optional<quonet_core::Identity> network_identity;
  std::uint64_t discovery_job_interval_secs = 60;
  std::uint64_t autoconnect_limit = 0;
  bool discover_interfaces = false;
  std::filesystem::path storage_dir;
  // What autoconnect and the re-attaching of bootstrap-only interfaces
  // build with.
  InterfaceBuildContext build_context;
};

struct StartedLoopServices {
  // None when the node neither advertises, nor keeps records.
  std::shared_ptr<LoopServices> services;
  // The dispatcher's handler of announces; empty when records are not kept.
  DiscoveryHandler announce_handler;
};

// Starts the services over the live interfaces the node started with.
using LoopServicesStarter = std::function<StartedLoopServices(SharedCore& core, LoopServicesSettings settings,
                                                              const std::vector<InterfaceEntry>& live)>;

}  // namespace quonet_std::driver
