/*
 * Checks the KISS link to a TNC without opening a serial port. Outgoing packets wait in a
 * KissSendQueue, which may hold each one back until the TNC reports ready; incoming bytes pass
 * through a KissReceiver, which drops a frame that stalls. Both are told the time by the caller,
 * so the timeouts are tested without waiting. The build tests go through build_interface with a
 * factory that records the settings it is handed, so they show which configurations are refused
 * before construction and what the constructor would receive.
 */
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
  // In the first row a preamble of 350 goes out as 35 (0x23), while persistence 64 is sent
  // undivided as 0x40. In the second, 5000 gives 500, which is capped to 0xff. In the third, 1920
  // gives 192 (0xc0, FEND), sent as dbdc, and 2190 gives 219 (0xdb, FESC), sent as dbdd.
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
  // False reports that a packet was lost, not that the new one was refused: packet 0 is dropped
  // and 64 is queued, so the size stays 64 and the next packet out is 1.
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
  // With flow control, sent starts a wait that ends at on_ready or, if the TNC stays quiet, 5
  // seconds later.
  paced.sent(t0);
  EXPECT_FALSE(paced.next()) << "waits for CMD_READY";
  EXPECT_EQ(paced.deadline(), t0 + 5s);
  EXPECT_FALSE(paced.unlock_if_due(t0 + 4999ms));
  paced.on_ready();
  EXPECT_EQ(*paced.next(), quonet_core::Bytes{1});
  paced.sent(t0 + 6s);
  EXPECT_FALSE(paced.next());
  // The second wait is counted from its own sent call at 6 s, so it ends at 11 s.
  EXPECT_TRUE(paced.unlock_if_due(t0 + 11s));
  EXPECT_FALSE(paced.unlock_if_due(t0 + 11s)) << "one unlock per wait";
  EXPECT_EQ(*paced.next(), quonet_core::Bytes{2});
}

// Bytes from the TNC, read at the times given, and the frames they make. A
// frame that pauses for 100 ms or more is dropped, whether the timer or the
// next read finds it first; an AX.25 frame gives up its 16-byte header.
TEST(KissTnc, ReceivedFramesHonourTheFrameTimeoutAndTheAx25Header) {
  using quonet_core::framing::KissFrame;
  using Clock = kiss::KissReceiver::Clock;
  const auto hex = [](const char* text) { return quonet_core::from_hex(text).value(); };
  // APZVNS-0 from N0CALL-5, UI, no layer 3.
  const std::string header =
      "82a0b4ac9ca660"
      "9c60868298986b"
      "03f0";
  struct Read {
    // Counted from the start of the case and not from the previous read, so the pause is the
    // difference between two entries.
    int at_ms;
    // Empty: the wait for the port ran out at that time.
    std::string bytes;
  };
  struct Case {
    const char* name;
    bool ax25;
    std::vector<Read> reads;
    std::vector<KissFrame> frames;
  };
  // After a timeout, bytes up to the next FEND belong to no frame. In the 100 ms case 01 02 is
  // dropped with the old frame and 03 04 is skipped, then c0 opens the frame that yields 05 06.
  // The same holds inside an escape: the late dc is not joined to the earlier db. For the short
  // AX.25 case, 30 hex digits are 15 bytes, one less than the header.
  const std::vector<Case> cases = {
      {"a frame in one read", false, {{0, "c0000102c0"}}, {{0x00, {0x01, 0x02}}}},
      {"a frame in two reads 99 ms apart", false, {{0, "c00001"}, {99, "02c0"}}, {{0x00, {0x01, 0x02}}}},
      {"a pause of 100 ms before the next read",
       false,
       {{0, "c0000102"}, {100, "0304c0000506c0"}},
       {{0x00, {0x05, 0x06}}}},
      {"a long pause before the next read", false, {{0, "c0000102"}, {5000, "0304c0000506c0"}}, {{0x00, {0x05, 0x06}}}},
      {"the timer drops it first",
       false,
       {{0, "c0000102"}, {100, ""}, {101, "0304c0000506c0"}},
       {{0x00, {0x05, 0x06}}}},
      {"the timer a millisecond early", false, {{0, "c00001"}, {99, ""}, {99, "02c0"}}, {{0x00, {0x01, 0x02}}}},
      {"cut after the command byte", false, {{0, "c000"}, {100, "01c00007c0"}}, {{0x00, {0x07}}}},
      {"cut inside an escape", false, {{0, "c00001db"}, {100, "dcc00007c0"}}, {{0x00, {0x07}}}},
      {"a lone FEND is no frame begun", false, {{0, "c0"}, {500, "0007c0"}}, {{0x00, {0x07}}}},
      {"CMD_READY and other commands pass", false, {{0, "c00f01c0c00601c0"}}, {{0x0F, {0x01}}, {0x06, {0x01}}}},
      {"AX.25: the header only", true, {{0, "c000" + header + "c0"}}, {}},
      {"AX.25: one byte short of the header", true, {{0, "c000" + header.substr(0, 30) + "c0"}}, {}},
      {"AX.25: the header and one byte", true, {{0, "c000" + header + "42c0"}}, {{0x00, {0x42}}}},
      {"AX.25: a header-only frame among others",
       true,
       {{0, "c000" + header + "c0c000" + header + "4243c0c00f01c0"}},
       {{0x00, {0x42, 0x43}}, {0x0F, {0x01}}}},
      {"AX.25: commands keep their bytes", true, {{0, "c00601c0"}}, {{0x06, {0x01}}}},
  };
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One receiver serves all reads of a case, since the unfinished frame is kept inside it
    // between calls.
    kiss::KissReceiver receiver(c.ax25);
    std::vector<KissFrame> frames;
    for (const Read& read : c.reads) {
      const auto now = t0 + std::chrono::milliseconds(read.at_ms);
      if (read.bytes.empty()) {
        receiver.expire(now);
      } else {
        // Finished frames are appended, so the vector gathers those of all reads in order.
        receiver.receive(hex(read.bytes.c_str()), now, frames);
      }
    }
    EXPECT_EQ(frames, c.frames);
  }
}

TEST(KissTnc, APartialFrameTimesOutOneHundredMillisecondsAfterItsLastBytes) {
  using Clock = kiss::KissReceiver::Clock;
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  kiss::KissReceiver receiver(false);
  std::vector<quonet_core::framing::KissFrame> frames;
  receiver.receive(quonet_core::from_hex("c0").value(), t0, frames);
  EXPECT_FALSE(receiver.deadline()) << "between frames nothing waits";
  EXPECT_FALSE(receiver.expire(t0 + 1h));
  receiver.receive(quonet_core::from_hex("0001").value(), t0 + 10ms, frames);
  receiver.receive(quonet_core::from_hex("02").value(), t0 + 50ms, frames);
  // Each read moves the deadline: 50 ms plus 100 gives 150, not the 110 that the first bytes would
  // set.
  EXPECT_EQ(receiver.deadline(), t0 + 150ms);
  EXPECT_FALSE(receiver.expire(t0 + 149ms));
  EXPECT_TRUE(receiver.expire(t0 + 150ms));
  EXPECT_FALSE(receiver.deadline());
  EXPECT_FALSE(receiver.expire(t0 + 150ms)) << "dropped once";
  receiver.receive(quonet_core::from_hex("c00003").value(), t0 + 200ms, frames);
  // The pause is exactly 100 ms, so the partial frame is dropped and receive reports it. The 04 is
  // then skipped, and the last c0 only opens a new frame, which leaves no finished one.
  EXPECT_TRUE(receiver.receive(quonet_core::from_hex("04c0").value(), t0 + 300ms, frames))
      << "the read finds the timed-out frame";
  EXPECT_TRUE(frames.empty());
}

// Keeps what the KISS constructor was handed; nothing else is built here.
class KissRecordingFactory final : public quonet_std_test::RefusingFactory {
 public:
  // In build order, so a test can pick the settings by index.
  std::vector<kiss::KissSettings> tncs;

  std::expected<InterfaceEntry, RuntimeError> new_kiss_interface(const asio::any_io_executor&,
                                                                 kiss::KissSettings settings) override {
    InterfaceEntry entry;
    entry.interface_id = settings.id;
    entry.name_text = settings.name;
    // Moved last, because the entry still needs the id and name from it.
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

  // A configuration that both KISS types accept, so a test can break one key at a time. The
  // callsign is lower case to make its conversion visible.
  static InterfaceConfig tnc(const char* type) {
    InterfaceConfig c;
    c.name = "tnc";
    c.type = type;
    c.port = "/dev/ttyTNC0";
    c.callsign = "n0call";
    c.ssid = 3;
    return c;
  }
  // Builds always use id 3, which is where names such as kiss_3 come from. The error text, or
  // "(built)" on success, lets one comparison cover both outcomes.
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
  // Addressing errors quote the callsign after upper-casing, N0CALL for n0call, and not as it was
  // configured.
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
  // The rules are checked before the factory is called, so a refused configuration reaches no
  // constructor.
  EXPECT_TRUE(factory->tncs.empty());
}

TEST_F(KissBuild, HandsDefaultsAndTheStationHeaderToTheConstructor) {
  quonet_std_test::RecordCapture capture;
  InterfaceConfig plain = tnc("KISSInterface");
  plain.id_interval = 600;
  ASSERT_EQ(error_of(plain), "(built)");
  InterfaceConfig ax25 = tnc("AX25KISSInterface");
  ax25.speed = 57600;
  // Not a width the line settings keep: the constructor gets 8 instead, and the build still
  // succeeds.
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
  // N (0x4e) becomes 0x9c when shifted. The ssid byte 0x67 is 0x60 with 3 shifted left and the low
  // bit set to mark the last address.
  ASSERT_TRUE(a.ax25);
  // APZVNS-0 then N0CALL-3 (each byte shifted left, the last address marked), UI, no layer 3.
  EXPECT_EQ(quonet_core::to_hex(*a.ax25),
            "82a0b4ac9ca660"
            "9c608682989867"
            "03f0");

  // This text is also contained in the AX25KISSInterface line, so the differing speeds keep each
  // count at 1.
  EXPECT_EQ(capture.messages_containing("KISSInterface interface on /dev/ttyTNC0 (speed=9600 baud)").size(), 1U);
  EXPECT_EQ(capture.messages_containing("AX25KISSInterface interface on /dev/ttyTNC0 (speed=57600 baud)").size(), 1U);
  EXPECT_EQ(capture
                .messages_containing("KISS interface kiss_3: beacon identification (id_interval/id_callsign) is "
                                     "configured but not yet transmitted")
                .size(),
            1U);
  // The second configuration set no id_interval, so it gets no beacon notice.
  EXPECT_EQ(capture.messages_containing("KISS interface ax25kiss_3: beacon").size(), 0U);
}

TEST(KissCallsign, UpperCasesAsciiLettersOnly) {
  EXPECT_EQ(kiss::ax25_callsign("n0call"), "N0CALL");
  // The accented letters are two-byte UTF-8 sequences and must pass unchanged; only the plain t
  // between them is raised.
  EXPECT_EQ(kiss::ax25_callsign("\xc3\xa9t\xc3\xa9"), "\xc3\xa9T\xc3\xa9");
}

}  // namespace
