// Outgoing connections through the socket hook: what the hook sees and when,
// the lookup off the runtime's thread, and descriptors after failures.

#include "quonet_std/net/socket_hook.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "quonet_std/iface/testing/recording_loop.h"
#include "quonet_std/interfaces/tcp/client.h"
#include "quonet_std/interfaces/tcp/tcp.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using quonet_std::interfaces::SocketHook;
using quonet_std::interfaces::SocketHookFn;
using quonet_std::services::ConnectError;
using quonet_std::services::HostLookup;
using quonet_std::services::socket_hook_connect;

// The descriptor that the iterator itself opens on the directory is counted too. It is there in
// each count, so two results can be compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A listening loopback socket and its port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back. Nothing calls
  // accept: the kernel completes connections into the backlog, which is enough for a client to see
  // itself connected.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  // The port is copied out before the destructor closes the socket, so the number was free a
  // moment ago and a connect to it is refused.
  Listener l;
  return l.port;
}

// Ignores the host and port asked for and returns a fresh copy of the list on each call, so one
// lookup can serve several connects without DNS.
HostLookup fixed_lookup(std::vector<tcp::endpoint> result) {
  return [result](const std::string&, const std::string&)
             -> std::expected<std::vector<tcp::endpoint>, std::error_code> { return result; };
}

// The code travels in the getaddrinfo category, which keeps EAI values apart from errno values
// with the same number.
HostLookup failing_lookup(int eai) {
  return [eai](const std::string&, const std::string&) -> std::expected<std::vector<tcp::endpoint>, std::error_code> {
    return std::unexpected(std::error_code(eai, quonet_std::getaddrinfo_category()));
  };
}

// Drives one coroutine to its end on the calling thread. The lambda may hold references to the
// locals because io.run() returns only when no work is left, and by then result is filled. If the
// work throws, the completion handler rethrows and the exception leaves through io.run(), so the
// empty result is not read.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); },
      [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
      });
  // A context that has run out of work counts as stopped, and run() would return at once; the
  // restart lets one io serve several calls.
  io.restart();
  io.run();
  return std::move(*result);
}

TEST(SocketHook, SeesEachSocketOnceBeforeConnectWithTheAddressUsed) {
  REQUIRE_LOOPBACK();
  Listener listener;
  struct Seen {
    int fd;
    tcp::endpoint to;
    bool connected;
    bool nonblocking;
    bool cloexec;
  };
  std::mutex m;
  std::vector<Seen> seen;
  auto hook = std::make_shared<const SocketHookFn>([&](int fd, const tcp::endpoint& to) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // getpeername fails on a socket that has no peer yet, so success here would mean that the
    // connect came before the hook.
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    std::lock_guard lock(m);
    seen.push_back({fd, to, connected, (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0,
                    (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
  });
  const tcp::endpoint first(asio::ip::make_address("127.0.0.1"), listener.port);
  // Only the first resolved address is ever tried.
  const tcp::endpoint second(asio::ip::make_address("127.0.0.2"), closed_port());

  asio::io_context io;
  auto socket = run(io, socket_hook_connect("peer.example:" + std::to_string(listener.port), hook,
                                            fixed_lookup({first, second})));
  ASSERT_TRUE(socket) << socket.error().text;
  ASSERT_EQ(seen.size(), 1u);
  // The same descriptor number shows that the socket given to the hook is the one handed back, not
  // a replacement.
  EXPECT_EQ(seen[0].fd, socket->native_handle());
  EXPECT_EQ(seen[0].to, first);
  EXPECT_FALSE(seen[0].connected) << "the hook ran after the connect";
  EXPECT_TRUE(seen[0].nonblocking);
  EXPECT_TRUE(seen[0].cloexec);
  EXPECT_EQ(socket->remote_endpoint(), first);
}

TEST(SocketHook, NamesWithoutAddresses) {
  asio::io_context io;
  // An empty list and the two resolver codes for "no such name" and "no address" must all end in
  // the same error. The null hook shows that a connect works without one.
  for (const auto& lookup : {fixed_lookup({}), failing_lookup(EAI_NONAME), failing_lookup(EAI_NODATA)}) {
    auto result = run(io, socket_hook_connect("no-such-host.invalid:4242", nullptr, lookup));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "no addresses for no-such-host.invalid:4242");
    EXPECT_EQ(result.error().code, std::errc::invalid_argument);
  }
  // Any other resolver failure is passed on as the resolver said it.
  auto again = run(io, socket_hook_connect("flaky.example:1", nullptr, failing_lookup(EAI_AGAIN)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, ::gai_strerror(EAI_AGAIN));
  auto no_port = run(io, socket_hook_connect("just-a-name", nullptr, fixed_lookup({})));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().code, std::errc::invalid_argument);
}

TEST(SocketHook, RefusedConnectLeavesNoDescriptorEvenWhenTheHookThrows) {
  REQUIRE_LOOPBACK();
  const tcp::endpoint nobody(asio::ip::make_address("127.0.0.1"), closed_port());
  auto throwing = std::make_shared<const SocketHookFn>(
      [](int, const tcp::endpoint&) { throw std::runtime_error("hook broke"); });
  asio::io_context io;
  // The runtime's own descriptors (epoll, its wake-up and timer) come with
  // its first socket; count after them.
  (void)run(io, quonet_std::interfaces::tcp::connect_tcp_stream(io.get_executor(), nobody, nullptr));
  const std::size_t before = open_descriptors();
  // The empty hook and the throwing one must give the same result: connection_refused, the error
  // of the connect itself, so the exception neither escapes nor replaces it.
  for (const SocketHook& hook : {SocketHook{}, throwing}) {
    auto direct = run(io, quonet_std::interfaces::tcp::connect_tcp_stream(io.get_executor(), nobody, hook));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), std::errc::connection_refused);
    // No lookup is passed, so the default one handles the numeric address.
    auto named = run(io, socket_hook_connect("127.0.0.1:" + std::to_string(nobody.port()), hook));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().code, std::errc::connection_refused);
  }
  // Four failed connects lie between the two counts, two for each hook; a single descriptor left
  // open would give before + 1.
  EXPECT_EQ(open_descriptors(), before);
}

TEST(SocketHook, LookupNeverHoldsTheRuntimeThread) {
  using namespace asio::experimental::awaitable_operators;
  // Shared with the lookup thread, which outlives the wait.
  auto release = std::make_shared<std::latch>(1);
  auto lookup_thread = std::make_shared<std::promise<std::thread::id>>();
  HostLookup stuck = [release, lookup_thread](const std::string&, const std::string&)
      -> std::expected<std::vector<tcp::endpoint>, std::error_code> {
    // Set before the wait, so the thread id can be read while the lookup still hangs.
    lookup_thread->set_value(std::this_thread::get_id());
    release->wait();
    return std::vector<tcp::endpoint>{};
  };
  asio::io_context io;
  const auto started = std::chrono::steady_clock::now();
  // The runtime keeps serving timers while the lookup hangs; a bounded wait
  // abandons the lookup.
  auto outcome = run(io, [&]() -> asio::awaitable<int> {
    // The rival in the race: it ends after 150 ms, provided that the io thread is free to serve
    // its timer.
    auto bounded = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    std::string host = "silent.example:80";
    SocketHook no_hook;
    // The first side to finish cancels the other, and index() tells which it was: 0 for the
    // connect, 1 for the timer. The operator also waits for the cancelled side to end, so the
    // connect has to give up on the hanging lookup for this line to finish.
    auto raced = co_await (socket_hook_connect(std::move(host), std::move(no_hook), stuck) || bounded());
    co_return static_cast<int>(raced.index());
  }());
  EXPECT_EQ(outcome, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // run() drives the context on the test's own thread, so a different id proves that the lookup
  // ran elsewhere.
  EXPECT_NE(lookup_thread->get_future().get(), std::this_thread::get_id());
  // Until this point the lookup is blocked on the latch; without the release its thread would wait
  // for ever.
  release->count_down();
  // The abandoned lookup ends on its own and touches nothing of the runtime.
  std::this_thread::sleep_for(50ms);
}

TEST(SocketHook, TcpClientWithAHostNameConnectsThroughTheHook) {
  REQUIRE_LOOPBACK();
  Listener listener;
  quonet_std::testing::RuntimeThread runtime;
  // Atomic because the hook raises it where the client connects, while the test's thread reads it.
  std::atomic<int> calls{0};
  quonet_std::interfaces::tcp::TcpClientSettings s;
  s.name = "autoconnect/peer";
  s.target_host = "127.0.0.1:" + std::to_string(listener.port);
  s.socket_hook = std::make_shared<const SocketHookFn>([&](int, const tcp::endpoint& to) {
    if (to.port() == listener.port) ++calls;
  });
  auto entry = runtime.call([&] { return quonet_std::interfaces::tcp::spawn_tcp_client(runtime.executor(), s); });
  ASSERT_TRUE(entry);
  // The client connects in the background after the spawn has returned, so online is polled, for 5
  // s at most.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (entry->stats->online.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(entry->stats->online.load(), 1u);
  // One call means that the first attempt got through and that the hook was not run twice for it.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
