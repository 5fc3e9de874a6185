// A stream connection that finds many packets queued joins them into larger
// writes. What the far end of a socket pair reads must still be every frame,
// whole, in queue order, and the sent-bytes counter must count each frame
// once, whether the queue holds one batch or spills over several.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/framing/hdlc.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "quonet_std/interfaces/local/interface.h"
#include "quonet_std/interfaces/stream/stream_connection.h"

namespace {

namespace qi = quonet_std::interfaces;
using namespace std::chrono_literals;
using quonet_core::Bytes;
using Clock = std::chrono::steady_clock;

// Up to `wanted` bytes from `fd`, or fewer when `limit` passes first.
Bytes read_until(int fd, std::size_t wanted, std::chrono::milliseconds limit) {
  Bytes got;
  const auto until = Clock::now() + limit;
  while (got.size() < wanted && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::uint8_t buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// A fresh interface's two halves, the handle shared with the connection.
struct TestInterface {
  quonet_std::driver::InterfaceEntry entry;
  std::shared_ptr<quonet_std::driver::InterfaceHandle> handle;
};

TestInterface make_test_interface(std::size_t buffer_size, std::size_t inbound_capacity) {
  quonet_std::driver::InterfaceSettings settings;
  settings.id = 9;
  settings.name = "batch_test";
  settings.buffer_size = buffer_size;
  settings.inbound_capacity = inbound_capacity;
  auto made = qi::make_new_interface(std::move(settings), true);
  if (!made) throw std::runtime_error(made.error());
  return {std::move(made->entry), std::make_shared<quonet_std::driver::InterfaceHandle>(std::move(made->handle))};
}

// Runs a local-kind stream connection over `near_fd` for the interface
// whose handle this is.
void start_connection(quonet_std::testing::RuntimeThread& runtime,
                      const std::shared_ptr<quonet_std::driver::InterfaceHandle>& handle, int near_fd) {
  runtime.call([&runtime, handle, near_fd] {
    qi::stream::StreamSocket socket(runtime.io(), asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), near_fd);
    auto outbound = std::make_shared<qi::OutboundTake>(std::move(handle->outbound));
    qi::stream::StreamConnection connection;
    connection.name = "batch_test";
    connection.inbound = handle->inbound;
    connection.stats = handle->stats;
    asio::co_spawn(runtime.executor(),
                   qi::stream::run_stream_connection(qi::local::local_stream_kind(), std::move(socket),
                                                     std::move(connection), std::move(outbound)),
                   asio::detached);
  });
}

struct BatchCase {
  const char* name;
  std::size_t count;
  std::size_t size;
};

class StreamWriteBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(StreamWriteBatch, QueuedPacketsReachTheFarEndWholeAndInOrder) {
  const BatchCase c = GetParam();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int far = fds[1];
  TestInterface iface = make_test_interface(64, 16);
  quonet_std::driver::InterfaceEntry& entry = iface.entry;
  const auto handle = iface.handle;
  const auto stats = handle->stats;

  // Every packet is queued before the connection runs, so its first take
  // finds them all waiting. Each differs, and holds flag and escape bytes.
  std::vector<Bytes> packets;
  Bytes expected;
  for (std::size_t i = 0; i < c.count; ++i) {
    Bytes packet(c.size);
    for (std::size_t k = 0; k < packet.size(); ++k) packet[k] = static_cast<std::uint8_t>(k * 13 + i * 31);
    Bytes framed;
    quonet_core::framing::hdlc_frame(packet, framed);
    expected.insert(expected.end(), framed.begin(), framed.end());
    packets.push_back(std::move(packet));
  }
  quonet_std::testing::RuntimeThread runtime;
  // Buffers handed back before, full of flag bytes and longer than some of
  // the packets: what they held must not reach the stream.
  for (int i = 0; i < 3; ++i) {
    entry.outbound->recycle(quonet_std::driver::OutboundFrame{Bytes(900, 0x7E), false, std::nullopt});
  }
  runtime.call([&] {
    for (const Bytes& packet : packets) entry.send_full(packet, std::nullopt, true);
  });
  start_connection(runtime, handle, fds[0]);

  const Bytes got = read_until(far, expected.size(), 10000ms);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the frames differ or came out of order";
  // Nothing beyond the queued frames follows.
  EXPECT_TRUE(read_until(far, 1, 100ms).empty());

  // Again, into the buffers the connection handed back once it had written
  // them, the last packet first.
  Bytes again_expected;
  runtime.call([&] {
    for (auto it = packets.rbegin(); it != packets.rend(); ++it) {
      entry.send_full(*it, std::nullopt, true);
      Bytes framed;
      quonet_core::framing::hdlc_frame(*it, framed);
      again_expected.insert(again_expected.end(), framed.begin(), framed.end());
    }
  });
  const Bytes again = read_until(far, again_expected.size(), 10000ms);
  EXPECT_TRUE(again == again_expected) << "the second round differs";
  // Deframed again, they are the packets as queued.
  quonet_core::framing::HdlcDeframer deframer(1 << 20);
  const auto outcomes = quonet_core::framing::hdlc_deframer_push(deframer, got);
  ASSERT_EQ(outcomes.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Bytes* frame = std::get_if<Bytes>(&outcomes[i]);
    ASSERT_NE(frame, nullptr) << i;
    EXPECT_TRUE(*frame == packets[i]) << i;
  }
  EXPECT_EQ(stats->tx_bytes.load(), expected.size() + again_expected.size());

  runtime.call([&] { entry = quonet_std::driver::InterfaceEntry{}; });
  ::close(far);
  runtime.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamWriteBatch,
                         ::testing::Values(BatchCase{"OnePacket", 1, 500}, BatchCase{"SmallOnesInOneBatch", 40, 300},
                                           // Several large ones spill over into
                                           // further writes.
                                           BatchCase{"LargeOnesOverSeveralBatches", 10, 16000}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

// The other way: frames the far end wrote at once, many more than the
// inbound queue holds, come out of one read. The connection hands them over
// as the loop makes room, in order and none dropped, and a frame split across
// two writes comes out whole after them.
TEST(StreamReadBatch, FramesOfOneReadWaitForRoomAndComeOutInOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int far = fds[1];
  TestInterface iface = make_test_interface(4, 3);
  quonet_std::driver::InterfaceEntry& entry = iface.entry;
  const auto handle = iface.handle;

  // Sizes from 1 byte up, each packet holding flags and escapes.
  std::vector<Bytes> packets;
  Bytes wire;
  for (std::size_t i = 0; i < 41; ++i) {
    Bytes packet(1 + i * 7);
    for (std::size_t k = 0; k < packet.size(); ++k) packet[k] = static_cast<std::uint8_t>(0x7C + (k + i) % 4);
    Bytes framed;
    quonet_core::framing::hdlc_frame(packet, framed);
    wire.insert(wire.end(), framed.begin(), framed.end());
    packets.push_back(std::move(packet));
  }
  // The last frame's tail goes in a later write, the split falling between
  // an escape and the byte it escapes.
  const std::size_t split = wire.size() - 4;
  ASSERT_EQ(wire[split - 1], quonet_core::framing::HDLC_ESCAPE);
  ASSERT_EQ(::send(far, wire.data(), split, 0), static_cast<ssize_t>(split));

  // Each frame's buffer goes back, as the event loop hands it back, to be
  // filled with a later frame; some handed back before are longer than the
  // frames and full of old bytes.
  auto& inbound = entry.inbound->queue();
  inbound.accept_recycled();
  for (int i = 0; i < 3; ++i) inbound.recycle(Bytes(700, 0x7D));

  quonet_std::testing::RuntimeThread runtime;
  start_connection(runtime, handle, fds[0]);
  std::vector<Bytes> got;
  const auto until = Clock::now() + 10s;
  while (got.size() < packets.size() && Clock::now() < until) {
    if (auto frame = entry.inbound->try_receive()) {
      got.push_back(*frame);
      inbound.recycle(std::move(*frame));
      if (got.size() == 10) {
        ASSERT_EQ(::send(far, wire.data() + split, wire.size() - split, 0), static_cast<ssize_t>(wire.size() - split));
      }
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(got.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_TRUE(got[i] == packets[i]) << i;
  EXPECT_EQ(handle->stats->rx_bytes.load(), wire.size());

  runtime.call([&] { entry = quonet_std::driver::InterfaceEntry{}; });
  ::close(far);
  runtime.stop();
}

}  // namespace
