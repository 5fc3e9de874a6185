// Output dispatch over fake interfaces: in-memory queues stand in for the
// interface tasks, a manual clock drives the airtime budgets.

#include "quonet_std/driver/dispatch.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/transport.h"
#include "quonet_std/driver/completion_wait.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/interface_queues.h"
#include "quonet_std/radio/lora_airtime.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::driver;
using quonet_core::Bytes;
using quonet_core::ManualClock;
using quonet_core::transport::BroadcastAction;
using quonet_core::transport::SendPacketAction;
namespace ev = quonet_core::node::event;

// The tag tells frames apart in the checks. The default of 10 bytes matters to the airtime tests,
// where such a frame costs 42 ms at SF 7.
Bytes frame_of(std::uint8_t tag, std::size_t size = 10) { return Bytes(size, tag); }

// Holds what one dispatch touches, with no task running: io lends its executor to the queues but
// is not run, and tests read the queues with try_receive. The order of the members matters,
// because core is constructed from clock and random and they must exist before it.
struct DispatchFixture {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000);
  quonet_core::SeededRandom random{7};
  SharedCore core;
  InterfaceEntries entries;
  // A deque, because add returns a reference to the new handle and a later push_back must not
  // invalidate it.
  std::deque<InterfaceHandle> handles;
  RetryQueues retries;
  quonet_core::transport::IfacTable ifac;
  CompletionMirror mirror;
  // Optional because it needs the sending ends of the two event queues, which exist only once the
  // constructor's body has made them.
  std::optional<EventDelivery> delivery;
  QueueReceiver<NodeEvent> control_rx;
  QueueReceiver<NodeEvent> data_rx;

  DispatchFixture()
      : core(quonet_core::transport::Transport(
                 {}, *clock,
                 quonet_core::transport::new_embedded_storage(quonet_core::transport::StorageCaps::compact_caps()),
                 quonet_core::generate_identity(random)),
             quonet_core::node::NodeSettings{}, random) {
    auto [control, crx] = make_bounded_queue<NodeEvent>(io.get_executor(), 64);
    auto [data, drx] = make_bounded_queue<NodeEvent>(io.get_executor(), 64);
    control_rx = std::move(crx);
    data_rx = std::move(drx);
    delivery.emplace(control, data);
  }

  // Adds both sides of an interface: the entry, which dispatch sends through, goes to the loop's
  // list, and the handle, from which the interface's task would take frames, is kept for the test.
  // Without a budget, airtime does not limit the interface.
  InterfaceHandle& add(InterfaceId id, std::size_t buffer, SharedAirtimeBudget budget = nullptr) {
    InterfaceSettings settings;
    settings.id = id;
    settings.name = "if" + std::to_string(id);
    settings.buffer_size = buffer;
    // Known to the core, as every interface in the loop's list is.
    quonet_std::lock_or_recover(core)->transport.register_interface(id, settings.name);
    // The interface shares the fixture's manual clock, so airtime credit grows only when a test
    // moves the time.
    auto pair = make_interface_pair(io.get_executor(), settings, std::move(budget), clock);
    entries.list.push_back(std::move(pair.entry));
    handles.push_back(std::move(pair.handle));
    return handles.back();
  }

  // The retries, the entries and the mirror are the fixture's own, so frames left over from one
  // call are there for the next. An empty batch is therefore useful too: it gives waiting frames
  // another chance.
  std::optional<std::chrono::milliseconds> dispatch(NodeOutput batch, ProcessorSlot* processor = nullptr) {
    DispatchTargets targets{entries, delivery ? &*delivery : nullptr, core, retries, ifac, nullptr, nullptr, processor,
                            mirror};
    return dispatch_node_output(std::move(batch), targets);
  }

  // Builds one action per frame, in order, all for the same interface and peer. The action's last
  // field is left at its default, so these frames do not count as relayed announces.
  static NodeOutput unicast(InterfaceId id, std::vector<Bytes> frames, std::optional<quonet_core::Hash16> peer = {}) {
    NodeOutput out;
    for (auto& f : frames) out.actions.emplace_back(SendPacketAction{id, std::move(f), peer});
    return out;
  }

  // Stands in for the interface's task: it empties the queue without waiting, which also makes
  // room for the next dispatch.
  static std::vector<OutboundFrame> take_all(InterfaceHandle& handle) {
    std::vector<OutboundFrame> out;
    while (auto f = handle.outbound->try_receive()) out.push_back(std::move(*f));
    return out;
  }
};

TEST(Dispatch, BusyFrameLeavesFirstOnTheNextDispatchToTheSamePeer) {
  DispatchFixture f;
  InterfaceHandle& h = f.add(1, 2);
  quonet_core::Hash16 peer{};
  peer[0] = 0x42;
  // The queue holds two frames, so the third finds it full and waits in the retry queue together
  // with its peer.
  f.dispatch(DispatchFixture::unicast(1, {frame_of(1), frame_of(2), frame_of(3)}, peer));
  ASSERT_EQ(f.retries.queues.at(1).size(), 1u);
  auto first = DispatchFixture::take_all(h);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].frame, frame_of(1));
  EXPECT_TRUE(first[0].unicast);

  // The new frame names no peer, so the peer seen on the retried frame below can only have been
  // kept with it. The retried frame goes ahead of the new one, or the order of traffic would
  // change.
  f.dispatch(DispatchFixture::unicast(1, {frame_of(4)}));
  auto second = DispatchFixture::take_all(h);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].frame, frame_of(3));
  EXPECT_EQ(second[0].via_peer, peer);
  EXPECT_EQ(second[1].frame, frame_of(4));
  // A retry queue that has run empty is taken out of the map, not left there with no frames.
  EXPECT_TRUE(f.retries.queues.empty());
}

TEST(Dispatch, RetryQueueKeepsTheNewest1024WithOneWarningPerDrop) {
  quonet_std_test::RecordCapture capture;
  DispatchFixture f;
  f.add(1, 1);
  std::vector<Bytes> frames;
  // The tag repeats every 256 frames and the size every 7, so the pair repeats only after 1792.
  // All 1026 frames differ, and the checks on the front and back below can tell exactly which one
  // was dropped.
  for (std::size_t i = 0; i < 1026; ++i) frames.push_back(frame_of(static_cast<std::uint8_t>(i % 256), 4 + i % 7));
  f.dispatch(DispatchFixture::unicast(1, frames));
  // One went to the queue, 1025 were busy: the oldest busy one is dropped.
  const RetryQueue& queue = f.retries.queues.at(1);
  ASSERT_EQ(queue.size(), 1024u);
  // frames[0] went out and frames[1] was dropped as the oldest, so the queue now starts at
  // frames[2].
  EXPECT_EQ(queue.front().frame, frames[2]);
  EXPECT_EQ(queue.back().frame, frames[1025]);
  EXPECT_EQ(capture.messages_containing("Retry queue full for iface 1, dropping oldest packet").size(), 1u);
  // The depth went far past 128 in this single dispatch and still gives one warning.
  EXPECT_EQ(capture.messages_containing("retry queue depth high").size(), 1u);
  EXPECT_EQ(f.retries.max_depth.at(1), 1024u);
}

TEST(Dispatch, DepthWarningFiresAt128StaysQuietAndReArmsBelow) {
  quonet_std_test::RecordCapture capture;
  RetryQueues retries;
  // Pushes n frames for one interface and then prunes once. The tests below also prune after
  // shrinking the queue by hand, so that the lower depth is noticed before the next push.
  auto push_n = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) retries.push(3, RetryFrame{frame_of(1), std::nullopt});
    retries.prune();
  };
  auto warnings = [&] { return capture.messages_containing("retry queue depth high").size(); };
  push_n(127);
  EXPECT_EQ(warnings(), 0u);
  push_n(1);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(capture.messages_containing("retry queue depth high")[0].field("depth"), "128");
  // Takes the depth from 128 to 178: staying above the threshold must not warn again.
  push_n(50);
  EXPECT_EQ(warnings(), 1u);
  // Back to 128 exactly without passing below: still quiet.
  retries.queues.at(3).resize(127 + 1);
  retries.prune();
  push_n(1);
  EXPECT_EQ(warnings(), 1u);
  // Below 128: re-armed.
  retries.queues.at(3).resize(100);
  retries.prune();
  // 100 + 28 reaches 128 exactly, the depth that warned the first time.
  push_n(28);
  EXPECT_EQ(warnings(), 2u);
}

TEST(Dispatch, BroadcastSendsNothingOnTheExcludedInterface) {
  // Runs with and without a peer on the broadcast, since the exclusion has to hold in both cases.
  // Each pass gets a new fixture, so no frame carries over.
  for (bool with_peer : {false, true}) {
    DispatchFixture f;
    InterfaceHandle& h1 = f.add(1, 8);
    InterfaceHandle& h2 = f.add(2, 8);
    NodeOutput out;
    BroadcastAction b;
    b.exclude = 1;
    b.data = frame_of(9);
    if (with_peer) b.via_peer = quonet_core::Hash16{1};
    out.actions.emplace_back(b);
    f.dispatch(std::move(out));
    EXPECT_TRUE(DispatchFixture::take_all(h1).empty()) << with_peer;
    auto got = DispatchFixture::take_all(h2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].unicast);
  }
}

// An SF 7 LoRa budget with no credit saved at 1 000 ms.
SharedAirtimeBudget sf7_budget() {
  auto budget = std::make_shared<quonet_std::TrackedMutex<AirtimeBudget>>();
  // Declared after budget, so on return the guard is destroyed first and unlocks while the mutex
  // still exists.
  auto b = quonet_std::lock_or_recover(*budget);
  // Equal to the fixture clock's starting time, so no credit builds up before a test moves the
  // clock.
  b->last_update = 1'000;
  b->cap = 1000;
  b->bandwidth_hz = 125000;
  b->spreading_factor = 7;
  b->coding_rate = 5;
  b->preamble_symbols = 8;
  b->reference_length = 10;
  return budget;
}

TEST(Dispatch, AirtimeRefusalCountsAsBusyAndKeepsTheFrameFirst) {
  DispatchFixture f;
  SharedAirtimeBudget budget = sf7_budget();
  {
    // The lock ends with this block, before the dispatch that has to charge the same budget.
    auto b = quonet_std::lock_or_recover(*budget);
    b->credit = 50;
    b->cap = 100;
    b->floor = 0;
  }
  InterfaceHandle& h = f.add(1, 8, budget);
  // 10 bytes cost 42 ms: the first fits (credit 8 left), the second does not.
  f.dispatch(DispatchFixture::unicast(1, {frame_of(1), frame_of(2)}));
  EXPECT_EQ(DispatchFixture::take_all(h).size(), 1u);
  ASSERT_EQ(f.retries.queues.at(1).size(), 1u);
  // A credit of 8 is 34 short of the 42 needed, and one millisecond of credit comes back per
  // millisecond, so the next frame may go at 1000 + 34.
  EXPECT_EQ(f.entries.list[0].airtime_allowance(10, 1'000), 1'034u);

  // One millisecond early the credit is 41, so nothing leaves. The new frame has to line up behind
  // the waiting one, not overtake it.
  f.clock->set_ms(1'033);
  f.dispatch(DispatchFixture::unicast(1, {frame_of(3)}));
  EXPECT_TRUE(DispatchFixture::take_all(h).empty());
  ASSERT_EQ(f.retries.queues.at(1).size(), 2u);
  EXPECT_EQ(f.retries.queues.at(1).front().frame, frame_of(2));

  f.clock->set_ms(1'034);
  // No new action is needed for the retry. The waiting frame uses up the whole credit of 42, so
  // the one behind it stays.
  f.dispatch({});
  auto got = DispatchFixture::take_all(h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame, frame_of(2));
  EXPECT_EQ(f.retries.queues.at(1).front().frame, frame_of(3));
}

// Another node's announce passed on to an interface takes at most the first
// sixteenth of its queue (4 of 64 here, counting every frame queued); past
// that it is shed and counted, never retried, while the interface's own
// traffic still finds room.
TEST(Dispatch, RelayedAnnouncesTakeOnlyTheirShareAndAreShedNotRetried) {
  DispatchFixture f;
  f.add(1, 64);
  // The fourth field marks the frame as a relayed announce; the two plain actions below leave it
  // out.
  const auto relayed = [](std::uint8_t tag) { return SendPacketAction{1, frame_of(tag), std::nullopt, true}; };
  NodeOutput batch;
  for (std::uint8_t tag = 1; tag <= 6; ++tag) batch.actions.emplace_back(relayed(tag));
  batch.actions.emplace_back(SendPacketAction{1, frame_of(0x70), std::nullopt});
  batch.actions.emplace_back(SendPacketAction{1, frame_of(0x71), std::nullopt});
  f.dispatch(std::move(batch));
  NodeOutput later;
  // Four relayed and two own frames are queued by now, six in all, so this one is past the limit
  // of 4 although the queue has plenty of room.
  later.actions.emplace_back(relayed(7));
  f.dispatch(std::move(later));

  std::vector<std::uint8_t> queued;
  for (const auto& frame : DispatchFixture::take_all(f.handles[0])) queued.push_back(frame.frame[0]);
  EXPECT_EQ(queued, (std::vector<std::uint8_t>{1, 2, 3, 4, 0x70, 0x71}));
  const quonet_std::InterfaceStats& stats = *f.entries.list[0].stats;
  EXPECT_EQ(stats.txq_drops.load(), 3u) << "two past the share, and one behind the interface's own frames";
  // Three frames of 10 bytes each were shed.
  EXPECT_EQ(stats.txq_drop_bytes.load(), 30u);
  EXPECT_TRUE(f.retries.queues.empty() || f.retries.queues.begin()->second.empty());

  // With the queue drained the share is free again.
  NodeOutput again;
  again.actions.emplace_back(relayed(8));
  f.dispatch(std::move(again));
  ASSERT_EQ(DispatchFixture::take_all(f.handles[0]).size(), 1u);
}

// The interface's task hands written frames back; the next frames sent fill
// those buffers, every field set anew, and a frame sent with none waiting
// gets a buffer of its own.
TEST(Dispatch, FramesSentFillTheBuffersTheInterfaceHandedBack) {
  DispatchFixture f;
  InterfaceHandle& h = f.add(1, 8);
  quonet_core::Hash16 stale_peer{};
  stale_peer[0] = 0x99;
  std::vector<const std::uint8_t*> handed_back;
  for (int i = 0; i < 2; ++i) {
    // Every field holds something the next frame must not inherit: other bytes, another length,
    // unicast unset and a wrong peer.
    OutboundFrame spent{Bytes(900, 0xEE), false, stale_peer};
    // Moving the frame hands its heap buffer on, so the address taken here still identifies it
    // after the recycle.
    handed_back.push_back(spent.frame.data());
    h.outbound->queue().recycle(std::move(spent));
  }
  quonet_core::Hash16 peer{};
  peer[0] = 0x42;
  // The three sends differ in their peer, so a stale peer left in a reused frame would show up in
  // the first. The third send finds no buffer waiting.
  f.dispatch(DispatchFixture::unicast(1, {frame_of(1)}));
  f.dispatch(DispatchFixture::unicast(1, {frame_of(2)}, peer));
  f.dispatch(DispatchFixture::unicast(1, {frame_of(3)}));
  const auto sent = DispatchFixture::take_all(h);
  ASSERT_EQ(sent.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].frame, frame_of(i + 1)) << int(i);
    EXPECT_TRUE(sent[i].unicast) << int(i);
  }
  EXPECT_EQ(sent[0].via_peer, std::nullopt);
  EXPECT_EQ(sent[1].via_peer, peer);
  EXPECT_EQ(sent[2].via_peer, std::nullopt);
  // Both buffers handed back carry a frame again, in either order.
  const std::set<const std::uint8_t*> reused{sent[0].frame.data(), sent[1].frame.data()};
  EXPECT_EQ(reused, std::set<const std::uint8_t*>(handed_back.begin(), handed_back.end()));
}

// A frame the full queue refuses leaves the handed-back buffer it was put
// in for the next frame, which goes out in it once there is room.
TEST(Dispatch, AHandedBackBufferOutlivesARefusedFrame) {
  DispatchFixture f;
  InterfaceHandle& h = f.add(1, 1);
  InterfaceEntry& entry = f.entries.list[0];
  // Fills the only slot, so the next send is sure to be refused.
  ASSERT_EQ(entry.send_full(frame_of(1), std::nullopt, true), SendStatus::Queued);
  OutboundFrame spent{Bytes(900, 0xEE), false, std::nullopt};
  const std::uint8_t* storage = spent.frame.data();
  h.outbound->queue().recycle(std::move(spent));
  EXPECT_EQ(entry.send_full(frame_of(2), std::nullopt, true), SendStatus::NotAcceptedNow);
  // The frame taken here is destroyed and not recycled, which leaves the buffer handed back above
  // as the one that can carry the next frame.
  ASSERT_EQ(DispatchFixture::take_all(h).size(), 1u);
  ASSERT_EQ(entry.send_full(frame_of(3), std::nullopt, true), SendStatus::Queued);
  const auto sent = DispatchFixture::take_all(h);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, frame_of(3));
  EXPECT_EQ(sent[0].frame.data(), storage);
}

TEST(Dispatch, EntryWithoutBudgetAnswersTheTimeGiven) {
  DispatchFixture f;
  f.add(1, 1);
  EXPECT_EQ(f.entries.list[0].airtime_allowance(500, 777), 777u);
  // The call answers Queued although nothing is put in the queue, as the check below shows.
  // Answering busy would make a caller keep the frame for a retry.
  EXPECT_EQ(f.entries.list[0].send_except_peer(frame_of(1), quonet_core::Hash16{}, false),
            quonet_core::transport::SendStatus::Queued);
  EXPECT_TRUE(DispatchFixture::take_all(f.handles[0]).empty());
}

TEST(Dispatch, ClosedInterfaceGivesOneSummaryAndOneFramesDropped) {
  quonet_std_test::RecordCapture capture;
  DispatchFixture f;
  f.add(1, 8);
  // Closes the receiving end, as when the interface's task has ended; the entry stays listed but
  // is no longer online.
  f.handles[0].outbound->reset();
  EXPECT_FALSE(f.entries.list[0].is_online());
  // Subscribed before the dispatch so that the tap is in place when the event is mirrored.
  auto tap = subscribe_event_tap(f.mirror, f.io.get_executor(), 8);
  f.dispatch(DispatchFixture::unicast(1, {frame_of(1), frame_of(2)}));
  // Each lost frame is logged, but the summary and the event come once for the batch and carry the
  // count of 2.
  EXPECT_EQ(capture.messages_containing("disconnected during dispatch").size(), 2u);
  const auto summary = capture.messages_containing("destroyed");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].message.find("Interface 1 destroyed 2 in-flight frame(s)"), std::string::npos);
  auto delivered = f.control_rx.try_receive();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(std::get<ev::FramesDropped>(*delivered), (ev::FramesDropped{1, 2}));
  EXPECT_FALSE(f.control_rx.try_receive());
  auto mirrored = tap.try_receive();
  ASSERT_TRUE(mirrored);
  EXPECT_TRUE(std::holds_alternative<ev::FramesDropped>(*mirrored));
  // Frames for a closed interface are not kept for a retry, unlike those a full queue refuses.
  EXPECT_TRUE(f.retries.queues.empty());
}

TEST(Dispatch, BudgetUpdateHandsTheTransportReadyTimeAirtimeDutyHoldAndDelayAllowances) {
  DispatchFixture f;
  f.add(1, 1, sf7_budget());
  f.add(2, 1);
  f.handles[1].stats->duty_hold.store(true);
  f.entries.list[1].rate_settings.first = 300;
  f.entries.list[1].rate_settings.second = 1200;
  f.entries.list[0].rate_settings.second = 9;
  update_interface_budgets(f.entries, f.core);
  // Taken only after the update, which is handed the same core. The guard must stay alive for as
  // long as t is used.
  auto core = quonet_std::lock_or_recover(f.core);
  // 500 bytes at SF 7 cost 839 ms with no credit saved.
  const auto& t = core->transport;
  EXPECT_EQ(t.find_interface(1)->ready_at, 1'000 + quonet_std::radio::lora_airtime_ms(500, 125000, 7, 5, 8));
  // This is the cost of a frame of the budget's reference_length, 10 bytes, whereas ready_at
  // reckons with 500.
  EXPECT_EQ(t.find_interface(1)->frame_airtime, 42u);
  // An interface without a budget is ready at the current time and reports no airtime at all.
  EXPECT_EQ(t.find_interface(2)->ready_at, 1'000u);
  EXPECT_FALSE(t.find_interface(2)->frame_airtime.has_value());
  EXPECT_FALSE(t.find_interface(1)->duty_hold);
  EXPECT_TRUE(t.find_interface(2)->duty_hold);
  // An absent rate setting is an allowance of 0.
  EXPECT_EQ(t.find_interface(1)->delay_allowances.a, 0u);
  EXPECT_EQ(t.find_interface(1)->delay_allowances.b, 9u);
  EXPECT_EQ(t.find_interface(2)->delay_allowances.a, 300u);
  EXPECT_EQ(t.find_interface(2)->delay_allowances.b, 1200u);
}

// The loop keeps what it last handed over and skips passes that change
// nothing; every change still reaches the transport, in the order it comes.
TEST(Dispatch, RememberedBudgetsStillFollowEveryChange) {
  DispatchFixture f;
  f.add(1, 1, sf7_budget());
  f.add(2, 1);
  // Remembers what was last handed over and is passed to every update below; the test before this
  // one updates without it.
  AppliedBudgets applied;
  const std::uint64_t lora_wait = quonet_std::radio::lora_airtime_ms(500, 125000, 7, 5, 8);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<void(const quonet_core::transport::Transport&)> check;
  };
  // The steps build on each other: each starts from the clock, credit, entries and remembered
  // values the earlier ones left, so they cannot be reordered or run alone.
  const std::vector<Step> steps = {
      {"first pass", [] {},
       [&](const auto& t) {
         EXPECT_EQ(t.find_interface(1)->ready_at, 1'000 + lora_wait);
         EXPECT_EQ(t.find_interface(1)->frame_airtime, 42u);
         EXPECT_EQ(t.find_interface(2)->ready_at, 1'000u);
         EXPECT_FALSE(t.find_interface(2)->duty_hold);
       }},
      {"nothing changed", [] {},
       [&](const auto& t) {
         EXPECT_EQ(t.find_interface(1)->ready_at, 1'000 + lora_wait);
         EXPECT_EQ(t.find_interface(2)->ready_at, 1'000u);
       }},
      {"duty hold", [&] { f.handles[1].stats->duty_hold.store(true); },
       [&](const auto& t) { EXPECT_TRUE(t.find_interface(2)->duty_hold); }},
      {"rate settings",
       [&] {
         f.entries.list[0].rate_settings = {70, 9};
       },
       [&](const auto& t) {
         EXPECT_EQ(t.find_interface(1)->delay_allowances.a, 70u);
         EXPECT_EQ(t.find_interface(1)->delay_allowances.b, 9u);
       }},
      {"credit saved up", [&] { f.clock->advance_ms(100'000); },
       [&](const auto& t) {
         // Ready now, whether the time written is this pass's or an earlier one.
         EXPECT_LE(*t.find_interface(1)->ready_at, f.clock->now_ms());
         // The wait of 100000 ms fills the credit up to its cap of 1000, which covers the 839 ms
         // of a 500-byte frame, so interface 1 needs no further wait either.
         EXPECT_LE(*t.find_interface(2)->ready_at, f.clock->now_ms());
       }},
      {"credit spent",
       [&] {
         // Setting last_update to now along with the credit keeps the time since the last update
         // from being credited again, which would shorten the full wait the check expects.
         auto b = quonet_std::lock_or_recover(*f.entries.list[0].airtime);
         b->credit = 0;
         b->last_update = f.clock->now_ms();
       },
       [&](const auto& t) { EXPECT_EQ(t.find_interface(1)->ready_at, f.clock->now_ms() + lora_wait); }},
      {"interface went down",
       [&] {
         (void)quonet_std::lock_or_recover(f.core)->handle_interface_down(2);
         // With the remembered values gone, the next update has to hand everything over again, so
         // it does try interface 2, whose entry is still in the list.
         applied.forget();
       },
       [&](const auto& t) {
         // Still listed until the loop takes it out: its budgets bring no
         // record back, which nothing would forget again.
         EXPECT_EQ(t.find_interface(2), nullptr);
         EXPECT_NE(t.find_interface(1), nullptr);
       }},
      {"interface added", [&] { f.add(3, 1).stats->duty_hold.store(true); },
       [&](const auto& t) {
         // An interface that appears after earlier passes has nothing remembered, so its first
         // values must get through.
         ASSERT_NE(t.find_interface(3), nullptr);
         EXPECT_TRUE(t.find_interface(3)->duty_hold);
       }},
      {"hold lifted", [&] { f.handles[2].stats->duty_hold.store(false); },
       [&](const auto& t) { EXPECT_FALSE(t.find_interface(3)->duty_hold); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    update_interface_budgets(f.entries, f.core, std::nullopt, &applied);
    // The guard lives to the end of this statement, so each check reads the transport under the
    // core's lock and must not take that lock itself. The changes run without it, and one of them
    // locks the core on its own.
    step.check(quonet_std::lock_or_recover(f.core)->transport);
  }
}

TEST(InterfaceEntries, RemovalKeepsOrderAndTheCursorInRange) {
  DispatchFixture f;
  // Id 2 is there twice, at both sides of 3, so one removal has to take out two entries that are
  // not neighbours.
  for (InterfaceId id : {1, 2, 3, 2}) f.add(id, 1);
  f.entries.cursor = 3;
  EXPECT_TRUE(remove_interface_entries(f.entries, 2));
  ASSERT_EQ(f.entries.list.size(), 2u);
  EXPECT_EQ(f.entries.list[1].id(), 3u);
  // A cursor of 3 would lie past the two entries that are left; it must point at one of them
  // again.
  EXPECT_EQ(f.entries.cursor, 1u);
  EXPECT_FALSE(remove_interface_entries(f.entries, 9));
  EXPECT_EQ(interface_name_by_id(f.entries, 3), "if3");
  EXPECT_EQ(interface_name_by_id(f.entries, 9), "unknown");
  remove_interface_entries(f.entries, 1);
  remove_interface_entries(f.entries, 3);
  // With the list empty there is no valid index, and the cursor rests at 0.
  EXPECT_EQ(f.entries.cursor, 0u);
}

}  // namespace
