// A source slot taking a busy queue's values several at a time, as the event
// loop takes an interface's frames: in order, the queue freed a batch at a
// time, the end seen after the values taken ahead; and spent values handed
// back a batch at a time, or at once when the source has gone quiet.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/source_poller.h"

namespace {

using quonet_std::driver::TrySend;
using Value = std::vector<std::uint8_t>;

constexpr std::size_t BATCH = 16;

Value value_of(std::uint8_t n) { return Value(3, n); }

struct SlotFixture {
  asio::io_context io;
  std::shared_ptr<quonet_std::driver::BoundedQueue<Value>> queue;
  quonet_std::driver::QueueReceiver<Value> receiver;
  quonet_std::iface::SourcePoller poller{io.get_executor()};
  std::shared_ptr<quonet_std::iface::SourceSlot<Value>> slot;

  SlotFixture() {
    auto [q, r] = quonet_std::driver::make_bounded_queue<Value>(io.get_executor(), 64);
    queue = q;
    receiver = std::move(r);
    slot = poller.watch(receiver);
  }

  void send(std::uint8_t from, std::uint8_t count) {
    for (std::uint8_t i = 0; i < count; ++i) ASSERT_EQ(queue->try_send(value_of(from + i)), TrySend::Sent);
    io.poll();
  }
};

TEST(SourceSlot, TakingAheadKeepsTheOrderAndFreesTheQueueABatchAtATime) {
  SlotFixture f;
  f.send(0, 40);
  ASSERT_TRUE(f.slot->ready()) << "the pump parked the first value";
  EXPECT_EQ(f.queue->free_slots(), 64u - 39u);

  std::vector<std::uint8_t> order;
  order.push_back(f.slot->take_ahead(BATCH).at(0));
  EXPECT_EQ(f.queue->free_slots(), 64u - 39u + BATCH) << "one lock took a batch out";
  while (f.slot->ready()) order.push_back(f.slot->take_ahead(BATCH).at(0));
  ASSERT_EQ(order.size(), 40u);
  for (std::uint8_t i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(f.queue->free_slots(), 64u);

  // Drained, the pump waits on the queue again and parks the next value.
  f.io.poll();
  EXPECT_FALSE(f.slot->ready());
  f.send(40, 1);
  ASSERT_TRUE(f.slot->ready());
  EXPECT_EQ(f.slot->take_ahead(BATCH).at(0), 40);

  // The end comes after every value, those taken ahead included.
  f.send(41, 3);
  f.queue->finish();
  f.io.poll();
  std::vector<std::uint8_t> last;
  while (f.slot->ready()) {
    EXPECT_FALSE(f.slot->closed);
    last.push_back(f.slot->take_ahead(BATCH).at(0));
    f.io.poll();
  }
  EXPECT_EQ(last, (std::vector<std::uint8_t>{41, 42, 43}));
  EXPECT_TRUE(f.slot->closed);
}

TEST(SourceSlot, SpentValuesGoBackABatchAtATimeOrWhenTheSourceGoesQuiet) {
  SlotFixture f;
  f.queue->accept_recycled();
  f.send(0, 40);
  // While values wait, the spent ones gather until there is a batch.
  for (std::size_t i = 0; i + 1 < BATCH; ++i) f.slot->hand_back(f.slot->take_ahead(BATCH), BATCH);
  EXPECT_FALSE(f.queue->take_recycled()) << "fewer than a batch stay with the slot";
  f.slot->hand_back(f.slot->take_ahead(BATCH), BATCH);
  std::vector<Value> bin;
  f.queue->take_recycled_some(bin, 100);
  EXPECT_EQ(bin.size(), BATCH);

  // The last value taken leaves nothing parked: its buffer goes back at
  // once, with those gathered before it.
  std::size_t handed = 0;
  while (f.slot->ready()) {
    f.slot->hand_back(f.slot->take_ahead(BATCH), BATCH);
    ++handed;
  }
  bin.clear();
  f.queue->take_recycled_some(bin, 100);
  EXPECT_EQ(handed, 40u - BATCH);
  EXPECT_EQ(bin.size(), handed) << "a batch, then the part batch when the source went quiet";
}

}  // namespace
