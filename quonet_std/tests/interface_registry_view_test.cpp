/*
 * Registers servers and a spawned connection in an InterfaceRegistry and checks what a reader of
 * its status view gets. Servers are stored under their interface id, and a connection names its
 * server's id as parent. Byte counters live in a separate stats table under the connection's own
 * id until unregistering adds them to the server's closed totals. The view is one shared table
 * behind a lock: it is fetched once, later changes show up in it, and the lock must be released
 * before the registry is changed again.
 */
#include <gtest/gtest.h>

#include <memory>

#include "quonet_std/iface/interface_registry.h"
#include "quonet_std/rpc/interface_stats_reply.h"

namespace {

using quonet_std::lock_or_recover;
using namespace quonet_std::driver;

// The status replies read the registry through its view: servers under their
// display names with their configured values, connections with their parent,
// and a gone connection's traffic moved to its server's closed totals.
TEST(InterfaceRegistryView, FollowsServersAndConnections) {
  InterfaceRegistry registry;
  quonet_std::InterfaceStatsTable stats;

  InterfaceInfo local;
  local.name = "Shared Instance[vns/x]";
  local.display = local.name;
  local.type_name = LOCAL_SERVER_TYPE;
  local.mode = 1;
  local.bitrate = 1000000000;
  local.hw_mtu = 262144;
  registry.register_interface_info(3, local);

  InterfaceInfo tcp;
  tcp.name = "Server";
  tcp.display = "TCPServerInterface[Server/127.0.0.1:4242]";
  tcp.type_name = TCP_SERVER_TYPE;
  tcp.mode = 4;
  tcp.bitrate = 10000000;
  tcp.hw_mtu = 16384;
  // Settings arrive as text and the view turns them into numbers, "3600" into 3600. The penalty
  // "0" has to appear as 0, which differs from the absent value of a server without the key.
  tcp.settings = {{"announce_rate_target", "3600"},
                  {"announce_rate_penalty", "0"},
                  {"announce_rate_grace", "5"},
                  {"ifac_size", "128"},
                  {"address", "127.0.0.1:4242"}};
  registry.register_interface_info(0, tcp);
  registry.register_spawned_interface(
      7, SpawnedInterfaceInfo{0, "Client on Server", "TCPInterface[Client on Server/127.0.0.1:5000]", TCP_CLIENT_TYPE});

  auto view_table = registry.status_view();
  {
    // The block ends the lock before the calls below, which have to update this same table.
    auto view = lock_or_recover(*view_table);
    EXPECT_EQ(view->local_server, 3u);
    ASSERT_EQ(view->servers.size(), 2u);
    const auto& server = view->servers.at(0);
    EXPECT_EQ(server.name, "TCPServerInterface[Server/127.0.0.1:4242]");
    EXPECT_EQ(server.short_name, "Server");
    EXPECT_EQ(server.type_name, "TCPServerInterface");
    EXPECT_EQ(server.mode, 4);
    EXPECT_EQ(server.bitrate, 10000000u);
    EXPECT_EQ(server.mtu, 16384u);
    EXPECT_EQ(server.announce_rate_target, 3600u);
    EXPECT_EQ(server.announce_rate_penalty, 0u);
    EXPECT_EQ(server.announce_rate_grace, 5u);
    EXPECT_EQ(server.ifac_size, 128u);
    const auto& shared = view->servers.at(3);
    EXPECT_EQ(shared.name, "Shared Instance[vns/x]");
    EXPECT_FALSE(shared.announce_rate_target);
    EXPECT_FALSE(shared.ifac_size);
    const auto& conn = view->connections.at(7);
    EXPECT_EQ(conn.name, "TCPInterface[Client on Server/127.0.0.1:5000]");
    EXPECT_EQ(conn.short_name, "Client on Server");
    EXPECT_EQ(conn.type_name, "TCPClientInterface");
    EXPECT_EQ(conn.parent, 0u);
  }

  auto block = std::make_shared<quonet_std::InterfaceStats>();
  block->rx_bytes = 100;
  block->tx_bytes = 40;
  // The counters must be in the table before the connection is unregistered, because its totals
  // are read from there.
  lock_or_recover(stats)->emplace(7, block);
  registry.unregister_interface_info(7, stats);
  registry.unregister_interface_info(7, stats);  // a second removal moves nothing
  {
    auto view = lock_or_recover(*view_table);
    EXPECT_TRUE(view->connections.empty());
    EXPECT_EQ(view->servers.at(0).closed_rx_bytes, 100u);
    EXPECT_EQ(view->servers.at(0).closed_tx_bytes, 40u);
    // Traffic is credited to the parent, server 0, and not to the other server.
    EXPECT_EQ(view->servers.at(3).closed_rx_bytes, 0u);
  }
}

// A server that set no mode shows Full; a setting that is no number is absent.
TEST(InterfaceRegistryView, MissingModeAndUnreadableSettings) {
  InterfaceRegistry registry;
  InterfaceInfo info;
  // No display name is given, so the view falls back to this one.
  info.name = "s";
  info.type_name = TCP_SERVER_TYPE;
  // "-8" must come out absent, not wrapped into a large unsigned number.
  info.settings = {{"announce_rate_target", "lots"}, {"ifac_size", "-8"}};
  registry.register_interface_info(2, info);
  auto view = lock_or_recover(*registry.status_view());
  const auto& server = view->servers.at(2);
  EXPECT_EQ(server.name, "s");
  EXPECT_EQ(server.mode, 1);
  EXPECT_FALSE(server.announce_rate_target);
  EXPECT_FALSE(server.ifac_size);
  EXPECT_FALSE(view->local_server);
}

}  // namespace
