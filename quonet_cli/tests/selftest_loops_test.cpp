// The self-test's send loops and event tasks: two client nodes attached to
// an in-process relaying daemon, whose medium can hold A's proofs back (a
// full window) and whose node takes a pacing entry; a link end that refuses
// as no reachable state does; and event tasks fed a scripted event list
// through a real receiver.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "quonet_cli/selftest/loops.h"
#include "quonet_cli/selftest/message.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/iface/queue_context.h"
#include "support/client_daemon.h"

namespace {

using namespace quonet_cli::selftest;
using namespace std::chrono_literals;
using quonet_core::SendError;
using quonet_std::lock_or_recover;
using quonet_std::assembly::LinkStream;
using quonet_std::driver::VarimeshNode;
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

// Refuses every send with one error: what a real link gives only in states
// a test cannot reach on purpose (no such link, a failed link).
class RefusingLinkEnd final : public LinkEnd {
 public:
  explicit RefusingLinkEnd(SendError error) : error_(error) {}
  std::size_t calls = 0;

  bool closed() const override { return false; }
  std::uint64_t node_now_ms() override { return 0; }
  asio::awaitable<std::expected<void, LinkStream::SendRefusal>> send(quonet_core::Bytes) override {
    ++calls;
    co_return std::unexpected(LinkStream::SendRefusal{error_, {}});
  }

 private:
  SendError error_;
};

class SelftestLoops : public ::testing::Test {
 protected:
  asio::io_context io;
  SelftestStats stats{io.get_executor()};
  Instant started = Clock::now();

  SelftestCounters snapshot() { return lock_or_recover(stats.counters).get(); }
};

TEST_F(SelftestLoops, RefusalsOtherThanAFullWindowOrPacingFailOnce) {
  for (const SendError::Kind kind : {SendError::Kind::NoLink, SendError::Kind::LinkFailed, SendError::Kind::TooLarge}) {
    RefusingLinkEnd refusing{SendError(kind)};
    run(io, send_link_message(refusing, LABEL_BA, 0, started, Side::B, stats));
    EXPECT_EQ(refusing.calls, 1u) << "nothing is retried after a failure";
  }
  const SelftestCounters c = snapshot();
  EXPECT_EQ(c.link_send_failures, (Pair{0, 3}));
  EXPECT_EQ(sum(c.link_sent), 0u);
}

// The real link end of a client node, with every call and its outcome
// written down (the loop runs on another thread than the test).
class RecordingLinkEnd final : public LinkEnd {
 public:
  struct Call {
    Clock::time_point at;
    std::optional<SendError::Kind> refused;
  };
  explicit RecordingLinkEnd(LinkStream stream) : real_(std::move(stream)) {}

  bool closed() const override { return real_.closed(); }
  std::uint64_t node_now_ms() override { return real_.node_now_ms(); }
  asio::awaitable<std::expected<void, LinkStream::SendRefusal>> send(quonet_core::Bytes payload) override {
    auto sent = co_await real_.send(std::move(payload));
    Call call{Clock::now(), std::nullopt};
    // A refusal without a node error (a closed stream) is written as a
    // failed link.
    if (!sent) call.refused = sent.error().refused.value_or(SendError(SendError::Kind::LinkFailed)).kind;
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    co_return sent;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  StreamLinkEnd real_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Two self-test clients attached to one in-process relaying daemon over
// memory links, B's event task counting what reaches it, and a link from A
// to B's destination.
class SelftestClients : public ::testing::Test {
 protected:
  // The runtime outlives the daemon: stopping the nodes ends B's event task.
  quonet_std_test::ProgramRuntime rt;
  quonet_std_test::Daemon daemon;
  VarimeshNode& a = daemon.attach();
  VarimeshNode& b = daemon.attach();
  std::shared_ptr<SelftestStats> stats =
      std::make_shared<SelftestStats>(quonet_std::driver::long_lived_queue_executor());
  Instant started = Clock::now();
  quonet_core::Identity b_owner = quonet_core::generate_identity(quonet_core::system_random());
  quonet_core::Hash16 dest_b{};

  void SetUp() override {
    auto destination = quonet_core::create_destination(b_owner, quonet_core::Direction::In,
                                                       quonet_core::DestinationType::Single, "selftest", {"b"});
    ASSERT_TRUE(destination);
    dest_b = destination->destination_hash;
    lock_or_recover(*b.core())->register_destination(std::move(*destination));
    EventTask task{Side::B, started, {}, stats, nullptr, nullptr};
    asio::co_spawn(asio::make_strand(rt.io()), run_event_task(std::move(task), *b.take_event_receiver()),
                   asio::detached);
    ASSERT_TRUE(rt.run(quonet_std::assembly::announce_destination(b, dest_b, text_of("selftest-b"))));
    ASSERT_TRUE(eventually([&] { return lock_or_recover(*a.core())->transport.storage.get_path(dest_b) != nullptr; }))
        << "A learns a path to B";
  }

  static quonet_core::Bytes text_of(std::string_view text) { return {text.begin(), text.end()}; }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto end = Clock::now() + bound;
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // A's link to B's destination, once it is active.
  std::optional<LinkStream> link;
  void open_link() {
    auto stream = rt.run(quonet_std::assembly::create_link(a, dest_b, b_owner.ed25519_public_key()));
    ASSERT_TRUE(stream) << stream.error().text();
    const auto id = stream->link_id();
    ASSERT_TRUE(eventually([&] {
      auto core = lock_or_recover(*a.core());
      const auto found = core->links.find(id);
      return found != core->links.end() && found->second.status == quonet_core::LinkStatus::Active;
    })) << "the link becomes active";
    link.emplace(std::move(*stream));
  }

  SelftestCounters snapshot() { return lock_or_recover(stats->counters).get(); }

  // Runs one link send on the program runtime; the test goes on meanwhile.
  std::future<void> start_link_send(LinkEnd& end, std::uint64_t sequence) {
    return asio::co_spawn(rt.io(), send_link_message(end, LABEL_AB, sequence, started, Side::A, *stats),
                          asio::use_future);
  }
};

TEST_F(SelftestClients, AFullWindowIsRetriedUntilAProofOpensIt) {
  ASSERT_NO_FATAL_FAILURE(open_link());
  LinkStream stream = std::move(*link);
  // Proofs coming back to A wait in the medium: the window stays full.
  daemon.links.front().hold_toward_a(true);
  std::size_t offered = 0;
  for (bool full = false; !full; ++offered) {
    ASSERT_LT(offered, 256u) << "the channel window never filled";
    auto sent = rt.run(stream.send_with_refusal(text_of("filler")));
    if (sent) continue;
    ASSERT_TRUE(sent.error().refused) << sent.error().error.text();
    if (sent.error().refused->kind == SendError::Kind::PacingDelay) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ASSERT_EQ(sent.error().refused->kind, SendError::Kind::Busy);
    full = true;
  }
  RecordingLinkEnd end(std::move(stream));
  auto done = start_link_send(end, 7);
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(done.wait_for(0ms), std::future_status::timeout) << "nothing is sent while the window is full";
  const std::vector<RecordingLinkEnd::Call> held = end.calls();
  ASSERT_GE(held.size(), 3u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].refused, SendError::Kind::Busy) << i;
    if (i > 0) {
      EXPECT_GE(held[i].at - held[i - 1].at, 50ms) << "retried every 50 ms, not sooner";
    }
  }
  EXPECT_LE(held.size(), 9u) << "retried every 50 ms, not much later";

  const auto let_go = Clock::now();
  daemon.links.front().hold_toward_a(false);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  const std::vector<RecordingLinkEnd::Call> calls = end.calls();
  ASSERT_FALSE(calls.back().refused);
  // The first retry after the proofs arrived sends: 50 ms at most, and a
  // margin for timers that fire late on a loaded machine, taken from the
  // held retries' own pace here. A send that waited for something slower
  // than the next retry (a second's tick) would come far later.
  const auto retry_pace = (held.back().at - held.front().at) / static_cast<int>(held.size() - 1);
  EXPECT_LT(calls.back().at - let_go, std::max<Clock::duration>(100ms + 150ms, 5 * retry_pace))
      << "retries " << std::chrono::duration_cast<std::chrono::milliseconds>(retry_pace).count() << " ms apart";
  EXPECT_EQ(snapshot().link_sent, (Pair{1, 0}));
  EXPECT_EQ(snapshot().link_send_failures, (Pair{0, 0}));
  EXPECT_TRUE(eventually([&] { return snapshot().link_received[1] == 1; })) << "B counted the message once";
}

TEST_F(SelftestClients, APacingEntryIsWaitedOut) {
  ASSERT_NO_FATAL_FAILURE(open_link());
  LinkStream stream = std::move(*link);
  {
    auto core = lock_or_recover(*a.core());
    const auto& opened = core->links.at(core->resolve_link_id(stream.link_id()));
    ASSERT_TRUE(opened.attached_interface);
    core->interface_pacing[*opened.attached_interface] = core->transport.clock.now_ms() + 300;
  }
  const auto asked = Clock::now();
  RecordingLinkEnd end(std::move(stream));
  auto done = start_link_send(end, 1);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  const std::vector<RecordingLinkEnd::Call> calls = end.calls();
  ASSERT_EQ(calls.size(), 2u) << "one refusal, then the send once the delay is over";
  EXPECT_EQ(calls[0].refused, SendError::Kind::PacingDelay);
  EXPECT_FALSE(calls[1].refused);
  EXPECT_GE(calls[1].at - asked, 300ms) << "not sent before the interface is free";
  EXPECT_EQ(snapshot().link_sent, (Pair{1, 0}));
}

TEST_F(SelftestClients, AClosedStreamFailsAtOnceWithoutANodeCall) {
  ASSERT_NO_FATAL_FAILURE(open_link());
  LinkStream stream = std::move(*link);
  ASSERT_TRUE(rt.run(stream.close_stream()));
  RecordingLinkEnd end(std::move(stream));
  const auto before = Clock::now();
  auto done = start_link_send(end, 0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_TRUE(end.calls().empty()) << "a closed end never reaches the node";
  EXPECT_EQ(snapshot().link_send_failures, (Pair{1, 0}));
  EXPECT_EQ(sum(snapshot().link_sent), 0u);
}

TEST_F(SelftestClients, PacketsAreCountedSentOrFailed) {
  auto sender = quonet_std::assembly::new_sender(a, dest_b);
  const auto size = rt.run(send_packet_message(sender, LABEL_AB, 0, started, Side::A, *stats));
  // 19 header bytes, the 32-byte ephemeral key, the IV, two AES blocks of
  // the short message and the 32-byte MAC.
  EXPECT_EQ(size, 19u + 32u + 16u + 32u + 32u);
  EXPECT_EQ(snapshot().packet_sent, (Pair{1, 0}));
  EXPECT_TRUE(eventually([&] { return snapshot().packet_received[1] == 1; })) << "B counted the packet";

  // A refusal of the node (here: nobody ever announced the destination) is
  // a failure of the sending client.
  quonet_core::Hash16 unknown{};
  unknown.fill(0x5A);
  auto nowhere = quonet_std::assembly::new_sender(b, unknown);
  EXPECT_EQ(rt.run(send_packet_message(nowhere, LABEL_BA, 1, started, Side::B, *stats)), std::nullopt);
  EXPECT_EQ(snapshot().packet_send_failures, (Pair{0, 1}));
  EXPECT_EQ(snapshot().packet_sent, (Pair{1, 0}));
}

quonet_core::Bytes text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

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
  auto done =
      asio::co_spawn(asio::make_strand(io), run_event_task(std::move(task), std::move(receiver)), asio::use_future);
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
  for (std::size_t i = 0; i < from_b.announce.public_key.size(); ++i)
    from_b.announce.public_key[i] = static_cast<std::uint8_t>(i);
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

  EventTask a{Side::A, started - 2500ms, dest_b,
              shared,  link_id_a,        [&](std::string_view line) { printed.emplace_back(line); }};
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
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await shared->path_known_a.wait();
        seen = true;
      },
      asio::detached);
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
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await shared->path_known_b.wait();
        ++signals;
        co_await shared->link_established_b.wait();
        ++signals;
      },
      asio::detached);
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(signals, 2);
}

}  // namespace
