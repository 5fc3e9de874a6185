/*
 * Runs the per-peer send task over real UDP sockets on the IPv6 loopback. The tests cover one
 * datagram per frame, a failed send that does not stop the task, and a task that ends along with
 * its queue. Work is set up first and then driven by run_for on the test's own thread; the
 * receiver is read afterwards, when the datagrams already wait in its socket. An io_context that
 * reports stopped shows that no task is still pending.
 */
#include "quonet_std/interfaces/auto/peer_io.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quonet_std/iface/interface_queues.h"
#include "support/loopback.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::interfaces::auto_;
using quonet_std::driver::OutboundFrame;
using quonet_std::driver::TrySend;
using quonet_std_test::RecordCapture;

OutboundFrame frame_of(quonet_core::Bytes bytes) {
  OutboundFrame f;
  f.frame = std::move(bytes);
  return f;
}

const Ipv6Address LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A plain UDP socket on [::1] that the test reads from.
struct LoopbackReceiver {
  // The zeroed address leaves the port at 0, so the system picks a free one; getsockname then
  // reads it back, in network byte order.
  LoopbackReceiver() {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin6_port);
  }
  // Every datagram that arrives within a short while.
  std::vector<std::size_t> lengths() {
    std::vector<std::size_t> out;
    // Larger than the biggest frame sent here, 1196 bytes, so recv cannot cut a datagram and
    // report too small a length.
    std::vector<std::uint8_t> buffer(4096);
    for (int i = 0; i < 100; ++i) {
      pollfd p{fd.get(), POLLIN, 0};
      // A result of 0 means that 200 ms passed without a datagram, a negative one an error; both
      // end the reading.
      if (poll(&p, 1, 200) <= 0) break;
      out.push_back(static_cast<std::size_t>(recv(fd.get(), buffer.data(), buffer.size(), 0)));
    }
    return out;
  }
  // Opened by its initialiser, so the socket exists before the constructor body binds it.
  quonet_std::OwnedFd fd{socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
};

// Shared ownership lets several send tasks use one socket, as the two peers in the failure test
// do.
std::shared_ptr<asio::ip::udp::socket> loopback_data_socket(asio::io_context& io) {
  auto socket =
      std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));
  return socket;
}

TEST(AutoPeerSendTask, SendsEachFrameAsOneDatagramUntilTheQueueEnds) {
  REQUIRE_LOOPBACK();
  RecordCapture capture;
  asio::io_context io;
  LoopbackReceiver receiver;
  auto pair = quonet_std::driver::make_interface_pair(io.get_executor(), {});
  // The task takes over the reading end of the queue, while pair.entry keeps the sending end and
  // the counters for the test to use.
  asio::co_spawn(io,
                 run_peer_send_task(std::move(pair.handle.outbound), loopback_data_socket(io), pair.handle.stats,
                                    {LOOPBACK, receiver.port, 0}),
                 asio::detached);
  for (std::size_t size : {10u, 1196u, 500u}) {
    ASSERT_EQ(pair.entry.outbound->try_send(frame_of(quonet_core::Bytes(size, 0x42))), TrySend::Sent);
  }
  // Ends the queue without discarding what it holds: the three frames still go out, then the task
  // exits. Without this call the task would wait for more and the io_context would not stop by
  // itself.
  pair.entry.outbound->finish();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io.stopped());  // the task ended by itself
  EXPECT_EQ(receiver.lengths(), (std::vector<std::size_t>{10, 1196, 500}));
  // The sum of the three frames: 10 + 1196 + 500 = 1706.
  EXPECT_EQ(pair.entry.stats->tx_bytes.load(), 1706u);
  EXPECT_EQ(capture.messages_containing("AutoInterface: send task for ::1 exiting").size(), 1u);
}

TEST(AutoPeerSendTask, AFailedSendIsLoggedAndTheNextFrameStillGoes) {
  REQUIRE_LOOPBACK();
  RecordCapture capture;
  asio::io_context io;
  LoopbackReceiver receiver;
  // Both tasks send through this one socket, so the test also shows that failures towards one peer
  // leave it usable for the other.
  auto data = loopback_data_socket(io);
  auto good = quonet_std::driver::make_interface_pair(io.get_executor(), {});
  auto bad = quonet_std::driver::make_interface_pair(io.get_executor(), {});
  // Port 0 is no destination: the send fails.
  asio::co_spawn(io, run_peer_send_task(std::move(bad.handle.outbound), data, bad.handle.stats, {LOOPBACK, 0, 0}),
                 asio::detached);
  asio::co_spawn(
      io, run_peer_send_task(std::move(good.handle.outbound), data, good.handle.stats, {LOOPBACK, receiver.port, 0}),
      asio::detached);
  ASSERT_EQ(bad.entry.outbound->try_send(frame_of(quonet_core::Bytes(7, 1))), TrySend::Sent);
  ASSERT_EQ(bad.entry.outbound->try_send(frame_of(quonet_core::Bytes(8, 1))), TrySend::Sent);
  ASSERT_EQ(good.entry.outbound->try_send(frame_of(quonet_core::Bytes(9, 1))), TrySend::Sent);
  bad.entry.outbound->finish();
  good.entry.outbound->finish();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io.stopped());
  // One line for each of the two frames, so the first failure did not end the task. Their 7 and 8
  // bytes are not added to tx_bytes.
  EXPECT_EQ(capture.messages_containing("AutoInterface: send to ::1 failed:").size(), 2u);
  EXPECT_EQ(bad.entry.stats->tx_bytes.load(), 0u);
  EXPECT_EQ(receiver.lengths(), (std::vector<std::size_t>{9}));
}

TEST(AutoPeerSendTask, ARecordTheEventLoopDidNotTakeEndsItsSendTask) {
  REQUIRE_LOOPBACK();
  RecordCapture capture;
  asio::io_context io;
  // Only the last socket is opened and bound; the first two are just constructed.
  auto sockets = std::make_shared<NicSockets>(
      NicSockets{asio::ip::udp::socket(io), asio::ip::udp::socket(io), loopback_data_socket(io)});
  std::vector<std::size_t> counts;
  // A host that refuses each interface with Full and records each peer count it is given.
  RuntimePeerHost host(
      io.get_executor(), [](quonet_std::driver::InterfaceEntry&&) { return TrySend::Full; },
      [&](std::size_t n) { counts.push_back(n); });
  AutoPeerState state;
  state.nonce = {9, 9, 9, 9, 9, 9, 9, 9};
  state.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  NicState nic = make_nic_state("eth0", LOOPBACK, 1, state.settings.group_id, state.nonce, state.settings.data_port);
  nic.sockets = sockets;
  Ipv6Address peer{};
  peer[0] = 0xFE;
  peer[1] = 0x80;
  peer[15] = 7;
  // The token covers the group id and the address as text, so "fe80::7" has to match the bytes set
  // above; otherwise the packet would be turned away before a peer is made.
  const auto token = discovery_token(quonet_core::as_bytes(state.settings.group_id), quonet_core::as_bytes("fe80::7"));
  handle_discovery_packet(token, {peer, 1, 1}, nic, state, host, 0);
  EXPECT_TRUE(state.peers.empty());
  // The peer is counted before its interface is offered and taken back after the refusal, hence 1
  // and then 0.
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0}));
  io.run_for(std::chrono::seconds(5));
  // The test finishes no queue itself: undoing the peer has to end it, or the send task would go
  // on waiting and the io_context would not stop.
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(capture.messages_containing("AutoInterface: send task for fe80::7 exiting").size(), 1u);
}

}  // namespace
