#pragma once
// Autoconnect: TCP client interfaces to the best discovered TCP server and
// backbone listeners of transport nodes, up to a limit; interfaces that stay
// down are torn down, endpoints that never came up are backed off, and the
// bootstrap-only interfaces carry the node until enough auto-connected ones
// are up. One pass runs per discovery job; nothing here waits.
//
// Host names are not looked up here: an address literal is used at once and
// a name goes to the TCP client, which looks it up on every attempt off the
// runtime's thread. A name that never resolves is an endpoint that never
// came up.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/discovery/records.h"
#include "quonet_core/ifac.h"
#include "quonet_std/config/config.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/driver/loop_services.h"
#include "quonet_std/iface/interface_record.h"

namespace quonet_std::services {

inline constexpr std::string_view AUTOCONNECT_LOG = "quonet_std::services::autoconnect";
// An interface down this long is torn down.
inline constexpr double AUTOCONNECT_DOWN_SECS = 12.0;
inline constexpr std::size_t AUTOCONNECT_IFAC_SIZE = 16;
inline constexpr std::size_t AUTOCONNECT_QUEUE_FRAMES = 256;

using quonet_core::discovery::DiscoveredInterface;
using driver::InterfaceId;

struct AutoconnectEndpoint {
  std::string host;
  std::uint16_t port = 0;
  quonet_core::Hash32 key{};
};

// TCP server and backbone records with a reachable address and a port of
// 1 to 65535 have one; the key hashes "host:port".
std::optional<AutoconnectEndpoint> autoconnect_endpoint(const DiscoveredInterface& record);

struct AutoconnectEntry {
  InterfaceId id = 0;
  quonet_core::Hash32 key{};
  bool up = true;
  double down_since = 0;  // wall-clock seconds
  bool has_been_online = false;
};

struct AutoconnectBackoff {
  std::uint32_t failures = 0;
  double next_try = 0;  // wall-clock seconds
};

struct AutoconnectState {
  std::size_t limit = 0;
  std::vector<AutoconnectEntry> entries;
  std::map<quonet_core::Hash32, AutoconnectBackoff> backoff;
  std::size_t connected = 0;
  std::set<quonet_core::Hash32> i2p_warned;
};

// What a pass works with; the event loop owns everything it points at.
struct AutoconnectContext {
  // Whether an interface is online (its statistics' flag).
  std::function<bool(InterfaceId)> is_online;
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
  asio::any_io_executor executor;
  // Absent means the real interfaces.
  std::shared_ptr<driver::InterfaceFactory> factory;
  interfaces::NewInterfaceSender new_interface_tx;
  interfaces::NoticeSender reconnected_tx;
  interfaces::NoticeSender tunnel_notice_tx;
  interfaces::SocketHook socket_hook;
  const std::map<quonet_core::Hash32, quonet_core::IfacIdentity>* hearing_ifac = nullptr;
  std::set<quonet_core::Hash32>* refusal_logged = nullptr;
  std::set<InterfaceId>* auto_ids = nullptr;
  // Some interface other than the auto-connected ones runs an access code.
  bool other_ifac = false;
  bool transport_enabled = false;
};

// Opens the TCP client of one record and hands it to the event loop; its id,
// or none when it was refused or could not be handed over.
std::optional<InterfaceId> connect_discovered_interface(AutoconnectContext& context, const std::string& name,
                                                        const AutoconnectEndpoint& endpoint,
                                                        const DiscoveredInterface& record);

// One pass over the sorted records; the ids of the interfaces to tear down.
std::vector<InterfaceId> autoconnect_pass(AutoconnectState& state, const std::vector<DiscoveredInterface>& records,
                                          AutoconnectContext& context, double now);

// A configured interface with bootstrap_only, and what it has attached now.
struct BootstrapInterface {
  std::string name;
  config::InterfaceConfig config;
  std::uint64_t index = 0;
  std::vector<InterfaceId> attached;
};

// An interface the job tears down, and why; the event loop reads the same record.
using AutoconnectTeardown = driver::InterfaceTeardown;

struct DiscoveryJobResult {
  std::vector<AutoconnectTeardown> teardowns;
  // No auto-connected interface is up and no bootstrap-only one attached:
  // the loop rebuilds them on a worker (reattach_bootstrap_interface).
  bool reattach_bootstrap = false;
};

// The autoconnect part of one discovery job: the pass, then the bootstrap
// rule. Detached bootstrap interfaces have their lists cleared.
DiscoveryJobResult autoconnect_job(AutoconnectState& state, std::vector<BootstrapInterface>& bootstrap,
                                   const std::vector<DiscoveredInterface>& records, AutoconnectContext& context,
                                   double now);

// Builds one detached bootstrap-only interface again and hands its entries
// to the event loop; the ids handed over. Building may block in the
// resolver: run it on a worker, never on the event loop's thread.
using BootstrapBuild = std::function<driver::BuildResult(std::uint64_t index, const config::InterfaceConfig& config)>;
std::vector<InterfaceId> reattach_bootstrap_interface(const BootstrapInterface& bootstrap, const BootstrapBuild& build,
                                                      const interfaces::NewInterfaceSender& new_interface_tx);

}  // namespace quonet_std::services
