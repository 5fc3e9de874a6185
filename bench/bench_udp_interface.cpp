// 500-byte datagrams through two UDP interfaces on loopback: from the
// sending interface's outbound queue to the receiving interface's inbound
// queue, each interface on a runtime thread of its own and the benchmark's
// thread feeding and draining the queues as the event loop would. Beside it,
// the machine's own limit in the same run: the same datagrams with plain
// sendmmsg on one thread and recvmmsg on another, and with both calls on one
// thread in bursts, up to 16 datagrams a call as the interface moves them.
// The threaded cases keep at most 64
// datagrams in flight, so that neither outruns the receiving socket's buffer;
// a datagram lost anyway is counted after 200 ms without progress.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "quonet_std/iface/testing/recording_loop.h"
#include "quonet_std/interfaces/udp/interface.h"

namespace {

namespace qi = quonet_std::interfaces;
using quonet_core::Bytes;
using quonet_std::testing::RuntimeThread;
using udp = asio::ip::udp;

constexpr std::size_t packet_length = 500;
constexpr std::size_t datagrams_per_iteration = 2000;
constexpr std::size_t in_flight = 64;
// Datagrams per sendmmsg or recvmmsg in the plain cases: the interface's own
// batch, so that they do no more work per datagram than it does.
constexpr std::size_t per_call = 16;
constexpr auto stall_limit = std::chrono::milliseconds(200);

// Counts what arrived against what was offered; gives up on the missing
// ones once nothing has moved for a while.
struct Window {
  std::size_t offered = 0;
  std::size_t received = 0;
  std::size_t lost = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();

  // Datagrams that may still go before the window is full.
  std::size_t room() const {
    const std::size_t flying = received + lost >= offered ? 0 : offered - received - lost;
    return flying >= in_flight ? 0 : in_flight - flying;
  }
  bool done(std::size_t count) const { return received + lost >= count; }
  void progressed() { last_progress = std::chrono::steady_clock::now(); }
  void check_stall() {
    if (std::chrono::steady_clock::now() - last_progress < stall_limit) return;
    if (offered > received + lost) lost = offered - received;
    progressed();
  }
};

struct UdpPair {
  RuntimeThread sender_runtime;
  RuntimeThread receiver_runtime;
  std::optional<quonet_std::driver::InterfaceEntry> sender;
  std::optional<quonet_std::driver::InterfaceEntry> receiver;

  UdpPair() {
    auto made = receiver_runtime.call([&] {
      udp::socket socket(receiver_runtime.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const auto local = socket.local_endpoint();
      auto record = qi::udp::start_udp_interface(receiver_runtime.executor(), 1, "udp_1", std::move(socket), {}, true,
                                                 qi::udp::default_udp_resolve_settings());
      return std::make_pair(local, std::move(record));
    });
    if (!made.second) std::abort();
    receiver.emplace(std::move(*made.second));
    auto record = sender_runtime.call([&] {
      return qi::udp::new_udp_send_only_interface(sender_runtime.executor(), 0, "udp_0",
                                                  {qi::udp::ForwardTarget{made.first, "", 0}});
    });
    if (!record) std::abort();
    sender.emplace(std::move(*record));
  }

  ~UdpPair() {
    sender.reset();
    receiver.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::size_t move_datagrams(std::size_t count, const Bytes& packet) {
    Window w;
    while (!w.done(count)) {
      bool moved = false;
      while (w.offered < count && w.room() > 0 &&
             sender->send_full(packet, std::nullopt, true) == quonet_core::transport::SendStatus::Queued) {
        ++w.offered;
        moved = true;
      }
      while (receiver->inbound->try_receive()) {
        ++w.received;
        moved = true;
      }
      if (moved) {
        w.progressed();
      } else {
        std::this_thread::yield();
        w.check_stall();
      }
    }
    return w.lost;
  }
};

void BM_UdpInterfacePair(benchmark::State& state) {
  UdpPair pair;
  const Bytes packet(packet_length, 0x5A);
  std::size_t datagrams = 0;
  std::size_t lost = 0;
  for (auto _ : state) {
    lost += pair.move_datagrams(datagrams_per_iteration, packet);
    datagrams += datagrams_per_iteration;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(datagrams - lost));
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_UdpInterfacePair)->UseRealTime()->MinTime(1.0);

int bench_udp_socket(udp::endpoint* bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  if (bound != nullptr) {
    socklen_t length = static_cast<socklen_t>(bound->capacity());
    ::getsockname(fd, bound->data(), &length);
    bound->resize(length);
  }
  timeval timeout{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Headers for up to `per_call` datagrams: all sending one packet to one
// target, or each receiving into a buffer of its own.
struct PlainBatch {
  std::array<mmsghdr, per_call> messages{};
  std::array<iovec, per_call> vectors{};
  std::array<std::array<std::uint8_t, 2048>, per_call> buffers{};
  std::array<sockaddr_in, per_call> sources{};

  PlainBatch(const Bytes& packet, udp::endpoint& target) {
    for (std::size_t i = 0; i < per_call; ++i) {
      vectors[i] = iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()};
      messages[i].msg_hdr.msg_name = target.data();
      messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(target.size());
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
  PlainBatch() {
    for (std::size_t i = 0; i < per_call; ++i) {
      vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
  void reset_sources() {
    for (std::size_t i = 0; i < per_call; ++i) {
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    }
  }
};

// Sends `count` datagrams, at most `per_call` a call.
void plain_send(int fd, PlainBatch& batch, std::size_t count) {
  while (count > 0) {
    const int sent = ::sendmmsg(fd, batch.messages.data(), static_cast<unsigned>(std::min(count, per_call)), 0);
    if (sent <= 0) std::abort();
    count -= static_cast<std::size_t>(sent);
  }
}

// Up to `wanted` datagrams (at most `per_call`). With MSG_WAITFORONE the call
// blocks for the first, up to the socket's receive timeout, and takes what
// else is there; with MSG_DONTWAIT it takes only what is there. None when
// nothing came.
std::size_t plain_receive(int fd, PlainBatch& batch, std::size_t wanted, int flags) {
  batch.reset_sources();
  const int got =
      ::recvmmsg(fd, batch.messages.data(), static_cast<unsigned>(std::min(wanted, per_call)), flags, nullptr);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// The same datagrams with plain system calls: sendmmsg here, recvmmsg on a
// thread of its own, the same window. The reader lives as long as the
// benchmark, as the interface's does: one started and stopped per round
// would bill each round for a thread start.
void BM_PlainUdpLoopback(benchmark::State& state) {
  udp::endpoint target;
  const int reader = bench_udp_socket(&target);
  const int writer = bench_udp_socket(nullptr);
  const Bytes packet(packet_length, 0x5A);
  std::size_t datagrams = 0;
  std::size_t lost = 0;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    // Polling: a reader that sleeps in the kernel between datagrams pays a
    // wake-up for each and would measure that, not the calls.
    PlainBatch batch;
    while (!stop.load(std::memory_order_relaxed)) {
      if (const std::size_t got = plain_receive(reader, batch, per_call, MSG_DONTWAIT); got > 0) {
        received.fetch_add(got, std::memory_order_release);
      } else {
        std::this_thread::yield();
      }
    }
  });
  PlainBatch sending(packet, target);
  for (auto _ : state) {
    // Counted from where the last round left off; a late arrival of a
    // datagram the last round gave up on counts here, as it would for the
    // interface.
    const std::size_t base = received.load(std::memory_order_acquire);
    Window w;
    while (!w.done(datagrams_per_iteration)) {
      bool moved = false;
      const std::size_t now_received = std::min(received.load(std::memory_order_acquire) - base, w.offered);
      if (now_received != w.received) {
        w.received = now_received;
        moved = true;
      }
      if (w.offered < datagrams_per_iteration && w.room() > 0) {
        const std::size_t now = std::min(w.room(), datagrams_per_iteration - w.offered);
        plain_send(writer, sending, now);
        w.offered += now;
        moved = true;
      }
      if (moved) {
        w.progressed();
      } else {
        std::this_thread::yield();
        w.check_stall();
      }
    }
    lost += w.lost;
    datagrams += datagrams_per_iteration;
  }
  stop.store(true);
  consumer.join();
  ::close(reader);
  ::close(writer);
  state.SetItemsProcessed(static_cast<std::int64_t>(datagrams - lost));
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_PlainUdpLoopback)->UseRealTime()->MinTime(1.0);

// The system calls alone, without any hand-over between threads: one thread
// sends 64 datagrams, then reads them back, and again.
void BM_PlainUdpBurst(benchmark::State& state) {
  udp::endpoint target;
  const int reader = bench_udp_socket(&target);
  const int writer = bench_udp_socket(nullptr);
  const Bytes packet(packet_length, 0x5A);
  PlainBatch sending(packet, target);
  PlainBatch receiving;
  std::size_t datagrams = 0;
  std::size_t lost = 0;
  for (auto _ : state) {
    for (std::size_t burst = 0; burst < datagrams_per_iteration / in_flight; ++burst) {
      plain_send(writer, sending, in_flight);
      for (std::size_t left = in_flight; left > 0;) {
        const std::size_t got = plain_receive(reader, receiving, left, MSG_WAITFORONE);
        if (got == 0) {
          lost += left;
          break;
        }
        left -= got;
      }
    }
    datagrams += datagrams_per_iteration / in_flight * in_flight;  // whole bursts only
  }
  ::close(reader);
  ::close(writer);
  state.SetItemsProcessed(static_cast<std::int64_t>(datagrams - lost));
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_PlainUdpBurst)->UseRealTime()->MinTime(1.0);

}  // namespace
