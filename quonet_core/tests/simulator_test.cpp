/*
 * Runs small simulated networks and checks what reaches which node, when and in what order. A test
 * builds a Simulation from a seed, adds nodes, joins them by links or a shared segment, and hands
 * frames to a node's transport. A frame leaves in two steps: the transport call queues it and
 * flush passes it to the interfaces. The tests then move simulated time with run_for, since a
 * delivery shows up in the receiver's `received` list only once its delay has passed. The
 * remaining checks cover the frame and table dumps, the per-node log records and the tick
 * callback.
 */
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quonet_sim {
namespace {

using quonet_core::transport::SendStatus;

// The tag fills both the destination hash and the 8 payload bytes, so frames with different tags
// differ and a receiver can tell them apart from one hash byte.
Bytes frame_with(std::uint8_t tag) {
  quonet_core::Packet p;
  p.destination_type = quonet_core::DestinationType::Plain;
  p.destination_hash.fill(tag);
  p.payload.assign(Bytes(8, tag));
  return quonet_core::pack_packet(p).value();
}

TEST(Simulator, BroadcastReachesNeighboursAfterTheDelay) {
  Simulation sim(1);
  auto& a = sim.add_node("A");
  auto& b = sim.add_node("B");
  auto& c = sim.add_node("C");
  sim.link(a, b, {.delay_ms = 30});
  sim.link(b, c);

  a.transport.broadcast(frame_with(1));
  a.flush();
  // At 29 ms the frame is still 1 ms short of its delay; the next run_for(1) reaches exactly 30,
  // which must be enough to deliver it.
  sim.run_for(29);
  EXPECT_TRUE(b.received.empty());
  sim.run_for(1);
  ASSERT_EQ(b.received.size(), 1u);
  EXPECT_EQ(b.received[0].second, frame_with(1)) << "frames arrive as they were sent";
  EXPECT_TRUE(c.received.empty()) << "B does not relay without a transport handler";
  EXPECT_NE(sim.dump_frames().find("A/1 -> B/2 len=27 Data PLAIN hops=0"), std::string::npos) << sim.dump_frames();
}

TEST(Simulator, SharedSegmentAndUnicast) {
  Simulation sim(2);
  auto& a = sim.add_node("A");
  auto& b = sim.add_node("B");
  auto& c = sim.add_node("C");
  auto ids = sim.connect({&a, &b, &c});
  a.transport.broadcast(frame_with(2));
  a.flush();
  sim.run_for(10);
  EXPECT_EQ(b.received.size(), 1u);
  EXPECT_EQ(c.received.size(), 1u);

  // A path through the segment: the frame goes out on A's interface only.
  quonet_core::transport::PathEntry path;
  path.interface = ids[0];
  path.hops = 1;
  path.expires = 1 << 30;
  quonet_core::Hash16 destination;
  destination.fill(0x44);
  a.transport.storage.insert_path(destination, path);
  ASSERT_TRUE(a.transport.send_to_destination(destination, frame_with(3)));
  a.flush();
  sim.run_for(10);
  // One frame came from the earlier broadcast and one over the path just inserted.
  EXPECT_EQ(b.received.size(), 2u);
}

TEST(Simulator, LossAndReorderingAreSeeded) {
  auto run = [](std::uint64_t seed) {
    Simulation sim(seed);
    auto& a = sim.add_node("A");
    auto& b = sim.add_node("B");
    sim.link(a, b, {.loss = 0.3, .delay_ms = 5, .jitter_ms = 40});
    for (std::uint8_t i = 0; i < 60; ++i) {
      a.transport.broadcast(frame_with(i));
      a.flush();
      // Frames leave 2 ms apart while jitter reaches 40 ms, so a later frame can overtake an
      // earlier one.
      sim.run_for(2);
    }
    sim.run_for(100);
    std::vector<std::uint8_t> order;
    // Byte 2 lies in the destination hash, so it gives back the loop index the frame was made
    // with.
    for (const auto& [iface, frame] : b.received) order.push_back(frame[2]);
    return std::make_pair(order, sim.dump_frames());
  };
  auto [order, dump] = run(7);
  EXPECT_EQ(run(7), std::make_pair(order, dump)) << "the same seed gives the same run";
  EXPECT_NE(run(8).first, order);
  // Of 60 frames about 42 should survive a loss of 0.3; the bounds 30 and 55 leave room on both
  // sides.
  EXPECT_GT(order.size(), 30u);
  EXPECT_LT(order.size(), 55u) << "about 30% are lost";
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end())) << "jitter reorders";
  EXPECT_NE(dump.find("LOST"), std::string::npos);
}

TEST(Simulator, RefusedFramesAreRetriedBeforeTheNextBatch) {
  Simulation sim(3);
  auto& a = sim.add_node("A");
  auto& b = sim.add_node("B");
  auto [ia, ib] = sim.link(a, b);
  a.interface(ia)->forced_status = SendStatus::NotAcceptedNow;
  ASSERT_TRUE(a.transport.send_on_interface(ia, frame_with(5), std::nullopt, std::nullopt));
  a.flush();
  // A refused frame is kept in `retries`, and it must go out ahead of frame 6 once the interface
  // accepts again.
  ASSERT_EQ(a.retries.size(), 1u);
  sim.run_for(10);
  EXPECT_TRUE(b.received.empty());

  a.interface(ia)->forced_status.reset();
  ASSERT_TRUE(a.transport.send_on_interface(ia, frame_with(6), std::nullopt, std::nullopt));
  a.flush();
  sim.run_for(10);
  ASSERT_EQ(b.received.size(), 2u);
  EXPECT_EQ(b.received[0].second, frame_with(5));
  EXPECT_EQ(b.received[1].second, frame_with(6));
  EXPECT_EQ(b.received[0].first, ib);
}

// Two nodes in one process write through one sink; each record names its node.
TEST(Simulator, EachNodeLogsUnderItsOwnLabel) {
  quonet_test::LogCapture logs(quonet_core::log::Level::Debug);
  Simulation sim(5);
  auto& a = sim.add_node("A");
  auto& b = sim.add_node("B");
  sim.link(a, b);
  a.transport.broadcast(frame_with(7));
  a.flush();
  b.transport.broadcast(frame_with(8));
  b.flush();
  auto sent = logs.events("PKT_TX");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].label, "A");
  EXPECT_EQ(sent[1].label, "B");
  EXPECT_NE(sent[0].text, sent[1].text);

  // A node turned down to info writes no per-packet records; the other still does.
  a.transport.logger.set_level(quonet_core::log::Level::Info);
  logs.clear();
  a.transport.broadcast(frame_with(9));
  // No flush follows, because the record is expected from the broadcast call itself.
  b.transport.broadcast(frame_with(9));
  ASSERT_EQ(logs.events("PKT_TX").size(), 1u);
  EXPECT_EQ(logs.events("PKT_TX")[0].label, "B");
}

TEST(Simulator, TicksAndTables) {
  Simulation sim(4);
  auto& a = sim.add_node("A");
  int ticks = 0;
  a.on_tick = [&](SimNode&) { ++ticks; };
  sim.tick_ms = 250;
  sim.run_for(1000);
  EXPECT_EQ(ticks, 5);  // at 0, 250, 500, 750 and 1000
  quonet_core::transport::PathEntry path;
  // No link was made here, so id 9 belongs to no node and the dump has to fall back to the bare
  // number.
  path.interface = 9;
  path.hops = 2;
  a.transport.storage.insert_path(quonet_core::Hash16{}, path);
  EXPECT_NE(sim.dump_tables().find("path 000000000000 hops=2 iface=iface:9"), std::string::npos) << sim.dump_tables();
}

}  // namespace
}  // namespace quonet_sim
