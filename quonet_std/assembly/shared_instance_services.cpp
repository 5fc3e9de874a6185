/*
 * Brings up a node's services in one of three roles: client of a shared instance, server of one,
 * or neither. start_runtime_services picks the role, and unless the node is a client it then
 * gathers the configured interfaces and the channel radio ports into one list of entries; an error
 * returned by a step ends the start. Ids come from the counter in the services context, except for
 * configured interfaces, which use their list position. The core lock is taken for short steps and
 * is not held while an interface is built.
 */
#include "quonet_std/assembly/shared_instance_services.h"

#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <chrono>

#include "quonet_core/log.h"
#include "quonet_core/transport/operations.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/interfaces/auto/ports.h"
#include "quonet_std/interfaces/local/interface.h"
#include "quonet_std/interfaces/vnode/interface.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/dispatch.h"
#include "quonet_std/rpc/server.h"
#include "quonet_std/services/discovery.h"

namespace quonet_std::assembly {

namespace {

namespace log = quonet_core::log;

std::expected<std::vector<driver::InterfaceEntry>, RuntimeError> start_shared_instance_client(
    driver::ServicesContext& services, const RuntimeServicesSettings& settings) {
  // The id is spent only once the daemon answered; nothing else takes ids
  // while the node starts.
  const driver::InterfaceId id = services.next_interface_id->load(std::memory_order_acquire);
  // With the counter at 5, a failed connection leaves it at 5; a successful one yields an entry
  // with id 5 and moves the counter to 6.
  auto entry =
      interfaces::local::start_local_client(services.executor, interfaces::local::LocalClientSettings{
                                                                   .instance_name = *settings.connect_instance,
                                                                   .id = id,
                                                                   .reconnect_notices = services.reconnected,
                                                                   .lost_notices = services.shared_instance_lost,
                                                               });
  if (!entry) return std::unexpected(entry.error());
  services.next_interface_id->fetch_add(1, std::memory_order_acq_rel);
  // Done after the connection is up, so a failed start leaves the transport unattached.
  quonet_core::transport::attach_to_shared_instance(lock_or_recover(*settings.core)->transport, id);
  std::vector<driver::InterfaceEntry> entries;
  entries.push_back(std::move(*entry));
  return entries;
}

// The local socket, then the RPC server. Only a name already served ends
// the start; a node without RPC still serves its local programs.
std::expected<void, RuntimeError> start_shared_instance_server(driver::ServicesContext& services,
                                                               const RuntimeServicesSettings& settings) {
  const std::string& instance = *settings.serve_instance;
  // The server's own id is taken first, and the same counter is then handed to the server, so ids
  // drawn from it later cannot repeat this one.
  const driver::InterfaceId server_id = services.next_interface_id->fetch_add(1, std::memory_order_acq_rel);
  auto bound =
      interfaces::local::bind_local_server(services.executor, interfaces::local::LocalServerSettings{
                                                                  .instance_name = instance,
                                                                  .next_interface_id = services.next_interface_id,
                                                                  .connection_counter = nullptr,
                                                                  .new_interfaces = services.new_interface,
                                                                  .registry = services.registry,
                                                                  .id = server_id,
                                                              });
  if (!bound) return std::unexpected(bound.error());

  std::optional<rpc::RpcKey> key;
  std::optional<quonet_core::IdentityError> key_error;
  {
    auto core = lock_or_recover(*settings.core);
    auto derived = rpc::rpc_authkey_from_identity(core->transport.identity);
    if (derived) {
      key.emplace(*derived);
    } else {
      key_error = derived.error();
    }
  }
  if (!key) {
    log::messagef(SERVICES_LOG, log::Level::Warn, "Cannot derive RPC authkey (no private key: {}), RPC server disabled",
                  quonet_core::display_text(*key_error));
    return {};
  }
  // The pointer is kept beyond this brief lock, so the core's mutex is passed along beside it for
  // later access.
  quonet_core::node::NodeCore* core_value = &lock_or_recover(*settings.core).get();
  auto registry_view = services.registry ? services.registry->status_view() : nullptr;
  // The dispatcher holds the core, the statistics table and the registry for
  // as long as the server may still answer.
  auto dispatch = rpc::make_node_rpc_dispatch(rpc::RpcNodeAccess{
      .core_mutex = settings.core.get(),
      .core = core_value,
      .stats = settings.interface_stats.get(),
      .registry = registry_view.get(),
      .auto_interface_peers =
          [held = settings.core, stats = settings.interface_stats, registry = services.registry, registry_view] {
            // Without a registry the count is zero. held, stats and registry_view are not read
            // here: capturing them ties the objects behind the raw pointers above to the life of
            // this callback.
            return registry ? registry->count_auto_interface_peers() : std::uint64_t{0};
          },
      .storage_dir = settings.storage_dir,
      .discovered_interfaces = services::discovered_interfaces_value,
  });
  // The cast is valid only if services.executor belongs to an io_context; with another kind of
  // context, such as a thread pool, the behaviour is undefined.
  auto& io = static_cast<asio::io_context&>(asio::query(services.executor, asio::execution::context));
  auto started = rpc::start_rpc_server(io, instance, *key, std::chrono::steady_clock::now(), std::move(dispatch));
  if (!started) {
    log::messagef(SERVICES_LOG, log::Level::Warn, "Failed to start RPC server: {}", started.error().message());
  }
  return {};
}

std::expected<driver::InterfaceEntry, RuntimeError> start_channel_radio_port(
    driver::ServicesContext& services, const driver::InterfaceBuildContext& context, driver::ChannelRadioPort port) {
  namespace vnode = interfaces::vnode;
  const driver::InterfaceId id = services.next_interface_id->fetch_add(1, std::memory_order_acq_rel);
  // The id sets the names apart: id 7 gives vnode_channel_7. It is taken before the checks below,
  // so a port that fails them still uses up its id.
  std::string name = fmt::format("vnode_channel_{}", id);
  if (!port.connect) return std::unexpected(RuntimeError::configuration(name + ": no port connector"));
  auto arm = vnode::jitter_arm_from_env();
  if (!arm) return std::unexpected(RuntimeError::configuration(arm.error()));
  const radio::RadioParams& r = port.radio;
  log::messagef(SERVICES_LOG, log::Level::Info,
                "{}: channel-backed VNode (freq={} Hz, sf={}, bw={} Hz, cr={}, txp={} dBm, jitter_arm={})", name,
                r.frequency, r.spreading_factor, r.bandwidth, r.coding_rate, r.tx_power, vnode::arm_number(*arm));
  vnode::VNodeSpawnSettings settings;
  settings.name = std::move(name);
  settings.port = std::move(port.connect);
  settings.id = id;
  settings.reconnect_notices = context.reconnected_tx;
  settings.identity_hash = context.transport_identity_hash;
  settings.radio = r;
  settings.arm = *arm;
  return build_factory(context).spawn_vnode_interface(services.executor, std::move(settings));
}

}  // namespace

std::expected<std::vector<driver::InterfaceEntry>, RuntimeError> start_runtime_services(
    driver::ServicesContext& services, const RuntimeServicesSettings& settings) {
  if (settings.serve_instance && settings.connect_instance) {
    return std::unexpected(RuntimeError::configuration("cannot both share_instance and connect_to_shared_instance"));
  }
  if (settings.connect_instance) return start_shared_instance_client(services, settings);
  // The port check comes before the server starts and before any interface is built, so a refused
  // configuration leaves nothing to undo. A client has already returned and skips it.
  if (services.interface_configs != nullptr) {
    if (auto ports = interfaces::auto_::check_auto_interface_ports(*services.interface_configs); !ports) {
      return std::unexpected(ports.error());
    }
  }
  if (settings.serve_instance) {
    if (auto served = start_shared_instance_server(services, settings); !served) {
      return std::unexpected(served.error());
    }
  }

  driver::InterfaceBuildContext context = interface_build_context(services);
  context.storage_dir = settings.storage_dir;
  {
    // Both values are copied out so that the builds below run without the core lock.
    auto core = lock_or_recover(*settings.core);
    context.transport_identity_hash = core->transport.transport_id;
    context.announce_rate_defaults = core->transport.config.enable_transport;
  }
  std::vector<driver::InterfaceEntry> entries;
  const std::vector<config::InterfaceConfig> none;
  const auto& configs = services.interface_configs != nullptr ? *services.interface_configs : none;
  for (std::size_t position = 0; position < configs.size(); ++position) {
    if (!configs[position].enabled) continue;
    // Disabled entries keep their position: with the second of three disabled, the ids are 0 and
    // 2. setup_interface_discovery finds bootstrap-only interfaces by this rule, so the two must
    // change together.
    auto built = build_interface(position, configs[position], context);
    if (!built) return std::unexpected(built.error());
    for (driver::InterfaceEntry& entry : *built) entries.push_back(std::move(entry));
  }
  // The exchange empties the list in the context, so a port is offered to one start at most. If
  // one fails, the ports after it are dropped with the temporary list.
  for (driver::ChannelRadioPort& port : std::exchange(services.channel_radio_ports, {})) {
    auto built = start_channel_radio_port(services, context, std::move(port));
    if (!built) return std::unexpected(built.error());
    entries.push_back(std::move(*built));
  }
  return entries;
}

driver::RuntimeServices runtime_services(RuntimeServicesSettings settings) {
  // The hook owns its settings and passes them on as const, so it can run again on a later start.
  // Its shared pointers keep the core and the statistics table alive for as long as the hook
  // exists.
  return [settings = std::move(settings)](driver::ServicesContext& services) {
    return start_runtime_services(services, settings);
  };
}

}  // namespace quonet_std::assembly
