/*
 * Drives the local shared-instance interface over real Unix sockets and checks its retry
 * arithmetic, error texts, name binding and framing. The socket tests start a RuntimeThread first
 * and hand its executor to the bind, connect or spawn call under test; two of them also put a
 * RecordingLoop on it, whose registry and frame list hold what the assertions read. Names that
 * must bind, or must be absent, are random because abstract socket names are shared between
 * processes on the host.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quonet_core/framing/hdlc.h"
#include "quonet_std/iface/testing/recording_loop.h"
#include "quonet_std/interfaces/local/interface.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::interfaces;
using namespace quonet_std::interfaces::local;
using quonet_core::Bytes;
using quonet_std::testing::RecordingLoop;
using quonet_std::testing::RuntimeThread;

// Joins two random_device draws in decimal, so the result is at most 21 characters with 32-bit
// draws. The longest-name test relies on that: it pads up to 103 characters and its subtraction
// must not wrap.
std::string random_instance() {
  std::random_device rd;
  return "t" + std::to_string(rd()) + std::to_string(rd());
}

// A stream send may take only part of the data, so the loop resumes at the count already sent.
// MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that ends the
// process. The function has to return void for ASSERT_GT to compile, and a failure leaves only
// this function, not the calling test.
void write_all_fd(int fd, const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

TEST(LocalReconnectDelay, DefaultsAndBounds) {
  constexpr std::uint64_t MS = 1000000;
  const std::uint64_t base = 250 * MS;
  const std::uint64_t cap = 8000 * MS;
  // Attempts 1 to 3 wait the base, then each doubles: attempt 8 is 250 ms * 2^5 = 8000 ms, the
  // cap. Attempts 70 and 131 would double 67 and 128 times; a shift count reduced modulo 64 would
  // give 2000 ms and 250 ms there instead of the cap.
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 12> cases{{{1, 250 * MS},
                                                                       {2, 250 * MS},
                                                                       {3, 250 * MS},
                                                                       {4, 500 * MS},
                                                                       {5, 1000 * MS},
                                                                       {6, 2000 * MS},
                                                                       {7, 4000 * MS},
                                                                       {8, 8000 * MS},
                                                                       {9, 8000 * MS},
                                                                       {70, 8000 * MS},
                                                                       {131, 8000 * MS},
                                                                       {~0ULL, 8000 * MS}}};
  for (const auto& [n, delay] : cases) EXPECT_EQ(local_reconnect_delay(base, cap, n), delay) << n;
  // A product past 64 bits is held at the cap, never wrapped.
  EXPECT_EQ(local_reconnect_delay(~0ULL / 2, ~0ULL, 6), ~0ULL);
  // A base of 9000 ms is already above the cap, so the cap must hold even on an attempt that does
  // no doubling.
  EXPECT_EQ(local_reconnect_delay(9 * MS * 1000, cap, 2), cap);

  // The first four attempts warn, then attempt 8, which is also the first to wait the full cap in
  // the table above.
  const std::array<std::pair<std::uint64_t, bool>, 9> warns{
      {{1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {6, false}, {7, false}, {8, true}, {12, false}}};
  for (const auto& [n, warn] : warns) EXPECT_EQ(local_attempt_warns(n), warn) << n;
}

TEST(LocalSocketErrors, TextsBeforeAndAfterSystemCalls) {
  RuntimeThread runtime;
  const std::string name(104, 'x');  // "vns/" makes it 108 bytes
  // An abstract name spends one of the 108 bytes of sun_path on its leading zero byte, so 107 are
  // left and this name is one too long.
  auto bound = bind_local_server(runtime.executor(), LocalServerSettings{.instance_name = name});
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "I/O error: abstract socket name must be shorter than SUN_LEN");

  auto too_long = connect_local_client(runtime.executor(), local_socket_name(name));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "IPC socket \"vns/" + name + "\": abstract socket name must be shorter than SUN_LEN");

  const std::string absent = random_instance();
  auto nobody = connect_local_client(runtime.executor(), local_socket_name(absent));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text, "no local Quonet daemon reachable over IPC socket \"vns/" + absent +
                                     "\": is qnsd running?");
  // Starting a client fails with the same sentence as the bare connect, behind an I/O error
  // prefix, so the two texts are compared with each other.
  auto start = start_local_client(runtime.executor(), LocalClientSettings{.instance_name = absent});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "I/O error: " + nobody.error().text);
}

TEST(LocalServer, SecondBindOnTheNameIsRefusedAndTheLongestNameBinds) {
  RuntimeThread runtime;
  RecordingLoop loop(runtime);
  // A quote and a backslash, shown escaped in the refusal.
  const std::string plain = random_instance();
  const std::string instance = plain + "\"\\";
  // Each bind shares the loop's id counter, channel and registry and asks for id 7, the id looked
  // up below.
  const auto settings = [&](const std::string& n) {
    return LocalServerSettings{.instance_name = n,
                               .next_interface_id = loop.next_interface_id,
                               .new_interfaces = loop.new_interfaces,
                               .registry = loop.registry,
                               .id = 7};
  };
  auto first = runtime.call([&] { return bind_local_server(runtime.executor(), settings(instance)); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "vns/" + instance);
  auto second = runtime.call([&] { return bind_local_server(runtime.executor(), settings(instance)); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, quonet_std::RuntimeError::Kind::InstanceNameTaken);
  // The refusal shows the quote as \" and the backslash as \\, while the display name checked
  // below carries both raw.
  EXPECT_EQ(second.error().text(), "shared-instance name \"" + plain +
                                       "\\\"\\\\\" is already served by another Varimesh daemon on this host. Stop "
                                       "that daemon, or give this one a different instance_name in its "
                                       "config.");
  // Read after the refused bind, which asked for the same id, so this also shows that the refusal
  // left the first server's entry in place.
  auto info = loop.registry->interface_info(7);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->display, "Shared Instance[vns/" + instance + "]");
  EXPECT_EQ(info->bitrate, 1000000000U);
  EXPECT_EQ(info->hw_mtu, 262144U);
  EXPECT_EQ(loop.registry->local_server(), std::optional<InterfaceId>(7));

  // 107 bytes of socket name is the longest that fits.
  const std::string longest = instance + std::string(103 - instance.size(), 'y');
  auto edge = runtime.call([&] { return bind_local_server(runtime.executor(), settings(longest)); });
  ASSERT_TRUE(edge) << edge.error().text();
  EXPECT_EQ(edge->size(), 107U);
}

// Over a socketpair: the frame limit is exact, and a frame past it costs
// that frame only.
TEST(LocalConnection, FrameLimitIsExactAndALongerFrameIsDroppedWhole) {
  quonet_std_test::RecordCapture capture;
  RuntimeThread runtime;
  RecordingLoop loop(runtime);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto record = runtime.call([&] {
    stream::StreamSocket stream(runtime.executor());
    // The stream takes over fds[0] here, which is why only fds[1] is closed by hand at the end.
    stream.assign(asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    return spawn_local_connection(runtime.executor(), 42, "Local[vns/pair]/0", std::move(stream),
                                  LOCAL_QUEUE_CAPACITY);
  });
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->local_client);
  EXPECT_EQ(record->ingress_control, std::optional<bool>(false));
  EXPECT_EQ(record->hw_mtu, std::optional<std::uint32_t>(262144));
  loop.attach(std::move(*record));

  const Bytes exact(262144, 0x41);
  const Bytes over(262145, 0x42);
  // 0x7E and 0x7D are HDLC's flag and escape bytes, so this frame also proves that unescaping
  // still works right after a dropped frame.
  const Bytes after{0x01, 0x7E, 0x7D, 0x02};
  Bytes wire;
  for (const Bytes* payload : {&exact, &over, &after}) {
    Bytes framed;
    quonet_core::framing::hdlc_frame(*payload, framed);
    wire.insert(wire.end(), framed.begin(), framed.end());
  }
  // The three frames come to more than 512 KiB and a blocking send can stall until the reader
  // drains the socket, so a thread of its own writes them while this one waits.
  std::thread writer([&] { write_all_fd(fds[1], wire); });
  ASSERT_TRUE(loop.wait_for([](RecordingLoop& l) { return l.frames_locked().size() >= 2; }));
  writer.join();
  const auto frames = loop.frames();
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].id, 42U);
  EXPECT_EQ(frames[0].bytes, exact);
  // The second frame received is the third one sent: the long frame was neither delivered nor cut
  // to fit.
  EXPECT_EQ(frames[1].bytes, after);
  EXPECT_EQ(capture.messages_containing("Local Local[vns/pair]/0: frame exceeds HW_MTU, discarded").size(), 1U);

  // The peer's close takes the interface down.
  ::close(fds[1]);
  EXPECT_TRUE(loop.wait_for([](RecordingLoop& l) { return !l.disconnected_locked().empty(); }));
  EXPECT_EQ(capture.messages_containing("Local interface Local[vns/pair]/0 disconnected (EOF)").size(), 1U);
}

}  // namespace
