/*
 * Starts the runtime services on a runtime thread and checks what comes back, what is taken from
 * the ServicesContext, and how the errors read. The radio is played by one end of a socket pair: a
 * ChannelModem answers KISS frames there on a thread of its own, while its connector hands the
 * other end to the interface as a serial port. Interface ids are drawn from a shared counter that
 * begins at 5 in each test, so the names and counts expected afterwards are exact.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "quonet_core/framing/kiss.h"
#include "quonet_core/interface_kind.h"
#include "quonet_std/assembly/shared_instance_services.h"
#include "quonet_std/driver/interface_build.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "quonet_std/interfaces/vnode/command.h"
#include "support/core_holder.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::driver;
using namespace quonet_std::assembly;
using quonet_std::RuntimeError;
using quonet_std::testing::RuntimeThread;

// The roles are refused or fail before anything is taken from the node: no
// id spent, no interface, nothing registered.
TEST(SharedInstanceServices, RoleErrorsComeBeforeAnythingIsMade) {
  RuntimeThread runtime;
  std::random_device rd;
  // Two random numbers make a socket name that hardly any daemon will be serving, so the connect
  // case fails for want of a listener.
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
    // Registry and id counter are new for each case, so what one case left behind cannot show up
    // in the next.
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

// The modem end of a channel-backed radio port: answers detection and the
// firmware query (1.52) and confirms every radio setting it is sent.
class ChannelModem {
 public:
  // The socket pair must exist before the thread starts, since serve() polls modem_ at once. If
  // socketpair fails, the constructor throws with no thread yet to join.
  ChannelModem() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    host_ = fds[0];
    modem_ = fds[1];
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close, or serve() could poll a descriptor number already given to
  // something else. It takes about 20 ms at most, the poll timeout after which stop_ is read
  // again. The host end is closed here only if no connector took it.
  ~ChannelModem() {
    stop_ = true;
    thread_.join();
    ::close(modem_);
    if (host_ >= 0) ::close(host_);
  }
  // The thread and the connectors hold a bare pointer to this object, and the destructor closes
  // its descriptors, so it must stay where it is and be the one owner.
  ChannelModem(const ChannelModem&) = delete;
  ChannelModem& operator=(const ChannelModem&) = delete;

  // The host end, once; later attempts find the modem gone.
  quonet_std::interfaces::vnode::VNodePortConnector connector() {
    return [this]() -> asio::awaitable<std::expected<quonet_std::radio::SerialPort, std::string>> {
      // Counted before the check, so refused attempts count too; a total of 1 therefore also means
      // that no reconnect was tried.
      ++connects;
      if (host_ < 0) co_return std::unexpected(std::string("modem gone"));
      // The exchange passes the descriptor on to the stream and leaves -1 behind, so the next
      // attempt is refused and the destructor does not close it a second time.
      const int fd = std::exchange(host_, -1);
      co_return quonet_std::radio::SerialPort(
          quonet_std::radio::SerialPort::Stream(co_await asio::this_coro::executor, fd));
    };
  }

  std::atomic<int> connects{0};
  std::atomic<std::size_t> received{0};
  quonet_core::Bytes first_bytes;  // what came before the first answer

 private:
  // Runs on thread_ until stop_ is set, the host end closes, or a read or send fails.
  void serve() {
    // The deframer lives outside the loop so that a frame cut off by the end of one read is
    // completed by the next.
    auto deframer = quonet_core::framing::new_kiss_deframer(600);
    std::uint8_t buffer[1024];
    while (!stop_) {
      pollfd p{modem_, POLLIN, 0};
      // A timeout (0) and a failed poll (-1) both lead back to the check of stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::read(modem_, buffer, sizeof buffer);
      if (got <= 0) return;
      if (received == 0) first_bytes.assign(buffer, buffer + got);
      received += static_cast<std::size_t>(got);
      for (const auto& frame : quonet_core::framing::kiss_deframer_push(
               deframer, quonet_core::ByteView(buffer, static_cast<std::size_t>(got)))) {
        // Stays empty for a command that none of the branches knows, and such a frame gets no
        // reply.
        quonet_core::Bytes answer;
        if (frame.command == 0x08) {
          quonet_core::framing::kiss_frame(0x08, quonet_core::Bytes{0x46}, answer);
        } else if (frame.command == 0x50) {
          // Major version 0x01 and minor 0x34, which is 52 in decimal: the "FW 1.52" awaited in
          // the log.
          quonet_core::framing::kiss_frame(0x50, quonet_core::Bytes{0x01, 0x34}, answer);
        } else if (frame.command >= 0x01 && frame.command <= 0x06) {
          // The payload goes back unchanged, so the interface reads the very value it sent as the
          // one in force.
          quonet_core::framing::kiss_frame(frame.command, frame.payload, answer);
        }
        // MSG_NOSIGNAL turns a host end already closed into an error return; without it SIGPIPE
        // would end the test process.
        if (!answer.empty() && ::send(modem_, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  int host_ = -1;
  int modem_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The returned port's connector points back at the modem, which must outlive every use of the
// port. The spreading factor is the one setting that differs, so it tells two ports apart in the
// log.
ChannelRadioPort channel_port(ChannelModem& modem, std::uint8_t sf) {
  quonet_std::radio::RadioParams radio;
  radio.frequency = 869525000;
  radio.bandwidth = 125000;
  radio.tx_power = 14;
  radio.spreading_factor = sf;
  radio.coding_rate = 5;
  return ChannelRadioPort{.radio = radio, .connect = modem.connector()};
}

// Channel-backed radio ports become VNode interfaces after the configured
// ones, each with an id and name of its own, by the first start only; their
// modem is reached and configured through the byte stream the connector
// yields.
TEST(SharedInstanceServices, ChannelRadioPortsBecomeVNodeInterfacesOnce) {
  quonet_std_test::RecordCapture capture;
  // The modems outlive the runtime, whose interfaces call their connectors.
  ChannelModem a;
  ChannelModem b;
  RuntimeThread runtime;
  auto core = shared_core(quonet_std_test::compact_core_holder());
  ServicesContext services;
  services.executor = runtime.executor();
  services.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(5);
  services.registry = std::make_shared<InterfaceRegistry>();
  services.channel_radio_ports.push_back(channel_port(a, 7));
  services.channel_radio_ports.push_back(channel_port(b, 9));
  // Both starts share one ServicesContext, so the second sees what the first left: no ports and an
  // advanced id counter.
  auto start = [&] {
    return runtime.call([&] { return start_runtime_services(services, RuntimeServicesSettings{.core = core}); });
  };
  auto result = start();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(services.channel_radio_ports.empty()) << "taken by the start";
  ASSERT_EQ(result->size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    const InterfaceEntry& entry = (*result)[i];
    EXPECT_EQ(entry.interface_id, 5 + i);
    EXPECT_EQ(entry.name_text, "vnode_channel_" + std::to_string(5 + i));
    EXPECT_EQ(entry.kind_byte, static_cast<std::uint8_t>(quonet_core::InterfaceKind::VNode));
  }
  // The port pushed second gets id 5 + 1 = 6 and must show its own sf=9, not the 7 of the first,
  // so settings stay with their port.
  EXPECT_EQ(capture.messages_containing("vnode_channel_6: channel-backed VNode (freq=869525000 Hz, sf=9, bw=125000 "
                                        "Hz, cr=5, txp=14 dBm, jitter_arm=1)")
                .size(),
            1U);

  // The modems are configured after the start has returned, so the log is polled; the deadline
  // only keeps a failure from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (capture.messages_containing("vnode_channel_5: configured (FW 1.52").empty() ||
         capture.messages_containing("vnode_channel_6: configured (FW 1.52").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a channel-backed modem was never configured";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto query = quonet_std::interfaces::vnode::vnode_detect_query();
  // Only the beginning is compared, since one read may bring more than the detection query.
  for (ChannelModem* modem : {&a, &b}) {
    ASSERT_GE(modem->first_bytes.size(), query.size());
    EXPECT_TRUE(std::equal(query.begin(), query.end(), modem->first_bytes.begin()));
  }
  EXPECT_EQ((*result)[0].stats->online.load(), 1U);

  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty()) << "a later start builds no port";
  // The two ports used ids 5 and 6, and the second start left the counter alone.
  EXPECT_EQ(services.next_interface_id->load(), 7U);
  EXPECT_EQ(a.connects.load(), 1);
}

// The transmit-jitter arm is read for every port; a bad one ends the start
// as a configuration error with its text.
TEST(SharedInstanceServices, ChannelRadioPortWithABadJitterArmEndsTheStart) {
  ChannelModem a;
  RuntimeThread runtime;
  auto core = shared_core(quonet_std_test::compact_core_holder());
  ::setenv("QUONET_JITTER_ARM", "5", 1);
  ServicesContext services;
  services.executor = runtime.executor();
  services.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(5);
  services.registry = std::make_shared<InterfaceRegistry>();
  services.channel_radio_ports.push_back(channel_port(a, 7));
  // A default port has no connector, an error in its own right; the text checked below shows that
  // the jitter arm is what gets reported here.
  services.channel_radio_ports.push_back(ChannelRadioPort{});
  auto result =
      runtime.call([&] { return start_runtime_services(services, RuntimeServicesSettings{.core = core}); });
  ::unsetenv("QUONET_JITTER_ARM");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RuntimeError::Kind::Configuration);
  EXPECT_NE(result.error().text().find("QUONET_JITTER_ARM=5"), std::string::npos) << result.error().text();
  EXPECT_EQ(a.connects.load(), 0);

  // With the variable unset, the missing connector is what ends the start. The text names
  // interface 6 although the counter began at 5, so id 5 was spent before this port was reached.
  services.channel_radio_ports.push_back(ChannelRadioPort{});
  result = runtime.call([&] { return start_runtime_services(services, RuntimeServicesSettings{.core = core}); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "configuration error: vnode_channel_6: no port connector");
}

}  // namespace
