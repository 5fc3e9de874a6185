// The I2P stream I/O over a socket pair, the far end played by the test:
// the silence time-out, keepalives in both directions, the frame limit and
// what counts as sent.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/framing/hdlc.h"
#include "quonet_std/interfaces/i2p/i2p_interface.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "support/record_capture.h"

namespace {

namespace qi = quonet_std::interfaces;
namespace i2p = quonet_std::interfaces::i2p;
using namespace std::chrono_literals;
using quonet_core::Bytes;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Seconds a stream's end may come after its check period on this machine:
// how late a short sleep wakes here now (a generous multiple of it), and
// never less than half a second, so that a busy machine's late timers are
// not taken for a check that waited longer than a tenth of the time-out.
double late_wake_allowance() {
  double latest = 0;
  for (int i = 0; i < 3; ++i) {
    const auto asked = Clock::now();
    std::this_thread::sleep_for(50ms);
    latest = std::max(latest, seconds_between(asked, Clock::now()) - 0.05);
  }
  return std::max(0.5, 5 * latest);
}

// One stream's I/O on the runtime, the other end of the pair in `far`.
class I2pStreamRig {
 public:
  struct Outcome {
    std::atomic<bool> ended{false};
    Clock::time_point at;
  };

  explicit I2pStreamRig(std::chrono::nanoseconds silence) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    far = fds[1];
    quonet_std::driver::InterfaceSettings q;
    q.id = 7;
    q.name = "i2p_test";
    q.buffer_size = 16;
    q.inbound_capacity = 16;
    auto made = qi::make_new_interface(std::move(q), true);
    if (!made) throw std::runtime_error(made.error());
    entry = std::move(made->entry);
    stats = made->handle.stats;
    auto handle = std::make_shared<quonet_std::driver::InterfaceHandle>(std::move(made->handle));
    runtime.call([&, handle, fd = fds[0]] {
      // Timed from the runtime's thread, as close to the stream's start as
      // the test can see.
      started = Clock::now();
      qi::stream::StreamSocket socket(runtime.io(), asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fd);
      auto outbound = std::make_shared<qi::OutboundTake>(std::move(handle->outbound));
      asio::co_spawn(runtime.executor(),
                     run(std::move(socket), silence, handle->inbound, std::move(outbound), stats, outcome),
                     asio::detached);
    });
  }
  ~I2pStreamRig() {
    runtime.call([this] { entry = quonet_std::driver::InterfaceEntry{}; });
    ::close(far);
    runtime.stop();
  }

  bool ended() const { return outcome->ended.load(std::memory_order_acquire); }
  double ended_after() const { return seconds_between(started, outcome->at); }

  bool wait_ended(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return ended();
  }

  void send(Bytes packet) {
    runtime.call([&] { entry.send_full(packet, std::nullopt, true); });
  }

  std::vector<Bytes> received() {
    return runtime.call([&] {
      std::vector<Bytes> out;
      while (auto frame = entry.inbound->try_receive()) out.push_back(std::move(*frame));
      return out;
    });
  }

  void write_far(const Bytes& bytes) const {
    ASSERT_EQ(::send(far, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // What the far end read, each chunk with the seconds since the start.
  std::vector<std::pair<double, Bytes>> read_far_until(Clock::time_point until) const {
    std::vector<std::pair<double, Bytes>> chunks;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{far, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(far, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      chunks.emplace_back(seconds_between(started, Clock::now()), Bytes(buffer, buffer + n));
    }
    return chunks;
  }

  quonet_std::testing::RuntimeThread runtime;
  quonet_std::driver::InterfaceEntry entry;
  std::shared_ptr<quonet_std::InterfaceStats> stats;
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  Clock::time_point started;
  int far = -1;

 private:
  static asio::awaitable<void> run(qi::stream::StreamSocket socket, std::chrono::nanoseconds silence,
                                   qi::stream::InboundSender inbound, qi::OutboundSource outbound,
                                   std::shared_ptr<quonet_std::InterfaceStats> stats,
                                   std::shared_ptr<Outcome> outcome) {
    std::string name = "i2p_test";
    co_await i2p::run_i2p_stream(std::move(socket), std::move(name), silence, std::move(inbound), std::move(outbound),
                                 std::move(stats));
    outcome->at = Clock::now();
    outcome->ended.store(true, std::memory_order_release);
  }
};

Bytes framed(const Bytes& payload) {
  Bytes out;
  quonet_core::framing::hdlc_frame(payload, out);
  return out;
}

TEST(I2pStream, SilentFarEndIsTornDownAfterTheSilenceTimeout) {
  quonet_std_test::RecordCapture capture;
  I2pStreamRig rig(2s);
  const double late = late_wake_allowance();
  ASSERT_TRUE(rig.wait_ended(10s));
  EXPECT_GE(rig.ended_after(), 2.0);
  // The time-out, checked every tenth of it.
  EXPECT_LE(rig.ended_after(), 2.2 + late);
  const auto lines = capture.messages_containing(
      "I2P interface i2p_test: nothing received for 2");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].message.find("s, tearing down the stream so the tunnel is rebuilt"), std::string::npos);
  EXPECT_EQ(lines[0].level, quonet_core::log::Level::Warn);
  // The stream's end closes the socket.
  std::uint8_t byte = 0;
  EXPECT_EQ(::recv(rig.far, &byte, 1, 0), 0);
}

TEST(I2pStream, KeepalivesAloneKeepItUpAndCarryNoFrame) {
  I2pStreamRig rig(2s);
  const Bytes keepalive{0x7E, 0x7E};
  Clock::time_point last = Clock::now();
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(rig.ended()) << "torn down after " << seconds_between(rig.started, Clock::now()) << " s";
    rig.write_far(keepalive);
    last = Clock::now();
  }
  // Past the time-out since the start, not since the last keepalive.
  EXPECT_GT(seconds_between(rig.started, Clock::now()), 3.4);
  const double late = late_wake_allowance();
  ASSERT_TRUE(rig.wait_ended(10s));
  const double quiet = std::chrono::duration<double>(rig.outcome->at - last).count();
  EXPECT_GE(quiet, 2.0);
  EXPECT_LE(quiet, 2.2 + late);
  EXPECT_TRUE(rig.received().empty());
  EXPECT_EQ(rig.stats->rx_bytes.load(), 14U);
}

TEST(I2pStream, FramesUpToTheLimitArriveLongerOnesAreDropped) {
  quonet_std_test::RecordCapture capture;
  I2pStreamRig rig(110s);
  const Bytes largest(i2p::I2P_HW_MTU, 0x41);
  const Bytes too_long(i2p::I2P_HW_MTU + 1, 0x42);
  const Bytes next{'n', 'e', 'x', 't'};
  Bytes all = framed(largest);
  const Bytes second = framed(too_long);
  const Bytes third = framed(next);
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), third.begin(), third.end());
  rig.write_far(all);
  std::vector<Bytes> got;
  const auto deadline = Clock::now() + 3s;
  while (got.size() < 2 && Clock::now() < deadline) {
    for (auto& f : rig.received()) got.push_back(std::move(f));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], largest);
  EXPECT_EQ(got[1], next);
  EXPECT_EQ(capture.messages_containing("I2P i2p_test: frame exceeds HW_MTU, discarded").size(), 1U);
  EXPECT_FALSE(rig.ended());
  EXPECT_EQ(rig.stats->rx_bytes.load(), all.size());
}

// Sent bytes count only once the whole frame is written: a frame lost to a
// failed write is not counted.
TEST(I2pStream, AFrameLostToAFailedWriteIsNotCountedAsSent) {
  quonet_std_test::RecordCapture capture;
  I2pStreamRig rig(110s);
  const Bytes first{0x01, 0x02, 0x03};
  rig.send(first);
  const auto chunks = rig.read_far_until(Clock::now() + 500ms);
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(chunks[0].second, framed(first));
  EXPECT_EQ(rig.stats->tx_bytes.load(), framed(first).size());
  // The far end takes nothing more: the next write fails with a broken pipe.
  ASSERT_EQ(::shutdown(rig.far, SHUT_RD), 0);
  rig.send(Bytes(200, 0x55));
  ASSERT_TRUE(rig.wait_ended(3s));
  EXPECT_EQ(capture.messages_containing("I2P interface i2p_test write error: ").size(), 1U);
  EXPECT_EQ(rig.stats->tx_bytes.load(), framed(first).size());
}

// Runs the real ten-second interval for two keepalives: about 21 s.
TEST(I2pStream, KeepaliveEveryTenSecondsIsNotCountedAsSent) {
  I2pStreamRig rig(110s);
  std::this_thread::sleep_for(1s);
  const Bytes packet{0x01, 0x7E, 0x02};
  rig.send(packet);
  const auto chunks = rig.read_far_until(rig.started + 20500ms);
  Bytes packet_bytes;
  std::vector<double> keepalives;
  for (const auto& [at, bytes] : chunks) {
    if (bytes == Bytes{0x7E, 0x7E}) {
      keepalives.push_back(at);
    } else {
      packet_bytes.insert(packet_bytes.end(), bytes.begin(), bytes.end());
    }
  }
  EXPECT_EQ(packet_bytes, framed(packet));
  ASSERT_EQ(keepalives.size(), 2U);
  EXPECT_NEAR(keepalives[0], 10.0, 0.3);
  EXPECT_NEAR(keepalives[1], 20.0, 0.3);
  EXPECT_EQ(rig.stats->tx_bytes.load(), framed(packet).size());
  EXPECT_FALSE(rig.ended());
}

}  // namespace
