// The self-test's send loops and event tasks: a link end that answers as
// scripted (full window, pacing delay, closed), a real node that refuses a
// packet, and event tasks fed a scripted event list through a real receiver.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "quonet_cli/selftest/loops.h"
#include "quonet_cli/selftest/message.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/iface/queue_context.h"
#include "support/temp_dir.h"

namespace {

using namespace quonet_cli::selftest;
using namespace std::chrono_literals;
using quonet_core::SendError;
using quonet_std::lock_or_recover;
using quonet_std::driver::LinkStream;
using Clock = std::chrono::steady_clock;
namespace ev = quonet_core::node::event;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
  auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.restart();
  io.run_for(30s);
  // The future is set from asio's system executor, off this thread.
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << "the operation did not end";
  return future.get();
}

// Answers each send from the script: Busy until `opens_at`, one pacing
// delay when asked, then success.
class ScriptedLinkEnd final : public LinkEnd {
 public:
  Clock::time_point opens_at = Clock::now();
  std::optional<std::uint64_t> pace_once_ms;
  std::optional<SendError> refuse_with;
  bool is_closed = false;
  std::vector<Clock::time_point> calls;
  std::vector<std::string> payloads;
  const Clock::time_point epoch = Clock::now();

  bool closed() const override { return is_closed; }
  std::uint64_t node_now_ms() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count());
  }
  asio::awaitable<std::expected<void, LinkStream::SendRefusal>> send(quonet_core::Bytes payload) override {
    calls.push_back(Clock::now());
    payloads.emplace_back(payload.begin(), payload.end());
    if (refuse_with) co_return std::unexpected(LinkStream::SendRefusal{*refuse_with, {}});
    if (pace_once_ms) {
      const std::uint64_t ready = node_now_ms() + *pace_once_ms;
      pace_once_ms.reset();
      co_return std::unexpected(LinkStream::SendRefusal{SendError::pacing_delay(ready), {}});
    }
    if (Clock::now() < opens_at) co_return std::unexpected(LinkStream::SendRefusal{SendError::Kind::Busy, {}});
    co_return std::expected<void, LinkStream::SendRefusal>{};
  }
};

class SelftestLoops : public ::testing::Test {
 protected:
  asio::io_context io;
  SelftestStats stats{io.get_executor()};
  Instant started = Clock::now();

  SelftestCounters snapshot() { return lock_or_recover(stats.counters).get(); }
};

TEST_F(SelftestLoops, AFullWindowIsRetriedUntilItOpens) {
  ScriptedLinkEnd end;
  end.opens_at = Clock::now() + 300ms;
  run(io, send_link_message(end, LABEL_AB, 7, started, Side::A, stats));
  ASSERT_GE(end.calls.size(), 3u);
  for (std::size_t i = 1; i < end.calls.size(); ++i) EXPECT_GE(end.calls[i] - end.calls[i - 1], 50ms);
  EXPECT_GE(end.calls.back(), end.opens_at);
  // The first retry after the window opened sends: 50 ms later at most,
  // with room for a timer that fires late on a loaded machine.
  EXPECT_LT(end.calls.back() - end.opens_at, 200ms) << "sent on the first retry after the window opened";
  for (const std::string& payload : end.payloads) EXPECT_EQ(payload, end.payloads.front()) << "built once";
  EXPECT_TRUE(end.payloads.front().starts_with("l:ab:7:"));
  const SelftestCounters c = snapshot();
  EXPECT_EQ(c.link_sent, (Pair{1, 0}));
  EXPECT_EQ(c.link_send_failures, (Pair{0, 0}));
}

TEST_F(SelftestLoops, APacingDelayIsWaitedOut) {
  ScriptedLinkEnd end;
  end.pace_once_ms = 300;
  run(io, send_link_message(end, LABEL_BA, 1, started, Side::B, stats));
  ASSERT_EQ(end.calls.size(), 2u);
  EXPECT_GE(end.calls[1] - end.calls[0], 300ms);
  EXPECT_EQ(snapshot().link_sent, (Pair{0, 1}));
}

TEST_F(SelftestLoops, RefusalsAndClosedEndsFailOnce) {
  ScriptedLinkEnd closed;
  closed.is_closed = true;
  const auto before = Clock::now();
  run(io, send_link_message(closed, LABEL_AB, 0, started, Side::A, stats));
  EXPECT_TRUE(closed.calls.empty()) << "a closed end never reaches the node";
  EXPECT_LT(Clock::now() - before, 1s);

  for (const SendError::Kind kind : {SendError::Kind::NoLink, SendError::Kind::LinkFailed, SendError::Kind::TooLarge}) {
    ScriptedLinkEnd refusing;
    refusing.refuse_with = SendError(kind);
    run(io, send_link_message(refusing, LABEL_BA, 0, started, Side::B, stats));
    EXPECT_EQ(refusing.calls.size(), 1u) << "nothing is retried after a failure";
  }
  const SelftestCounters c = snapshot();
  EXPECT_EQ(c.link_send_failures, (Pair{1, 3}));
  EXPECT_EQ(sum(c.link_sent), 0u);

  // The stream itself: a default stream is closed and has no node at all.
  StreamLinkEnd stream{LinkStream{}};
  run(io, send_link_message(stream, LABEL_AB, 0, started, Side::A, stats));
  EXPECT_EQ(snapshot().link_send_failures, (Pair{2, 3}));
}

TEST_F(SelftestLoops, APacketWithoutAPathIsAFailure) {
  quonet_std_test::TempDir dir;
  quonet_std::driver::NodeBuilder builder;
  quonet_std::driver::with_storage_path(builder, dir.path());
  quonet_std::driver::with_identity(builder, quonet_core::generate_identity(quonet_core::system_random()));
  auto node = quonet_std::driver::build_node(std::move(builder));
  ASSERT_TRUE(node) << node.error().text();
  ASSERT_TRUE((*node)->start_driver());
  quonet_core::Hash16 unknown{};
  unknown.fill(0x5A);
  auto sender = quonet_std::driver::new_sender(**node, unknown);
  const auto size = run(io, send_packet_message(sender, LABEL_AB, 0, started, Side::A, stats));
  EXPECT_EQ(size, std::nullopt);
  EXPECT_EQ(snapshot().packet_send_failures, (Pair{1, 0}));
  EXPECT_EQ(sum(snapshot().packet_sent), 0u);
  ASSERT_TRUE((*node)->stop_node());
  node->reset();
  EXPECT_TRUE(quonet_std::driver::wait_for_node_threads(5000ms));
}

quonet_core::Bytes text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct Scripted {
  std::vector<std::string> printed;
};

// Runs one event task over `events` to the end of its receiver.
void feed(asio::io_context& io, EventTask task, std::vector<quonet_core::node::NodeEvent> events) {
  using quonet_std::driver::make_bounded_queue;
  auto [control_tx, control_rx] =
      make_bounded_queue<quonet_core::node::NodeEvent>(quonet_std::driver::long_lived_queue_executor(), 64);
  auto [data_tx, data_rx] =
      make_bounded_queue<quonet_core::node::NodeEvent>(quonet_std::driver::long_lived_queue_executor(), 64);
  for (auto& event : events) ASSERT_EQ(data_tx->try_send(std::move(event)), quonet_std::driver::TrySend::Sent);
  control_tx->finish();
  data_tx->finish();
  quonet_std::driver::EventReceiver receiver(std::move(control_rx), std::move(data_rx),
                                             std::make_shared<std::atomic<std::uint64_t>>(0));
  auto done = asio::co_spawn(asio::make_strand(io), run_event_task(std::move(task), std::move(receiver)),
                             asio::use_future);
  io.restart();
  io.run_for(10s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the task ends with its receiver";
}

TEST_F(SelftestLoops, EventTasksCountAndSignal) {
  auto shared = std::make_shared<SelftestStats>(io.get_executor());
  auto link_id_a = std::make_shared<LinkIdSlot>();
  std::vector<std::string> printed;
  quonet_core::Hash16 dest_a{}, dest_b{}, other{};
  dest_a.fill(0xA0);
  dest_b.fill(0xB0);
  other.fill(0x11);
  ev::AnnounceReceived from_b;
  from_b.announce.destination_hash = dest_b;
  for (std::size_t i = 0; i < from_b.announce.public_key.size(); ++i) from_b.announce.public_key[i] = static_cast<std::uint8_t>(i);
  ev::AnnounceReceived from_other;
  from_other.announce.destination_hash = other;
  quonet_core::link::LinkId link{};
  link.bytes.fill(0x77);
  ev::MessageReceived message;
  message.payload = text_bytes(selftest_message("l", "ba", 3, 10));
  ev::PacketReceived packet;
  packet.data = text_bytes(selftest_message("p", "ba", 4, 10));
  ev::PacketReceived own_label;
  own_label.data = text_bytes(selftest_message("p", "ab", 5, 10));
  ev::LinkClosed closed;
  closed.reason = quonet_core::node::LinkCloseReason::Timeout;

  EventTask a{Side::A, started - 2500ms, dest_b, shared, link_id_a,
              [&](std::string_view line) { printed.emplace_back(line); }};
  feed(io, a,
       {from_other, from_b, message, packet, own_label, ev::LinkEstablished{true, link, dest_b}, ev::LinkStale{link},
        ev::LinkRecovered{link}, ev::ChannelRetransmit{link}, ev::LinkDeliveryConfirmed{{}, link},
        ev::LinkDeliveryConfirmed{{}, link}, closed, ev::PathLost{}});

  SelftestCounters c = lock_or_recover(shared->counters).get();
  EXPECT_EQ(c.link_received, (Pair{1, 0}));
  EXPECT_EQ(c.packet_received, (Pair{1, 0}));
  EXPECT_EQ(c.link_stale_events, 1u);
  EXPECT_EQ(c.link_recovered_events, 1u);
  EXPECT_EQ(c.link_retransmits, (Pair{1, 0}));
  EXPECT_EQ(c.link_confirmed, (Pair{2, 0}));
  EXPECT_TRUE(c.link_dead);
  EXPECT_EQ(read(shared->link_death), 2u);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], "[selftest]   +2s:  Link died (Timeout)\n");
  EXPECT_EQ(read(*link_id_a), link);
  EXPECT_EQ(read(shared->link_id_b), std::nullopt);
  const auto key = read(shared->peer_signing_key);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 32) << "the Ed25519 half of the announced key";

  // Given before anybody waited: the first wait sees it.
  bool seen = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await shared->path_known_a.wait();
    seen = true;
  }, asio::detached);
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(seen);

  EventTask b{Side::B, started, dest_a, shared, nullptr, nullptr};
  ev::AnnounceReceived from_a;
  from_a.announce.destination_hash = dest_a;
  ev::MessageReceived to_b;
  to_b.payload = text_bytes(selftest_message("l", "ab", 0, 10));
  feed(io, b, {from_a, ev::LinkEstablished{false, link, dest_a}, to_b, ev::ChannelRetransmit{link}, closed});
  c = lock_or_recover(shared->counters).get();
  EXPECT_EQ(c.link_received, (Pair{1, 1}));
  EXPECT_EQ(c.link_retransmits, (Pair{1, 1}));
  EXPECT_EQ(read(shared->link_id_b), link);
  int signals = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await shared->path_known_b.wait();
    ++signals;
    co_await shared->link_established_b.wait();
    ++signals;
  }, asio::detached);
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(signals, 2);
}

}  // namespace
