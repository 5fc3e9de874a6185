#pragma once
// Interface discovery as the event loop runs it: the self-advertiser, the
// receiver of discovery announces, the autoconnect state with the
// bootstrap-only interfaces, and the once-a-second discovery job, behind
// the driver's LoopServices.
//
// Everything here lives on the node thread except the re-attaching of
// bootstrap-only interfaces: building an interface may wait in the system
// resolver, so that build runs on a worker and its entries come back to the
// node thread, which hands them to the loop over the new-interface channel.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/egress.h"
#include "quonet_std/config/config.h"
#include "quonet_std/driver/dispatch.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/driver/loop_services.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/services/autoconnect.h"
#include "quonet_std/services/discovery.h"

namespace quonet_std::assembly {

inline constexpr std::string_view LOOP_DISCOVERY_LOG = "quonet_std::assembly::loop_discovery";

struct LoopDiscoverySettings : driver::LoopServicesSettings {
  services::DiscoveryStampPolicy stamp_policy{};
};

struct LoopDiscovery final : driver::LoopServices, std::enable_shared_from_this<LoopDiscovery> {
  std::optional<services::DiscoveryAdvertiser> advertiser;
  // Present when received records are kept.
  std::shared_ptr<services::DiscoveryReceiver> receiver;
  // Present when autoconnect runs: records are kept and the limit is above 0.
  std::optional<services::AutoconnectState> autoconnect;
  std::vector<services::BootstrapInterface> bootstrap;
  std::filesystem::path storage_dir;
  driver::InterfaceBuildContext build_context;
  std::set<quonet_core::Hash32> refusal_logged;
  std::set<driver::InterfaceId> auto_ids;
  // A re-attach is being built on a worker: no second one starts meanwhile.
  bool reattach_in_flight = false;

  bool runs_discovery_job() const override;
  std::optional<std::chrono::seconds> advertise_period() const override;
  std::vector<driver::InterfaceTeardown> run_discovery_job(driver::SharedCore& core,
                                                           const quonet_core::transport::IfacTable& ifac,
                                                           InterfaceStatsTable& stats,
                                                           const asio::any_io_executor& loop_executor) override;
  std::optional<driver::NodeOutput> advertise_tick(driver::SharedCore& core,
                                                   std::chrono::steady_clock::time_point now) override;
  const config::InterfaceConfig* bootstrap_config_for(driver::InterfaceId id) const override;
  void forget_interface(driver::InterfaceId id) override;
};

// Builds the advertiser (stamps worked out here, without the core lock), the
// receiver and the autoconnect state, and the bootstrap records of the
// enabled bootstrap-only interfaces that have a live entry of their own.
// None when the node neither advertises, nor keeps records.
std::shared_ptr<LoopDiscovery> setup_interface_discovery(driver::SharedCore& core, LoopDiscoverySettings settings,
                                                         const std::vector<driver::InterfaceEntry>& live,
                                                         quonet_core::RandomSource& random);

// The dispatcher's handler of announces: validates and stores discovery
// records. Empty when records are not kept.
driver::DiscoveryHandler discovery_announce_handler(const std::shared_ptr<LoopDiscovery>& discovery);

// One discovery job: lists the records, runs the autoconnect pass and the
// bootstrap rule, and starts a re-attach on a worker when nothing is
// connected. The interfaces to tear down, with their reasons.
std::vector<services::AutoconnectTeardown> run_discovery_job(const std::shared_ptr<LoopDiscovery>& discovery,
                                                             driver::SharedCore& core,
                                                             const quonet_core::transport::IfacTable& ifac,
                                                             InterfaceStatsTable& stats,
                                                             const asio::any_io_executor& loop_executor);

// The configuration of the bootstrap-only interface an id is attached for.
const config::InterfaceConfig* bootstrap_config_for(const LoopDiscovery& discovery, driver::InterfaceId id);

// An interface has gone: autoconnect forgets its entry.
void forget_autoconnect_interface(LoopDiscovery& discovery, driver::InterfaceId id);

// The node's starter of its loop services (VarimeshNode::set_loop_services):
// setup_interface_discovery with the system's random source, and its
// announce handler.
driver::StartedLoopServices start_loop_discovery(driver::SharedCore& core, driver::LoopServicesSettings settings,
                                                 const std::vector<driver::InterfaceEntry>& live);

}  // namespace quonet_std::assembly
