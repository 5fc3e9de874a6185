#pragma once
// What qnstatus (remote mode), qnpath, qnprobe and qncp do the same way
// before their own work: find the configuration, name the daemon's instance,
// derive the RPC key when the daemon's identity can be read, and start a node
// attached to the daemon's shared instance. The set-up prints nothing; each
// tool words its own failures.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quonet_std/assembly/client.h"
#include "quonet_std/config/config.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/runtime_error.h"

namespace quonet_cli::tools {

// One tool's attached client. Every way out of the tool passes its
// destructor (or shutdown), which stops the node and waits for the node
// runtime to let go of it, as the daemon does before it exits.
class ClientSetup {
 public:
  ClientSetup() = default;
  ClientSetup(ClientSetup&&) noexcept = default;
  ClientSetup& operator=(ClientSetup&&) noexcept = delete;
  ~ClientSetup() { shutdown(); }

  std::filesystem::path config_dir;
  // Present when the configuration loaded; a tool goes on without one.
  std::optional<quonet_std::config::Config> config;
  std::string instance_name;
  // Present when the daemon's transport identity could be read.
  std::optional<quonet_std::rpc::RpcKey> rpc_key;
  // Why there is no key, when there is none.
  std::string rpc_key_error;
  std::filesystem::path storage_dir;
  // Present when a node was asked for; running until shutdown.
  std::unique_ptr<quonet_std::driver::VarimeshNode> node;
  std::optional<quonet_std::driver::EventReceiver> events;

  // Stops the node (a failure to stop changes nothing for a tool on its way
  // out) and waits for its runtime; later calls do nothing.
  void shutdown();
};

// The node could not be built or started on the named instance.
struct ClientSetupFailure {
  std::string instance_name;
  quonet_std::RuntimeError error;
};

// "Could not connect to a running Varimesh daemon on vns/{}." with how to
// start one and the failure's own text.
std::string connect_failure_text(const ClientSetupFailure& failure);

// `config_option`: the tool's --config, else the usual search.
// `instance_option`: a tool's own choice of instance, else the configured
// one. Without `want_node` the set-up ends before the storage directory and
// the node.
std::expected<ClientSetup, ClientSetupFailure> set_up_client(
    const std::optional<std::filesystem::path>& config_option, bool want_node,
    const std::optional<std::string>& instance_option = std::nullopt);

}  // namespace quonet_cli::tools
