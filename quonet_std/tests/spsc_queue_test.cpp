/*
 * Drives a bounded queue through the two halves that make_spsc_queue returns: values go in by
 * try_send on the queue and come out by try_receive or an awaited receive. The single-threaded
 * tests fix the order of steps by polling an io_context by hand, so each wake can be checked at a
 * known point. The threaded test instead lets a sender thread race a coroutine and compares the
 * whole stream afterwards. Throughout, an empty queue and an ended queue are kept apart: the end
 * shows only after finish() with nothing left to take, or after the receiver is reset.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "quonet_std/iface/source_poller.h"
#include "quonet_std/iface/spsc_queue.h"

namespace quonet_std::driver {
namespace {

using Value = std::vector<std::uint32_t>;

// Two related elements, as in {99, 100} for 99, make an emptied or mixed-up buffer show in a plain
// comparison.
Value value_of(std::uint32_t n) { return Value{n, n + 1}; }

TEST(SpscQueue, BoundedInOrderAndFullLeavesTheValue) {
  asio::io_context io;
  auto [queue, receiver] = make_spsc_queue<Value>(io.get_executor(), 4);
  EXPECT_EQ(queue->capacity(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    Value v = value_of(i);
    ASSERT_EQ(queue->try_send(std::move(v)), TrySend::Sent);
    EXPECT_EQ(queue->free_slots(), 3u - i);
  }
  Value extra = value_of(99);
  EXPECT_EQ(queue->try_send(std::move(extra)), TrySend::Full);
  // std::move is only a cast, so a refused send must leave the caller's vector whole for another
  // try.
  EXPECT_EQ(extra, value_of(99));
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto got = receiver.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, value_of(i));
  }
  EXPECT_FALSE(receiver.try_receive());
  // The queue is drained but finish() was not called, so more values may still come.
  EXPECT_FALSE(queue->ended());
  EXPECT_EQ(queue->free_slots(), 4u);
}

// The buffers go round: what the receiver hands in comes back to the sender
// once the ring has passed that slot again, so nothing is allocated.
TEST(SpscQueue, BuffersGoRoundBetweenTheTwoSides) {
  asio::io_context io;
  auto [queue, receiver] = make_spsc_queue<Value>(io.get_executor(), 2);
  Value sending;
  Value received;
  std::vector<const std::uint32_t*> handed_in;
  // Traced with two slots: the first four sends each need a new buffer, because the vectors
  // swapped back at i = 0, 1 and 2 are empty. The send at i = 3 returns the buffer received at i =
  // 0, and from i = 4 on assign() reuses what came back.
  for (std::uint32_t i = 0; i < 12; ++i) {
    sending.assign({i, i, i});
    // Noted before the send, which leaves a different buffer in sending.
    const std::uint32_t* sent_buffer = sending.data();
    ASSERT_EQ(queue->try_send(std::move(sending)), TrySend::Sent);
    if (i >= 2) {
      // The slot held what the receiver gave back two receives ago.
      EXPECT_EQ(sending.data(), handed_in[i - 2]) << i;
    }
    // Also noted before the call, since try_receive swaps this buffer into the slot it empties.
    handed_in.push_back(received.data());
    ASSERT_TRUE(receiver.try_receive(received));
    EXPECT_EQ(received, (Value{i, i, i}));
    EXPECT_EQ(received.data(), sent_buffer);
  }
}

TEST(SpscQueue, EndsAfterWhatIsBufferedAndClosesWithTheReceiver) {
  asio::io_context io;
  {
    auto [queue, receiver] = make_spsc_queue<Value>(io.get_executor(), 4);
    ASSERT_EQ(queue->try_send(value_of(1)), TrySend::Sent);
    ASSERT_EQ(queue->try_send(value_of(2)), TrySend::Sent);
    queue->finish();
    EXPECT_FALSE(queue->is_open());
    EXPECT_EQ(queue->try_send(value_of(3)), TrySend::Closed);
    // Two values are still buffered, so finish() has stopped the sending side without ending the
    // queue.
    EXPECT_FALSE(queue->ended());
    EXPECT_EQ(receiver.try_receive(), value_of(1));
    EXPECT_EQ(receiver.try_receive(), value_of(2));
    EXPECT_FALSE(receiver.try_receive());
    EXPECT_TRUE(queue->ended());
  }
  {
    auto [queue, receiver] = make_spsc_queue<Value>(io.get_executor(), 4);
    ASSERT_EQ(queue->try_send(value_of(1)), TrySend::Sent);
    receiver.reset();
    EXPECT_FALSE(queue->is_open());
    // Unlike finish(), a reset ends the queue at once, although value 1 was never received.
    EXPECT_TRUE(queue->ended());
    EXPECT_EQ(queue->try_send(value_of(2)), TrySend::Closed);
  }
  EXPECT_THROW(SpscQueue<Value>(io.get_executor(), 0), std::invalid_argument);
}

// A waiting receive wakes for a value, for the end and for the close, and
// not before.
TEST(SpscQueue, AwaitedReceiveWakesForValueEndAndClose) {
  enum class Ends { Value, Finish, Close };
  for (Ends how : {Ends::Value, Ends::Finish, Ends::Close}) {
    asio::io_context io;
    auto [queue, receiver] = make_spsc_queue<Value>(io.get_executor(), 2);
    bool done = false;
    std::optional<Value> got;
    asio::co_spawn(
        io,
        [&, q = queue]() -> asio::awaitable<void> {
          got = co_await q->receive();
          done = true;
        },
        asio::detached);
    // Runs the coroutine up to its wait; done staying false shows that an empty, open queue
    // suspends the receive.
    io.poll();
    ASSERT_FALSE(done);
    switch (how) {
      case Ends::Value: ASSERT_EQ(queue->try_send(value_of(7)), TrySend::Sent); break;
      case Ends::Finish: queue->finish(); break;
      case Ends::Close: receiver.reset(); break;
    }
    // The wake-up resumes the coroutine on this context, so it takes another poll before done can
    // change.
    io.poll();
    ASSERT_TRUE(done) << static_cast<int>(how);
    EXPECT_EQ(got, how == Ends::Value ? std::optional<Value>(value_of(7)) : std::nullopt);
  }
}

// A sender thread against a receiving coroutine on another: every value
// arrives once and in order through a ring much smaller than the stream,
// and the end arrives after the last one.
TEST(SpscQueue, TwoThreadsLoseNothingAndKeepOrder) {
  constexpr std::uint32_t COUNT = 20000;
  // Bounds both the sending and the running loop, so a lost wake-up fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  asio::io_context io;
  auto [queue, receiver] = make_spsc_queue<Value>(io.get_executor(), 4);
  // Only the coroutine writes seen and ended, and it runs on the test's own thread inside run_for,
  // so neither needs a lock.
  std::vector<std::uint32_t> seen;
  bool ended = false;
  asio::co_spawn(
      io,
      [&, q = queue]() -> asio::awaitable<void> {
        while (auto v = co_await q->receive()) seen.push_back(v->front());
        ended = true;
      },
      asio::detached);
  std::thread sender([&, q = queue] {
    Value v;
    for (std::uint32_t i = 0; i < COUNT && std::chrono::steady_clock::now() < deadline;) {
      // Filled afresh on each attempt, because a successful send leaves an older buffer in v. As i
      // advances only on Sent, a value refused as Full is offered again.
      v.assign({i});
      const TrySend sent = q->try_send(std::move(v));
      if (sent == TrySend::Closed) return;
      if (sent == TrySend::Sent) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
    // Reached on a time-out too, so the coroutine still sees an end.
    q->finish();
  });
  while (!ended && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(50));
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread would terminate the process.
  sender.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(seen.size(), COUNT);
  for (std::uint32_t i = 0; i < COUNT; ++i) ASSERT_EQ(seen[i], i);
}

// A task's poller serves the ring like any bounded queue: values in order,
// then the end.
TEST(SpscQueue, SourcePollerWatchesIt) {
  asio::io_context io;
  auto [queue, receiver] = make_spsc_queue<Value>(io.get_executor(), 2);
  iface::SourcePoller poller(io.get_executor());
  auto slot = poller.watch(receiver);
  ASSERT_TRUE(slot);
  std::vector<std::uint32_t> seen;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!closed) {
          // Readiness is tested before closed, so values still buffered at the end are taken
          // first.
          if (slot->ready()) {
            seen.push_back(slot->take().front());
          } else if (slot->closed) {
            closed = true;
          } else {
            co_await poller.wait(asio::steady_timer::time_point::max());
          }
        }
      },
      asio::detached);
  for (std::uint32_t i = 0; i < 5; ++i) {
    // Polling before each send lets the coroutine empty the ring, so five values pass through two
    // slots without a Full.
    io.poll();
    ASSERT_EQ(queue->try_send(value_of(i)), TrySend::Sent);
  }
  io.poll();
  queue->finish();
  io.poll();
  EXPECT_TRUE(closed);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  slot->stop();
  io.poll();
}

}  // namespace
}  // namespace quonet_std::driver
