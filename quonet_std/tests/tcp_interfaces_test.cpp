/*
 * Checks the TCP interfaces at two levels. The first tests call helpers directly: backoff delays,
 * duration text, error codes and frame corruption. The later ones run a real server and client
 * over loopback, with a RecordingLoop that receives attached interfaces, frames and notices.
 * ClientServerPair binds the server in its constructor, start_client then connects interface 1,
 * and accepted waits for the id of the server's end; tests call them in that order. Work on other
 * threads is awaited with wait_for rather than assumed done.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include "quonet_core/framing/hdlc.h"
#include "quonet_core/interface_kind.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "quonet_std/interfaces/tcp/client.h"
#include "quonet_std/interfaces/tcp/server.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "support/loopback.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::interfaces;
using quonet_core::Bytes;
using quonet_std::testing::RecordingLoop;
using quonet_std::testing::RuntimeThread;
using std::chrono::seconds;

// Nanoseconds in a second, the unit that reconnect_delay takes and returns.
constexpr std::uint64_t S = 1000000000ULL;

TEST(TcpReconnectDelay, PublishedFiguresAndBounds) {
  const std::array<std::uint64_t, 8> expected{4974600000ULL,  5595050000ULL,  4721550000ULL,  10684000000ULL,
                                              17874000000ULL, 40711600000ULL, 50585400000ULL, 60610800000ULL};
  for (std::uint64_t n = 1; n <= 8; ++n) {
    // Exact values can be expected because the jitter follows from the arguments and is not
    // random. The figures fit a base of 5 s for n = 1 to 3, then 10, 20 and 40 s, then the 60 s
    // cap, each within 20 percent: n = 5 gives 17.874 s from 20 s.
    EXPECT_EQ(tcp::reconnect_delay("tcp_client_0", 5 * S, 60 * S, n), expected[n - 1]) << n;
  }
  // A base above the cap gives the cap (jittered) at every n; huge n and
  // shifts past 128 bits are held at the cap, never wrapped.
  for (const std::uint64_t n : {1ULL, 4ULL, 64ULL, 131ULL, ~0ULL}) {
    // Jitter comes after the cap, so the result may pass it: 60 s less or plus 20 percent is 48 to
    // 72 s.
    const std::uint64_t d = tcp::reconnect_delay("tcp_client_7", 90 * S, 60 * S, n);
    EXPECT_GE(d, 48 * S) << n;
    EXPECT_LE(d, 72 * S) << n;
  }
  // A zero base stays zero; no minimum delay is put in its place.
  EXPECT_EQ(tcp::reconnect_delay("x", 0, 60 * S, 5), 0U);
  // Even the largest base and cap must not wrap round to a short delay. The bound divides before
  // it multiplies so that it does not overflow itself.
  EXPECT_GE(tcp::reconnect_delay("x", ~0ULL, ~0ULL, 200), ~0ULL / 10 * 8);
}

TEST(TcpDurationText, OneDecimalAndUnit) {
  using std::chrono::nanoseconds;
  // The unit is the largest one that leaves at least 1 before the point: 500000000 ns is 500.0ms,
  // not 0.5s. Rounding is to the nearest tenth, so 12.34 s gives 12.3s and 12.35 s gives 12.4s.
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {4974600000ULL, "5.0s"}, {12340000000ULL, "12.3s"}, {12350000000ULL, "12.4s"}, {500000000ULL, "500.0ms"},
      {2500000ULL, "2.5ms"},   {7000ULL, "7.0µs"},        {3ULL, "3.0ns"},          {0ULL, "0.0ns"}};
  for (const auto& [ns, text] : cases) EXPECT_EQ(tcp::duration_text(nanoseconds(ns)), text) << ns;
}

TEST(TcpErrors, TextsAndKinds) {
  EXPECT_EQ(make_error_code(tcp::TcpIoErrc::ConnectTimedOut).message(), "connect attempt timed out");
  // The codes compare equal to generic std::errc conditions, so callers can sort failures without
  // knowing this category.
  EXPECT_EQ(make_error_code(tcp::TcpIoErrc::ConnectTimedOut), std::errc::timed_out);
  EXPECT_EQ(make_error_code(tcp::TcpIoErrc::Socks5TimedOut).message(), "SOCKS5 handshake timed out");
  EXPECT_EQ(make_error_code(tcp::TcpIoErrc::Socks5HostTooLong), std::errc::invalid_argument);
  EXPECT_EQ(make_error_code(tcp::TcpIoErrc::Socks5NoAuthRejected), std::errc::permission_denied);
  EXPECT_EQ(tcp::socks5_connect_failed(5).message(), "SOCKS5 CONNECT failed (reply 0x05)");
  EXPECT_EQ(tcp::socks5_connect_failed(5), std::errc::connection_refused);
  // The byte is padded to two hex digits, so 7 prints as 0x07.
  EXPECT_EQ(tcp::socks5_unknown_atyp(0x07).message(), "SOCKS5 reply has unknown ATYP 0x07");
  EXPECT_EQ(tcp::socks5_unknown_atyp(0xab).message(), "SOCKS5 reply has unknown ATYP 0xab");
}

TEST(TcpFrameCorruption, EveryByteChangesAtOneInOneAndTheStateCarriesOn) {
  Bytes framed;
  // A payload made only of flag bytes is the worst case for escaping, so the frame is much longer
  // than 300 bytes.
  quonet_core::framing::hdlc_frame(Bytes(300, 0x7E), framed);
  stream::FrameCorruptor a{0x9e3779b97f4a7c15ULL | 1};
  Bytes copy = framed;
  // A rate of one in one picks each byte, and the return value is the number changed. The loop
  // below also shows that no pick leaves a byte at its old value.
  EXPECT_EQ(a.corrupt(copy.data(), copy.size(), 1), copy.size());
  for (std::size_t i = 0; i < copy.size(); ++i) EXPECT_NE(copy[i], framed[i]) << i;
  // The state goes on from packet to packet: the next packet differs in its
  // pattern from a fresh generator's.
  stream::FrameCorruptor fresh{0x9e3779b97f4a7c15ULL | 1};
  Bytes second = framed;
  Bytes first_again = framed;
  a.corrupt(second.data(), second.size(), 1);
  fresh.corrupt(first_again.data(), first_again.size(), 1);
  // Equal seeds and input give equal damage, so the second frame differs only because the state of
  // a had moved on.
  EXPECT_EQ(first_again, copy);
  EXPECT_NE(second, copy);
  // One in a large N touches few bytes, and a count of zero leaves the frame.
  stream::FrameCorruptor rare{12345};
  Bytes sparse = framed;
  // The seed is fixed, so this bound gives the same outcome on each run.
  EXPECT_LT(rare.corrupt(sparse.data(), sparse.size(), 1000000007ULL), 3U);
}

// The sockets of this process connected to or from `port`, other than
// listeners.
std::vector<int> tcp_sockets_with_port(std::uint16_t port) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  // An unreadable directory gives an empty list, which the caller sees as a wrong socket count.
  if (dir == nullptr) return found;
  while (dirent* e = ::readdir(dir)) {
    // The entries "." and ".." become 0 here and are dropped together with the standard streams.
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    // getsockopt fails on descriptors that are not sockets, which filters out files and the
    // directory handle itself. A listener must go too, as it has the same local port and would be
    // counted as a third match.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t ll = sizeof local;
    socklen_t pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // The accepted socket has the port as its local one and the client's socket has it as its
    // peer's, so one connection yields two descriptors.
    if (ntohs(local.sin_port) == port || ntohs(peer.sin_port) == port) found.push_back(fd);
  }
  ::closedir(dir);
  return found;
}

int int_option(int fd, int level, int name) {
  // A failed query leaves -1, which matches none of the expected option values.
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

// The loop is built on the runtime, so runtime is declared first and destroyed last.
struct ClientServerPair {
  RuntimeThread runtime;
  RecordingLoop loop{runtime};
  std::uint16_t port = 0;

  explicit ClientServerPair(std::size_t buffer_size = 8) {
    tcp::TcpServerSettings server;
    server.name = "Hub";
    // Port 0 lets the kernel pick a free one, and the real number is read back from the bound
    // server. Tests therefore do not collide over a fixed port.
    server.listen_address = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    server.next_interface_id = loop.next_interface_id;
    server.new_interfaces = loop.new_interfaces;
    server.registry = loop.registry;
    server.buffer_size = buffer_size;
    server.id = 5;
    server.mode = 3;
    server.ingress_control = true;
    auto bound = runtime.call([&] { return bind_tcp_server(runtime.executor(), server); });
    // A gtest ASSERT cannot be used in a constructor, so a failed bind is recorded here and port
    // stays 0.
    EXPECT_TRUE(bound);
    port = bound ? bound->port() : 0;
  }

  void start_client(std::size_t buffer_size = 8) {
    tcp::TcpClientSettings client;
    client.name = "tcp_client_1";
    client.id = 1;
    client.target = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    client.buffer_size = buffer_size;
    // A short interval keeps the wait for the reconnect test small.
    client.reconnect_interval = std::chrono::milliseconds(50);
    client.reconnect_notices = loop.reconnect_notices;
    client.tunnel_notices = loop.tunnel_notices;
    auto record = runtime.call([&] { return spawn_tcp_client(runtime.executor(), client); });
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind_byte, static_cast<std::uint8_t>(quonet_core::InterfaceKind::Tcp));
    EXPECT_EQ(record->hw_mtu, std::optional<std::uint32_t>(16384));
    // The record is moved away here, so its kind and MTU are checked before.
    loop.attach(std::move(*record));
    ASSERT_TRUE(loop.wait_for([](RecordingLoop& l) {
      for (auto a : l.attached_locked()) {
        if (a == 1) return true;
      }
      return false;
    }));
  }

  // The accepted connection's id, once the loop has it.
  std::optional<InterfaceId> accepted() {
    std::optional<InterfaceId> id;
    loop.wait_for([&](RecordingLoop& l) {
      for (auto a : l.attached_locked()) {
        // The client always has id 1, so another id belongs to an accepted connection; with
        // several, the last one listed wins. The result is empty if none arrives before the wait
        // ends.
        if (a != 1) id = a;
      }
      return id.has_value();
    });
    return id;
  }
};

TEST(TcpInterfaces, BothEndsCarryFramesAndAreTuned) {
  REQUIRE_LOOPBACK();
  quonet_std_test::RecordCapture capture;
  ClientServerPair pair;
  pair.start_client();
  const auto server_side = pair.accepted();
  ASSERT_TRUE(server_side);
  ASSERT_TRUE(pair.loop.wait_for([](RecordingLoop& l) { return !l.notices_locked().empty(); }));

  // Both ends of the connection, in this process, carry the tuning.
  const auto fds = tcp_sockets_with_port(pair.port);
  ASSERT_EQ(fds.size(), 2U);
  for (const int fd : fds) {
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1) << fd;
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << fd;
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 5) << fd;
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2) << fd;
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 12) << fd;
    // Keepalive sends the first probe after 5 idle seconds and then one each 2 seconds, up to 12,
    // which is 24 s of probing. This timeout, in milliseconds, equals that span.
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 24000) << fd;
  }

  // The accepted record took the server's mode and ingress control; both
  // ends are online and ready.
  auto blocks = pair.loop.blocks();
  // This must stop the test on a missing id, because operator[] below would insert an empty entry
  // and its pointer would be followed.
  ASSERT_TRUE(blocks.count(*server_side));
  EXPECT_EQ(blocks[*server_side].first->online.load(), 1);
  EXPECT_TRUE(blocks[*server_side].second->ready.load());
  EXPECT_EQ(blocks[1].first->online.load(), 1);
  EXPECT_TRUE(blocks[1].second->ready.load());

  // The payload holds the HDLC flag and escape bytes, so it arrives intact only if escaping is
  // undone at the far end.
  const Bytes up{0x7E, 1, 2, 0x7D, 3};
  const Bytes down(600, 0x42);
  pair.loop.send(1, up);
  pair.loop.send(*server_side, down);
  ASSERT_TRUE(pair.loop.wait_for([](RecordingLoop& l) { return l.frames_locked().size() == 2; }));
  // A frame is recorded under the interface that received it, so the one on id 1 is what the
  // server side sent.
  for (const auto& f : pair.loop.frames()) EXPECT_EQ(f.bytes, f.id == 1 ? down : up);

  const auto notices = pair.loop.notices();
  // A first connection yields the tunnel notice alone, without a reconnect notice.
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0].kind, "tunnel");
}

TEST(TcpInterfaces, LostConnectionComesBackWithReconnectNotice) {
  REQUIRE_LOOPBACK();
  ClientServerPair pair;
  pair.start_client();
  const auto first = pair.accepted();
  ASSERT_TRUE(first);
  // Letting the accepted interface go ends its connection; the client
  // counts the loss and connects again, as a new accepted interface.
  pair.loop.release(*first);
  ASSERT_TRUE(pair.loop.wait_for([](RecordingLoop& l) {
    for (const auto& n : l.notices_locked()) {
      if (n.kind == "reconnected") return true;
    }
    return false;
  }));
  // Released interfaces stay in the list: the client, the first accepted one and its successor
  // make three, in order of arrival.
  ASSERT_TRUE(pair.loop.wait_for([&](RecordingLoop& l) { return l.attached_locked().size() == 3; }));
  const auto attached = pair.loop.attached();
  EXPECT_NE(attached[2], *first);
  const auto name = pair.loop.names()[attached[2]];
  // Only the prefix is compared, since the rest of the name varies from run to run.
  EXPECT_EQ(name.rfind("tcp_server/127.0.0.1:", 0), 0U) << name;
}

TEST(TcpInterfaces, FullInboundQueueHoldsReadingWithoutLoss) {
  REQUIRE_LOOPBACK();
  // One-packet queues: the connection must wait for the loop, not drop.
  ClientServerPair pair(1);
  pair.start_client(1);
  const auto server_side = pair.accepted();
  ASSERT_TRUE(server_side);
  constexpr int count = 200;
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    // The loop's send refuses when the client's outbound queue is full;
    // retry until it takes each packet in order.
    for (int tries = 0; tries < 2000; ++tries) {
      // The counter stays below 200 and so fits a byte, which makes each packet distinct and lets
      // the last loop detect a swap, a loss or a repeat.
      pair.loop.send(1, Bytes(3, static_cast<std::uint8_t>(i)));
      // An empty round trip through the runtime comes before the result is read, so that the last
      // entry belongs to this attempt.
      pair.runtime.call([] {});
      const auto results = pair.loop.send_results();
      if (results.back() == quonet_core::transport::SendStatus::Queued) {
        ++sent;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // A packet that was refused on all 2000 tries leaves the sum short and stops the test here.
  ASSERT_EQ(sent, count);
  ASSERT_TRUE(pair.loop.wait_for([](RecordingLoop& l) { return l.frames_locked().size() == count; }));
  const auto frames = pair.loop.frames();
  for (int i = 0; i < count; ++i) EXPECT_EQ(frames[i].bytes, Bytes(3, static_cast<std::uint8_t>(i))) << i;
}

}  // namespace
