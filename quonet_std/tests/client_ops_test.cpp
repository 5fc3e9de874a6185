// The client half of the driver. The event receiver on queues the test
// fills: overflow reports, channel order and the end of the stream. Then
// client nodes attached to an in-process daemon (a relaying node with its
// RPC server) over memory links, as a program on the daemon's host would be:
// links, channel messages, packets with receipts, first-hop timeouts asked
// of the daemon, the link cap and refusals, and the stop.

#include "quonet_std/assembly/client.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/resource/outgoing.h"
#include "quonet_std/clock.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/iface/queue_context.h"
#include "quonet_std/iface/testing/memory_link.h"
#include "quonet_std/rpc/authkey.h"
#include "quonet_std/rpc/dispatch.h"
#include "quonet_std/rpc/server.h"
#include "support/client_daemon.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::driver;
using namespace quonet_std::assembly;
using namespace std::chrono_literals;
using quonet_core::Bytes;
using quonet_core::Hash16;
using quonet_std::lock_or_recover;
using quonet_std_test::client_test_node;
using quonet_std_test::Daemon;
using quonet_std_test::ProgramRuntime;
using quonet_std_test::RecordCapture;
namespace ev = quonet_core::node::event;

// Hands the two halves of one queue to different owners: the receiving half is moved out through
// `rx`, replacing what it held, and the sending half is returned. The default capacity of 16 is
// more than these tests ever leave buffered, which is why they ignore the result of try_send.
std::shared_ptr<BoundedQueue<NodeEvent>> event_queue(QueueReceiver<NodeEvent>& rx, std::size_t capacity = 16) {
  auto [tx, receiver] = make_bounded_queue<NodeEvent>(long_lived_queue_executor(), capacity);
  rx = std::move(receiver);
  return tx;
}

// The tag fills the whole hash, so describe() can read it back from the first byte:
// control_event(20) becomes "control 20". The same holds for data_event below.
NodeEvent control_event(std::uint8_t tag) {
  Hash16 h{};
  h.fill(tag);
  return ev::PathFound{h, 1, 1};
}
NodeEvent data_event(std::uint8_t tag) {
  Hash16 h{};
  h.fill(tag);
  return ev::PacketReceived{h, Bytes{tag}, 1};
}

// Turns a received event into short text, so that one string comparison checks the kind of event,
// its tag or drop count, and the order. An empty optional means the stream has ended and gives
// "end".
std::string describe(const std::optional<NodeEvent>& e) {
  if (!e) return "end";
  if (const auto* o = std::get_if<ev::ControlPlaneOverflow>(&*e)) return "overflow " + std::to_string(o->dropped_count);
  if (const auto* p = std::get_if<ev::PathFound>(&*e)) return "control " + std::to_string(p->destination_hash[0]);
  if (const auto* p = std::get_if<ev::PacketReceived>(&*e)) return "data " + std::to_string(p->destination_hash[0]);
  return "other";
}

// An EventReceiver together with the sending ends of its two queues, so a test can play the node's
// part. The order of the fields matters: initialising `control` and `data` writes into
// `control_rx` and `data_rx`, which must already be constructed by then. The constructor body then
// moves both receiving halves on, and they are not to be used afterwards.
struct Receiver {
  QueueReceiver<NodeEvent> control_rx, data_rx;
  std::shared_ptr<BoundedQueue<NodeEvent>> control = event_queue(control_rx);
  std::shared_ptr<BoundedQueue<NodeEvent>> data = event_queue(data_rx);
  // Shared with the EventReceiver: a test stores a number of dropped events here, and the receiver
  // sets it back to zero when it reports them.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<EventReceiver> receiver;

  explicit Receiver(std::chrono::milliseconds interval) {
    receiver.emplace(std::move(control_rx), std::move(data_rx), dropped, interval);
  }
  // Runs one next_event() on the program runtime and blocks the test until it has finished, so
  // something must be queued, due or ended by then.
  std::string next(ProgramRuntime& rt) { return describe(rt.run(receiver->next_event())); }
};

TEST(ClientEvents, OverflowIsReportedFirstThenAtMostOncePerIntervalAndOnceMoreAtTheEnd) {
  ProgramRuntime rt;
  RecordCapture capture;
  Receiver r(300ms);
  r.control->try_send(control_event(1));
  r.data->try_send(data_event(2));
  r.dropped->store(5);
  // Nothing was reported before, so the first report does not wait for the 300 ms to pass, and it
  // goes ahead of both queues although each holds an event.
  EXPECT_EQ(r.next(rt), "overflow 5") << "before any queued event";
  EXPECT_EQ(r.dropped->load(), 0u);
  auto lines = capture.events("CONTROL_PLANE_OVERFLOW");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("dropped_count"), "5");
  EXPECT_EQ(lines[0].target, "quonet_std::driver");
  EXPECT_EQ(lines[0].level, quonet_core::log::Level::Warn);

  // A second drop within the interval waits; the queued events come first.
  r.dropped->store(2);
  EXPECT_EQ(r.next(rt), "control 1");
  EXPECT_EQ(r.next(rt), "data 2");
  // A report that is held back leaves the counter alone, so further drops would be added to the
  // same number until it is due.
  EXPECT_EQ(r.dropped->load(), 2u);
  // A little more than the 300 ms interval, counted from the first report.
  std::this_thread::sleep_for(320ms);
  r.data->try_send(data_event(3));
  EXPECT_EQ(r.next(rt), "overflow 2") << "due once the interval has passed";

  // Within the interval again: only the end of the stream forces it out.
  r.dropped->store(1);
  r.control->finish();
  r.data->finish();
  EXPECT_EQ(r.next(rt), "data 3");
  // Both queues are finished and empty, so there will be no later event to carry the report. It
  // comes out before the interval is over, since the count would otherwise be lost, and after that
  // the end repeats on each call.
  EXPECT_EQ(r.next(rt), "overflow 1");
  EXPECT_EQ(r.next(rt), "end");
  EXPECT_EQ(r.next(rt), "end");
  // One log line for each report: 5, 2 and 1 dropped events.
  EXPECT_EQ(capture.events("CONTROL_PLANE_OVERFLOW").size(), 3u);
}

TEST(ClientEvents, ControlComesFirstAndEachChannelIsReadToItsEnd) {
  ProgramRuntime rt;
  {
    Receiver r(1s);
    for (std::uint8_t i = 0; i < 3; ++i) r.data->try_send(data_event(10 + i));
    for (std::uint8_t i = 0; i < 2; ++i) r.control->try_send(control_event(20 + i));
    // The data events were queued first, yet both control events come out ahead of them: the
    // channel decides, not the time of arrival.
    EXPECT_EQ(r.next(rt), "control 20");
    EXPECT_EQ(r.next(rt), "control 21");
    EXPECT_EQ(r.next(rt), "data 10");
    r.control->finish();
    EXPECT_EQ(r.next(rt), "data 11") << "the data channel goes on after the control channel ended";
    EXPECT_EQ(r.next(rt), "data 12");
    // The data queue is still open here, so one more event goes in after 12 was read. Finishing
    // the queue does not discard it, as there is room left for the end.
    r.data->try_send(data_event(13));
    r.data->finish();
    EXPECT_EQ(r.next(rt), "data 13");
    EXPECT_EQ(r.next(rt), "end");
  }
  {
    // Events that arrive while the receiver waits on both channels.
    Receiver r(1s);
    // The wait is started on the runtime and kept as a future, while the test thread does the
    // sending. The 20 ms pause lets the coroutine reach the point where both queues are empty and
    // it has to wait.
    auto pending = asio::co_spawn(rt.io(), r.receiver->next_event(), asio::use_future);
    std::this_thread::sleep_for(20ms);
    r.data->try_send(data_event(30));
    EXPECT_EQ(describe(pending.get()), "data 30");
    pending = asio::co_spawn(rt.io(), r.receiver->next_event(), asio::use_future);
    std::this_thread::sleep_for(20ms);
    // The data queue ends while the receiver is waiting. That wake-up must not be taken for the
    // end of the whole stream, because the control queue is still open and delivers next.
    r.data->finish();
    r.control->try_send(control_event(31));
    EXPECT_EQ(describe(pending.get()), "control 31") << "the control channel goes on after the data channel ended";
    r.control->finish();
    EXPECT_EQ(r.next(rt), "end");
  }
}

TEST(ClientEvents, SelectReturnsTheEventOrTheSleepAndLosesNothing) {
  ProgramRuntime rt;
  Receiver r(1s);
  // Each round lets the 5 ms sleep win against an empty stream, so a receive is begun and then
  // given up. After eight of them a wait left behind would show as an event missing from the loop
  // below.
  for (int round = 0; round < 8; ++round) {
    const EventOrSleep slept = rt.run(select_event_or_sleep(*r.receiver, 5ms));
    EXPECT_FALSE(slept.event_finished);
    EXPECT_FALSE(slept.event.has_value());
  }
  // Cancelled waits took nothing: every event sent is still received once.
  for (std::uint8_t i = 0; i < 20; ++i) {
    r.data->try_send(data_event(i));
    // One second is the upper bound; the event is already queued, so the sleep should not win
    // here.
    const EventOrSleep got = rt.run(select_event_or_sleep(*r.receiver, 1s));
    ASSERT_TRUE(got.event_finished);
    EXPECT_EQ(describe(got.event), "data " + std::to_string(i));
  }
  r.control->finish();
  r.data->finish();
  const EventOrSleep end = rt.run(select_event_or_sleep(*r.receiver, 1s));
  // The two fields tell three outcomes apart: event_finished false is the sleep, true with an
  // event is a delivery, and true without one is the end of the stream.
  EXPECT_TRUE(end.event_finished);
  EXPECT_FALSE(end.event.has_value());
}

TEST(ClientEvents, AWaitTakesOnlyItsLinkAndRequestUntilItsDeadline) {
  ProgramRuntime rt;
  // Two links and two requests that differ in each byte, so a filter that compared just one of the
  // two ids would let a wrong event through in the third case.
  quonet_core::link::LinkId first{}, second{};
  first.bytes.fill(1);
  second.bytes.fill(2);
  Hash16 asked{}, other{};
  asked.fill(0xA5);
  other.fill(0x5A);
  // `events` are queued in order before the wait starts, and `filter` holds the link and,
  // optionally, the request the wait is for.
  struct Case {
    const char* name;
    std::vector<NodeEvent> events;
    EventFilter filter;
    // What the wait returns: the index of the event, or none for the deadline.
    std::optional<std::size_t> taken;
  };
  // In the third case the first event has the right link but the wrong request, and the second has
  // the right request but the wrong link; both are passed over and index 2 is returned. The last
  // case shows that an event without a link is not held back by the filter, so it ends the wait at
  // index 0.
  const std::vector<Case> cases = {
      {"another link's close",
       {ev::LinkClosed{quonet_core::node::LinkCloseReason::Normal, true, first, {}},
        ev::LinkClosed{quonet_core::node::LinkCloseReason::Normal, true, second, {}}},
       {second, std::nullopt},
       1},
      {"another link's establishment only",
       {ev::LinkEstablished{true, first, {}}},
       {second, std::nullopt},
       std::nullopt},
      {"another request's response",
       {ev::ResponseReceived{Bytes{1}, second, other}, ev::RequestTimedOut{first, asked},
        ev::ResponseReceived{Bytes{2}, second, asked}},
       {second, asked},
       2},
      {"an event that names no link", {ev::PathFound{asked, 1, 1}}, {second, asked}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r(1s);
    // Each event is copied on purpose: the originals in the case are compared with the result
    // afterwards, so they must not be moved from.
    for (NodeEvent e : c.events) r.data->try_send(std::move(e));
    // The deadline is a point in time fixed before the wait, not a pause restarted by each event.
    // Where just a foreign event arrives, the wait must therefore end between 300 and 500 ms after
    // this line.
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    auto got = rt.run(wait_event_or_deadline(*r.receiver, deadline, c.filter));
    const auto ended = std::chrono::steady_clock::now();
    if (c.taken) {
      ASSERT_TRUE(got.has_value()) << display_text(got.error());
      EXPECT_EQ(*got, c.events[*c.taken]);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(display_text(got.error()), "timed out");
    EXPECT_GE(ended, deadline);
    EXPECT_LT(ended, deadline + 200ms) << "the wait ends with its deadline";
  }
  // Without a deadline only an event, or the end of the stream, ends it.
  Receiver r(1s);
  r.control->finish();
  r.data->finish();
  auto end = rt.run(wait_event_or_deadline(*r.receiver, std::nullopt, {}));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), WaitEnd::StreamEnded);
}

// ---------------------------------------------------------------- attached clients

// Collects a node's events from its receiver on a task of the program
// runtime. The task keeps what it reads from; it ends when the node stops.
class EventLog {
 public:
  // The receiver moves into state shared with the coroutine, so the log may go out of scope while
  // the task still waits for an event.
  EventLog(ProgramRuntime& rt, EventReceiver receiver) : state_(std::make_shared<State>(std::move(receiver))) {
    asio::co_spawn(rt.io(), pump(state_), asio::detached);
  }
  template <typename T>
  std::vector<T> all() {
    // The task appends on the runtime while the test thread reads, so the list is copied under the
    // lock. What the caller gets is a snapshot that later events do not change.
    std::lock_guard lock(state_->mutex);
    std::vector<T> out;
    for (const NodeEvent& e : state_->events) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  template <typename T>
  bool wait_for(std::size_t count, std::chrono::milliseconds bound = 10s) {
    // Polls every 5 ms until at least `count` events of the type have arrived since the log was
    // made. The count is cumulative: waiting for 1 succeeds at once if an earlier step already
    // brought one. False means the time ran out.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (all<T>().size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  // The mutex guards `events` alone. The receiver is used by the one task that runs pump(), so it
  // needs no lock.
  struct State {
    explicit State(EventReceiver r) : receiver(std::move(r)) {}
    EventReceiver receiver;
    std::mutex mutex;
    std::vector<NodeEvent> events;
  };
  // Takes the shared pointer by value, so the coroutine frame owns a reference for as long as it
  // runs; a reference parameter could dangle once the EventLog is gone.
  static asio::awaitable<void> pump(std::shared_ptr<State> state) {
    while (auto e = co_await state->receiver.next_event()) {
      // The lock lives inside the loop body and is released before the next co_await. Held across
      // the wait, it would block all() until another event came.
      std::lock_guard lock(state->mutex);
      state->events.push_back(std::move(*e));
    }
  }
  std::shared_ptr<State> state_;
};

// What another node needs to open a link: the hash, and the signing key, which tests may use
// directly instead of reading it from an announce.
struct ProvingDestination {
  Hash16 hash{};
  quonet_core::Ed25519Key key{};
};

// A destination of the node's own that proves every packet.
ProvingDestination register_proving(VarimeshNode& node, std::string aspect) {
  // The identity is fresh on each call, so destinations of different tests do not share a hash
  // even where the aspect is the same.
  auto identity = quonet_core::generate_identity(quonet_core::system_random());
  auto destination = quonet_core::create_destination(identity, quonet_core::Direction::In,
                                                     quonet_core::DestinationType::Single, "quonet", {"client", aspect})
                         .value();
  destination.proof_strategy = quonet_core::PROVE_ALL;
  // Hash and key are copied out before the destination is moved into the core on the next line;
  // afterwards it must not be read.
  ProvingDestination made{destination.destination_hash, identity.ed25519_public_key()};
  lock_or_recover(*node.core())->register_destination(std::move(destination));
  return made;
}

// A destination of the node's own that takes every resource offered to it.
Hash16 register_accepting(VarimeshNode& node, std::string aspect) {
  auto identity = quonet_core::generate_identity(quonet_core::system_random());
  auto destination = quonet_core::create_destination(identity, quonet_core::Direction::In,
                                                     quonet_core::DestinationType::Single, "quonet", {"client", aspect})
                         .value();
  destination.resource_strategy = quonet_core::RESOURCE_ACCEPT_ALL;
  // Copied before the move below, for the same reason as in register_proving().
  const Hash16 hash = destination.destination_hash;
  lock_or_recover(*node.core())->register_destination(std::move(destination));
  return hash;
}

quonet_core::Ed25519Key announced_key(const ev::AnnounceReceived& announce) {
  quonet_core::Ed25519Key key{};
  // The announced public key holds more than the signing key: the first 32 bytes are skipped and
  // the bytes from offset 32 on are taken.
  std::copy_n(announce.announce.public_key.begin() + 32, key.size(), key.begin());
  return key;
}

// Gives each message its own text, such as "message 7", so that a lost, repeated or swapped one
// shows up when compared by index.
Bytes numbered(std::size_t i) {
  const std::string text = "message " + std::to_string(i);
  return Bytes(text.begin(), text.end());
}

// Offers every message in order, waiting out the channel's busy and pacing
// refusals; the first other failure ends it.
asio::awaitable<std::expected<void, quonet_std::RuntimeError>> send_all(LinkStream& stream, std::size_t count) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // One bound for the whole run, not for each message. It is looked at only after a refusal, so a
  // run that keeps succeeding is not cut short by it.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (std::size_t i = 0; i < count;) {
    // Built again on each attempt, because send() is given the payload as an rvalue and a refused
    // one is not reused. `i` moves on just after a success, which keeps the messages in order.
    auto payload = numbered(i);
    auto sent = co_await stream.send(std::move(payload));
    if (sent) {
      ++i;
      continue;
    }
    const std::string& why = sent.error().detail;
    // The two refusals worth repeating are recognised by their text, so a change to that wording
    // in the channel would make this helper stop at the first busy answer.
    if ((why != "busy" && !why.starts_with("pacing delay until ")) || std::chrono::steady_clock::now() > give_up) {
      co_return std::unexpected(sent.error());
    }
    // A short fixed pause on the executor instead of the moment named in the pacing refusal; it
    // also gives the runtime time to handle the proofs that free the channel.
    pause.expires_after(1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::expected<void, quonet_std::RuntimeError>{};
}

// The capture sees the log of every node in the test, so the lines are narrowed down to one
// destination by its hash in hex.
std::vector<RecordCapture::Entry> first_hop_lines(const RecordCapture& capture, const Hash16& destination) {
  std::vector<RecordCapture::Entry> out;
  for (auto& e : capture.events("FIRST_HOP_TIMEOUT")) {
    if (e.field("dest") == quonet_core::to_hex(destination)) out.push_back(e);
  }
  return out;
}

// Members are destroyed in reverse order, so the runtime goes before the capture and tasks that
// end with it can still be recorded. The daemons and event logs are locals of the test bodies and
// are gone before both.
class ClientNodes : public ::testing::Test {
 protected:
  RecordCapture capture;
  ProgramRuntime rt;
};

TEST_F(ClientNodes, AttachedClientsLinkExchangeMessagesAndPacketsAndClose) {
  Daemon d;
  VarimeshNode& a = d.attach();
  VarimeshNode& b = d.attach();
  EventLog a_events(rt, *a.take_event_receiver());
  EXPECT_FALSE(a.take_event_receiver().has_value()) << "the receiver is taken once";
  EventLog b_events(rt, *b.take_event_receiver());

  // Node a owns the destination and b is the one that connects. The announce travels from a
  // through the daemon to b, and b learns the key for the link from it.
  const ProvingDestination dest = register_proving(a, "a");
  ASSERT_TRUE(rt.run(announce_destination(a, dest.hash)));
  ASSERT_TRUE(b_events.wait_for<ev::AnnounceReceived>(1));
  const auto announce = b_events.all<ev::AnnounceReceived>().front();
  ASSERT_EQ(announce.announce.destination_hash, dest.hash);

  auto stream = rt.run(create_link(b, dest.hash, announced_key(announce)));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE(b_events.wait_for<ev::LinkEstablished>(1));
  ASSERT_TRUE(a_events.wait_for<ev::LinkEstablished>(1));
  // Both ends get the same kind of event; the initiator flag tells the side that opened the link
  // from the side that accepted it.
  EXPECT_TRUE(b_events.all<ev::LinkEstablished>()[0].initiator);
  EXPECT_FALSE(a_events.all<ev::LinkEstablished>()[0].initiator);
  EXPECT_EQ(b_events.all<ev::LinkEstablished>()[0].link_id, stream->link_id());

  // The daemon was asked before the link was opened.
  auto asked = first_hop_lines(capture, dest.hash);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].field("source"), "shared_instance");
  EXPECT_EQ(asked[0].field("first_hop_ms"), "6000") << "the daemon's answer for an interface of unknown bitrate";

  constexpr std::size_t MESSAGES = 1000;
  // The run may take 40 s, longer than the 30 s after which send_all() gives up, so a stuck
  // channel shows up as its refusal text and not as a run that timed out.
  auto sent = rt.run(send_all(*stream, MESSAGES), 40s);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(a_events.wait_for<ev::MessageReceived>(MESSAGES, 30s));
  const auto messages = a_events.all<ev::MessageReceived>();
  ASSERT_EQ(messages.size(), MESSAGES);
  for (std::size_t i = 0; i < MESSAGES; ++i) ASSERT_EQ(messages[i].payload, numbered(i)) << i;

  // A message too large for the link leaves the link as it was.
  auto too_large = rt.run(stream->send(Bytes(426, 1)));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text(), "send error: data too large for single packet");

  ASSERT_TRUE(rt.run(stream->close_stream()));
  ASSERT_TRUE(rt.run(stream->close_stream())) << "a second close succeeds and sends nothing";
  ASSERT_TRUE(a_events.wait_for<ev::LinkClosed>(1));
  // A closed stream answers with the same text as a stopped node. Node b itself is still running,
  // as the packet it sends next shows.
  auto after_close = rt.run(stream->send(numbered(0)));
  ASSERT_FALSE(after_close.has_value());
  EXPECT_EQ(after_close.error().text(), "node event loop is not running");

  PacketSender sender = new_sender(b, dest.hash);
  // Four bytes of data, which padding brings to one 16-byte AES block. The size checked below is
  // therefore 19 + 32 + 16 + 16 + 32 = 115 bytes.
  auto packet = rt.run(sender.send(Bytes{'p', 'i', 'n', 'g'}));
  ASSERT_TRUE(packet.has_value()) << packet.error().text();
  ASSERT_TRUE(b_events.wait_for<ev::PacketDeliveryConfirmed>(1));
  EXPECT_EQ(b_events.all<ev::PacketDeliveryConfirmed>()[0].packet_hash, packet->packet_hash)
      << "the hash the proof names";
  // 19 header bytes, the 32-byte ephemeral key, then IV, one AES block and
  // the 32-byte MAC.
  EXPECT_EQ(packet->packed_size, 19u + 32u + 16u + 16u + 32u);
  ASSERT_TRUE(a_events.wait_for<ev::PacketReceived>(1));
  EXPECT_EQ(a_events.all<ev::PacketReceived>()[0].data, (Bytes{'p', 'i', 'n', 'g'}));
  // The capture is never cleared, so this is the total for the destination: one line from opening
  // the link and one from the packet.
  EXPECT_EQ(first_hop_lines(capture, dest.hash).size(), 2u) << "the sender asked the daemon too";

  // No announce was ever heard for this hash, so b has no key to encrypt with and the send fails
  // before a packet is made.
  Hash16 unknown{};
  unknown.fill(0xEE);
  auto refused = rt.run(new_sender(b, unknown).send(Bytes{1}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "send error: encryption failed");
  // The error carries the refusal as a typed value next to its text, so callers can tell the kinds
  // apart without comparing strings.
  EXPECT_EQ(refused.error().refused, quonet_core::SendError(quonet_core::SendError::Kind::EncryptionFailed));
  // Too large for one packet: told apart from every other refusal.
  auto too_big = rt.run(sender.send(Bytes(600, 7)));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().refused, quonet_core::SendError(quonet_core::SendError::Kind::TooLarge));

  // That something did not happen can only be checked after some time. The pause gives a close
  // sent a second time the chance to arrive and raise the count above one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a_events.all<ev::LinkClosed>().size(), 1u) << "one close reached the responder";
  EXPECT_TRUE(a_events.all<ev::LinkClosed>()[0].link_id == stream->link_id());
}

// The segment builders alive in this process, as the system lists them.
std::size_t segment_threads() {
  // Linux lists each thread of the process as a directory whose comm file holds its name. The
  // kernel keeps at most 15 characters of a name, and these 14 fit. A thread that ends during the
  // walk leaves a file that cannot be read and is not counted. The count covers the whole process,
  // so builders of both nodes are in it.
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "quonet-segment") ++count;
  }
  return count;
}

// Waits, within a bound, until no segment builder is left in the process.
bool segment_threads_end(std::chrono::milliseconds bound = 5s) {
  // Since the count is for the whole process, a builder left over from an earlier case would also
  // keep this waiting until the bound.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (segment_threads() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Text that bzip2 shortens several fold.
Bytes text_bytes(std::size_t size) {
  static const char* const words[] = {"mesh ", "link ", "segment ", "proof ", "part ", "hop "};
  Bytes out;
  out.reserve(size);
  // One random byte picks one word. The shortest word has 4 characters, so size / 4 + 1 picks are
  // enough to fill the text without starting over; the last word is cut off at exactly `size`.
  auto random = quonet_core::system_random().bytes(size / 4 + 1);
  for (std::size_t i = 0; out.size() < size; ++i) {
    for (const char* c = words[random[i % random.size()] % 6]; *c != 0 && out.size() < size; ++c) out.push_back(*c);
  }
  return out;
}

// A file of several segments: the sender's runtime builds the later ones on
// its segment threads while those before are in flight, compressed or not,
// and the receiver joins exactly the data that was offered. Once the
// transfer is over the builders end by themselves.
TEST_F(ClientNodes, ASegmentedResourceHasItsLaterSegmentsBuiltAhead) {
  // `text` chooses between data that bzip2 shortens and random bytes it cannot, and `compress` is
  // what the sender is asked to try.
  struct Case {
    const char* name;
    std::size_t size;
    bool text;
    bool compress;
  };
  const Case cases[] = {
      {"noise, uncompressed", 2'300'000, false, false},
      {"noise, compression tried", 4'500'000, false, true},
      {"text, compressed", 4'500'000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    VarimeshNode& a = d.attach();
    VarimeshNode& b = d.attach();
    EventLog a_events(rt, *a.take_event_receiver());
    EventLog b_events(rt, *b.take_event_receiver());
    const Hash16 hash = register_accepting(a, "res");
    ASSERT_TRUE(rt.run(announce_destination(a, hash)));
    ASSERT_TRUE(b_events.wait_for<ev::AnnounceReceived>(1));
    auto stream = rt.run(create_link(b, hash, announced_key(b_events.all<ev::AnnounceReceived>().front())));
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    ASSERT_TRUE(a_events.wait_for<ev::LinkEstablished>(1));

    const Bytes data = c.text ? text_bytes(c.size) : quonet_core::system_random().bytes(c.size);
    const Bytes metadata{0xA1, 'm'};
    // Division rounded up, over the data plus the metadata and 3 further bytes. Subtracting 1
    // first matters at the edge: a sum of exactly two segment sizes gives 2, and one byte more
    // gives 3.
    const std::size_t segments = (c.size + metadata.size() + 3 - 1) / quonet_core::resource::RESOURCE_SEGMENT_SIZE + 1;
    auto offered = rt.run(send_resource_with_metadata(b, stream->link_id(), data, metadata, c.compress));
    ASSERT_TRUE(offered.has_value()) << offered.error().text();
    // The receiver reports each segment by an event of its own, so the transfer is over for it
    // when as many have arrived as there are segments.
    ASSERT_TRUE(a_events.wait_for<ev::ResourceCompleted>(segments, 120s));
    auto received = a_events.all<ev::ResourceCompleted>();
    ASSERT_EQ(received.size(), segments);
    Bytes joined;
    for (std::size_t i = 0; i < received.size(); ++i) {
      // Segment numbers start at 1, while the list starts at 0. Joining in order of arrival is
      // correct only because this check holds.
      EXPECT_EQ(received[i].segment_index, i + 1);
      joined.insert(joined.end(), received[i].data.begin(), received[i].data.end());
    }
    EXPECT_EQ(joined, data);
    // Looked for in the first segment's event, apart from the data: the joined bytes equal what
    // was offered without it.
    EXPECT_EQ(received[0].metadata, metadata);
    ASSERT_TRUE(b_events.wait_for<ev::ResourceCompleted>(1, 10s));
    EXPECT_TRUE(b_events.all<ev::ResourceFailed>().empty());
    // The sender steps on once for each segment after the first, however that segment came to be
    // built.
    EXPECT_EQ(lock_or_recover(*b.core())->resource_segments_advanced, segments - 1);
    // Segment 2 is built from the offer on, during all of segment 1's
    // transfer; a segment the workers did not finish in time is built after
    // the proof instead, so only the first one is certain.
    EXPECT_GE(b.segment_ahead().segments_stored(), 1u);
    // The first segment goes out with the offer itself and is not built ahead, hence one less than
    // the total.
    EXPECT_LE(b.segment_ahead().segments_stored(), segments - 1);
    EXPECT_EQ(a.segment_ahead().segments_stored(), 0u) << "the receiver builds nothing";
    EXPECT_TRUE(segment_threads_end()) << segment_threads() << " builders left after the transfer";
    EXPECT_EQ(b.segment_ahead().workers_running(), 0u);
  }
}

// A transfer of several segments ends mid-way: the link closed by either
// side, or the sending node stopped, while the builders compress noise (busy
// for the whole transfer) or build uncompressed segments (done quickly and
// idle until the link moves on). No builder is left running, and a stopped
// node has joined its builders before its stop returns.
TEST_F(ClientNodes, ATransferEndedMidWayLeavesNoSegmentBuilderRunning) {
  // SenderStops differs from the two closes: it must end the builders before stop_node() returns,
  // while after a close they may take a moment to finish.
  enum class End { SenderCloses, ReceiverCloses, SenderStops };
  struct Case {
    const char* name;
    End end;
    bool compress;
  };
  const Case cases[] = {
      {"the sender closes the link, builders busy", End::SenderCloses, true},
      {"the sender closes the link, builders idle", End::SenderCloses, false},
      {"the receiver closes the link, builders busy", End::ReceiverCloses, true},
      {"the receiver closes the link, builders idle", End::ReceiverCloses, false},
      {"the sending node stops, builders busy", End::SenderStops, true},
      {"the sending node stops, builders idle", End::SenderStops, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    VarimeshNode& a = d.attach();
    VarimeshNode& b = d.attach();
    EventLog a_events(rt, *a.take_event_receiver());
    EventLog b_events(rt, *b.take_event_receiver());
    const Hash16 hash = register_accepting(a, "res");
    ASSERT_TRUE(rt.run(announce_destination(a, hash)));
    ASSERT_TRUE(b_events.wait_for<ev::AnnounceReceived>(1));
    auto stream = rt.run(create_link(b, hash, announced_key(b_events.all<ev::AnnounceReceived>().front())));
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    ASSERT_TRUE(a_events.wait_for<ev::LinkEstablished>(1));

    // Noise: with compression on, every segment's compression is tried at
    // full cost.
    const Bytes data = quonet_core::system_random().bytes(16 * 1048576);
    auto offered = rt.run(send_resource_with_metadata(b, stream->link_id(), data, std::nullopt, c.compress));
    ASSERT_TRUE(offered.has_value()) << offered.error().text();
    // The first segment has arrived, so the link is past its start and the later segments are the
    // ones being built or waiting.
    ASSERT_TRUE(a_events.wait_for<ev::ResourceCompleted>(1, 60s));
    ASSERT_GE(segment_threads(), 1u) << "builders run while the transfer does";
    // The end comes while a build is under way, or while every segment the
    // builders may build is built and they wait.
    auto builders_are = [&] {
      auto core = lock_or_recover(*b.core());
      auto found = core->links.find(stream->link_id());
      if (found == core->links.end()) return false;
      const auto& l = found->second;
      return c.compress ? !l.segments_under_way.empty() : l.segments_under_way.empty() && l.segments_ahead.size() >= 2;
    };
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!builders_are() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(builders_are()) << (c.compress ? "no build under way" : "the builders never caught up");
    switch (c.end) {
      case End::SenderCloses:
        ASSERT_TRUE(rt.run(close_link(b, stream->link_id())));
        break;
      case End::ReceiverCloses:
        ASSERT_TRUE(rt.run(close_link(a, stream->link_id())));
        break;
      case End::SenderStops:
        ASSERT_TRUE(b.stop_node());
        // Counted straight after the return, with no waiting, because joining the builders is part
        // of the stop.
        EXPECT_EQ(segment_threads(), 0u) << "the stop returned with builders still running";
        break;
    }
    // For the two closes this allows up to 5 s: a builder in the middle of a compression finishes
    // that step before it notices the end.
    EXPECT_TRUE(segment_threads_end()) << segment_threads() << " builders left after the end";
    EXPECT_EQ(b.segment_ahead().workers_running(), 0u);
    // Confirms that the end really came mid-way. Had the transfer run through first, builders that
    // are gone would prove nothing.
    EXPECT_LT(a_events.all<ev::ResourceCompleted>().size(), 16u) << "the transfer ended before its last segment";
    // After a close the node goes on running, so its core must have let go of the segments too.
    // The link may already be removed or still be listed; in either case nothing built or being
    // built is kept for it.
    if (c.end != End::SenderStops) {
      auto core = lock_or_recover(*b.core());
      for (const auto& [id, l] : core->links) {
        EXPECT_TRUE(l.segments_ahead.empty());
        EXPECT_TRUE(l.segments_under_way.empty());
      }
    }
  }
}

// A receiver that declined the progress of transfers gets none of it, from
// a node already running, and every other event as before; the other end,
// which declined nothing, sees its progress.
TEST_F(ClientNodes, ADeclinedKindIsNotDeliveredAndTheRestIs) {
  Daemon d;
  VarimeshNode& a = d.attach();
  VarimeshNode& b = d.attach();
  auto a_receiver = a.take_event_receiver();
  ASSERT_TRUE(a_receiver.has_value());
  // Has to come before the receiver is moved into the log on the next line, since the log's task
  // starts reading at once.
  a_receiver->decline<ev::ResourceProgress>();
  EventLog a_events(rt, std::move(*a_receiver));
  EventLog b_events(rt, *b.take_event_receiver());
  const Hash16 hash = register_accepting(a, "quiet");
  ASSERT_TRUE(rt.run(announce_destination(a, hash)));
  ASSERT_TRUE(b_events.wait_for<ev::AnnounceReceived>(1));
  auto stream = rt.run(create_link(b, hash, announced_key(b_events.all<ev::AnnounceReceived>().front())));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE(a_events.wait_for<ev::LinkEstablished>(1));

  // Enough parts for several rounds of requests, each one a progress event
  // at both ends.
  const Bytes data = quonet_core::system_random().bytes(400'000);
  // Sent uncompressed, so the number of parts follows from the size alone. Both ends are then
  // waited for, which makes sure that progress events would have had time to arrive.
  auto offered = rt.run(send_resource_with_metadata(b, stream->link_id(), data, std::nullopt, false));
  ASSERT_TRUE(offered.has_value()) << offered.error().text();
  ASSERT_TRUE(a_events.wait_for<ev::ResourceCompleted>(1, 60s));
  ASSERT_TRUE(b_events.wait_for<ev::ResourceCompleted>(1, 10s));
  // The link's and the resource's own events came as before.
  EXPECT_EQ(a_events.all<ev::ResourceCompleted>()[0].data, data);
  EXPECT_TRUE(a_events.all<ev::ResourceProgress>().empty());
  // The counterpart to the check before it: the transfer did cause progress events, so their
  // absence at node a comes from the declining.
  EXPECT_FALSE(b_events.all<ev::ResourceProgress>().empty());
}

TEST_F(ClientNodes, AClientOfAnotherStorageFallsBackAndStillLinks) {
  Daemon d;
  VarimeshNode& a = d.attach();
  // Attached with an identity of its own instead of the default. The daemon refuses its RPC call
  // with "authentication failed", and the timeout falls back to a local value.
  VarimeshNode& c = d.attach(quonet_core::generate_identity(quonet_core::system_random()));
  EventLog c_events(rt, *c.take_event_receiver());
  const ProvingDestination dest = register_proving(a, "fallback");
  ASSERT_TRUE(rt.run(announce_destination(a, dest.hash)));
  ASSERT_TRUE(c_events.wait_for<ev::AnnounceReceived>(1));

  // The fallback is a warning, not an error: the link is opened and established all the same.
  auto stream = rt.run(create_link(c, dest.hash, dest.key));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE(c_events.wait_for<ev::LinkEstablished>(1));
  auto lines = first_hop_lines(capture, dest.hash);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, quonet_core::log::Level::Warn);
  EXPECT_EQ(lines[0].field("source"), "fallback");
  // The reason names the instance that was asked as well as the cause, so that the log alone tells
  // which daemon turned the call down.
  EXPECT_NE(lines[0].field("reason").find("'" + d.instance + "' failed: "), std::string::npos);
  EXPECT_NE(lines[0].field("reason").find("authentication failed"), std::string::npos) << lines[0].field("reason");
}

TEST_F(ClientNodes, TheLinkCapAndAKeyOffTheCurveAreRefused) {
  Daemon d;
  VarimeshNode& a = d.attach();
  // The second argument is the cap on links that the last part of the test runs into.
  VarimeshNode& b = d.attach(std::nullopt, 2);
  EventLog b_events(rt, *b.take_event_receiver());
  const ProvingDestination dest = register_proving(a, "cap");
  ASSERT_TRUE(rt.run(announce_destination(a, dest.hash)));
  ASSERT_TRUE(b_events.wait_for<ev::AnnounceReceived>(1));

  // y = 2 encodes no point of the curve.
  quonet_core::Ed25519Key off_curve{};
  // The encoding is little-endian, so a first byte of 2 with zeros after it is the y coordinate 2.
  off_curve[0] = 2;
  // Node b was attached last, so the last memory link is the one between it and the daemon.
  const MemoryLinkControl& to_daemon = d.links.back();
  // Lets traffic still under way from the attach and the announce pass, so that the number read
  // next is a steady base for the comparison.
  std::this_thread::sleep_for(100ms);
  const std::uint64_t carried = to_daemon.carried_a_to_b();
  auto bad = rt.run(create_link(b, dest.hash, off_curve));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "link error: invalid link request data");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(to_daemon.carried_a_to_b(), carried) << "nothing reached the daemon";
  // A refused key must not leave an entry behind, or it would use up one of the two places the
  // next links need.
  EXPECT_TRUE(lock_or_recover(*b.core())->links.empty());

  auto first = rt.run(create_link(b, dest.hash, dest.key));
  // Neither link is waited for: a link takes its place in the table when it is requested, so the
  // third is refused even if the first two are not established yet.
  auto second = rt.run(create_link(b, dest.hash, dest.key));
  ASSERT_TRUE(first && second);
  auto third = rt.run(create_link(b, dest.hash, dest.key));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().text(), "link error: link table at its configured cap of 2");
  // The refusal is told in three ways that must agree: as the error of the call, as an event
  // naming the destination and the limit, and as one log line.
  ASSERT_TRUE(b_events.wait_for<ev::LinkRefused>(1));
  const auto refused = b_events.all<ev::LinkRefused>()[0];
  EXPECT_EQ(refused.destination_hash, dest.hash);
  EXPECT_EQ(refused.limit, 2u);
  EXPECT_EQ(
      capture.messages_containing("LINK_REFUSED reason=budget links=2 max=2 dest=" + quonet_core::to_hex(dest.hash))
          .size(),
      1u);
}

TEST_F(ClientNodes, AfterTheStopQueuedEventsDrainThenTheEndAndOperationsAreRefused) {
  Daemon d;
  VarimeshNode& a = d.attach();
  VarimeshNode& b = d.attach();
  // Taken but not read until after the stop, so that what arrives in the meantime stays queued.
  auto receiver = b.take_event_receiver();
  const ProvingDestination dest = register_proving(a, "stop");
  ASSERT_TRUE(rt.run(announce_destination(a, dest.hash)));
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Waits by looking at the node's path table and not at its events, because reading those would
  // empty the queue this test is about. The lock is a temporary that lasts for one evaluation of
  // the condition, so the node can work during the pause.
  while (lock_or_recover(*b.core())->transport.storage.get_path(dest.hash) == nullptr &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(b.stop_node());

  std::vector<std::string> seen;
  // At most 16 reads, so that a stream that fails to end makes the checks below fail instead of
  // looping forever.
  for (int i = 0; i < 16; ++i) {
    auto e = rt.run(receiver->next_event());
    if (!e) break;
    seen.push_back(std::string(event_kind_name(*e)));
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "AnnounceReceived"), seen.end()) << "queued before the stop";
  // Asked twice: the end is a lasting state, not a single message that is used up.
  EXPECT_FALSE(rt.run(receiver->next_event()).has_value());
  EXPECT_FALSE(rt.run(receiver->next_event()).has_value());

  // Registering works on the stopped node, since it changes the core directly. The announce needs
  // the event loop and is what gets refused.
  auto announce = rt.run(announce_destination(b, register_proving(b, "late").hash));
  ASSERT_FALSE(announce.has_value());
  EXPECT_EQ(announce.error().text(), "node event loop is not running");
  auto link = rt.run(create_link(b, dest.hash, dest.key));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().text(), "node event loop is not running");
}

TEST_F(ClientNodes, AnUnattachedNodeMakesNoRpcCall) {
  Daemon d;
  VarimeshNode& a = d.attach();
  // The last argument leaves this node without the link to a daemon's RPC server, though its
  // traffic still passes through the same daemon.
  VarimeshNode& plain = d.attach(std::nullopt, std::nullopt, false);
  EventLog events(rt, *plain.take_event_receiver());
  const ProvingDestination dest = register_proving(a, "plain");
  ASSERT_TRUE(rt.run(announce_destination(a, dest.hash)));
  ASSERT_TRUE(events.wait_for<ev::AnnounceReceived>(1));
  ASSERT_TRUE(rt.run(create_link(plain, dest.hash, dest.key)));
  ASSERT_TRUE(rt.run(new_sender(plain, dest.hash).send(Bytes{1, 2})));
  // Asked directly, the sender has no timeout to give; the packet sent above went out without one.
  EXPECT_FALSE(rt.run(new_sender(plain, dest.hash).resolve_first_hop_timeout()).has_value());
  ASSERT_TRUE(events.wait_for<ev::LinkEstablished>(1));
  // Not even a fallback line is written: the lookup is left out here, not tried and failed.
  EXPECT_TRUE(capture.events("FIRST_HOP_TIMEOUT").empty());
}

// An attached client builds none of its configured interfaces, but sums
// them up in its log by position, as a daemon does, skipping disabled ones.
TEST_F(ClientNodes, AnAttachedNodeLogsItsConfiguredInterfaces) {
  Daemon d;
  // The disabled entry stands first on purpose. It is skipped in the log but keeps position 0, so
  // the other two are reported as 1 and 2.
  std::vector<quonet_std::config::InterfaceConfig> configured(3);
  configured[0].name = "Off";
  configured[0].type = "UDPInterface";
  configured[0].enabled = false;
  configured[0].networkname = "ignored";
  configured[1].name = "Mesh";
  configured[1].type = "UDPInterface";
  configured[1].networkname = "mesh";
  configured[2].name = "Pipe";
  configured[2].type = "PipeInterface";
  configured[2].passphrase = "secret";
  (void)d.attach({}, {}, true, configured);
  // Whole messages are compared below, which also shows that they hold neither the network name
  // nor the passphrase.
  std::vector<std::string> ifac;
  for (const auto& e : capture.messages_containing("IFAC enabled on interface")) ifac.push_back(e.message);
  EXPECT_EQ(ifac, (std::vector<std::string>{"IFAC enabled on interface 1 (size=16)",
                                            "IFAC enabled on interface 2 (size=8)"}));
}

TEST_F(ClientNodes, SharingAndAttachingAreEachAcceptedButNotBoth) {
  struct Case {
    bool share, attach, accepted;
  };
  // The fields are in the order share, attach, accepted: each setting alone starts, and both
  // together are refused.
  for (const Case c : {Case{true, false, true}, Case{false, true, true}, Case{true, true, false}}) {
    NodeHandleSettings settings;
    if (c.share) settings.shared_instance = "shared-one";
    if (c.attach) settings.attached_instance = "shared-two";
    auto node = client_test_node(quonet_core::generate_identity(quonet_core::system_random()), std::move(settings));
    // The conflict is found when the driver starts, not when the node is made, so the node exists
    // in each case but is stopped only if it ran.
    auto started = node->start_driver();
    EXPECT_EQ(started.has_value(), c.accepted) << c.share << c.attach;
    if (started) {
      EXPECT_TRUE(node->stop_node());
    } else {
      EXPECT_EQ(started.error().text(),
                "configuration error: cannot both share_instance and connect_to_shared_instance");
    }
  }
  // Just one of the three cases starts as an attached client. The sharing one does not write this
  // line, and the refused one ends before it.
  EXPECT_EQ(capture.messages_containing("Shared instance client mode — skipping config interfaces").size(), 1u);
}

TEST_F(ClientNodes, BuilderSettings) {
  NodeBuilder builder;
  with_storage_path(builder, "/tmp/first");
  // Storage path and identity are single values, so a second call replaces the first. Interfaces,
  // further down, are added to a list.
  with_storage_path(builder, "/tmp/second");
  EXPECT_EQ(builder.storage_dir, std::filesystem::path("/tmp/second"));
  const auto first = quonet_core::generate_identity(quonet_core::system_random());
  const auto second = quonet_core::generate_identity(quonet_core::system_random());
  with_identity(builder, first);
  with_identity(builder, second);
  EXPECT_EQ(builder.settings.transport_identity->hash(), second.hash());
  tcp_client_interface_config(builder, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4242));
  // The address is given in its long form to show that the stored host is written anew from the
  // parsed address and not copied from the caller's text.
  tcp_client_interface_config(builder, asio::ip::tcp::endpoint(asio::ip::make_address("0:0:0:0:0:0:0:1"), 7));
  ASSERT_EQ(builder.interfaces.size(), 2u);
  EXPECT_EQ(builder.interfaces[0].type, "TCPClientInterface");
  EXPECT_EQ(builder.interfaces[0].target_host, "127.0.0.1");
  EXPECT_EQ(builder.interfaces[0].target_port, 4242);
  EXPECT_EQ(builder.interfaces[1].target_host, "::1") << "the compressed form";
  EXPECT_EQ(builder.interfaces[1].target_port, 7);
  // Bitrate and mode stay unset rather than getting a default here, so code that reads the
  // configuration can tell that nobody chose them.
  EXPECT_FALSE(builder.interfaces[0].bitrate.has_value());
  EXPECT_FALSE(builder.interfaces[0].mode.has_value());
  connect_to_shared_instance(builder, "work");
  EXPECT_EQ(builder.pass_through.client_instance_name, "work");
}

}  // namespace
