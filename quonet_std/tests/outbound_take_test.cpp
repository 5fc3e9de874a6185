// The outbound take as successive connections of one interface use it: the
// packet its pump took while no connection wanted it goes to the next one,
// in order, and the end of the stream reaches whoever reads then.

#include "quonet_std/iface/outbound_take.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace {

using quonet_std::driver::OutboundFrame;
using quonet_std::driver::QueueReceiver;
using quonet_std::interfaces::OutboundTake;
using quonet_std::interfaces::OutboundTakeAccess;

OutboundFrame outbound_frame(std::uint8_t byte) {
  OutboundFrame packet;
  packet.frame = {byte};
  return packet;
}

// What take_now gives: the packet's byte, 0 for nothing, -1 at the end.
int take_byte(OutboundTake& source) {
  bool ended = false;
  const std::optional<OutboundFrame> packet = OutboundTakeAccess::take_now(source, ended);
  if (ended) return -1;
  return packet ? packet->frame.at(0) : 0;
}

TEST(OutboundTake, PacketTakenForAGoneConnectionGoesToTheNextInOrder) {
  asio::io_context io;
  auto [queue, receiver] = quonet_std::driver::make_bounded_queue<OutboundFrame>(io.get_executor(), 8);
  auto source =
      std::make_shared<OutboundTake>(std::make_unique<QueueReceiver<OutboundFrame>>(std::move(receiver)));

  // The first connection waits, and goes before its wait brings anything.
  int first_wakes = 0;
  OutboundTakeAccess::set_wake(*source, [&] { ++first_wakes; });
  OutboundTakeAccess::arm(source, io.get_executor());
  io.poll();
  EXPECT_FALSE(OutboundTakeAccess::arrived(*source));
  OutboundTakeAccess::set_wake(*source, nullptr);
  ASSERT_EQ(queue->try_send(outbound_frame(1)), quonet_std::driver::TrySend::Sent);
  ASSERT_EQ(queue->try_send(outbound_frame(2)), quonet_std::driver::TrySend::Sent);
  io.poll();
  EXPECT_EQ(first_wakes, 0) << "a connection that has gone is not woken";
  EXPECT_TRUE(OutboundTakeAccess::arrived(*source)) << "the pump holds what it took";

  // The next connection gets it first, then the rest, then waits again.
  int next_wakes = 0;
  OutboundTakeAccess::set_wake(*source, [&] { ++next_wakes; });
  OutboundTakeAccess::arm(source, io.get_executor());
  EXPECT_EQ(take_byte(*source), 1);
  EXPECT_EQ(take_byte(*source), 2);
  EXPECT_EQ(take_byte(*source), 0);
  io.poll();
  ASSERT_EQ(queue->try_send(outbound_frame(3)), quonet_std::driver::TrySend::Sent);
  io.poll();
  EXPECT_EQ(next_wakes, 1);
  EXPECT_EQ(take_byte(*source), 3);
  io.poll();

  // The event loop lets the interface go: the end reaches the reader.
  EXPECT_TRUE(source->open());
  queue->finish();
  io.poll();
  EXPECT_EQ(next_wakes, 2);
  EXPECT_TRUE(OutboundTakeAccess::arrived(*source));
  EXPECT_EQ(take_byte(*source), -1);
  EXPECT_FALSE(source->open());
}

// Taking several at once: the pump's packet first, then those queued behind
// it, in order; the one after them stays parked, and once the queue is
// drained the pump waits again and brings the next packet sent.
TEST(OutboundTake, TakingSeveralKeepsTheOrderAndThePumpGoingOn) {
  asio::io_context io;
  auto [queue, receiver] = quonet_std::driver::make_bounded_queue<OutboundFrame>(io.get_executor(), 16);
  auto source = std::make_shared<OutboundTake>(std::make_unique<QueueReceiver<OutboundFrame>>(std::move(receiver)));
  int wakes = 0;
  OutboundTakeAccess::set_wake(*source, [&] { ++wakes; });
  OutboundTakeAccess::arm(source, io.get_executor());
  io.poll();
  for (std::uint8_t b = 1; b <= 7; ++b) {
    ASSERT_EQ(queue->try_send(outbound_frame(b)), quonet_std::driver::TrySend::Sent);
  }
  io.poll();
  ASSERT_TRUE(OutboundTakeAccess::arrived(*source));

  const auto take_bytes = [&](std::size_t most) {
    std::vector<OutboundFrame> out;
    bool ended = false;
    OutboundTakeAccess::take_some(*source, out, most, ended);
    EXPECT_FALSE(ended);
    std::vector<int> bytes;
    for (const OutboundFrame& f : out) bytes.push_back(f.frame.at(0));
    return bytes;
  };
  EXPECT_EQ(take_bytes(3), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(OutboundTakeAccess::arrived(*source)) << "the next one is parked";
  EXPECT_EQ(take_bytes(3), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(take_bytes(3), (std::vector<int>{7}));
  EXPECT_FALSE(OutboundTakeAccess::arrived(*source));
  EXPECT_TRUE(take_bytes(3).empty());

  io.poll();
  const int before = wakes;
  ASSERT_EQ(queue->try_send(outbound_frame(8)), quonet_std::driver::TrySend::Sent);
  io.poll();
  EXPECT_EQ(wakes, before + 1);
  EXPECT_EQ(take_bytes(3), (std::vector<int>{8}));
}

TEST(OutboundTake, ClosedByItsInterfaceDropsWhatWasQueued) {
  asio::io_context io;
  auto [queue, receiver] = quonet_std::driver::make_bounded_queue<OutboundFrame>(io.get_executor(), 8);
  auto source =
      std::make_shared<OutboundTake>(std::make_unique<QueueReceiver<OutboundFrame>>(std::move(receiver)));
  ASSERT_EQ(queue->try_send(outbound_frame(1)), quonet_std::driver::TrySend::Sent);
  source->close();
  EXPECT_FALSE(source->open());
  EXPECT_EQ(queue->try_send(outbound_frame(2)), quonet_std::driver::TrySend::Closed);
  OutboundTakeAccess::arm(source, io.get_executor());
  io.poll();
  EXPECT_EQ(take_byte(*source), -1);
}

}  // namespace
