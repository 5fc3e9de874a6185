#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "quonet_std/driver/interface_build.h"
#include "quonet_std/driver/shared_instance_services.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "support/core_holder.h"

namespace {

using namespace quonet_std::driver;
using quonet_std::RuntimeError;
using quonet_std::testing::RuntimeThread;

// The roles are refused or fail before anything is taken from the node: no
// id spent, no interface, nothing registered.
TEST(SharedInstanceServices, RoleErrorsComeBeforeAnythingIsMade) {
  RuntimeThread runtime;
  std::random_device rd;
  const std::string absent = "s" + std::to_string(rd()) + std::to_string(rd());
  struct Case {
    std::optional<std::string> serve;
    std::optional<std::string> connect;
    RuntimeError::Kind kind;
    std::string text;
    std::uint64_t ids_after;
  };
  const Case cases[] = {
      {"a", "b", RuntimeError::Kind::Configuration,
       "configuration error: cannot both share_instance and connect_to_shared_instance", 5},
      {std::nullopt, absent, RuntimeError::Kind::Io,
       "I/O error: no local Quonet daemon reachable over IPC socket \"vns/" + absent +
           "\": is qnsd running?",
       5},
  };
  for (const Case& c : cases) {
    auto registry = std::make_shared<InterfaceRegistry>();
    ServicesContext services;
    services.executor = runtime.executor();
    services.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(5);
    services.registry = registry;
    auto result = runtime.call([&] {
      return start_runtime_services(services, RuntimeServicesSettings{.serve_instance = c.serve,
                                                                       .connect_instance = c.connect});
    });
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(services.next_interface_id->load(), c.ids_after) << c.text;
    EXPECT_TRUE(registry->all_interfaces().empty());
  }
}

// Channel-backed radio ports are built after the configured interfaces, each
// with an id of its own and the node's identity at hand, by the first start
// only; a port that cannot be built ends the start.
TEST(SharedInstanceServices, ChannelRadioPortsAreBuiltOnceWithIdsOfTheirOwn) {
  RuntimeThread runtime;
  auto core = shared_core(quonet_std_test::compact_core_holder());
  const quonet_core::Hash16 node_id = quonet_std::lock_or_recover(*core)->transport.transport_id;
  std::vector<InterfaceId> built;
  const auto port = [&](bool fails) -> ChannelRadioPort {
    return [&, fails](InterfaceId id, const InterfaceBuildContext& context)
               -> std::expected<InterfaceEntry, RuntimeError> {
      built.push_back(id);
      EXPECT_EQ(context.transport_identity_hash, node_id);
      if (fails) return std::unexpected(RuntimeError::configuration("radio port " + std::to_string(id)));
      InterfaceEntry entry;
      entry.interface_id = id;
      return entry;
    };
  };
  struct Case {
    std::vector<bool> fails;
    std::string error;  // empty: the start succeeds
  };
  for (const Case& c : {Case{{false, false}, ""}, Case{{false, true, false}, "configuration error: radio port 6"}}) {
    built.clear();
    ServicesContext services;
    services.executor = runtime.executor();
    services.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(5);
    services.registry = std::make_shared<InterfaceRegistry>();
    for (bool fails : c.fails) services.channel_radio_ports.push_back(port(fails));
    auto start = [&] {
      return runtime.call([&] { return start_runtime_services(services, RuntimeServicesSettings{.core = core}); });
    };
    auto result = start();
    EXPECT_TRUE(services.channel_radio_ports.empty()) << "taken by the start";
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      ASSERT_EQ(result->size(), 2u);
      EXPECT_EQ((*result)[0].interface_id, 5u);
      EXPECT_EQ((*result)[1].interface_id, 6u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
    EXPECT_EQ(built, (std::vector<InterfaceId>{5, 6}));
    ASSERT_TRUE(start());
    EXPECT_EQ(built.size(), 2u) << "a later start builds no port";
  }
}

}  // namespace
