#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "quonet_std/iface/bounded_queue.h"

namespace quonet_std::driver {
namespace {

using Value = std::vector<std::uint32_t>;

Value value_of(std::uint32_t n) { return Value{n, n + 1}; }

// Sends and receives in a pattern that crosses from block to block, both
// with blocks kept and with blocks newly taken, fills the queue to its
// capacity over several blocks and empties it: the values come out in order
// and the bound holds throughout.
TEST(BoundedQueue, InOrderAcrossBlocksAndTheBoundHolds) {
  asio::io_context io;
  constexpr std::size_t capacity = 600;
  auto [queue, receiver] = make_bounded_queue<Value>(io.get_executor(), capacity);
  std::uint32_t next_sent = 0;
  std::uint32_t next_received = 0;
  const auto send = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      Value v = value_of(next_sent);
      ASSERT_EQ(queue->try_send(std::move(v)), TrySend::Sent) << next_sent;
      ++next_sent;
    }
  };
  const auto receive = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto got = receiver.try_receive();
      ASSERT_TRUE(got) << next_received;
      EXPECT_EQ(*got, value_of(next_received));
      ++next_received;
    }
  };
  // Values of 32 bytes a slot: 128 to a block, five blocks when full.
  for (int round = 0; round < 2; ++round) {
    // The oldest value moves on, then the newest crosses into new blocks.
    send(10);
    receive(7);
    send(40);
    receive(30);
    send(capacity - (next_sent - next_received));
    EXPECT_EQ(queue->free_slots(), 0u);
    Value extra = value_of(9999);
    EXPECT_EQ(queue->try_send(std::move(extra)), TrySend::Full);
    EXPECT_EQ(extra, value_of(9999));
    receive(next_sent - next_received);
    EXPECT_FALSE(receiver.try_receive());
    EXPECT_EQ(queue->free_slots(), capacity);
  }
  EXPECT_FALSE(queue->ended());
  EXPECT_TRUE(queue->is_open());
}

// Several values at once go in while they fit; the rest stay with the
// caller untouched, and a closed queue takes none. A receiver waiting on the
// empty queue wakes to the first of them.
TEST(BoundedQueue, SendingSeveralAtOnceStopsAtTheBound) {
  asio::io_context io;
  auto [queue, receiver] = make_bounded_queue<Value>(io.get_executor(), 4);
  std::optional<std::optional<Value>> awaited;
  asio::co_spawn(
      io, [&, q = queue]() -> asio::awaitable<void> { awaited = co_await q->receive(); }, asio::detached);
  io.poll();
  ASSERT_FALSE(awaited);

  std::vector<Value> values;
  for (std::uint32_t i = 0; i < 6; ++i) values.push_back(value_of(i));
  std::size_t sent = 99;
  EXPECT_EQ(queue->try_send_some(std::span<Value>(values).first(1), sent), TrySend::Sent);
  EXPECT_EQ(sent, 1u);
  io.poll();
  ASSERT_TRUE(awaited);
  EXPECT_EQ(*awaited, value_of(0));

  EXPECT_EQ(queue->try_send_some(std::span<Value>(values).subspan(1), sent), TrySend::Full);
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(values[5], value_of(5));
  EXPECT_EQ(queue->free_slots(), 0u);
  for (std::uint32_t i = 1; i < 5; ++i) {
    auto got = receiver.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, value_of(i));
  }
  EXPECT_EQ(queue->try_send_some(std::span<Value>(values).subspan(5), sent), TrySend::Sent);
  EXPECT_EQ(sent, 1u);
  queue->close();
  EXPECT_EQ(queue->try_send_some(std::span<Value>(values), sent), TrySend::Closed);
  EXPECT_EQ(sent, 0u);
}

// How the stream ends: after what is buffered when there is room for the
// end, at once (nothing receivable) when the queue was full; a close drops
// what is buffered. Nothing can be sent after either.
TEST(BoundedQueue, FinishAndCloseEndTheStream) {
  enum class End { Finish, Close };
  struct Case {
    End end;
    std::size_t buffered;
    std::size_t receivable;
  };
  const Case cases[] = {{End::Finish, 0, 0}, {End::Finish, 3, 3}, {End::Finish, 4, 0}, {End::Close, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.end == End::Finish ? "finish" : "close") << " with " << c.buffered);
    asio::io_context io;
    auto [queue, receiver] = make_bounded_queue<Value>(io.get_executor(), 4);
    for (std::uint32_t i = 0; i < c.buffered; ++i) ASSERT_EQ(queue->try_send(value_of(i)), TrySend::Sent);
    if (c.end == End::Finish) {
      queue->finish();
    } else {
      queue->close();
    }
    EXPECT_FALSE(queue->is_open());
    EXPECT_EQ(queue->try_send(value_of(99)), TrySend::Closed);
    for (std::uint32_t i = 0; i < c.receivable; ++i) {
      EXPECT_FALSE(queue->ended());
      auto got = receiver.try_receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, value_of(i));
    }
    EXPECT_FALSE(receiver.try_receive());
    EXPECT_TRUE(queue->ended());
    std::optional<std::optional<Value>> awaited;
    asio::co_spawn(
        io, [&, q = queue]() -> asio::awaitable<void> { awaited = co_await q->receive(); }, asio::detached);
    io.run();
    ASSERT_TRUE(awaited);
    EXPECT_FALSE(*awaited);
  }
}

// Waits end the right way: a waiting receiver gets the next value or the
// end, a sender waiting for room gets in once a value is taken, and a close
// wakes both with nothing.
TEST(BoundedQueue, WaitingSidesAreWokenByTheOtherSide) {
  asio::io_context io;
  auto [queue, receiver] = make_bounded_queue<Value>(io.get_executor(), 1);
  std::vector<std::optional<Value>> received;
  std::vector<TrySend> sent;
  const auto receive_one = [&, q = queue]() -> asio::awaitable<void> { received.push_back(co_await q->receive()); };
  const auto send_one = [&, q = queue](std::uint32_t n) -> asio::awaitable<void> {
    Value v = value_of(n);
    sent.push_back(co_await q->send(std::move(v)));
  };
  // Runs what is ready; a context that ran out of work stops until restarted.
  const auto run_ready = [&io] {
    io.restart();
    io.poll();
  };

  asio::co_spawn(io, receive_one(), asio::detached);
  run_ready();
  EXPECT_TRUE(received.empty());
  ASSERT_EQ(queue->try_send(value_of(1)), TrySend::Sent);
  run_ready();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], value_of(1));

  ASSERT_EQ(queue->try_send(value_of(2)), TrySend::Sent);
  asio::co_spawn(io, send_one(3), asio::detached);
  asio::co_spawn(io, send_one(4), asio::detached);
  run_ready();
  EXPECT_TRUE(sent.empty());
  auto got = receiver.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, value_of(2));
  run_ready();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], TrySend::Sent);
  got = receiver.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, value_of(3));
  run_ready();
  ASSERT_EQ(sent.size(), 2u);
  got = receiver.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, value_of(4));

  // Full again, with a sender waiting; then an empty queue with a receiver
  // waiting: the close ends both waits.
  ASSERT_EQ(queue->try_send(value_of(5)), TrySend::Sent);
  asio::co_spawn(io, send_one(6), asio::detached);
  run_ready();
  ASSERT_EQ(sent.size(), 2u);
  queue->close();
  run_ready();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], TrySend::Closed);

  auto [second, second_receiver] = make_bounded_queue<Value>(io.get_executor(), 2);
  std::optional<std::optional<Value>> awaited;
  asio::co_spawn(
      io, [&, q = second]() -> asio::awaitable<void> { awaited = co_await q->receive(); }, asio::detached);
  run_ready();
  EXPECT_FALSE(awaited);
  second->close();
  io.restart();
  io.run();
  ASSERT_TRUE(awaited);
  EXPECT_FALSE(*awaited);
}

// Taking several at once: in order, at most the number asked for, a waiting
// sender woken for each slot freed, and the end seen once all is taken.
TEST(BoundedQueue, ReceivingSeveralAtOnceKeepsOrderAndWakesWaitingSenders) {
  asio::io_context io;
  auto [queue, receiver] = make_bounded_queue<Value>(io.get_executor(), 4);
  std::vector<TrySend> sent;
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_EQ(queue->try_send(value_of(i)), TrySend::Sent);
  for (std::uint32_t i = 4; i < 6; ++i) {
    asio::co_spawn(
        io,
        [&, q = queue, i]() -> asio::awaitable<void> {
          Value v = value_of(i);
          sent.push_back(co_await q->send(std::move(v)));
        },
        asio::detached);
  }
  io.poll();
  ASSERT_TRUE(sent.empty());

  // Appended after what `out` holds.
  std::vector<Value> out{value_of(100)};
  EXPECT_EQ(queue->try_receive_some(out, 3), 3u);
  EXPECT_EQ(out, (std::vector<Value>{value_of(100), value_of(0), value_of(1), value_of(2)}));
  io.restart();
  io.poll();
  EXPECT_EQ(sent, (std::vector<TrySend>{TrySend::Sent, TrySend::Sent})) << "both waiting senders got in";

  out.clear();
  queue->finish();
  EXPECT_EQ(queue->try_receive_some(out, 10), 3u);
  EXPECT_EQ(out, (std::vector<Value>{value_of(3), value_of(4), value_of(5)}));
  EXPECT_FALSE(queue->ended()) << "the end is seen by the next look";
  EXPECT_EQ(queue->try_receive_some(out, 10), 0u);
  EXPECT_TRUE(queue->ended());
}

// Spent values handed back: kept only once a sender says it takes them,
// never more than the bin holds, and given out again one or several at a
// time. A small queue keeps as many: a stream's read or write holds more
// frames than its queue does.
TEST(BoundedQueue, RecycledValuesAreKeptWithinTheBinForASenderThatTakesThem) {
  struct Case {
    const char* name;
    std::size_t capacity;
    bool accepted;
    std::size_t handed_back;
    std::size_t kept;
  };
  const Case cases[] = {
      {"no sender takes them", 64, false, 5, 0},
      {"some", 64, true, 5, 5},
      {"more than the bin", 200, true, 300, BoundedQueue<Value>::RECYCLED_VALUES},
      {"small queue", 4, true, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [queue, receiver] = make_bounded_queue<Value>(io.get_executor(), c.capacity);
    if (c.accepted) queue->accept_recycled();
    // Half one at a time, half together.
    std::vector<Value> together;
    for (std::uint32_t i = 0; i < c.handed_back; ++i) {
      if (i % 2 == 0) {
        queue->recycle(value_of(i));
      } else {
        together.push_back(value_of(i));
      }
    }
    queue->recycle_some(together);
    EXPECT_TRUE(together.empty());

    std::size_t taken = 0;
    if (auto one = queue->take_recycled()) {
      EXPECT_EQ(one->size(), 2u);
      ++taken;
    }
    std::vector<Value> rest;
    queue->take_recycled_some(rest, 1000);
    taken += rest.size();
    EXPECT_EQ(taken, c.kept);
    EXPECT_FALSE(queue->take_recycled());
    // Handing back takes no slot of the queue.
    EXPECT_EQ(queue->free_slots(), c.capacity);
  }
}

// Several threads sending at once, by try-send and by the waiting send,
// to a receiver on a thread of its own that waits whenever the queue is
// empty: every value arrives once and each sender's in its order.
TEST(BoundedQueue, ThreadsSendingToAWaitingReceiverLoseNothing) {
  constexpr std::uint32_t senders = 3;
  constexpr std::uint32_t per_sender = 20000;
  constexpr std::size_t capacity = 8;
  asio::io_context receiver_io;
  asio::io_context sender_io;
  auto [queue, receiver] = make_bounded_queue<Value>(receiver_io.get_executor(), capacity);

  std::promise<std::vector<std::uint32_t>> result;
  auto outcome = result.get_future();
  asio::co_spawn(
      receiver_io,
      [&, q = queue]() -> asio::awaitable<void> {
        std::vector<std::uint32_t> next(senders, 0);
        std::uint32_t out_of_order = 0;
        for (std::uint32_t left = senders * per_sender; left > 0; --left) {
          auto v = co_await q->receive();
          if (!v) break;
          if ((*v)[1] != next[(*v)[0]]++) ++out_of_order;
        }
        next.push_back(out_of_order);
        result.set_value(next);
      },
      asio::detached);
  std::thread receiving([&] { receiver_io.run(); });

  // The last sender waits for room rather than spinning on try-send.
  std::atomic<bool> waited_sender_done{false};
  asio::co_spawn(
      sender_io,
      [&, q = queue]() -> asio::awaitable<void> {
        for (std::uint32_t i = 0; i < per_sender; ++i) {
          Value v{senders - 1, i};
          if (co_await q->send(std::move(v)) != TrySend::Sent) break;
        }
        waited_sender_done = true;
      },
      asio::detached);
  std::thread waiting_sender([&] { sender_io.run(); });
  std::vector<std::thread> trying;
  for (std::uint32_t s = 0; s + 1 < senders; ++s) {
    trying.emplace_back([&, s, q = queue] {
      for (std::uint32_t i = 0; i < per_sender;) {
        Value v{s, i};
        const TrySend sent = q->try_send(std::move(v));
        if (sent == TrySend::Closed) break;
        if (sent == TrySend::Sent) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  const bool finished = outcome.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!finished) queue->close();
  for (auto& t : trying) t.join();
  waiting_sender.join();
  receiving.join();
  ASSERT_TRUE(finished) << "a wake-up was lost";
  EXPECT_TRUE(waited_sender_done);
  const std::vector<std::uint32_t> next = outcome.get();
  for (std::uint32_t s = 0; s < senders; ++s) EXPECT_EQ(next[s], per_sender) << s;
  EXPECT_EQ(next[senders], 0u);
  EXPECT_EQ(queue->free_slots(), capacity);
}

}  // namespace
}  // namespace quonet_std::driver
