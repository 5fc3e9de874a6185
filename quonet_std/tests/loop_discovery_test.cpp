// Discovery as the event loop gets it from the driver start: what is set up
// from the configuration, and one discovery job over records on disk with
// the loop's access-code table.

#include "quonet_std/assembly/loop_discovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "quonet_core/discovery/records.h"
#include "quonet_core/interface_mode.h"
#include "quonet_std/clock.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/driver/core_holder.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "support/core_holder.h"
#include "support/record_capture.h"
#include "support/tcp_client_factory.h"
#include "support/temp_dir.h"

namespace {

using quonet_std::assembly::LoopDiscovery;
using quonet_std::assembly::LoopDiscoverySettings;
using quonet_std::config::InterfaceConfig;
using quonet_std::driver::InterfaceEntry;
using quonet_std::driver::NodeCoreHolder;
using quonet_std_test::RecordCapture;
using quonet_std_test::TempDir;
namespace qi = quonet_std::interfaces;

// Transport is switched on for every test here; the gateway mode expected of an auto-connected
// interface depends on it.
std::shared_ptr<NodeCoreHolder> loop_discovery_core() {
  quonet_core::transport::TransportConfig config;
  config.enable_transport = true;
  return quonet_std_test::compact_core_holder(config);
}

// Sets only the fields that decide whether an interface counts as a bootstrap one. A test that
// really builds the interface has to add the target host and port itself.
InterfaceConfig loop_discovery_interface(std::string name, std::string type, bool bootstrap, bool enabled = true) {
  InterfaceConfig c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.bootstrap_only = bootstrap;
  c.enabled = enabled;
  return c;
}

TEST(LoopDiscovery, SetupFollowsTheConfiguration) {
  auto holder = loop_discovery_core();
  TempDir dir;
  // Has to exist before the setup call, since the bootstrap_only warning is logged during setup.
  RecordCapture log;
  LoopDiscoverySettings settings;
  settings.storage_dir = dir.path();
  settings.discover_interfaces = true;
  settings.autoconnect_limit = 1;
  // Each row after the first fails one condition for bootstrap handling: the wrong type, not
  // enabled, or not flagged. Only "boot client" meets them all.
  settings.interface_configs = {loop_discovery_interface("boot client", "TCPClientInterface", true),
                                loop_discovery_interface("boot server", "TCPServerInterface", true),
                                loop_discovery_interface("spare", "TCPClientInterface", true, false),
                                loop_discovery_interface("plain", "TCPClientInterface", false)};
  std::vector<InterfaceEntry> live(2);
  // Id 0 is the one the boot client must be found attached to; id 3 must resolve to no bootstrap
  // configuration.
  live[0].interface_id = 0;
  live[1].interface_id = 3;

  auto d = quonet_std::assembly::setup_interface_discovery(holder->core, settings, live, quonet_core::system_random());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->advertiser);
  ASSERT_TRUE(d->receiver);
  EXPECT_EQ(d->receiver->storage_dir, dir.path());
  ASSERT_TRUE(d->autoconnect);
  EXPECT_EQ(d->autoconnect->limit, 1u);
  // One entry out of four configurations, keeping its position in the configuration list and the
  // live id that belongs to it.
  ASSERT_EQ(d->bootstrap.size(), 1u);
  EXPECT_EQ(d->bootstrap[0].name, "boot client");
  EXPECT_EQ(d->bootstrap[0].index, 0u);
  EXPECT_EQ(d->bootstrap[0].attached, std::vector<quonet_std::driver::InterfaceId>{0});
  ASSERT_NE(quonet_std::assembly::bootstrap_config_for(*d, 0), nullptr);
  EXPECT_EQ(quonet_std::assembly::bootstrap_config_for(*d, 0)->name, "boot client");
  EXPECT_EQ(quonet_std::assembly::bootstrap_config_for(*d, 3), nullptr);
  EXPECT_EQ(log.messages_containing("interface 'boot server': bootstrap_only is not acted on for a TCPServerInterface "
                                    "-- the type registers no interface of its own to detach")
                .size(),
            1u);
  // A disabled interface is passed over without a word, unlike the server type, which earns a
  // warning.
  EXPECT_TRUE(log.messages_containing("'spare'").empty());

  // Autoconnect needs both the records and a limit; without records, adverts
  // or bootstrap interfaces there is nothing to run.
  settings.autoconnect_limit = 0;
  EXPECT_FALSE(
      quonet_std::assembly::setup_interface_discovery(holder->core, settings, live, quonet_core::system_random())
          ->autoconnect);
  settings.autoconnect_limit = 1;
  settings.discover_interfaces = false;
  // The result is still non-null because the boot client remains to be looked after, but without
  // records there is no receiver, no autoconnect and no announce handler, even though the limit is
  // back at 1.
  d = quonet_std::assembly::setup_interface_discovery(holder->core, settings, live, quonet_core::system_random());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->receiver);
  EXPECT_FALSE(d->autoconnect);
  EXPECT_FALSE(quonet_std::assembly::discovery_announce_handler(d));
  // Keeps only the boot client and clears its flag, which removes the last reason to run
  // discovery, so setup returns null.
  settings.interface_configs.resize(1);
  settings.interface_configs[0].bootstrap_only = false;
  EXPECT_EQ(quonet_std::assembly::setup_interface_discovery(holder->core, settings, live, quonet_core::system_random()),
            nullptr);
}

// Only an access code on an interface autoconnect did not open itself makes
// a bare record unsafe to join.
TEST(LoopDiscovery, JobRefusesBareRecordsOnlyWhenAnotherInterfaceRunsAnAccessCode) {
  auto holder = loop_discovery_core();
  TempDir dir;
  quonet_core::discovery::DiscoveredInterface record;
  record.type = "TCPServerInterface";
  record.name = "hub";
  record.transport = true;
  record.reachable_on = "127.0.0.1";
  record.port = 4242;
  record.discovery_hash.fill(7);
  // The three times are set to now so that the record is a freshly heard one when the jobs read
  // it.
  record.received = record.discovered = record.last_heard = quonet_std::services::now_secs_f64();
  const auto records = quonet_std::services::discovery_record_dir(dir.path());
  std::filesystem::create_directories(records);
  {
    // The record is stored under the hex form of its discovery hash. The ofstream is a temporary,
    // so it is flushed and closed at the end of the statement, before any job reads the directory.
    const auto bytes = quonet_core::discovery::pack_discovered_interface(record);
    std::ofstream(records / quonet_core::discovery::hex_encode(record.discovery_hash), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string_view name = "othernet";
  const auto ifac = quonet_core::derive_ifac_identity(
      quonet_core::ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), std::nullopt, 16);
  ASSERT_TRUE(ifac);

  // The connects column is the total over all three jobs of a row, not a figure per job.
  struct Case {
    const char* what;
    bool own_interface_is_auto;
    std::size_t connects;
  };
  for (const Case& c : {Case{"an access code of our own elsewhere", false, 0},
                        Case{"only an auto-connected interface has one", true, 1}}) {
    RecordCapture log;
    auto factory = std::make_shared<quonet_std_test::TcpClientRecordingFactory>();
    auto [loop_tx, loop_rx] = quonet_std::driver::make_bounded_queue<InterfaceEntry>(
        quonet_std::driver::long_lived_queue_executor(), 32);
    LoopDiscoverySettings settings;
    settings.storage_dir = dir.path();
    settings.discover_interfaces = true;
    settings.autoconnect_limit = 1;
    settings.build_context.factory = factory;
    // Ids for built interfaces start at 50, clear of id 9, which stands for the interface that
    // runs the access code.
    settings.build_context.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(50);
    settings.build_context.executor = quonet_std::driver::long_lived_queue_executor();
    settings.build_context.new_interface_tx = loop_tx;
    auto d = quonet_std::assembly::setup_interface_discovery(holder->core, settings, {}, quonet_core::system_random());
    ASSERT_TRUE(d);
    // The only difference between the rows. Id 9 has an access code in the table both times;
    // listing it in auto_ids marks it as opened by autoconnect, and its code then no longer counts
    // against joining the bare record.
    if (c.own_interface_is_auto) d->auto_ids.insert(9);
    const quonet_core::transport::IfacTable table{{9, *ifac}};
    quonet_std::InterfaceStatsTable stats;
    // Repeated runs must not repeat their effect: three jobs give one client in total, or one
    // refusal in the log, and never a teardown.
    for (int job = 0; job < 3; ++job) {
      auto teardowns = quonet_std::assembly::run_discovery_job(d, holder->core, table, stats,
                                                               quonet_std::driver::long_lived_queue_executor());
      EXPECT_TRUE(teardowns.empty()) << c.what;
    }
    EXPECT_EQ(factory->clients.size(), c.connects) << c.what;
    EXPECT_EQ(log.messages_containing("discovery: NOT auto-connecting TCPServerInterface \"hub\" at 127.0.0.1:4242: "
                                      "this node runs IFAC")
                  .size(),
              c.connects == 0 ? 1u : 0u)
        << c.what;
    if (c.connects == 1) {
      // try_receive does not wait, so the entry must already be in the channel by the time the
      // jobs have returned.
      auto entry = loop_rx.try_receive();
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->name_text, "autoconnect/hub");
      // A transport node's auto-connected interfaces are gateways.
      EXPECT_EQ(entry->mode_byte, static_cast<std::uint8_t>(quonet_core::InterfaceMode::Gateway));
    }
  }
}

// Nothing auto-connected and the bootstrap interface detached: it is built
// again off the loop's thread with a fresh id, and the entry reaches the
// loop's channel with its id recorded as attached.
TEST(LoopDiscovery, DetachedBootstrapInterfaceIsRebuiltOnAWorker) {
  quonet_std::testing::RuntimeThread runtime;
  auto holder = loop_discovery_core();
  TempDir dir;
  RecordCapture log;
  auto factory = std::make_shared<quonet_std_test::TcpClientRecordingFactory>();
  auto [loop_tx, loop_rx] =
      quonet_std::driver::make_bounded_queue<InterfaceEntry>(quonet_std::driver::long_lived_queue_executor(), 32);
  LoopDiscoverySettings settings;
  settings.storage_dir = dir.path();
  settings.discover_interfaces = true;
  settings.autoconnect_limit = 1;
  auto boot = loop_discovery_interface("boot", "TCPClientInterface", true);
  boot.target_host = "127.0.0.1";
  boot.target_port = 4000;
  settings.interface_configs = {boot};
  settings.build_context.factory = factory;
  // The counter starts at 10 so that the rebuilt interface is told apart from the one with id 0
  // that was attached at setup.
  settings.build_context.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(10);
  settings.build_context.executor = runtime.executor();
  settings.build_context.new_interface_tx = loop_tx;
  std::vector<InterfaceEntry> live(1);
  live[0].interface_id = 0;
  auto d = quonet_std::assembly::setup_interface_discovery(holder->core, settings, live, quonet_core::system_random());
  ASSERT_TRUE(d);
  quonet_std::InterfaceStatsTable stats;
  // Runs one job through the runtime and returns how many teardowns it asked for. The discovery
  // state is touched only through runtime.call from here on, because the re-attach changes it
  // while this thread is still polling.
  const auto job = [&] {
    return runtime.call(
        [&] { return quonet_std::assembly::run_discovery_job(d, holder->core, {}, stats, runtime.executor()).size(); });
  };

  // Attached and nothing connected: left alone.
  EXPECT_EQ(job(), 0u);
  EXPECT_FALSE(runtime.call([&] { return d->reattach_in_flight; }));

  // Stands in for a detach: with no attached id left and nothing auto-connected, the next job has
  // to rebuild the interface.
  runtime.call([&] { d->bootstrap[0].attached.clear(); });
  // The job itself still reports no teardowns; the rebuild goes on after it and is followed
  // through reattach_in_flight.
  EXPECT_EQ(job(), 0u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms and gives up after 10 seconds, so a re-attach that never finishes fails the
  // test instead of hanging it.
  while (runtime.call([&] { return d->reattach_in_flight; })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the re-attach never came back";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once the flag is down the new id must already be recorded and the entry queued, since neither
  // check below waits. Id 10 is the first value of the counter.
  EXPECT_EQ(runtime.call([&] { return d->bootstrap[0].attached; }), std::vector<quonet_std::driver::InterfaceId>{10});
  auto entry = loop_rx.try_receive();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->interface_id, 10u);
  // One client, aimed at the configured address and port, shows that the rebuild used the stored
  // configuration and ran once.
  ASSERT_EQ(factory->clients.size(), 1u);
  EXPECT_EQ(factory->clients[0].target, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4000));
  // The lookup follows the new id, so a later loss of interface 10 can be traced back to the same
  // configuration.
  EXPECT_EQ(runtime.call([&] { return quonet_std::assembly::bootstrap_config_for(*d, 10) != nullptr; }), true);
  EXPECT_EQ(log.messages_containing("discovery: no auto-discovered interface is connected, re-establishing "
                                    "bootstrap-only interface 'boot'")
                .size(),
            1u);
}

}  // namespace
