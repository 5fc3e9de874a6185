// Event delivery, core processors and the completion mirror.

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <thread>
#include <utility>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/transport.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/driver/completion_wait.h"
#include "quonet_std/driver/dispatch.h"
#include "quonet_std/driver/event_receiver.h"
#include "quonet_std/iface/interface_registry.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::driver;
using quonet_core::ManualClock;
namespace ev = quonet_core::node::event;

// Builds one default-constructed event per index, so element i holds the variant's i-th
// alternative. Tests can then walk the kinds by position without naming each type.
template <std::size_t... I>
std::array<NodeEvent, sizeof...(I)> every_kind(std::index_sequence<I...>) {
  // The pack expands to one initialiser per index, and each alternative has to be
  // default-constructible for this to compile.
  return {NodeEvent(std::in_place_index<I>)...};
}

// Keeps the receiving ends of both queues beside the delivery object that feeds them. The
// io_context is never run: tests read with try_receive, so they see exactly what is queued at that
// moment. It is declared first because the queues use its executor, and members are destroyed in
// reverse order.
struct Channels {
  asio::io_context io;
  QueueReceiver<NodeEvent> control_rx;
  QueueReceiver<NodeEvent> data_rx;
  std::optional<EventDelivery> delivery;

  // Each queue comes back as a sender and receiver pair, so the receivers are default-constructed
  // and assigned here. The delivery is optional for the same reason: it can be built only once
  // both senders exist.
  Channels(std::size_t control_capacity, std::size_t data_capacity) {
    auto [c, crx] = make_bounded_queue<NodeEvent>(io.get_executor(), control_capacity);
    auto [d, drx] = make_bounded_queue<NodeEvent>(io.get_executor(), data_capacity);
    control_rx = std::move(crx);
    data_rx = std::move(drx);
    delivery.emplace(c, d);
  }
};

// The tag in the first link id byte is what tells messages apart later, so order can be checked
// without a payload.
NodeEvent message(std::uint8_t tag) {
  ev::MessageReceived m;
  m.link_id.bytes[0] = tag;
  return m;
}

// The table must follow the order of the variant's alternatives, because row i is compared with
// the event at index i. The name check catches a row out of place before the routing check can
// mislead. A new kind needs a new row and a higher count in the array type, the index sequence and
// the loop.
TEST(EventDelivery, EachKindReachesItsChannel) {
  // From the route table, kind by kind.
  const std::array<std::pair<std::string_view, EventRoute>, 36> table = {{
      {"AnnounceReceived", EventRoute::Control},       {"PathFound", EventRoute::Control},
      {"PathRequestReceived", EventRoute::Control},    {"PathLost", EventRoute::Control},
      {"PacketReceived", EventRoute::Data},            {"PacketDeliveryConfirmed", EventRoute::Data},
      {"DeliveryFailed", EventRoute::Data},            {"LinkEstablished", EventRoute::Control},
      {"MessageReceived", EventRoute::Data},           {"LinkDataReceived", EventRoute::Data},
      {"LinkStale", EventRoute::Control},              {"LinkRecovered", EventRoute::Control},
      {"ChannelRetransmit", EventRoute::Data},         {"LinkIdentified", EventRoute::Control},
      {"LinkClosed", EventRoute::Control},             {"LinkRefused", EventRoute::Control},
      {"AnnounceLearnedNotRelayed", EventRoute::Data}, {"RelayDecided", EventRoute::Data},
      {"PacketDropped", EventRoute::Data},             {"AnnounceTransmitted", EventRoute::Data},
      {"PacketProofRequested", EventRoute::Control},   {"LinkProofRequested", EventRoute::Control},
      {"LinkDeliveryConfirmed", EventRoute::Data},     {"LinkDeliveryFailed", EventRoute::Data},
      {"ResourceAdvertised", EventRoute::Control},     {"ResourceTransferStarted", EventRoute::Control},
      {"ResourceProgress", EventRoute::Data},          {"ResourceCompleted", EventRoute::Control},
      {"ResourceFailed", EventRoute::Control},         {"RequestReceived", EventRoute::Control},
      {"ResponseReceived", EventRoute::Control},       {"RequestTimedOut", EventRoute::Control},
      {"InterfaceDown", EventRoute::Control},          {"FramesDropped", EventRoute::Control},
      {"ControlPlaneOverflow", EventRoute::Control},   {"CoreProcessorPanicked", EventRoute::Control},
  }};
  auto events = every_kind(std::make_index_sequence<36>{});
  for (std::size_t i = 0; i < 36; ++i) {
    // Fresh channels for each kind keep one event from being mistaken for the next, and four free
    // places rule out a drop for lack of room.
    Channels ch(4, 4);
    EXPECT_EQ(event_kind_name(events[i]), table[i].first);
    deliver_event(*ch.delivery, events[i]);
    auto on_control = ch.control_rx.try_receive();
    auto on_data = ch.data_rx.try_receive();
    // Both channels are checked either way, so an event delivered twice fails just as one sent to
    // the wrong side does.
    if (table[i].second == EventRoute::Control) {
      EXPECT_TRUE(on_control && !on_data) << table[i].first;
    } else {
      EXPECT_TRUE(on_data && !on_control) << table[i].first;
    }
  }
}

TEST(EventDelivery, KindsTheReceiverDeclinedAreNotDelivered) {
  Channels ch(4, 4);
  // The receiver's end of the switch; the channels stay with the test.
  EventReceiver receiver({}, {}, nullptr, DEFAULT_OVERFLOW_REPORT_INTERVAL, ch.delivery->declined_kinds);
  // The receiver was built on the same declined_kinds as the delivery, so a decline here takes
  // effect in deliver_event below without any message between them.
  receiver.decline<ev::ResourceProgress>();
  receiver.decline<ev::LinkEstablished>();
  // One declined and one accepted kind for each channel, with the declined one sent first. If
  // declining failed, it would be the first event read from its channel.
  for (NodeEvent event : {NodeEvent(ev::ResourceProgress{}), NodeEvent(ev::LinkEstablished{}),
                          NodeEvent(ev::PacketReceived{}), NodeEvent(ev::ResourceCompleted{})}) {
    deliver_event(*ch.delivery, std::move(event));
  }
  auto data = ch.data_rx.try_receive();
  ASSERT_TRUE(data);
  EXPECT_TRUE(std::holds_alternative<ev::PacketReceived>(*data));
  EXPECT_FALSE(ch.data_rx.try_receive()) << "the declined data kind";
  auto control = ch.control_rx.try_receive();
  ASSERT_TRUE(control);
  EXPECT_TRUE(std::holds_alternative<ev::ResourceCompleted>(*control));
  EXPECT_FALSE(ch.control_rx.try_receive()) << "the declined control kind";
  // The drop counter stands for events lost to a full channel, so a kind nobody wants must leave
  // it at zero.
  EXPECT_EQ(ch.delivery->pending_dropped->load(), 0u) << "declined is not dropped";
}

// Messages are never thrown away for lack of room here: they overflow into the backlog, and each
// flush moves as many as fit, oldest first. Other data events get no such treatment.
TEST(EventDelivery, MessagesWaitInOrderBehindAFullDataChannel) {
  quonet_std_test::RecordCapture capture;
  Channels ch(1, 1);
  // With one place in the data channel, message 1 is queued and messages 2 and 3 go to the
  // backlog.
  for (std::uint8_t tag : {1, 2, 3}) deliver_event(*ch.delivery, message(tag));
  ASSERT_EQ(ch.delivery->backlog.size(), 2u);
  // The control channel is still empty, so the zero comes from the data side alone.
  EXPECT_EQ(channel_free_slots(*ch.delivery), 0u);
  // A non-message data event is dropped with a trace record; a message joins.
  deliver_event(*ch.delivery, ev::PacketReceived{});
  EXPECT_EQ(capture.messages_containing("data event dropped (backpressure)").size(), 1u);
  auto first = ch.data_rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ev::MessageReceived>(*first).link_id.bytes[0], 1);
  // Reading message 1 freed one place, so the flush moves message 2 and leaves message 3 waiting.
  flush_event_backlog(*ch.delivery);
  ASSERT_EQ(ch.delivery->backlog.size(), 1u);
  auto second = ch.data_rx.try_receive();
  EXPECT_EQ(std::get<ev::MessageReceived>(*second).link_id.bytes[0], 2);
  flush_event_backlog(*ch.delivery);
  auto third = ch.data_rx.try_receive();
  EXPECT_EQ(std::get<ev::MessageReceived>(*third).link_id.bytes[0], 3);
  EXPECT_TRUE(ch.delivery->backlog.empty());
}

TEST(EventDelivery, FullControlChannelCountsTheDrop) {
  quonet_std_test::RecordCapture capture;
  Channels ch(1, 1);
  // Starting from 6 shows that a drop adds to the running count instead of setting it, and that
  // the record carries the total after the drop, 7.
  ch.delivery->pending_dropped->store(6);
  // PathLost takes the only control place, so LinkEstablished is the event that finds the channel
  // full.
  deliver_event(*ch.delivery, ev::PathLost{});
  deliver_event(*ch.delivery, ev::LinkEstablished{});
  EXPECT_EQ(ch.delivery->pending_dropped->load(), 7u);
  const auto full = capture.events("EVENT_CHANNEL_FULL");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].field("pending_dropped"), "7");
  EXPECT_EQ(full[0].field("queue_capacity"), "1");
  // The record names the event that was turned away, not the one occupying the channel.
  EXPECT_EQ(full[0].field("dropped_event_type"), "LinkEstablished");
}

TEST(EventDelivery, DroppedDataReceiverEmptiesTheBacklogWithOneRecord) {
  quonet_std_test::RecordCapture capture;
  Channels ch(1, 1);
  for (std::uint8_t tag : {1, 2, 3}) deliver_event(*ch.delivery, message(tag));
  // With the receiver gone, messages 2 and 3 in the backlog can never be delivered. The flush has
  // to discard both, and it reports the closed channel once instead of once per message.
  ch.data_rx.reset();
  flush_event_backlog(*ch.delivery);
  EXPECT_TRUE(ch.delivery->backlog.empty());
  const auto closed = capture.events("EVENT_CHANNEL_CLOSED");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].field("dropped_event_type"), "MessageReceived");
}

// The core's initialiser uses both the clock and the random source, and members are initialised in
// declaration order, so core has to stay last.
struct CoreFixture {
  ManualClock clock{5'000};
  quonet_core::SeededRandom random{3};
  SharedCore core;
  CoreFixture()
      : core(quonet_core::transport::Transport({}, clock,
                                               quonet_core::transport::new_embedded_storage(
                                                   quonet_core::transport::StorageCaps::compact_caps()),
                                               quonet_core::generate_identity(random)),
             quonet_core::node::NodeSettings{}, random) {}
};

// A processor whose behaviour is set through its fields before it is moved into a slot. It can
// sleep in the tick hook, throw on a chosen event, or try to lock the core from inside the event
// hook.
class ScriptedProcessor final : public CoreProcessor {
 public:
  std::chrono::milliseconds tick_sleep{0};
  std::size_t fail_on = 0;  // 1-based event number that throws; 0 never
  // When set, core must point at the core being dispatched, because on_event dereferences it
  // without a check.
  bool relock = false;
  SharedCore* core = nullptr;
  // Shared so that a test can keep its own pointer: the processor belongs to the slot and is gone
  // once the slot is emptied, but the count can still be read.
  std::shared_ptr<std::size_t> offered = std::make_shared<std::size_t>(0);

  // Counts the event before anything can fail, so the failing event is included in the count. Each
  // event that succeeds yields one PathLost, which lets tests see whose output survived.
  NodeOutput on_event(StdNodeCore&, const NodeEvent&) override {
    ++*offered;
    if (relock) auto again = quonet_std::lock_or_recover(*core);
    // An int is thrown on purpose: it does not derive from std::exception, so there is no text to
    // extract and the reporting code must fall back to a placeholder.
    if (*offered == fail_on) throw 17;
    NodeOutput out;
    out.events.emplace_back(ev::PathLost{});
    return out;
  }
  NodeOutput on_tick(StdNodeCore&, std::uint64_t) override {
    std::this_thread::sleep_for(tick_sleep);
    return {};
  }
};

TEST(CoreProcessors, TickOverBudgetIsReportedOnce) {
  CoreFixture f;
  // Each run gets its own capture and processor, so the records returned belong to that run alone.
  // The core lock is taken here because run_processor_tick receives the unlocked core's contents,
  // not the shared handle.
  auto run_tick = [&](int sleep_ms) {
    quonet_std_test::RecordCapture capture;
    auto processor = std::make_unique<ScriptedProcessor>();
    processor->tick_sleep = std::chrono::milliseconds(sleep_ms);
    ProcessorSlot slot = std::move(processor);
    auto core = quonet_std::lock_or_recover(f.core);
    run_processor_tick(slot, *core, 5'000);
    return capture.events("CORE_PROCESSOR_OVER_BUDGET");
  };
  // A 6 ms sleep is over the 5000 microsecond budget. sleep_for blocks for at least the time
  // asked, so the lower bound on elapsed_us holds on a loaded machine too.
  const auto over = run_tick(6);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].field("hook"), "on_tick");
  EXPECT_GE(std::stoull(over[0].field("elapsed_us")), 6000u);
  EXPECT_EQ(over[0].field("budget_us"), "5000");
  // The tick hook is given no events, so the count in the record is zero.
  EXPECT_EQ(over[0].field("events"), "0");
  // A loaded machine can only stretch a sleep: one quiet run of a 3 ms hook
  // out of a few shows the check does not fire below the budget.
  bool quiet = false;
  // Stops at the first quiet run. The test fails only if all five 3 ms sleeps are reported as over
  // budget.
  for (int attempt = 0; attempt < 5 && !quiet; ++attempt) quiet = run_tick(3).empty();
  EXPECT_TRUE(quiet);
}

// Checks the same failure twice: first on run_processor_events alone, to see exactly what the
// hooks produced, then through dispatch, to see what the application receives and in which order.
TEST(CoreProcessors, FailingEventHookIsDetachedAndEveryEventStillDelivered) {
  quonet_std_test::RecordCapture capture;
  CoreFixture f;
  Channels ch(16, 16);
  InterfaceEntries entries;
  RetryQueues retries;
  quonet_core::transport::IfacTable ifac;
  CompletionMirror mirror;
  auto processor = std::make_unique<ScriptedProcessor>();
  // Event 1 succeeds, event 2 throws, and event 3 must not be offered at all.
  processor->fail_on = 2;
  // Taken before the move, since the processor can no longer be reached through this pointer
  // afterwards and is detached during the run.
  auto offered = processor->offered;
  ProcessorSlot slot = std::move(processor);

  NodeOutput batch;
  batch.events = {ev::LinkEstablished{}, ev::LinkStale{}, ev::LinkRecovered{}};
  // The combined output holds only what the hooks added, not the batch itself: PathLost from event
  // 1, then the panic event standing in for event 2. The batch keeps its events and is dispatched
  // further down.
  const NodeOutput combined = run_processor_events(slot, f.core, {}, batch.events);
  EXPECT_EQ(*offered, 2u);
  EXPECT_FALSE(slot);
  ASSERT_EQ(combined.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::PathLost>(combined.events[0]));
  EXPECT_EQ(std::get<ev::CoreProcessorPanicked>(combined.events[1]).hook, "on_event");
  EXPECT_EQ(capture.events("CORE_PROCESSOR_PANICKED").size(), 1u);
  EXPECT_EQ(capture.messages_containing("<non-string panic payload>").size(), 1u);
  // The exception was caught without leaving the core marked as poisoned, so later users can lock
  // it normally.
  EXPECT_FALSE(f.core.poisoned());

  // Through dispatch: all three events and the hook's output reach the application.
  auto again = std::make_unique<ScriptedProcessor>();
  again->fail_on = 2;
  // The first half emptied the slot, so a new processor with its own count has to be installed
  // before dispatching.
  slot = std::move(again);
  DispatchTargets targets{entries, &*ch.delivery, f.core, retries, ifac, nullptr, nullptr, &slot, mirror};
  dispatch_node_output(std::move(batch), targets);
  std::vector<std::string_view> kinds;
  while (auto e = ch.control_rx.try_receive()) kinds.push_back(event_kind_name(*e));
  // The batch comes first and complete, including the event the hook failed on and the one it
  // never saw; the hook output follows. All five kinds are routed to control, so draining that one
  // channel is enough.
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"LinkEstablished", "LinkStale", "LinkRecovered", "PathLost",
                                                  "CoreProcessorPanicked"}));
}

// With a held vector set, dispatch parks events instead of delivering them, and
// deliver_held_events releases them later. The rule under test is that older backlog messages
// still go ahead of newly released ones.
TEST(EventDelivery, HeldEventsWaitThenFollowTheBacklogInOrder) {
  CoreFixture f;
  Channels ch(16, 1);
  InterfaceEntries entries;
  RetryQueues retries;
  quonet_core::transport::IfacTable ifac;
  CompletionMirror mirror;
  // The data channel has one place: message 1 fills it and message 2 starts the backlog.
  for (std::uint8_t tag : {1, 2}) deliver_event(*ch.delivery, message(tag));
  ASSERT_EQ(ch.delivery->backlog.size(), 1u);

  std::vector<NodeEvent> held;
  DispatchTargets targets{entries, &*ch.delivery, f.core, retries, ifac, nullptr, nullptr, nullptr, mirror};
  // This pointer is what switches dispatch to holding; the vector must outlive the dispatch call.
  targets.held = &held;
  NodeOutput batch;
  batch.events = {message(3), ev::LinkEstablished{}, ev::ResourceProgress{}};
  dispatch_node_output(std::move(batch), targets);
  // Nothing reached the application yet, not even the backlog's message.
  EXPECT_FALSE(ch.control_rx.try_receive());
  // All three events are parked in batch order, the progress event included. It is dropped only on
  // release, when it meets a full data channel.
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(std::get<ev::MessageReceived>(held[0]).link_id.bytes[0], 3);
  EXPECT_EQ(ch.delivery->backlog.size(), 1u);

  // Frees the one data place, so that the release below has room for exactly one message.
  auto first = ch.data_rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ev::MessageReceived>(*first).link_id.bytes[0], 1);
  // The backlog's message takes the one free place, the held one queues
  // behind it, the control event goes through, the progress is dropped.
  EXPECT_TRUE(deliver_held_events(*ch.delivery, held));
  EXPECT_TRUE(held.empty());
  auto second = ch.data_rx.try_receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<ev::MessageReceived>(*second).link_id.bytes[0], 2);
  // Message 3 could not overtake message 2 and is now the one waiting.
  ASSERT_EQ(ch.delivery->backlog.size(), 1u);
  EXPECT_EQ(std::get<ev::MessageReceived>(ch.delivery->backlog.front()).link_id.bytes[0], 3);
  auto control = ch.control_rx.try_receive();
  ASSERT_TRUE(control);
  EXPECT_TRUE(std::holds_alternative<ev::LinkEstablished>(*control));
  EXPECT_FALSE(ch.control_rx.try_receive());
}

// The hook is called while the core is locked, so a second lock from the same thread would block
// forever if it simply waited. The attempt must instead be recorded and end as a hook failure that
// detaches the processor.
TEST(CoreProcessors, HookThatLocksTheCoreAgainIsDetachedWithoutHanging) {
  quonet_std_test::RecordCapture capture;
  CoreFixture f;
  Channels ch(16, 16);
  InterfaceEntries entries;
  RetryQueues retries;
  quonet_core::transport::IfacTable ifac;
  CompletionMirror mirror;
  auto processor = std::make_unique<ScriptedProcessor>();
  processor->relock = true;
  processor->core = &f.core;
  ProcessorSlot slot = std::move(processor);
  NodeOutput batch;
  batch.events = {ev::PathLost{}};
  DispatchTargets targets{entries, &*ch.delivery, f.core, retries, ifac, nullptr, nullptr, &slot, mirror};
  dispatch_node_output(std::move(batch), targets);
  EXPECT_FALSE(slot);
  EXPECT_EQ(capture.events("REENTRANT_LOCK").size(), 1u);
  EXPECT_FALSE(f.core.poisoned());
  // The next dispatch runs with the core lock free.
  NodeOutput next;
  next.events = {ev::PathFound{}};
  dispatch_node_output(std::move(next), targets);
  std::vector<std::string_view> kinds;
  while (auto e = ch.control_rx.try_receive()) kinds.push_back(event_kind_name(*e));
  // The PathLost here is the batch's own event: the hook failed before it could return one.
  // PathFound adds nothing further because the slot is already empty.
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"PathLost", "CoreProcessorPanicked", "PathFound"}));
  // An exception derived from std::exception is reported by its what() text, unlike the int thrown
  // by the scripted processor.
  EXPECT_EQ(processor_failure_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
}

// Spreads the number over two bytes, high byte first, so 1024 becomes 04 00. A single byte would
// repeat after 256 links, and the eviction test needs 1025 different ones.
quonet_core::link::LinkId link_of(std::uint16_t n) {
  quonet_core::link::LinkId id;
  id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[1] = static_cast<std::uint8_t>(n);
  return id;
}

TEST(CompletionMirror, EvictionAtTheCapAndCloseAnswersWaiters) {
  quonet_std_test::RecordCapture capture;
  asio::io_context io;
  CompletionMirror mirror;
  // Registered before any link is known. Being evicted must not answer this waiter; it is checked
  // again after the close event.
  auto first_waiter = wait_response(mirror, io.get_executor(), link_of(0), quonet_core::Hash16{9});
  // The links numbered 0 to 1023 fit, and number 1024 pushes out the oldest, link 0. That gives
  // exactly one eviction record.
  for (std::uint16_t i = 0; i < 1025; ++i) mirror.record_event(ev::LinkEstablished{false, link_of(i), {}});
  EXPECT_EQ(capture.messages_containing("completion mirror evicted live link").size(), 1u);
  EXPECT_FALSE(mirror.is_link_live(link_of(0)));
  EXPECT_TRUE(mirror.is_link_live(link_of(1024)));
  // Recording a link that is already live takes no new place, so the eviction count stays at one.
  mirror.record_event(ev::LinkEstablished{false, link_of(1024), {}});
  EXPECT_EQ(capture.messages_containing("completion mirror evicted live link").size(), 1u);

  // Link 0 is no longer tracked as live, yet a close event for it must still answer whoever waits
  // on it, whatever kind of reply they expect.
  auto link_waiter = wait_link_established(mirror, io.get_executor(), link_of(0));
  auto resource_waiter = wait_resource(mirror, io.get_executor(), link_of(0), quonet_core::Hash32{1});
  mirror.record_event(ev::LinkClosed{quonet_core::node::LinkCloseReason::Timeout, false, link_of(0), {}});
  // The number beside the cause depends on the close reason; for Timeout it is 1.
  const CompletionFailure closed{CompletionCause::LinkClosed, 1};
  EXPECT_EQ(link_waiter.try_receive(), LinkReply(std::unexpected(closed)));
  EXPECT_EQ(resource_waiter.try_receive(), ResourceReply(std::unexpected(closed)));
  EXPECT_EQ(first_waiter.try_receive(), ResponseReply(std::unexpected(closed)));

  auto pending = wait_response(mirror, io.get_executor(), link_of(5), quonet_core::Hash16{5});
  auto tap = subscribe_event_tap(mirror, io.get_executor(), 4);
  mirror.record_event(ev::PathLost{});
  // Closing answers the remaining waiter with NodeStopped. The tap can still hand over the
  // PathLost it had buffered, then yields nothing more.
  mirror.close();
  EXPECT_EQ(pending.try_receive(), ResponseReply(std::unexpected(CompletionFailure{CompletionCause::NodeStopped, 0})));
  EXPECT_TRUE(tap.try_receive());
  EXPECT_FALSE(tap.try_receive());
  // A closed mirror ignores new counts, so nothing is stored for link 7.
  mirror.count_reply_resource(link_of(7));
  EXPECT_FALSE(mirror.reply_resource_count(link_of(7)));
  EXPECT_EQ(mirror.waiter_count(), 0u);
}

TEST(CompletionMirror, ResourcesOutcomesAndTheRing) {
  asio::io_context io;
  CompletionMirror mirror;
  const auto link = link_of(1);
  quonet_core::Hash32 a{}, b{};
  a[0] = 0xa;
  b[0] = 0xb;
  mirror.count_reply_resource(link);
  mirror.count_reply_resource(link);
  auto wait_a = wait_resource(mirror, io.get_executor(), link, a);
  auto wait_b = wait_resource(mirror, io.get_executor(), link, b);
  // Incoming, or not the last segment: nothing changes.
  mirror.record_event(ev::ResourceCompleted{false, link, a, {}, {}, 1, 1});
  mirror.record_event(ev::ResourceCompleted{true, link, a, {}, {}, 1, 2});
  EXPECT_TRUE(mirror.recent_outcomes().empty());
  // Outgoing and segment 2 of 2, so this one counts as completion. It answers only the waiter for
  // hash a; b keeps waiting.
  mirror.record_event(ev::ResourceCompleted{true, link, a, {}, {}, 2, 2});
  EXPECT_EQ(wait_a.try_receive(), ResourceReply(ResourceDelivered{link, 2, 2}));
  EXPECT_FALSE(wait_b.try_receive());
  auto wait_c = wait_resource(mirror, io.get_executor(), link, quonet_core::Hash32{0xc});
  // Unlike completion, a failure is not matched by hash: it names a, whose waiter is already
  // answered, yet the waiters for b and c on the same link both get it.
  mirror.record_event(ev::ResourceFailed{true, quonet_core::ResourceError::Kind::Timeout, link, a});
  // 5 is the code resource_error_code gives for Timeout.
  const CompletionFailure failed{CompletionCause::ResourceFailed, 5};
  EXPECT_EQ(wait_b.try_receive(), ResourceReply(std::unexpected(failed)));
  EXPECT_EQ(wait_c.try_receive(), ResourceReply(std::unexpected(failed)));

  // The ring keeps 256 outcomes. These 256 timeouts fill it completely, so its oldest entry is a
  // timeout and no longer one of the resource outcomes above.
  for (int i = 0; i < 256; ++i) mirror.record_event(ev::RequestTimedOut{link, quonet_core::Hash16{1}});
  const auto ring = mirror.recent_outcomes();
  ASSERT_EQ(ring.size(), 256u);
  EXPECT_EQ(ring.front().outcome, Outcome::RequestTimedOut);
}

TEST(CompletionMirror, WaiterOnAnotherThreadsContextResolves) {
  CompletionMirror mirror;
  asio::io_context other;
  // Without the guard, run() could return for lack of work before the coroutine is spawned, and
  // nothing would then resume it.
  auto work = asio::make_work_guard(other);
  std::thread runner([&] { other.run(); });
  auto receiver = wait_response(mirror, other.get_executor(), link_of(2), quonet_core::Hash16{4});
  std::promise<ResponseReply> got;
  asio::co_spawn(
      other,
      [&]() -> asio::awaitable<void> {
        auto reply = co_await receiver.receive();
        // If the receive itself yields nothing, a default failure is passed on, so the comparison
        // below fails instead of the future staying empty.
        got.set_value(reply.value_or(ResponseReply(std::unexpected(CompletionFailure{}))));
      },
      asio::detached);
  // Recorded from the test thread, with no ordering against the coroutine. The reply must arrive
  // whether or not the coroutine is already waiting.
  mirror.record_event(ev::ResponseReceived{{1, 2, 3}, link_of(2), quonet_core::Hash16{4}});
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), ResponseReply(quonet_core::Bytes{1, 2, 3}));
  // run() returns only after the guard is released, so joining first would block forever.
  work.reset();
  runner.join();
}

TEST(CompletionMirror, ResourceErrorCodesFollowTheQncpTable) {
  using K = quonet_core::ResourceError::Kind;
  // The codes are written as literals so that reordering the enum cannot change them unnoticed. A
  // source failure takes two codes, 0 or 1, depending on the source error it carries.
  const std::vector<std::pair<quonet_core::ResourceError, int>> table = {
      {quonet_core::ResourceError::source_failed(quonet_core::SourceError::Unavailable), 0},
      {quonet_core::ResourceError::source_failed(quonet_core::SourceError::LengthChanged), 1},
      {K::InvalidAdvertisement, 2}, {K::InvalidHashmap, 3},        {K::HashMismatch, 4},
      {K::Timeout, 5},              {K::PartRequestTimeout, 6},    {K::ProofTimeout, 7},
      {K::Cancelled, 8},            {K::RejectedByRemote, 9},      {K::MaxRetriesExceeded, 10},
      {K::LinkNotActive, 11},       {K::LinkClosed, 12},           {K::CompressionUnsupported, 13},
      {K::CompressionFailed, 14},   {K::DecompressionFailed, 15},  {K::CryptoError, 16},
      {K::TransferInProgress, 17},  {K::NoPendingResource, 18},    {K::InvalidProof, 19},
      {K::InvalidRequest, 20},      {K::ResourceTooLarge, 21},     {K::LinkStateChanged, 22},
  };
  for (const auto& [error, code] : table) EXPECT_EQ(resource_error_code(error), code) << code;
}

TEST(InterfaceRegistry, RecordsServersAndGoneConnections) {
  InterfaceRegistry registry;
  quonet_std::InterfaceStatsTable stats;
  InterfaceInfo local;
  local.name = "shared";
  local.type_name = LOCAL_SERVER_TYPE;
  registry.register_interface_info(1, local);
  EXPECT_EQ(registry.local_server(), 1u);
  InterfaceInfo tcp;
  tcp.name = "renamed";
  tcp.type_name = TCP_SERVER_TYPE;
  // Registering an id again replaces its earlier info.
  registry.register_interface_info(1, tcp);
  EXPECT_EQ(registry.interface_info(1)->name, "renamed");

  registry.register_spawned_interface(5, SpawnedInterfaceInfo{1, "conn", "Client on x", TCP_CLIENT_TYPE});
  auto block = std::make_shared<quonet_std::InterfaceStats>();
  block->rx_bytes = 100;
  block->tx_bytes = 40;
  // The stats are filed under the connection's own id, which is how unregistering finds its final
  // byte counts.
  quonet_std::lock_or_recover(stats)->emplace(5, block);
  // Removing connection 5 adds its totals to its parent, interface 1, so the server's traffic
  // figures do not shrink when a client leaves.
  registry.unregister_interface_info(5, stats);
  EXPECT_EQ(registry.interface_info(1)->gone_rx_bytes, 100u);
  EXPECT_EQ(registry.interface_info(1)->gone_tx_bytes, 40u);
  EXPECT_FALSE(registry.spawned_interface(5));

  // Two clients leave while the count says one. The second removal must leave it at 0 and not take
  // it below. These clients have no parent and no stats entry, so removal has to cope with both
  // being absent.
  registry.local_clients() = 1;
  for (InterfaceId id : {6, 7}) {
    registry.register_spawned_interface(id, SpawnedInterfaceInfo{std::nullopt, "c", "", LOCAL_CLIENT_TYPE});
  }
  registry.unregister_interface_info(6, stats);
  registry.unregister_interface_info(7, stats);
  EXPECT_EQ(registry.local_clients().load(), 0u);
  EXPECT_TRUE(registry.interface_info(1));
}

}  // namespace
