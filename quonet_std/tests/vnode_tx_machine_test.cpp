#include "quonet_std/interfaces/vnode/tx_machine.h"

#include <gtest/gtest.h>

#include <vector>

#include "quonet_std/radio/lora_airtime.h"
#include "support/record_capture.h"

namespace quonet_std::interfaces::vnode {
namespace {

using namespace std::chrono_literals;

// A machine on a clock the test moves; 125 kHz, SF 7, CR 4/5.
struct Machine {
  InterfaceStats stats;
  MonoTime t0 = MonoTime{} + 1000s;
  MonoTime now = t0;
  VNodeTxMachine m;

  explicit Machine(
      bool flow_control, JitterArm arm = JitterArm::ModemOnly, VNodeTxMachine::Random random = [] { return 0u; })
      : m(settings(flow_control, arm), JitterState{.slot_ms = 24, .generator = 1}, stats, t0, std::move(random)) {}

  static VNodeTxSettings settings(bool flow_control, JitterArm arm) {
    VNodeTxSettings s;
    s.name = "vnode_0";
    s.bandwidth = 125000;
    s.spreading_factor = 7;
    s.coding_rate = 5;
    s.flow_control = flow_control;
    s.arm = arm;
    return s;
  }
  static std::vector<std::uint8_t> packet(std::uint8_t tag, std::size_t len = 20) {
    std::vector<std::uint8_t> p(len, tag);
    p[1] = 1;
    return p;
  }
  // Runs passes until the machine has nothing to send; the packets' tags in
  // sending order.
  std::vector<std::uint8_t> send_all() {
    std::vector<std::uint8_t> tags;
    for (int pass = 0; pass < 1000; ++pass) {
      const auto due = m.fire_due(now);
      if (due.ready_query) m.on_ready_answer(std::vector<std::uint8_t>{VNODE_READY_NOT_FULL});
      if (auto e = m.next_to_send(now)) {
        tags.push_back(e->frame.at(2));  // C0 00 then the first packet byte
        m.transmitted(std::move(*e), now, 0);
        continue;
      }
      if (m.queue().empty()) break;
      now = *m.next_deadline();
    }
    return tags;
  }
};

TEST(VNodeTxMachine, FullQueueKeepsTheNewestAndDuplicatesGoOnce) {
  quonet_std_test::RecordCapture capture;
  Machine x(false);
  for (std::uint8_t i = 0; i < 70; ++i) x.m.enqueue(Machine::packet(i), false, x.now);
  ASSERT_EQ(x.m.queue().size(), VNODE_TX_QUEUE_CAP);
  EXPECT_EQ(x.m.queue().front().frame.at(2), 6);
  EXPECT_EQ(x.m.queue().back().frame.at(2), 69);
  const auto drops = capture.events("VNODE_TX_QUEUE_DROP");
  ASSERT_EQ(drops.size(), 6U);
  for (const auto& d : drops) EXPECT_EQ(d.field("reason"), "queue_full");
  EXPECT_EQ(x.stats.txq_drops.load(), 6U);

  Machine y(false);
  y.m.enqueue(Machine::packet(7), false, y.now);
  y.m.enqueue(Machine::packet(7), false, y.now);
  EXPECT_EQ(y.send_all(), std::vector<std::uint8_t>{7});
}

// Targeted packets go ahead of the others, each kind in its order; a frame
// the modem's channel-time report shows never went out goes ahead of both.
TEST(VNodeTxMachine, SendingOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> priority;
    bool rehand;  // tag 0 was handed over before and is handed over again
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"priority first", {1, 2, 3}, {10, 11}, false, {10, 11, 1, 2, 3}},
      {"rehand first", {1, 2}, {10}, true, {0, 10, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine x(false);
    const MonoTime start = x.now;
    if (c.rehand) {
      const ChannelTimeReport quiet{};
      x.m.on_channel_time(quiet, x.now, 0);
      x.m.enqueue(Machine::packet(0), false, x.now);
      auto first = x.m.next_to_send(x.now);
      ASSERT_TRUE(first);
      x.m.transmitted(std::move(*first), x.now, 0);
      for (std::uint8_t tag : c.plain) x.m.enqueue(Machine::packet(tag), false, x.now);
      for (std::uint8_t tag : c.priority) x.m.enqueue(Machine::packet(tag), true, x.now);
      // The hold ends (its release) and the next report shows no rise.
      x.now = *x.m.next_deadline();
      x.m.on_channel_time(quiet, x.now, 0);
      EXPECT_EQ(x.stats.txq_unaccounted.load(), 1U);
    } else {
      for (std::uint8_t tag : c.plain) x.m.enqueue(Machine::packet(tag), false, x.now);
      for (std::uint8_t tag : c.priority) x.m.enqueue(Machine::packet(tag), true, x.now);
    }
    EXPECT_EQ(x.send_all(), c.expected);
    // Each frame waited out the previous one's post-transmit hold.
    EXPECT_GE(x.now - start, (c.expected.size() - 1) * 50ms);
  }
}

TEST(VNodeTxMachine, HeartbeatEveryFiveMinutes) {
  Machine x(false);
  EXPECT_EQ(x.m.next_deadline(), x.t0 + 300s);
  EXPECT_FALSE(x.m.fire_due(x.t0 + 299s).heartbeat);
  EXPECT_TRUE(x.m.fire_due(x.t0 + 300s).heartbeat);
  EXPECT_TRUE(x.m.heartbeat_pending());
  EXPECT_EQ(x.m.next_deadline(), x.t0 + 600s);
  EXPECT_FALSE(x.m.on_detect_answer(std::vector<std::uint8_t>{0x47}));
  EXPECT_TRUE(x.m.on_detect_answer(std::vector<std::uint8_t>{VNODE_DETECT_ANSWER}));
  EXPECT_FALSE(x.m.on_detect_answer(std::vector<std::uint8_t>{VNODE_DETECT_ANSWER}));
}

TEST(VNodeTxMachine, ReadyQueriesBackOffToTwoSecondsAndAnswerResets) {
  // 125 kHz SF 7 CR 5: 5468 bit/s, a 508-byte frame in 743 ms.
  EXPECT_EQ(vnode_ready_timeout_base(125000, 7, 5), 743ms);
  EXPECT_EQ(vnode_ready_timeout_base(125000, 12, 8), 2000ms);
  EXPECT_EQ(vnode_ready_timeout_base(0, 7, 5), 2000ms);

  Machine x(true);
  x.m.enqueue(Machine::packet(1), false, x.now);
  auto e = x.m.next_to_send(x.now);
  ASSERT_TRUE(e);
  EXPECT_TRUE(x.m.transmitted(std::move(*e), x.now, 0));
  EXPECT_FALSE(x.m.modem_ready());
  std::vector<std::chrono::milliseconds> gaps;
  MonoTime last = x.now;
  for (int i = 0; i < 4; ++i) {
    // The post-transmit hold comes first; skip to the query.
    MonoTime next = *x.m.next_deadline();
    while (!x.m.fire_due(next).ready_query) next = *x.m.next_deadline();
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(next - last));
    last = next;
  }
  EXPECT_EQ(gaps, (std::vector<std::chrono::milliseconds>{743ms, 1486ms, 2000ms, 2000ms}));
  x.m.on_ready_answer(std::vector<std::uint8_t>{0x00});
  EXPECT_FALSE(x.m.modem_ready());
  x.m.on_ready_answer(std::vector<std::uint8_t>{VNODE_READY_NOT_FULL});
  EXPECT_TRUE(x.m.modem_ready());
  EXPECT_EQ(x.m.ready_timeout(), 743ms);
}

TEST(VNodeTxMachine, GatedAfterTwoSecondsThenEveryTenAndDutyHold) {
  quonet_std_test::RecordCapture capture;
  Machine x(true);
  x.stats.duty_hold.store(false);
  x.m.enqueue(Machine::packet(1), false, x.now);
  auto e = x.m.next_to_send(x.now);
  ASSERT_TRUE(e);
  x.m.transmitted(std::move(*e), x.now, 0);
  x.m.enqueue(Machine::packet(2), false, x.now);
  EXPECT_FALSE(x.m.next_to_send(x.now));  // blocked from here on

  // Passes at every deadline for 15 s; the modem never answers.
  const MonoTime blocked = x.now;
  while (*x.m.next_deadline() <= blocked + 15s) {
    x.now = *x.m.next_deadline();
    x.m.fire_due(x.now);
    EXPECT_FALSE(x.m.next_to_send(x.now));
  }
  const auto gated = capture.events("VNODE_TX_GATED");
  ASSERT_EQ(gated.size(), 2U);
  EXPECT_EQ(gated[0].field("held_ms"), "2000");
  EXPECT_EQ(gated[1].field("held_ms"), "12000");
  const auto hold = capture.events("DUTY_HOLD");
  ASSERT_EQ(hold.size(), 1U);
  EXPECT_EQ(hold[0].field("state"), "held");
  EXPECT_TRUE(x.stats.duty_hold.load());
  // The hold begins when blocking reaches the threshold, not at a later gate.
  EXPECT_TRUE(x.m.duty_held());

  x.m.on_ready_answer(std::vector<std::uint8_t>{VNODE_READY_NOT_FULL});
  auto released = x.m.next_to_send(x.now);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->frame.at(2), 2);
  ASSERT_EQ(capture.events("VNODE_TX_RELEASED").size(), 1U);
  ASSERT_EQ(capture.events("DUTY_HOLD").size(), 2U);
  EXPECT_EQ(capture.events("DUTY_HOLD")[1].field("state"), "lifted");
  EXPECT_FALSE(x.stats.duty_hold.load());
}

TEST(VNodeTxMachine, DeadlinesNeverLieBeforeNow) {
  Machine x(true, JitterArm::HostAndModem);
  for (std::uint8_t i = 0; i < 5; ++i) x.m.enqueue(Machine::packet(i), false, x.now);
  for (int pass = 0; pass < 200; ++pass) {
    x.m.fire_due(x.now);
    if (auto e = x.m.next_to_send(x.now)) x.m.transmitted(std::move(*e), x.now, 0);
    const MonoTime next = *x.m.next_deadline();
    ASSERT_GT(next, x.now) << pass;
    x.now = next;
  }
}

// The hold after a frame comes from the modem's own CSMA reports, bounded
// to what a LoRa radio means: honest figures pass as they are, hostile ones
// are clamped and told once however often they are repeated.
TEST(VNodeTxMachine, ModemCsmaReportsAreBoundedInTheHold) {
  struct Case {
    const char* name;
    PhyReport phy;
    std::optional<CsmaStateReport> csma;
    std::uint64_t over_airtime_ms;  // DIFS + contention (the spread is 0 here)
    std::size_t warnings;
  };
  const auto phy = [](std::uint16_t slot, std::uint16_t difs) {
    PhyReport r;
    r.csma_slot_time_ms = slot;
    r.csma_difs_ms = difs;
    return r;
  };
  const std::vector<Case> cases = {
      {"honest", phy(30, 60), CsmaStateReport{0, 2, 10}, 60 + 9 * 30, 0},
      {"honest at the bounds", phy(100, 200), CsmaStateReport{0, 2, 16}, 200 + 15 * 100, 0},
      {"hostile slot, DIFS and window", phy(65535, 65535), CsmaStateReport{0, 2, 255}, 200 + 15 * 100, 2},
      {"hostile slot, no DIFS nor window", phy(65535, 0), std::nullopt, 2 * 100 + 13 * 100, 1},
      {"hostile window only", phy(24, 48), CsmaStateReport{3, 0, 101}, 48 + 15 * 24, 1},
      {"window of 0", phy(24, 48), CsmaStateReport{0, 0, 0}, 48, 0},
  };
  const std::uint64_t airtime =
      radio::lora_airtime_split_ms(20, 125000, 7, 5, radio::vnode_preamble_symbols(7, 5, 125000));
  for (const auto& c : cases) {
    quonet_std_test::RecordCapture capture;
    Machine x(false);
    // A modem repeats its reports; each kind is told once.
    for (int i = 0; i < 3; ++i) {
      x.m.on_phy(c.phy);
      if (c.csma) x.m.on_csma_state(*c.csma);
    }
    x.m.enqueue(Machine::packet(1), false, x.now);
    auto e = x.m.next_to_send(x.now);
    ASSERT_TRUE(e) << c.name;
    x.m.transmitted(std::move(*e), x.now, 0);
    EXPECT_EQ(*x.m.next_deadline() - x.now,
              std::chrono::milliseconds(std::max<std::uint64_t>(airtime + c.over_airtime_ms, 50)))
        << c.name;
    EXPECT_EQ(capture.messages_containing("more than a LoRa radio uses; clamped").size(), c.warnings) << c.name;
  }
}

// Five frames behind the hostile reports all go within 10 s, even with the
// largest spread after each.
TEST(VNodeTxMachine, HostileCsmaReportsStillLetFiveFramesOutInTenSeconds) {
  Machine x(false, JitterArm::HostAndModem, [] { return 400u; });
  PhyReport phy;
  phy.csma_slot_time_ms = 65535;
  phy.csma_difs_ms = 65535;
  x.m.on_phy(phy);
  x.m.on_csma_state(CsmaStateReport{0, 0, 255});
  for (std::uint8_t i = 0; i < 5; ++i) x.m.enqueue(Machine::packet(i), false, x.now);
  EXPECT_EQ(x.send_all().size(), 5u);
  EXPECT_LT(x.now - x.t0, 10s);
}

}  // namespace
}  // namespace quonet_std::interfaces::vnode
