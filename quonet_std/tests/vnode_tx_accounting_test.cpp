/*
 * Checks how transmitted frames are accounted for against channel-time reports, and how the
 * transmit queue drops stale, duplicate, deregistered and leftover frames. Handover records go
 * into an accounting queue, and a later report then judges them: a frame may be found keyed, stay
 * undecided, or come back to be handed over once more. The queue tests build entries by hand and
 * pass the ports as an array that each entry refers to by index. Times are passed in as arguments,
 * so no test waits. Outcomes are read from three places that must agree: the queue left behind,
 * the InterfaceStats counters and the captured log records.
 */
#include "quonet_std/interfaces/vnode/tx_accounting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/record_capture.h"

namespace {

using namespace quonet_std::interfaces::vnode;
using namespace std::chrono_literals;
using quonet_std::InterfaceStats;
using quonet_std_test::RecordCapture;

const MonoTime T0 = MonoTime{} + 1000s;

// A handover at T0 with a 100 ms hold, as the I/O task records it.
VnodeAccountRecord handover(std::size_t len, std::uint16_t baseline_short, std::uint16_t expected_delta = 100) {
  // The release falls at T0 + 100 ms. The table's cases at 1100 ms (judged) and 1101 ms (late) put
  // the deadline exactly 1000 ms after it, so changing the hold or the grace moves both.
  VnodeAccountRecord r;
  r.entry.frame = quonet_core::Bytes(len, 0x42);
  r.entry.packet_len = len;
  r.release = T0 + 100ms;
  r.deadline = r.release + VNODE_ACCOUNT_GRACE;
  r.handover_wall_ms = 1'700'000'000'000;
  r.hold_ms = 100;
  // The short and long figures are in hundredths: an expected_delta of 100 is logged as 1.00. With
  // a baseline of 500, a report of 600 is just the rise one default frame should cause.
  r.baseline_short = baseline_short;
  r.baseline_long = 50;
  r.expected_delta = expected_delta;
  return r;
}

// The first three fields go to ChannelTimeReport in this order. The defaults describe an
// uneventful report: 50 equals the handover's baseline_long, so there is no long-term rise, and
// 200 ms lies between the release and the deadline.
struct Report {
  std::uint16_t s;
  std::uint16_t l = 50;
  std::uint16_t c = 0;
  std::chrono::milliseconds at = 200ms;  // after T0
};

// The LORA_TX_* lines and the warning events, in order.
std::vector<std::string> verdicts(const RecordCapture& log) {
  std::vector<std::string> out;
  // Records of other kinds are skipped, so an empty expected list means that neither a LORA_TX_
  // line nor an event was logged, not that the log was silent.
  for (const auto& e : log.entries()) {
    if (e.message.starts_with("LORA_TX_")) out.push_back(e.message);
    if (!e.event.empty()) out.push_back(e.event + " reason=" + e.field("reason"));
  }
  return out;
}

// Each case hands over its records, feeds its reports and compares the log, the remaining records
// and the counter. An undecided record stays queued for a later report, unless its deadline has
// passed; keyed and unaccounted ones leave.
TEST(VNodeTxAccounting, ReportsJudgeHandovers) {
  struct Case {
    std::string name;
    std::vector<VnodeAccountRecord> records;
    std::vector<Report> reports;
    std::vector<std::string> lines;
    std::size_t left;
    std::uint64_t unaccounted = 0;
    bool rehand = false;
    // Zero means no limit. Otherwise a report equal to the limit already counts as locked: 1000
    // against 1000, or 50 against 50 for the long term.
    std::uint16_t limit_short = 0;
    std::uint16_t limit_long = 0;
  };
  const std::string head = "LORA_TX_ACCOUNT iface=vn len=";
  // One rise is shared out among the records, oldest first. From 500 to 600 the first frame uses
  // up its 100 and the second finds the rise spent; at 650 the second still has 50 of its expected
  // 100, which is enough for keyed.
  const Case cases[] = {
      {"rise of one frame",
       {handover(10, 500), handover(20, 500)},
       {{600}},
       {head + "10 verdict=keyed", head + "20 verdict=undecided reason=rise_spent"},
       1},
      {"rise of both",
       {handover(10, 500), handover(20, 500)},
       {{650}},
       {head + "10 verdict=keyed", head + "20 verdict=keyed"},
       0},
      {"late report", {handover(10, 500)}, {{500, 50, 0, 1101ms}}, {head + "10 verdict=undecided reason=chtm_late"}, 0},
      {"report at the deadline is still judged",
       {handover(10, 500)},
       {{600, 50, 0, 1100ms}},
       {head + "10 verdict=keyed"},
       0},
      {"short-term lock",
       {handover(10, 1000)},
       {{1000}},
       {head + "10 verdict=undecided reason=st_airtime_lock"},
       1,
       0,
       false,
       1000},
      {"no short-term limit never locks",
       {handover(10, 1000)},
       {{1000}},
       {"LORA_TX_UNACCOUNTED iface=vn len=10 handover_t=1700000000000 chtm_t=1700000000200 expected_delta=1.00",
        "LORA_TX_REHAND iface=vn len=10 handover_t=1700000000000"},
       0,
       1,
       true},
      {"long-term lock", {handover(10, 500)}, {{500, 300}}, {head + "10 verdict=undecided reason=longterm_rose"}, 1},
      {"long-term limit reached",
       {handover(10, 500)},
       {{500, 50}},
       {head + "10 verdict=undecided reason=lt_airtime_lock"},
       1,
       0,
       false,
       0,
       50},
      {"bin rotation", {handover(10, 500)}, {{400}}, {head + "10 verdict=undecided reason=bin_rotation"}, 1},
      {"busy medium by load",
       {handover(10, 500)},
       {{500, 50, 10000}},
       {head + "10 verdict=undecided reason=medium_busy"},
       1},
      // (634 - 500) x 0.75 = 100 ms of busy channel: the 100 ms hold fits in it.
      {"busy medium by hold",
       {handover(10, 500)},
       {{500, 50, 634}},
       {head + "10 verdict=undecided reason=medium_busy"},
       1},
      {"quiet enough medium", {handover(10, 500)}, {{500, 50, 633, 50ms}}, {}, 1},
      {"no airtime", {handover(10, 500, 0)}, {{900}}, {head + "10 verdict=undecided reason=airtime_not_computable"}, 1},
      {"before the release nothing is said", {handover(10, 500)}, {{500, 50, 0, 99ms}}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordCapture log;
    InterfaceStats stats;
    VnodeAccountQueue queue;
    // Taken by value, because the case is const while the limits are filled in and the record is
    // then moved into the queue.
    for (VnodeAccountRecord r : c.records) {
      r.limit_short = c.limit_short;
      r.limit_long = c.limit_long;
      vnode_record_handover("vn", queue, std::move(r));
    }
    std::optional<VnodeTxEntry> rehand;
    // Each report overwrites rehand, so with several reports in a case only the last one's result
    // would be checked.
    for (const Report& r : c.reports) {
      const ChannelTimeReport report{r.s, r.l, r.c, 0, std::nullopt};
      // The monotonic and wall times advance by the same offset, which is why the unaccounted case
      // expects chtm_t to end in 200.
      rehand = vnode_account_chtm("vn", stats, queue, report, T0 + r.at,
                                  1'700'000'000'000 + static_cast<std::uint64_t>(r.at.count()));
    }
    EXPECT_EQ(verdicts(log), c.lines);
    EXPECT_EQ(queue.size(), c.left);
    EXPECT_EQ(stats.txq_unaccounted.load(), c.unaccounted);
    ASSERT_EQ(rehand.has_value(), c.rehand);
    if (rehand) {
      EXPECT_TRUE(rehand->rehanded);
      EXPECT_EQ(rehand->packet_len, 10u);
    }
  }
}

TEST(VNodeTxAccounting, UnaccountedTwiceIsDroppedAndEightRecordsAreKept) {
  RecordCapture log;
  InterfaceStats stats;
  VnodeAccountQueue queue;
  vnode_record_handover("vn", queue, handover(10, 500));
  // Both figures equal the baselines, so the report shows no rise and gives no other reason to
  // stay undecided.
  const ChannelTimeReport flat{500, 50, 0, 0, std::nullopt};
  auto again = vnode_account_chtm("vn", stats, queue, flat, T0 + 200ms, 0);
  ASSERT_TRUE(again);
  VnodeAccountRecord second = handover(10, 500);
  // The returned entry carries its rehanded mark into the new record. Without the move the second
  // report would see a first handover and return the frame again instead of dropping it.
  second.entry = std::move(*again);
  vnode_record_handover("vn", queue, std::move(second));
  EXPECT_FALSE(vnode_account_chtm("vn", stats, queue, flat, T0 + 200ms, 0));
  EXPECT_TRUE(queue.empty());
  // Both judgements count as unaccounted, but only the second is a drop, so the drop counters hold
  // one frame of 10 bytes.
  EXPECT_EQ(stats.txq_unaccounted.load(), 2u);
  EXPECT_EQ(stats.txq_drops.load(), 1u);
  EXPECT_EQ(stats.txq_drop_bytes.load(), 10u);
  const auto drops = log.events("VNODE_TX_QUEUE_DROP");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].field("reason"), "unaccounted_twice");
  EXPECT_EQ(drops[0].field("len"), "10");
  EXPECT_EQ(drops[0].field("depth"), "0");
  EXPECT_EQ(drops[0].level, quonet_core::log::Level::Warn);

  // A new capture sees only what is logged from here on, which keeps the earlier verdicts out of
  // the count below.
  RecordCapture evictions;
  // The queue is empty at this point. The ninth record pushes out the oldest, of length 1, leaving
  // lengths 2 to 9.
  for (std::size_t i = 1; i <= 9; ++i) vnode_record_handover("vn", queue, handover(i, 500));
  EXPECT_EQ(queue.size(), VNODE_ACCOUNTING_CAP);
  EXPECT_EQ(queue.front().entry.packet_len, 2u);
  const auto lines = verdicts(evictions);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "LORA_TX_ACCOUNT iface=vn len=1 verdict=undecided                                  reason=no_chtm");
}

// One unit stands for 1.5 ms: 151 / 1.5 = 100.67 gives 101. Rounding up keeps any nonzero airtime
// from becoming 0, which the accounting reports as airtime_not_computable. 98302 is the smallest
// input that reaches 65535, and larger ones must stay there rather than wrap.
TEST(VNodeTxAccounting, ExpectedDeltaRoundsUpAndSaturates) {
  EXPECT_EQ(vnode_expected_delta(0), 0u);
  EXPECT_EQ(vnode_expected_delta(1), 1u);
  EXPECT_EQ(vnode_expected_delta(150), 100u);
  EXPECT_EQ(vnode_expected_delta(151), 101u);
  EXPECT_EQ(vnode_expected_delta(98'302), 65535u);
  EXPECT_EQ(vnode_expected_delta(~std::uint64_t{0}), 65535u);
}

// The port is an index into the test's port array, not the vport number, and the fill byte lets a
// test recognise the frame later.
VnodeTxEntry queued(std::size_t len, std::uint32_t enqueue_ms, std::size_t port = 0, std::uint8_t fill = 0x42) {
  return VnodeTxEntry{quonet_core::Bytes(len, fill), len, enqueue_ms, false, false, port};
}

TEST(VNodeTxQueue, StaleFramesAfterADutyHold) {
  struct Case {
    std::string name;
    HoldTracker holds;
    std::vector<std::uint32_t> enqueued;
    std::uint32_t now;
    std::size_t stale;  // dropped before the fresh one
    std::string line;   // the first LORA_TX_STALE line
  };
  using Hold = HoldTracker::Hold;
  // Age alone does not make a frame stale; the wait has to overlap a duty hold. Frames 24 s and 60
  // s old survive without such overlap, while 19 s spent inside a hold is too long and 14 s is
  // not. In the wrap case 0xFFFFD8F0 is 10000 ms before zero, so at 10000 its age is 20000.
  const Case cases[] = {
      {"released hold, 20 s and 10 s",
       {std::nullopt, Hold{1000, 21000}, 3000},
       {1000, 11000},
       21000,
       1,
       "LORA_TX_STALE iface=vn age_ms=20000 len=10 held_ms=20000"},
      {"hold still on",
       {0u, std::nullopt, 3000},
       {6000, 12000},
       25000,
       1,
       "LORA_TX_STALE iface=vn age_ms=19000 len=10 held_ms=19000"},
      {"blocked below the threshold and no earlier hold", {20000u, std::nullopt, 30000}, {1000}, 25000, 0, ""},
      {"queued after the hold ended", {std::nullopt, Hold{1000, 5000}, 3000}, {6000}, 30000, 0, ""},
      {"no hold at all", {}, {0}, 60000, 0, ""},
      // The task's millisecond clock wraps: ages are taken modulo 2^32.
      {"ages across the wrap",
       {0xFFFF0000u, std::nullopt, 3000},
       {0xFFFFD8F0u, 0xFFFFF000u},
       10000,
       1,
       "LORA_TX_STALE iface=vn age_ms=20000 len=10 held_ms=20000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordCapture log;
    InterfaceStats stats;
    const VnodeTxPort port{"vn", &stats};
    VnodeTxQueue queue;
    for (std::uint32_t at : c.enqueued) queue.push_back(queued(10, at));
    const auto fresh = vnode_pop_fresh_tx(std::span(&port, 1), queue, c.holds, c.now);
    ASSERT_TRUE(fresh);
    // Frames are queued oldest first, so with that many dropped from the front, the same number is
    // the index of the survivor.
    EXPECT_EQ(fresh->enqueue_ms, c.enqueued[c.stale]);
    EXPECT_EQ(stats.txq_stale_drops.load(), c.stale);
    EXPECT_EQ(stats.txq_drops.load(), c.stale);
    EXPECT_EQ(stats.txq_drop_bytes.load(), 10 * c.stale);
    const auto lines = log.messages_containing("LORA_TX_STALE");
    ASSERT_EQ(lines.size(), c.stale);
    if (c.stale > 0) {
      EXPECT_EQ(lines[0].message, c.line);
    }
  }
}

TEST(VNodeTxQueue, DedupDrainAndVportDeregistration) {
  RecordCapture log;
  InterfaceStats a, b;
  const VnodeTxPort ports[] = {{"vm[a]", &a, 3}, {"vm[b]", &b, 7}};
  VnodeTxQueue queue;
  queue.push_back(queued(3, 0, 0, 0x01));
  // A duplicate needs the same port and the same bytes. The three calls after it change the port,
  // the content and the length in turn, and none may match or count.
  EXPECT_TRUE(vnode_tx_dedup(ports, queue, quonet_core::Bytes(3, 0x01), 0));
  EXPECT_FALSE(vnode_tx_dedup(ports, queue, quonet_core::Bytes(3, 0x01), 1));
  EXPECT_FALSE(vnode_tx_dedup(ports, queue, quonet_core::Bytes(3, 0x02), 0));
  EXPECT_FALSE(vnode_tx_dedup(ports, queue, quonet_core::Bytes(4, 0x01), 0));
  EXPECT_EQ(a.txq_dedups.load(), 1u);
  EXPECT_EQ(b.txq_dedups.load(), 0u);
  const auto dedup = log.messages_containing("LORA_TX_DEDUP");
  ASSERT_EQ(dedup.size(), 1u);
  EXPECT_EQ(dedup[0].message, "LORA_TX_DEDUP iface=vm[a] len=3 queued=1");

  queue.clear();
  // The fill is the queue size before the push, so the frames are tagged 0 to 4 in order. Port 1
  // owns tags 1 and 3, each 11 bytes long.
  for (std::size_t port : {0, 1, 0, 1, 0})
    queue.push_back(queued(10 + port, 0, port, static_cast<std::uint8_t>(queue.size())));
  std::vector<bool> deregistered(2, false);
  EXPECT_EQ(vnode_deregister_vport("vm", ports, deregistered, queue, 1), 2u);
  // A repeated deregistration finds the port's flag already set and must neither drop frames nor
  // log a second event.
  EXPECT_EQ(vnode_deregister_vport("vm", ports, deregistered, queue, 1), 0u);
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].frame[0], 0);
  EXPECT_EQ(queue[1].frame[0], 2);
  EXPECT_EQ(queue[2].frame[0], 4);
  EXPECT_EQ(b.txq_drops.load(), 2u);
  EXPECT_EQ(b.txq_drop_bytes.load(), 22u);
  const auto gone = log.events("VNODE_VPORT_DEREGISTERED");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(
      gone[0].fields,
      (std::vector<std::pair<std::string, std::string>>{
          {"iface", "vm"}, {"vport_iface", "vm[b]"}, {"vport", "7"}, {"frames", "2"}, {"reason", "incoming_closed"}}));

  vnode_drain_tx_queue("vm", ports, queue, VNodeStopReason::SerialEof);
  EXPECT_TRUE(queue.empty());
  // The earlier duplicate is not among these: a dedup has its own counter and is no drop.
  EXPECT_EQ(a.txq_drops.load(), 3u);
  EXPECT_EQ(a.txq_drop_bytes.load(), 30u);
  // Draining an empty queue logs nothing, so the single event below belongs to the first drain.
  vnode_drain_tx_queue("vm", ports, queue, VNodeStopReason::SerialEof);
  const auto drained = log.events("VNODE_TX_QUEUE_DROP");
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"iface", "vm"}, {"frames", "3"}, {"depth", "0"}, {"reason", "serial_eof"}}));
}

}  // namespace
