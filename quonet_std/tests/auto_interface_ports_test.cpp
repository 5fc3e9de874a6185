/*
 * Checks that enabled AutoInterface sections may not share a discovery port or a data port. One
 * test calls the check on bare configuration lists, the other starts the runtime services with a
 * clashing pair. Both build their sections with the same helper and compare the whole error text,
 * so a change of wording fails here too.
 */
#include "quonet_std/interfaces/auto/ports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "quonet_std/assembly/shared_instance_services.h"
#include "quonet_std/iface/testing/recording_loop.h"

namespace {

using quonet_std::config::InterfaceConfig;
using quonet_std::interfaces::auto_::check_auto_interface_ports;

// An empty optional leaves the port unset, so the check has to put the default in its place: 29716
// for discovery and 42671 for data, as the expected texts show.
InterfaceConfig auto_section(std::optional<std::uint16_t> discovery, std::optional<std::uint16_t> data,
                             bool enabled = true, std::string type = "AutoInterface") {
  InterfaceConfig c;
  c.type = std::move(type);
  c.enabled = enabled;
  c.discovery_port = discovery;
  c.data_port = data;
  return c;
}

// Shared by both tests. The unicast port in the text is the discovery port plus one: 29716 + 1 =
// 29717.
const std::string DISCOVERY_29716 =
    "configuration error: AutoInterface: discovery_port 29716 is used by more than one AutoInterface section; each "
    "section needs a distinct discovery_port (its unicast port 29717 would otherwise be split between sections by "
    "SO_REUSEPORT)";

TEST(AutoInterfacePorts, ClashesBetweenEnabledSectionsOnly) {
  struct Case {
    const char* what;
    std::vector<InterfaceConfig> configs;
    std::string error;  // empty: accepted
  };
  // With discovery port 65535 the text names unicast port 65536, so the sum must not be formed in
  // 16 bits, where it would wrap to 0. In the last case the clash is between the first and third
  // sections, which a comparison of neighbours alone would miss.
  const std::vector<Case> cases = {
      {"defaults collide on the discovery port", {auto_section({}, {}), auto_section({}, {})}, DISCOVERY_29716},
      {"an explicit default is the same port", {auto_section({}, 1000), auto_section(29716, 2000)}, DISCOVERY_29716},
      {"distinct discovery ports, one data port",
       {auto_section(1000, {}), auto_section(2000, {})},
       "configuration error: AutoInterface: data_port 42671 is used by more than one AutoInterface section; each "
       "section needs a distinct data_port (it would otherwise be split between sections by SO_REUSEPORT)"},
      {"both clash: the discovery port is named",
       {auto_section(65535, 7), auto_section(65535, 7)},
       "configuration error: AutoInterface: discovery_port 65535 is used by more than one AutoInterface section; "
       "each section needs a distinct discovery_port (its unicast port 65536 would otherwise be split between "
       "sections by SO_REUSEPORT)"},
      {"the sets are separate: one section's data port is another's discovery port",
       {auto_section(1000, 2000), auto_section(2000, 1000)},
       ""},
      {"a disabled section takes no part", {auto_section({}, {}), auto_section({}, {}, false)}, ""},
      {"other types take no part", {auto_section({}, {}), auto_section({}, {}, true, "UDPInterface")}, ""},
      {"a third section clashing with the first",
       {auto_section(1, 2), auto_section(3, 4), auto_section(5, 2)},
       "configuration error: AutoInterface: data_port 2 is used by more than one AutoInterface section; each section "
       "needs a distinct data_port (it would otherwise be split between sections by SO_REUSEPORT)"},
  };
  for (const Case& c : cases) {
    const auto result = check_auto_interface_ports(c.configs);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what;
    } else {
      // Has to be fatal: the next line reads error(), which is there only when the check refused.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().text(), c.error) << c.what;
    }
  }
}

// The check stops the start before the local server is bound or any id is
// taken: the served name stays free.
TEST(AutoInterfacePorts, ClashStopsTheStartBeforeTheServerBinds) {
  quonet_std::testing::RuntimeThread runtime;
  const std::vector<InterfaceConfig> configs = {auto_section({}, {}), auto_section({}, {})};
  quonet_std::driver::ServicesContext services;
  services.executor = runtime.executor();
  // Starts at 2, and the test expects 2 again at the end: an id taken during the start would have
  // moved it.
  services.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(2);
  services.registry = std::make_shared<quonet_std::driver::InterfaceRegistry>();
  // Points at the local list, which therefore has to outlive the start call.
  services.interface_configs = &configs;
  // The process id keeps test runs side by side from asking for the same served name.
  const std::string name = "ports" + std::to_string(::getpid());
  auto result = runtime.call([&] {
    return quonet_std::assembly::start_runtime_services(
        services, quonet_std::assembly::RuntimeServicesSettings{.serve_instance = name});
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), DISCOVERY_29716);
  EXPECT_EQ(services.next_interface_id->load(), 2u);
  EXPECT_TRUE(services.registry->all_interfaces().empty());
}

}  // namespace
