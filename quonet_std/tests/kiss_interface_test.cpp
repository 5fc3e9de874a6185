#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/interfaces/kiss/build.h"
#include "quonet_std/interfaces/kiss/interface.h"
#include "support/record_capture.h"
#include "support/tcp_client_factory.h"

namespace {

using quonet_std::RuntimeError;
using quonet_std::config::InterfaceConfig;
using namespace quonet_std::driver;
namespace kiss = quonet_std::interfaces::kiss;
using namespace std::chrono_literals;

// Values that are FEND or FESC go out escaped; the rest are capped at 255
// after the division by 10 the timings take.
TEST(KissTnc, ConfigurationFrames) {
  struct Case {
    kiss::KissTiming timing;
    std::string bytes;
  };
  const Case cases[] = {
      {{350, 20, 64, 20}, "c00123c0c00402c0c00240c0c00302c0c00f01c0"},
      {{5000, 20, 300, 20}, "c001ffc0c00402c0c002ffc0c00302c0c00f01c0"},
      {{1920, 2190, 192, 0}, "c001dbdcc0c004dbddc0c002dbdcc0c00300c0c00f01c0"},
  };
  for (const Case& c : cases) EXPECT_EQ(quonet_core::to_hex(kiss::kiss_tnc_config(c.timing)), c.bytes);
}

TEST(KissTnc, SendQueueDropsTheOldestAndFollowsFlowControl) {
  kiss::KissSendQueue plain(false);
  for (std::uint8_t i = 0; i < 64; ++i) EXPECT_TRUE(plain.push({i}));
  EXPECT_FALSE(plain.push({64}));
  EXPECT_EQ(plain.size(), 64U);
  EXPECT_EQ(*plain.next(), quonet_core::Bytes{1});
  plain.sent({});
  EXPECT_EQ(*plain.next(), quonet_core::Bytes{2}) << "no flow control: no wait";
  plain.on_ready();
  EXPECT_FALSE(plain.deadline());

  const auto t0 = kiss::KissSendQueue::Clock::time_point{} + 100s;
  kiss::KissSendQueue paced(true);
  for (std::uint8_t i = 0; i < 3; ++i) paced.push({i});
  ASSERT_TRUE(paced.next());
  paced.sent(t0);
  EXPECT_FALSE(paced.next()) << "waits for CMD_READY";
  EXPECT_EQ(paced.deadline(), t0 + 5s);
  EXPECT_FALSE(paced.unlock_if_due(t0 + 4999ms));
  paced.on_ready();
  EXPECT_EQ(*paced.next(), quonet_core::Bytes{1});
  paced.sent(t0 + 6s);
  EXPECT_FALSE(paced.next());
  EXPECT_TRUE(paced.unlock_if_due(t0 + 11s));
  EXPECT_FALSE(paced.unlock_if_due(t0 + 11s)) << "one unlock per wait";
  EXPECT_EQ(*paced.next(), quonet_core::Bytes{2});
}

// Keeps what the KISS constructor was handed; nothing else is built here.
class KissRecordingFactory final : public quonet_std_test::RefusingFactory {
 public:
  std::vector<kiss::KissSettings> tncs;

  std::expected<InterfaceEntry, RuntimeError> new_kiss_interface(const asio::any_io_executor&,
                                                                 kiss::KissSettings settings) override {
    InterfaceEntry entry;
    entry.interface_id = settings.id;
    entry.name_text = settings.name;
    tncs.push_back(std::move(settings));
    return entry;
  }
};

struct KissBuild : ::testing::Test {
  std::shared_ptr<KissRecordingFactory> factory = std::make_shared<KissRecordingFactory>();
  InterfaceBuildContext context;

  KissBuild() {
    context.executor = quonet_std::driver::long_lived_queue_executor();
    context.factory = factory;
  }

  static InterfaceConfig tnc(const char* type) {
    InterfaceConfig c;
    c.name = "tnc";
    c.type = type;
    c.port = "/dev/ttyTNC0";
    c.callsign = "n0call";
    c.ssid = 3;
    return c;
  }
  std::string error_of(const InterfaceConfig& c) {
    auto r = build_interface(3, c, context);
    return r ? "(built)" : r.error().text();
  }
};

TEST_F(KissBuild, RefusesEachBrokenRuleWithItsMessage) {
  struct Case {
    const char* type;
    void (*change)(InterfaceConfig&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"KISSInterface", [](InterfaceConfig& c) { c.port.reset(); }, "KISSInterface requires port"},
      {"AX25KISSInterface", [](InterfaceConfig& c) { c.port.reset(); }, "AX25KISSInterface requires port"},
      {"AX25KISSInterface", [](InterfaceConfig& c) { c.callsign.reset(); }, "AX25KISSInterface requires callsign"},
      {"AX25KISSInterface", [](InterfaceConfig& c) { c.ssid.reset(); }, "AX25KISSInterface requires ssid"},
      {"AX25KISSInterface", [](InterfaceConfig& c) { c.ssid = 16; },
       "AX25KISSInterface invalid AX.25 addressing (callsign 'N0CALL', ssid 16): SsidRange"},
      {"AX25KISSInterface", [](InterfaceConfig& c) { c.callsign = "ab"; },
       "AX25KISSInterface invalid AX.25 addressing (callsign 'AB', ssid 3): CallsignLength"},
      {"KISSInterface", [](InterfaceConfig& c) { c.buffer_size = 0; }, "buffer_size must be at least 1"},
  };
  for (const Case& c : cases) {
    InterfaceConfig config = tnc(c.type);
    c.change(config);
    EXPECT_EQ(error_of(config), "configuration error: interface 'tnc': " + c.message) << c.message;
  }
  EXPECT_TRUE(factory->tncs.empty());
}

TEST_F(KissBuild, HandsDefaultsAndTheStationHeaderToTheConstructor) {
  quonet_std_test::RecordCapture capture;
  InterfaceConfig plain = tnc("KISSInterface");
  plain.id_interval = 600;
  ASSERT_EQ(error_of(plain), "(built)");
  InterfaceConfig ax25 = tnc("AX25KISSInterface");
  ax25.speed = 57600;
  ax25.databits = 9;
  ax25.stopbits = 2;
  ax25.parity = "E";
  ax25.persistence = 192;
  ax25.flow_control = true;
  ax25.buffer_size = 8;
  ASSERT_EQ(error_of(ax25), "(built)");
  ASSERT_EQ(factory->tncs.size(), 2U);

  const kiss::KissSettings& k = factory->tncs[0];
  EXPECT_EQ(k.name, "kiss_3");
  EXPECT_EQ(k.id, 3U);
  EXPECT_EQ(k.port, "/dev/ttyTNC0");
  EXPECT_EQ(k.line.speed, 9600U);
  EXPECT_EQ(k.line.databits, 8);
  EXPECT_EQ(k.line.parity, quonet_std::radio::SerialParity::none);
  EXPECT_EQ(k.line.stopbits, 1);
  EXPECT_EQ(k.buffer_size, 64U);
  EXPECT_EQ(k.timing.preamble, 350U);
  EXPECT_EQ(k.timing.txtail, 20U);
  EXPECT_EQ(k.timing.persistence, 64U);
  EXPECT_EQ(k.timing.slottime, 20U);
  EXPECT_FALSE(k.flow_control);
  EXPECT_FALSE(k.ax25) << "a KISSInterface ignores callsign and ssid";

  const kiss::KissSettings& a = factory->tncs[1];
  EXPECT_EQ(a.name, "ax25kiss_3");
  EXPECT_EQ(a.line.speed, 57600U);
  EXPECT_EQ(a.line.databits, 8);
  EXPECT_EQ(a.line.parity, quonet_std::radio::SerialParity::even);
  EXPECT_EQ(a.line.stopbits, 2);
  EXPECT_EQ(a.buffer_size, 8U);
  EXPECT_EQ(a.timing.persistence, 192U);
  EXPECT_TRUE(a.flow_control);
  ASSERT_TRUE(a.ax25);
  // APZVNS-0 then N0CALL-3 (each byte shifted left, the last address marked), UI, no layer 3.
  EXPECT_EQ(quonet_core::to_hex(*a.ax25),
            "82a0b4ac9ca660"
            "9c608682989867"
            "03f0");

  EXPECT_EQ(capture.messages_containing("KISSInterface interface on /dev/ttyTNC0 (speed=9600 baud)").size(), 1U);
  EXPECT_EQ(capture.messages_containing("AX25KISSInterface interface on /dev/ttyTNC0 (speed=57600 baud)").size(), 1U);
  EXPECT_EQ(capture
                .messages_containing("KISS interface kiss_3: beacon identification (id_interval/id_callsign) is "
                                     "configured but not yet transmitted")
                .size(),
            1U);
  EXPECT_EQ(capture.messages_containing("KISS interface ax25kiss_3: beacon").size(), 0U);
}

TEST(KissCallsign, UpperCasesAsciiLettersOnly) {
  EXPECT_EQ(kiss::ax25_callsign("n0call"), "N0CALL");
  EXPECT_EQ(kiss::ax25_callsign("\xc3\xa9t\xc3\xa9"), "\xc3\xa9T\xc3\xa9");
}

}  // namespace
