#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "quonet_std/driver/shared_instance_services.h"
#include "quonet_std/iface/testing/recording_loop.h"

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
           "\": is qnsd or vnsd running?",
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

}  // namespace
