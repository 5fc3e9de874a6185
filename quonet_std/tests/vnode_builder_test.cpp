/*
 * Feeds config entries to build_interface and checks what comes out: an error text, or the
 * settings that reach a factory which records them instead of opening a device. The path is
 * InterfaceConfig, then build_interface with the fixture's context, then one of the factory's
 * spawn methods, whose recorded arguments the tests read back. Log lines written during a build
 * are captured and checked too. The tests share the QUONET_JITTER_ARM environment variable, which
 * the build reads, so the fixture clears it before and after each test. The second fixture repeats
 * the scheme for a device that carries several vports.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include <string>
#include <vector>

#include "quonet_core/interface_kind.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/interfaces/vnode/build.h"
#include "support/record_capture.h"
#include "support/tcp_client_factory.h"

namespace {

using quonet_std::RuntimeError;
using quonet_std::config::InterfaceConfig;
using namespace quonet_std::driver;
namespace qi = quonet_std::interfaces;
namespace vn = quonet_std::interfaces::vnode;

// Keeps what the VNode constructor was handed; nothing else is built here.
class VNodeRecordingFactory final : public quonet_std_test::RefusingFactory {
 public:
  // Gains one element for each single-radio build that gets as far as the factory, so an empty
  // vector proves that the config was refused earlier.
  std::vector<vn::VNodeSpawnSettings> vnodes;

  std::expected<InterfaceEntry, RuntimeError> spawn_vnode_interface(const asio::any_io_executor&,
                                                                    vn::VNodeSpawnSettings settings) override {
    // The id and name are copied into the entry first, because the settings are moved into the
    // record below and must not be read after that.
    InterfaceEntry entry;
    entry.interface_id = settings.id;
    entry.name_text = settings.name;
    vnodes.push_back(std::move(settings));
    return entry;
  }

  std::vector<vn::VNodeMultiSpawnSettings> multis;

  std::expected<std::vector<InterfaceEntry>, RuntimeError> spawn_vnode_multi_interface(
      const asio::any_io_executor&, vn::VNodeMultiSpawnSettings settings) override {
    std::vector<InterfaceEntry> entries;
    // Returns one entry per vport in the same order, so the builder can match entries to vports by
    // position. The reference from emplace_back is used only within its own round, since the next
    // emplace_back may move the entries.
    for (const vn::VportSpec& v : settings.vports) {
      InterfaceEntry& entry = entries.emplace_back();
      entry.interface_id = v.id;
      entry.name_text = v.name;
      entry.hw_mtu = 508;
    }
    multis.push_back(std::move(settings));
    return entries;
  }
};

// Base fixture: a new recording factory and a new build context for each test, so records from one
// test are not seen by another.
struct VNodeBuild : ::testing::Test {
  std::shared_ptr<VNodeRecordingFactory> factory = std::make_shared<VNodeRecordingFactory>();
  InterfaceBuildContext context;

  // A value inherited from the shell would change the chosen arm, or refuse the build, so it is
  // removed first. The identity hash gets a distinct byte at each index (1 gives 0x11, 15 gives
  // 0xff), which makes a shifted or truncated copy show up in a comparison.
  VNodeBuild() {
    ::unsetenv("QUONET_JITTER_ARM");
    context.executor = quonet_std::driver::long_lived_queue_executor();
    context.factory = factory;
    for (std::size_t i = 0; i < context.transport_identity_hash.size(); ++i) {
      context.transport_identity_hash[i] = static_cast<std::uint8_t>(i * 17);
    }
  }
  // Tests set the variable and leave it set. Clearing it here also covers a failed ASSERT, which
  // returns from the test body early.
  ~VNodeBuild() override { ::unsetenv("QUONET_JITTER_ARM"); }

  // An entry that builds as it stands. Optional settings such as tx_power and buffer_size are left
  // unset, so a test sees their defaults unless it fills them in.
  static InterfaceConfig radio() {
    InterfaceConfig c;
    c.name = "lora";
    c.type = "VNodeInterface";
    c.port = "/dev/ttyVN0";
    c.frequency = 869525000;
    c.bandwidth = 125000;
    c.spreading_factor = 7;
    c.coding_rate = 5;
    return c;
  }
  // Builds under index 3, which is where the name vnode_3 and the id 3 in the tests come from. A
  // success gives the fixed text "(built)", so one string comparison covers both outcomes; the
  // built entry is dropped, but the factory keeps its record.
  std::string error_of(const InterfaceConfig& c) {
    auto r = build_interface(3, c, context);
    return r ? "(built)" : r.error().text();
  }
};

// Each case breaks one rule of a valid entry and expects the whole message, including the lead
// with the configured name.
TEST_F(VNodeBuild, RefusesEachBrokenRuleWithItsMessage) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(InterfaceConfig&);
    std::string message;
  };
  const std::string lead = "configuration error: interface 'lora': ";
  // The numbers sit just past the limits: 4294967296 is 2^32, one more than a u32 holds, and -1
  // and 38 lie on either side of 0-37. The two power cases expect different wording, so they pin
  // down two separate checks.
  const std::vector<Case> cases = {
      {"port", [](InterfaceConfig& c) { c.port.reset(); }, "VNodeInterface requires port"},
      {"frequency", [](InterfaceConfig& c) { c.frequency.reset(); }, "VNodeInterface requires frequency"},
      {"u32", [](InterfaceConfig& c) { c.frequency = 4294967296ULL; }, "frequency 4294967296 exceeds u32 range"},
      {"bandwidth", [](InterfaceConfig& c) { c.bandwidth.reset(); }, "VNodeInterface requires bandwidth"},
      {"sf", [](InterfaceConfig& c) { c.spreading_factor.reset(); }, "VNodeInterface requires spreading_factor"},
      {"cr", [](InterfaceConfig& c) { c.coding_rate.reset(); }, "VNodeInterface requires coding_rate"},
      {"power -1", [](InterfaceConfig& c) { c.tx_power = -1; }, "tx_power -1 out of range (0-37)"},
      {"power 38", [](InterfaceConfig& c) { c.tx_power = 38; }, "VNodeInterface: TX power out of range (0-37 dBm)"},
      {"cr 9", [](InterfaceConfig& c) { c.coding_rate = 9; }, "VNodeInterface: coding rate out of range (5-8)"},
      {"sf 40", [](InterfaceConfig& c) { c.spreading_factor = 40; },
       "VNodeInterface: spreading factor out of range (7-12)"},
      {"buffer 0", [](InterfaceConfig& c) { c.buffer_size = 0; }, "buffer_size must be at least 1"},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps one broken field from carrying over into the next.
    InterfaceConfig config = radio();
    c.change(config);
    EXPECT_EQ(error_of(config), lead + c.message) << c.what;
  }
  // None of the refusals may reach the factory; every rule has to be checked before an interface
  // is spawned.
  EXPECT_TRUE(factory->vnodes.empty());

  ::setenv("QUONET_JITTER_ARM", "5", 1);
  // The entry is valid here, so the refusal comes from the environment variable alone, yet it
  // carries the same lead with the interface name. Only the start of the text is compared; the
  // list of accepted values is left open.
  const std::string arm_error = error_of(radio());
  EXPECT_TRUE(arm_error.starts_with(lead + "QUONET_JITTER_ARM=5: expected one of ")) << arm_error;
  EXPECT_TRUE(factory->vnodes.empty());
}

TEST_F(VNodeBuild, HandsTheResolvedRadioToTheConstructor) {
  // Has to exist before the build, as it collects the log lines written from here on.
  quonet_std_test::RecordCapture capture;
  InterfaceConfig config = radio();
  config.airtime_limit_short = 1.5;
  config.flow_control = true;
  ::setenv("QUONET_JITTER_ARM", "3", 1);
  ASSERT_EQ(error_of(config), "(built)");
  // An ASSERT rather than an EXPECT, because back() on an empty vector is undefined behaviour.
  ASSERT_EQ(factory->vnodes.size(), 1U);
  const vn::VNodeSpawnSettings& s = factory->vnodes.back();
  // The name is made from the kind and the index, not from the configured name "lora", which
  // appears only in error texts here.
  EXPECT_EQ(s.name, "vnode_3");
  EXPECT_EQ(s.id, 3U);
  // The port is a variant; std::get throws if the build stored another alternative than a path.
  EXPECT_EQ(std::get<std::filesystem::path>(s.port), "/dev/ttyVN0");
  // radio() sets no buffer size, so this is the default.
  EXPECT_EQ(s.buffer_size, 64U);
  EXPECT_EQ(s.identity_hash, context.transport_identity_hash);
  EXPECT_EQ(s.radio.frequency, 869525000U);
  EXPECT_EQ(s.radio.bandwidth, 125000U);
  EXPECT_EQ(s.radio.spreading_factor, 7);
  EXPECT_EQ(s.radio.coding_rate, 5);
  // No tx_power was configured, and the flag lets later code tell a chosen default from a value
  // the user wrote.
  EXPECT_TRUE(s.radio.tx_power_defaulted);
  EXPECT_EQ(s.radio.tx_power, 22);  // the 869.4-869.65 MHz band allows 27 dBm; the board gives 22
  // Airtime limits are held in hundredths of a percent: 1.5 becomes 150, and the 10 % below
  // becomes 1000.
  EXPECT_EQ(s.radio.airtime_limit_short, 150);
  EXPECT_EQ(s.radio.airtime_limit_long, 1000);  // that band's 10 % duty cycle
  EXPECT_TRUE(s.flow_control);
  EXPECT_FALSE(s.test_drop_direct_ingress);
  EXPECT_EQ(s.arm, vn::JitterArm::FrameSlots15);
  // Computed from the same identity hash and the resolved name. The logged figures must match
  // these, so hashing the configured name instead would be noticed whenever the two names give
  // different figures.
  const auto lattice = vn::jitter_arm_hash(context.transport_identity_hash, "vnode_3");
  EXPECT_EQ(capture
                .messages_containing(fmt::format(
                    "VNode interface on /dev/ttyVN0 (freq=869525000 Hz, sf=7, bw=125000 Hz, cr=5, txp=22 dBm, "
                    "jitter_arm=3, frame_class={}, frame_position={})",
                    lattice.frame_class, lattice.frame_position))
                .size(),
            1U);
  // At 125 kHz the signal spans 869.4625 to 869.5875 MHz, wholly inside its band, so no overlap
  // warning is due.
  EXPECT_TRUE(capture.messages_containing("overlaps the").empty());
}

// Covers the percent conversion at its limits, then a frequency that is accepted with a warning.
TEST_F(VNodeBuild, LimitsAndSubBandWarning) {
  EXPECT_EQ(vn::vnode_short_airtime_limit(1.5), 150);
  // 1000 % would be 100000 hundredths, too much for 16 bits, so the result stops at 65535.
  // Negative input gives 0, and so does NaN, which has to be caught before the conversion because
  // casting it to an integer is undefined.
  EXPECT_EQ(vn::vnode_short_airtime_limit(1000), 65535);
  EXPECT_EQ(vn::vnode_short_airtime_limit(-3), 0);
  EXPECT_EQ(vn::vnode_short_airtime_limit(std::nan("")), 0);

  quonet_std_test::RecordCapture capture;
  InterfaceConfig config = radio();
  // With 125 kHz of bandwidth this signal spans 868.5875 to 868.7125 MHz. Overlapping a band is
  // logged once but does not refuse the build.
  config.frequency = 868650000;
  config.tx_power = 14;
  ASSERT_EQ(error_of(config), "(built)");
  EXPECT_EQ(capture.messages_containing("VNodeInterface: frequency 868650000 Hz with bandwidth 125000 Hz overlaps the ")
                .size(),
            1U);
  // A configured power is passed on as written and clears the defaulted flag.
  EXPECT_FALSE(factory->vnodes.back().radio.tx_power_defaulted);
  EXPECT_EQ(factory->vnodes.back().radio.tx_power, 14);
}

// Adds the id counter that a multi-vport build draws on, and keeps the factory and environment
// handling of the base fixture.
struct VNodeMultiBuild : VNodeBuild {
  // Starting at 100 keeps counter ids apart from the small indexes the tests build with, so an
  // expected id shows which source it came from.
  VNodeMultiBuild() { context.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(100); }

  // A complete subinterface that passes the checks; tests then remove or change single fields.
  static quonet_std::config::SubinterfaceConfig vport(std::string name, std::uint8_t number) {
    quonet_std::config::SubinterfaceConfig sub;
    sub.name = std::move(name);
    sub.vport = number;
    sub.frequency = 915000000;
    sub.bandwidth = 125000;
    sub.spreading_factor = 7;
    sub.coding_rate = 5;
    return sub;
  }
  // Holds two vports with different numbers. The refusal cases alter the second one, which leaves
  // 'a' as the valid neighbour for the duplicate check.
  static InterfaceConfig multi() {
    InterfaceConfig c;
    c.name = "lora";
    c.type = "VNodeMultiInterface";
    c.port = "/dev/ttyVN0";
    c.subinterfaces = {vport("a", 0), vport("b", 1)};
    return c;
  }
};

TEST_F(VNodeMultiBuild, RefusesEachBrokenRuleWithItsMessage) {
  using Sub = quonet_std::config::SubinterfaceConfig;
  struct Case {
    const char* what;
    void (*change)(Sub&);
    std::string message;
  };
  const std::string lead = "configuration error: interface 'lora': ";
  // Vport 11 is one past the last allowed number, and 0 collides with 'a'. The "u32 before
  // bandwidth" case breaks two rules at once to fix the order of the checks: the frequency range
  // is reported before the missing bandwidth.
  const std::vector<Case> cases = {
      {"vport", [](Sub& s) { s.vport.reset(); }, "VNodeMultiInterface subinterface 'b' requires vport"},
      {"vport 11", [](Sub& s) { s.vport = 11; }, "VNodeMultiInterface subinterface 'b' vport 11 out of range (0-10)"},
      {"repeated", [](Sub& s) { s.vport = 0; }, "VNodeMultiInterface subinterfaces 'a' and 'b' both use vport 0"},
      {"frequency", [](Sub& s) { s.frequency.reset(); }, "VNodeMultiInterface subinterface 'b' requires frequency"},
      {"u32 before bandwidth",
       [](Sub& s) {
         s.frequency = 5000000000ULL;
         s.bandwidth.reset();
       },
       "frequency 5000000000 exceeds u32 range"},
      {"bandwidth", [](Sub& s) { s.bandwidth.reset(); }, "VNodeMultiInterface subinterface 'b' requires bandwidth"},
      {"sf", [](Sub& s) { s.spreading_factor.reset(); },
       "VNodeMultiInterface subinterface 'b' requires spreadingfactor"},
      {"cr", [](Sub& s) { s.coding_rate.reset(); }, "VNodeMultiInterface subinterface 'b' requires codingrate"},
      {"power -3", [](Sub& s) { s.tx_power = -3; }, "tx_power -3 out of range (0-37)"},
      {"power 40", [](Sub& s) { s.tx_power = 40; },
       "VNodeMultiInterface subinterface 'b': TX power out of range (0-37 dBm)"},
      {"sf 6", [](Sub& s) { s.spreading_factor = 6; }, "VNodeMultiInterface subinterface 'b': SF5 and SF6 "},
  };
  for (const Case& c : cases) {
    InterfaceConfig config = multi();
    c.change(config.subinterfaces[1]);
    const std::string error = error_of(config);
    // Compares only the start because the last case gives just the beginning of its message.
    EXPECT_TRUE(error.starts_with(lead + c.message)) << c.what << ": " << error;
  }

  InterfaceConfig no_port = multi();
  no_port.port.reset();
  EXPECT_EQ(error_of(no_port), lead + "VNodeMultiInterface requires port");
  InterfaceConfig none_enabled = multi();
  // Disabled subinterfaces do not count, so an entry with none enabled is refused although each of
  // them is complete.
  for (auto& sub : none_enabled.subinterfaces) sub.enabled = false;
  // Called directly rather than through error_of, to build under index 0, which shows in the
  // expected name. Reading error() is valid only because this build fails.
  EXPECT_EQ(build_interface(0, none_enabled, context).error().text(),
            lead + "VNodeMultiInterface 'vnode_multi_0' has no enabled subinterfaces");
  EXPECT_TRUE(factory->multis.empty());
}

// Two enabled vports and a disabled third go through one build, which checks numbering, naming and
// per-vport settings together.
TEST_F(VNodeMultiBuild, NumbersNamesAndResolvesEnabledVports) {
  quonet_std_test::RecordCapture capture;
  InterfaceConfig config = multi();
  config.buffer_size = 9;
  config.flow_control = true;
  config.subinterfaces[0].airtime_limit_short = 1.5;
  // 700 % is 70000 hundredths, which stops at the 16-bit limit of 65535.
  config.subinterfaces[1].airtime_limit_short = 700;
  config.subinterfaces[1].outgoing = false;
  config.subinterfaces[1].vport = 10;
  // With 125 kHz this spans 869.5875 to 869.7125 MHz and so runs across the 869.65-869.7 MHz band,
  // which triggers the warning expected below.
  config.subinterfaces[1].frequency = 869650000;
  config.subinterfaces[1].tx_power = 14;
  auto disabled = vport("c", 0);
  disabled.enabled = false;
  // Without a vport number an enabled subinterface would be refused. The build succeeds, so a
  // disabled one is skipped before that check.
  disabled.vport.reset();
  config.subinterfaces.push_back(disabled);
  config.passphrase = "secret";

  auto built = build_interface(4, config, context);
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(factory->multis.size(), 1U);
  // This reference, and a and b taken from it, point into the factory's vector. The second build
  // below appends to that vector and may move its elements, so they must not be used after it.
  const vn::VNodeMultiSpawnSettings& s = factory->multis.back();
  EXPECT_EQ(s.name, "vnode_multi_4");
  EXPECT_EQ(s.port, "/dev/ttyVN0");
  EXPECT_EQ(s.buffer_size, 9U);
  EXPECT_TRUE(s.flow_control);
  ASSERT_EQ(s.vports.size(), 2U);
  const vn::VportSpec& a = s.vports[0];
  const vn::VportSpec& b = s.vports[1];
  EXPECT_EQ(a.name, "vnode_multi_4[a]");
  // The first enabled vport takes the entry's own index, 4; the next draws from the shared
  // counter, which starts at 100.
  EXPECT_EQ(a.id, 4U);
  EXPECT_EQ(b.name, "vnode_multi_4[b]");
  EXPECT_EQ(b.id, 100U);
  EXPECT_EQ(a.vport, 0);
  EXPECT_EQ(b.vport, 10);
  EXPECT_TRUE(a.outgoing);
  EXPECT_FALSE(b.outgoing);
  EXPECT_EQ(a.radio.airtime_limit_short, 150);
  EXPECT_EQ(b.radio.airtime_limit_short, 65535);
  EXPECT_TRUE(a.radio.tx_power_defaulted);
  EXPECT_FALSE(b.radio.tx_power_defaulted);
  EXPECT_EQ(b.radio.tx_power, 14);
  EXPECT_EQ(a.radio.airtime_limit_long, std::nullopt);  // 915 MHz lies in no EU band
  EXPECT_EQ(capture
                .messages_containing("VNodeMultiInterface subinterface 'b': frequency 869650000 Hz with bandwidth "
                                     "125000 Hz overlaps the 869.65-869.7 MHz band")
                .size(),
            1U);
  // The logged count leaves out the disabled subinterface.
  EXPECT_EQ(capture.messages_containing("VNodeMulti interface on /dev/ttyVN0 (2 vport subinterfaces)").size(), 1U);

  // Both vports get the entry's access code.
  ASSERT_EQ(built->size(), 2U);
  // The recording factory sets neither field, so both are filled in by the builder after the spawn
  // returns.
  for (const InterfaceEntry& entry : *built) {
    EXPECT_TRUE(entry.ifac.has_value()) << entry.name_text;
    EXPECT_EQ(entry.kind_byte, static_cast<std::uint8_t>(quonet_core::InterfaceKind::VNode));
  }

  // Without a: b takes the index itself.
  config.subinterfaces[0].enabled = false;
  // Here b is the first enabled vport, so its id is the index 5 and not a number from the counter.
  // The record is read through back() again because of the append.
  ASSERT_TRUE(build_interface(5, config, context));
  ASSERT_EQ(factory->multis.back().vports.size(), 1U);
  EXPECT_EQ(factory->multis.back().vports[0].id, 5U);
}

}  // namespace
