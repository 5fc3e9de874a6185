/*
 * Gathers the configuration, instance name and RPC key into one ClientSetup and then, when a node
 * is wanted, builds and starts it. A configuration or key that cannot be read leaves its field
 * empty and the work goes on, while a node that fails to build or start turns the result into a
 * ClientSetupFailure. The returned object owns the node, and its shutdown ends it.
 */
#include "quonet_cli/tools/client_setup.h"

#include <chrono>

#include <fmt/format.h>

#include "quonet_std/config/loader.h"

namespace quonet_cli::tools {

namespace {

namespace drv = quonet_std::driver;
namespace assembly = quonet_std::assembly;

// How long a tool waits on its way out for the node runtime to let go of the
// node, as the daemon does.
constexpr std::chrono::seconds NODE_RELEASE_BOUND{5};

}  // namespace

void ClientSetup::shutdown() {
  // A moved-from setup has a null node, so its destructor returns here and only the last holder
  // stops the node and waits.
  if (!node) return;
  (void)node->stop_node();
  // The receiver came from the node and goes before it. The wait comes last, once this object has
  // given up its own hold on the node.
  events.reset();
  node.reset();
  drv::wait_for_node_threads(NODE_RELEASE_BOUND);
}

std::string connect_failure_text(const ClientSetupFailure& failure) {
  return fmt::format("Could not connect to a running Varimesh daemon on vns/{}.\nStart qnsd first.\nDetail: {}",
                     failure.instance_name, failure.error.text());
}

std::expected<ClientSetup, ClientSetupFailure> set_up_client(const std::optional<std::filesystem::path>& config_option,
                                                             bool want_node,
                                                             const std::optional<std::string>& instance_option) {
  ClientSetup setup;
  setup.config_dir = config_option ? *config_option : quonet_std::config::resolve_config_dir();
  // A missing or unreadable configuration is no failure here: the defaults
  // name the instance and the storage.
  if (auto loaded = quonet_std::config::load_config(setup.config_dir / quonet_std::config::CONFIG_FILE_NAME)) {
    setup.config = std::move(*loaded);
  }
  setup.instance_name = instance_option ? *instance_option
                        : setup.config  ? setup.config->varimesh.instance_name
                                        : "default";
  std::optional<std::filesystem::path> configured_storage;
  if (setup.config) configured_storage = quonet_std::config::resolve_storage_dir(*setup.config, setup.config_dir);
  if (auto key = quonet_std::rpc::derive_rpc_authkey(setup.config_dir, configured_storage)) {
    setup.rpc_key = key->key;
  } else {
    // Kept as text rather than returned, so a caller holding a ClientSetup must still test rpc_key
    // before using it.
    setup.rpc_key_error = std::move(key.error());
  }
  if (!want_node) return setup;

  setup.storage_dir = configured_storage.value_or(setup.config_dir / quonet_std::config::DEFAULT_STORAGE_DIR_NAME);
  drv::NodeBuilder builder;
  assembly::with_storage_path(builder, setup.storage_dir);
  assembly::connect_to_shared_instance(builder, setup.instance_name);
  auto built = assembly::build_node(std::move(builder));
  if (!built) return std::unexpected(ClientSetupFailure{setup.instance_name, std::move(built.error())});
  setup.node = std::move(*built);
  if (auto started = setup.node->start_driver(); !started) {
    ClientSetupFailure failure{setup.instance_name, std::move(started.error())};
    // The node is already owned by `setup` here, so it gets the same stop and wait as a running
    // one; the destructor then finds it null and does nothing.
    setup.shutdown();
    return std::unexpected(std::move(failure));
  }
  setup.events = setup.node->take_event_receiver();
  return setup;
}

}  // namespace quonet_cli::tools
