#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quonet_core/interface_kind.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "quonet_std/interfaces/udp/interface.h"
#include "support/loopback.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::interfaces::udp;
using quonet_core::Bytes;
using quonet_std::interfaces::InterfaceId;
using quonet_std::testing::RecordingLoop;
using quonet_std::testing::RuntimeThread;
using std::chrono::milliseconds;
using udp = asio::ip::udp;

// Answers lookups from a script: the n-th lookup of a host gets the n-th
// answer (the last one again once the script runs out); hosts marked
// `never` are never answered.
class ScriptedResolver final : public UdpResolver {
 public:
  std::map<std::string, std::vector<UdpLookupResult>> script;
  std::vector<std::string> never;

  asio::awaitable<UdpLookupResult> resolve(std::string host, std::uint16_t) override {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = calls_[host]++;
    }
    if (std::find(never.begin(), never.end(), host) != never.end()) {
      asio::steady_timer forever(co_await asio::this_coro::executor);
      forever.expires_at(asio::steady_timer::time_point::max());
      std::error_code ignored;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    const auto& answers = script.at(host);
    co_return answers[std::min(n, answers.size() - 1)];
  }

  std::size_t calls(const std::string& host) {
    std::lock_guard lock(mutex_);
    return calls_[host];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> calls_;
};

// A plain socket on 127.0.0.1 or ::1 that counts what reaches it.
class Receiver {
 public:
  explicit Receiver(bool v6 = false) : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    asio::ip::udp::endpoint local(v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0);
    EXPECT_EQ(::bind(fd_, local.data(), static_cast<socklen_t>(local.size())), 0);
    udp::endpoint bound;
    socklen_t length = static_cast<socklen_t>(bound.capacity());
    ::getsockname(fd_, bound.data(), &length);
    bound.resize(length);
    endpoint = bound;
  }
  ~Receiver() { ::close(fd_); }

  // The datagrams that arrive within `limit`, up to `count`.
  std::vector<Bytes> take(std::size_t count, milliseconds limit = milliseconds(2000)) {
    std::vector<Bytes> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      Bytes buffer(2048);
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      buffer.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(buffer));
    }
    return out;
  }

  udp::endpoint endpoint;

 private:
  int fd_;
};

ForwardTarget host_target(std::string host, std::uint16_t port) { return ForwardTarget{std::nullopt, std::move(host), port}; }

struct UdpFixture : ::testing::Test {
  quonet_std_test::RecordCapture capture;
  RuntimeThread runtime;
  RecordingLoop loop{runtime};
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();

  // An interface on 127.0.0.1 with the scripted resolver; returns its port.
  std::uint16_t start(std::vector<ForwardTarget> targets, milliseconds retry, milliseconds refresh,
                      InterfaceId id = 1) {
    UdpResolveSettings settings{resolver, refresh, retry};
    return runtime.call([&] {
      udp::socket socket(runtime.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const auto port = socket.local_endpoint().port();
      auto record = start_udp_interface(runtime.executor(), id, "udp_" + std::to_string(id), std::move(socket),
                                        std::move(targets), true, settings);
      EXPECT_TRUE(record);
      loop.attach(std::move(*record));
      return port;
    });
  }

  std::size_t logged(const std::string& text) { return capture.messages_containing(text).size(); }

  bool wait_logged(const std::string& text, std::size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (logged(text) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // Offers a packet and waits until the interface has taken it.
  void send(Bytes packet, InterfaceId id = 1) {
    const std::size_t before = loop.send_results().size();
    loop.send(id, std::move(packet));
    while (loop.send_results().size() <= before) std::this_thread::sleep_for(milliseconds(1));
    // The task takes it on its next turn.
    runtime.call([] {});
    runtime.call([] {});
  }
};

UdpLookupResult answer(std::vector<udp::endpoint> addresses) { return addresses; }
UdpLookupResult failure() { return std::unexpected(std::make_error_code(std::errc::host_unreachable)); }

TEST_F(UdpFixture, LookupsFollowTrafficAndKeepTheLastKnownAddress) {
  REQUIRE_LOOPBACK();
  Receiver rx;
  const std::string shown = "127.0.0.1:" + std::to_string(rx.endpoint.port());
  resolver->script["peer.test"] = {failure(), answer({rx.endpoint}), failure(), answer({}), answer({rx.endpoint})};
  start({host_target("peer.test", rx.endpoint.port())}, milliseconds(300), milliseconds(1200));

  // One lookup at the start, none more while nothing is sent.
  ASSERT_TRUE(wait_logged("UDP udp_1 cannot resolve forward peer.test:" + std::to_string(rx.endpoint.port())));
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(resolver->calls("peer.test"), 1U);
  EXPECT_EQ(logged("keeping last-known address"), 0U);

  // Traffic after the retry interval starts the retry; the packet itself
  // finds no address yet.
  send(Bytes{1});
  ASSERT_TRUE(wait_logged("UDP udp_1 forward peer.test:" + std::to_string(rx.endpoint.port()) + " resolved to " + shown));
  EXPECT_EQ(resolver->calls("peer.test"), 2U);
  EXPECT_EQ(logged("hostname not resolved yet"), 1U);
  EXPECT_TRUE(rx.take(1, milliseconds(200)).empty());

  // Resolved: packets leave, and no lookup follows before the refresh.
  send(Bytes{2});
  EXPECT_EQ(rx.take(1).size(), 1U);
  EXPECT_EQ(resolver->calls("peer.test"), 2U);

  // After the refresh interval a packet starts a refresh; it fails and the
  // packet still goes to the address known before.
  std::this_thread::sleep_for(milliseconds(1300));
  send(Bytes{3});
  ASSERT_TRUE(wait_logged("; keeping last-known address " + shown));
  EXPECT_EQ(rx.take(1).size(), 1U);
  EXPECT_EQ(resolver->calls("peer.test"), 3U);
  // Within the retry interval nothing is tried again.
  send(Bytes{4});
  EXPECT_EQ(resolver->calls("peer.test"), 3U);
  // An empty answer keeps it too.
  std::this_thread::sleep_for(milliseconds(350));
  send(Bytes{5});
  ASSERT_TRUE(wait_logged("resolved to no addresses; keeping last-known address " + shown));
  EXPECT_EQ(resolver->calls("peer.test"), 4U);
  // The same address again: no second info line.
  std::this_thread::sleep_for(milliseconds(350));
  send(Bytes{6});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (resolver->calls("peer.test") < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  runtime.call([] {});
  EXPECT_EQ(resolver->calls("peer.test"), 5U);
  EXPECT_EQ(logged(" resolved to " + shown), 1U);
  EXPECT_EQ(rx.take(3).size(), 3U);
}

TEST_F(UdpFixture, AnIpv4SocketPrefersIpv4Results) {
  REQUIRE_LOOPBACK();
  Receiver rx;
  const udp::endpoint v6(asio::ip::make_address("::1"), rx.endpoint.port());
  const udp::endpoint v6_only(asio::ip::make_address("::1"), 9);
  resolver->script["v6-first"] = {answer({v6, rx.endpoint})};
  resolver->script["v4-first"] = {answer({rx.endpoint, v6})};
  resolver->script["v6-only"] = {answer({v6_only})};
  start({host_target("v6-first", 1), host_target("v4-first", 1), host_target("v6-only", 1)}, milliseconds(5000),
        milliseconds(30000));
  ASSERT_TRUE(wait_logged("UDP udp_1 forward v6-only:1 resolved to [::1]:9"));
  ASSERT_TRUE(wait_logged("UDP udp_1 forward v6-first:1 resolved to 127.0.0.1"));
  ASSERT_TRUE(wait_logged("UDP udp_1 forward v4-first:1 resolved to 127.0.0.1"));
  send(Bytes{7, 7});
  EXPECT_EQ(rx.take(2).size(), 2U);
  ASSERT_TRUE(wait_logged("UDP udp_1 send error to [::1]:9: "));
  // The next refusal within the second is held back for the next line.
  send(Bytes{8});
  EXPECT_EQ(rx.take(2).size(), 2U);
  runtime.call([] {});
  EXPECT_EQ(logged("UDP udp_1 send error to [::1]:9: "), 1U);
}

TEST_F(UdpFixture, ALookupThatNeverAnswersHoldsUpNothing) {
  REQUIRE_LOOPBACK();
  Receiver rx;
  resolver->never = {"stuck.test"};
  resolver->script["stuck.test"] = {failure()};
  const std::uint16_t port =
      start({host_target("stuck.test", 5), ForwardTarget{rx.endpoint, "", 0}}, milliseconds(1), milliseconds(1));
  for (std::uint8_t i = 0; i < 3; ++i) send(Bytes{i});
  EXPECT_EQ(rx.take(3).size(), 3U);
  EXPECT_EQ(resolver->calls("stuck.test"), 1U);
  EXPECT_EQ(logged("UDP udp_1 dropping packet for stuck.test:5: hostname not resolved yet"), 3U);

  // Datagrams still come in.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  const std::uint8_t payload[3] = {1, 2, 3};
  ASSERT_EQ(::sendto(fd, payload, sizeof payload, 0, to.data(), static_cast<socklen_t>(to.size())), 3);
  ::close(fd);
  EXPECT_TRUE(loop.wait_for([](RecordingLoop& l) { return l.frames_locked().size() == 1; }));
  EXPECT_EQ(loop.frames().at(0).bytes, (Bytes{1, 2, 3}));
}

// Datagrams that pile up while the task cannot run are taken several to a
// call: what the pending receive took first, then batches. Each one is
// judged on its own: an empty one and one over the limit are dropped
// wherever they sit, the rest pass whole and in order.
TEST_F(UdpFixture, DatagramsTakenTogetherAreEachJudgedAlone) {
  REQUIRE_LOOPBACK();
  const std::uint16_t port = start({}, milliseconds(5000), milliseconds(30000));
  struct Case {
    std::size_t length;
    bool passes;
  };
  // First one taken by the pending receive, then batches of 16.
  std::vector<Case> cases = {{UDP_DATAGRAM_LIMIT + 1, false}, {UDP_DATAGRAM_LIMIT, true}, {0, false}, {1, true}};
  for (std::size_t i = 0; i < 30; ++i) cases.push_back({i == 9 ? 4000 : i == 16 ? 0 : 20 + i, i != 9 && i != 16});
  cases.push_back({UDP_DATAGRAM_LIMIT + 1, false});
  cases.push_back({7, true});

  std::vector<Bytes> expected;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  runtime.call([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      Bytes payload(cases[i].length, static_cast<std::uint8_t>(i));
      if (!payload.empty()) payload[0] = static_cast<std::uint8_t>(0xA0 + i);
      ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, to.data(), static_cast<socklen_t>(to.size())),
                static_cast<ssize_t>(payload.size()));
      if (cases[i].passes) expected.push_back(std::move(payload));
    }
  });
  ::close(fd);
  EXPECT_TRUE(loop.wait_for([&](RecordingLoop& l) { return l.frames_locked().size() >= expected.size(); }));
  ASSERT_TRUE(wait_logged("UDP udp_1 dropped a datagram longer than 1064 bytes (#3 so far)"));
  runtime.call([] {});
  std::vector<Bytes> got;
  for (const auto& frame : loop.frames()) got.push_back(frame.bytes);
  EXPECT_EQ(got, expected);
}

// Packets queued together leave in one call where they can; a target the
// socket refuses costs only its own datagrams, and a line a second: the
// next one tells how many it held back.
TEST_F(UdpFixture, PacketsSentTogetherSurviveARefusedTarget) {
  REQUIRE_LOOPBACK();
  Receiver rx;
  const udp::endpoint refused(asio::ip::make_address("::1"), 9);
  start({ForwardTarget{refused, "", 0}, ForwardTarget{rx.endpoint, "", 0}}, milliseconds(5000), milliseconds(30000));
  std::vector<Bytes> packets;
  for (std::uint8_t i = 0; i < 20; ++i) packets.push_back(Bytes(10 + i, i));
  runtime.call([&] {
    for (const Bytes& p : packets) loop.send(1, p);
  });
  EXPECT_EQ(rx.take(packets.size()), packets);
  ASSERT_TRUE(wait_logged("UDP udp_1 send error to [::1]:9: "));
  runtime.call([] {});
  EXPECT_EQ(logged("UDP udp_1 send error to [::1]:9: "), 1U);
  std::this_thread::sleep_for(milliseconds(1100));
  send(Bytes{1});
  EXPECT_EQ(rx.take(1).size(), 1U);
  ASSERT_TRUE(wait_logged("UDP udp_1 send error to [::1]:9: ", 2));
  EXPECT_EQ(logged(" (19 more since the last report)"), 1U);
}

// Each refused target is thinned on its own: a second one is named at once,
// not held back behind the first one's line.
TEST_F(UdpFixture, EveryRefusedTargetIsNamed) {
  REQUIRE_LOOPBACK();
  Receiver rx;
  const udp::endpoint first(asio::ip::make_address("::1"), 9);
  const udp::endpoint second(asio::ip::make_address("::1"), 10);
  start({ForwardTarget{first, "", 0}, ForwardTarget{second, "", 0}, ForwardTarget{rx.endpoint, "", 0}},
        milliseconds(5000), milliseconds(30000));
  send(Bytes{1});
  EXPECT_EQ(rx.take(1).size(), 1U);
  ASSERT_TRUE(wait_logged("UDP udp_1 send error to [::1]:9: "));
  ASSERT_TRUE(wait_logged("UDP udp_1 send error to [::1]:10: "));
  send(Bytes{2});
  EXPECT_EQ(rx.take(1).size(), 1U);
  runtime.call([] {});
  EXPECT_EQ(logged("UDP udp_1 send error to [::1]:9: "), 1U);
  EXPECT_EQ(logged("UDP udp_1 send error to [::1]:10: "), 1U);
}

TEST(UdpInterface, SendOnlyBindsByTargetFamilyAndNeedsTargets) {
  const auto v4 = [](const char* a) { return ForwardTarget{udp::endpoint(asio::ip::make_address(a), 1), "", 0}; };
  EXPECT_EQ(send_only_bind_address({v4("192.0.2.1"), v4("192.0.2.2"), v4("2001:db8::1")}),
            udp::endpoint(asio::ip::address_v6::any(), 0));
  EXPECT_EQ(send_only_bind_address({host_target("a.example", 1), host_target("b.example", 2)}),
            udp::endpoint(asio::ip::address_v4::any(), 0));

  RuntimeThread runtime;
  auto refused = runtime.call([&] {
    udp::socket socket(runtime.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return start_udp_interface(runtime.executor(), 1, "udp_1", std::move(socket), {}, false,
                               default_udp_resolve_settings());
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "I/O error: UDP interface that does not receive needs at least one forward address");

  auto record = runtime.call([&] { return new_udp_send_only_interface(runtime.executor(), 3, "udp_3", {v4("::1")}); });
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind_byte, static_cast<std::uint8_t>(quonet_core::InterfaceKind::Udp));
  EXPECT_FALSE(record->hw_mtu);
  EXPECT_TRUE(record->flags->ready.load());
  EXPECT_EQ(record->outbound->capacity(), UDP_QUEUE_CAPACITY);
}

TEST(UdpInterface, WarningsAndPausesAreThinned) {
  std::vector<std::uint64_t> warned;
  for (std::uint64_t n = 1; n <= 40; ++n) {
    if (udp_warns(n)) warned.push_back(n);
  }
  EXPECT_EQ(warned, (std::vector<std::uint64_t>{1, 2, 3, 4, 8, 16, 32}));
  EXPECT_EQ(udp_receive_error_pause(1).count(), 0);
  EXPECT_EQ(udp_receive_error_pause(2).count(), 20);
  EXPECT_EQ(udp_receive_error_pause(3).count(), 30);
  EXPECT_EQ(udp_receive_error_pause(99).count(), 990);
  EXPECT_EQ(udp_receive_error_pause(100).count(), 1000);
  EXPECT_EQ(udp_receive_error_pause(~0ULL).count(), 1000);
}

}  // namespace
