/*
 * Starts a relaying node with an RPC server beside it and joins client nodes to it inside one
 * process. For each client, attach() installs a callback that creates a memory link, sends one end
 * to the daemon's node and returns the other as the client's interface. The daemon's driver must
 * already run by then, because the callback uses its executor and its interface channel.
 */
#include "support/client_daemon.h"

#include <unistd.h>

#include <atomic>

#include "quonet_core/random.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/server.h"
#include "support/core_holder.h"

namespace quonet_std_test {

namespace {

using namespace quonet_std::driver;
using quonet_std::lock_or_recover;

// Together with the process id this keeps instance names apart, both within one test process and
// between several running at once.
std::atomic<int> instance_counter{0};

}  // namespace

std::unique_ptr<VarimeshNode> client_test_node(quonet_core::Identity identity, NodeHandleSettings settings,
                                               bool transport, std::optional<std::uint64_t> max_links) {
  quonet_core::transport::TransportConfig config;
  config.enable_transport = transport;
  config.max_links = max_links;
  auto holder = compact_core_holder(config, std::move(identity));
  settings.watchdog = false;
  return std::make_unique<VarimeshNode>(holder, std::move(settings));
}

Daemon::Daemon()
    : identity(quonet_core::generate_identity(quonet_core::system_random())),
      instance("client-ops-" + std::to_string(::getpid()) + "-" + std::to_string(instance_counter++)),
      node(client_test_node(identity, {}, true)) {
  EXPECT_TRUE(node->start_driver());
  // The lock lasts for this statement only, so the dispatch is given the mutex along with the bare
  // pointer.
  quonet_core::node::NodeCore* core = &lock_or_recover(*node->core()).get();
  auto context = quonet_std::rpc::make_node_rpc_dispatch({.core_mutex = node->core().get(),
                                                          .core = core,
                                                          .stats = node->interface_stats().get(),
                                                          .registry = &registry,
                                                          .auto_interface_peers = [] { return std::uint64_t{0}; },
                                                          .storage_dir = std::nullopt});
  auto key = quonet_std::rpc::rpc_authkey_from_identity(identity).value();
  EXPECT_TRUE(
      quonet_std::rpc::start_rpc_server(rpc_runtime.io(), instance, key, std::chrono::steady_clock::now(), context));
}

Daemon::~Daemon() {
  // Clients stop first, while the node at the other end of their links is still up.
  for (auto& c : clients) (void)c->stop_node();
  (void)node->stop_node();
}

VarimeshNode& Daemon::attach(std::optional<quonet_core::Identity> own, std::optional<std::uint64_t> max_links,
                             bool attached, std::vector<quonet_std::config::InterfaceConfig> configured) {
  NodeHandleSettings settings;
  // Without this the client still gets its memory link, but its settings name no daemon instance.
  if (attached) settings.attached_instance = instance;
  settings.interface_configs = std::move(configured);
  auto client = client_test_node(own.value_or(identity), std::move(settings), false, max_links);
  // Shared with the callback, which fills it in while the client's services start.
  auto link = std::make_shared<std::optional<MemoryLinkControl>>();
  const auto install =
      [this, link](ServicesContext& context) -> std::expected<std::vector<InterfaceEntry>, quonet_std::RuntimeError> {
    InterfaceSettings mine;
    // Each end takes its id from its own node's counter, so the two ids of one link need not
    // match.
    mine.id = context.next_interface_id->fetch_add(1);
    mine.name = "Local client";
    InterfaceSettings theirs;
    theirs.id = node->next_interface_id()->fetch_add(1);
    theirs.name = "Local[" + instance + "]/" + std::to_string(theirs.id);
    MemoryLink made = make_memory_link(context.executor, std::move(mine), *node->node_executor(), std::move(theirs));
    link->emplace(made.control);
    EXPECT_EQ(node->send_new_interface(std::move(made.b)), TrySend::Sent);
    std::vector<InterfaceEntry> entries;
    entries.push_back(std::move(made.a));
    return entries;
  };
  client->set_runtime_services(install);
  EXPECT_TRUE(client->start_driver());
  // Reads what the callback stored, so start_driver() must have run it before returning.
  links.push_back(**link);
  clients.push_back(std::move(client));
  // The vector holds pointers, so this reference stays valid when later clients make it grow.
  return *clients.back();
}

}  // namespace quonet_std_test
