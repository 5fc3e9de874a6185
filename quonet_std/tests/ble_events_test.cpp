/*
 * Drives the BLE event, verdict and command channels from coroutines on a local io_context, with
 * no radio and no threads. A spawned coroutine makes no progress until the test calls poll or run,
 * so the test decides when a suspended send or receive goes on and can check counts in between.
 * Closing is provoked by resetting, moving away or dropping one end, and the other end is then
 * asked what it sees. Numbers packed into events and batches show which item came out and in what
 * order.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <vector>

#include "quonet_std/interfaces/ble/events.h"

namespace quonet_std::interfaces::ble {
namespace {

BleEvent closed_event(std::uint8_t n) { return CentralClosed{{0, 0, 0, 0, 0, n}}; }

// 0xFF stands for no event or another alternative, so the tags used in these tests stay below it
// (0 to 64).
std::uint8_t closed_tag(const std::optional<BleEvent>& e) {
  return e && std::holds_alternative<CentralClosed>(*e) ? std::get<CentralClosed>(*e).address[5] : 0xFF;
}

TEST(BleEvents, SixtyFifthSendWaitsForTheTask) {
  asio::io_context io;
  auto [sender, receiver] = make_ble_event_channel(io.get_executor());
  int sent = 0;
  asio::co_spawn(
      io,
      [&sent, s = sender]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 65; ++i) {
          auto event = closed_event(static_cast<std::uint8_t>(i));
          if (!co_await s.send(std::move(event))) co_return;
          // Reached after a completed send, so a suspended 65th send leaves the count at 64.
          ++sent;
        }
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(sent, 64);
  // Polling again with nothing taken out shows that the send waits for room and not for another
  // turn of the loop.
  io.poll();
  EXPECT_EQ(sent, 64);
  EXPECT_EQ(closed_tag(receiver.try_receive()), 0);
  // Taking event 0 freed one place, but the sender resumes no sooner than this poll.
  io.poll();
  EXPECT_EQ(sent, 65);
  // Order is kept across the wait.
  for (int i = 1; i < 65; ++i) ASSERT_EQ(closed_tag(receiver.try_receive()), i);
}

TEST(BleEvents, SendAfterTheTaskWentFails) {
  asio::io_context io;
  auto [sender, receiver] = make_ble_event_channel(io.get_executor());
  receiver.reset();
  std::optional<bool> ok;
  asio::co_spawn(
      io,
      [&ok, s = sender]() mutable -> asio::awaitable<void> {
        auto event = closed_event(1);
        ok = co_await s.send(std::move(event));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(ok, false);
}

TEST(BleEvents, LastSenderGoneEndsTheStreamAfterWhatIsQueued) {
  asio::io_context io;
  auto [sender, receiver] = make_ble_event_channel(io.get_executor());
  // The coroutine owns this copy and drops it on finishing, which leaves the original sender to
  // keep the stream open.
  BleEventSender copy = sender;
  asio::co_spawn(
      io,
      [s = std::move(copy)]() mutable -> asio::awaitable<void> {
        auto first = closed_event(1);
        co_await s.send(std::move(first));
        auto second = closed_event(2);
        co_await s.send(std::move(second));
      },
      asio::detached);
  io.run();
  // run() ran out of work and stopped the context; without the restart the later polls would run
  // nothing.
  io.restart();
  std::vector<std::uint8_t> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
        while (auto e = co_await r.receive()) got.push_back(closed_tag(e));
        ended = true;
      },
      asio::detached);
  io.poll();
  // One sender is still held: the receive waits.
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(ended);
  sender.reset();
  io.poll();
  EXPECT_TRUE(ended);
}

TEST(BleEvents, VerdictReadsFalseUnlessSent) {
  asio::io_context io;
  std::vector<bool> verdicts;
  auto wait_on = [&](BleVerdictReceiver r) {
    asio::co_spawn(
        io, [&verdicts, r = std::move(r)]() mutable -> asio::awaitable<void> { verdicts.push_back(co_await r.wait()); },
        asio::detached);
  };
  {
    auto [send, receive] = make_ble_verdict(io.get_executor());
    wait_on(std::move(receive));
    EXPECT_TRUE(send.send(true));
    EXPECT_FALSE(send.send(true));  // once only
  }
  {
    auto [send, receive] = make_ble_verdict(io.get_executor());
    wait_on(std::move(receive));
    send.send(false);
  }
  {
    auto [send, receive] = make_ble_verdict(io.get_executor());
    wait_on(std::move(receive));
    // Dropped unanswered.
  }
  {
    // Answered before the connection task waits, then dropped.
    auto [send, receive] = make_ble_verdict(io.get_executor());
    send.send(true);
    wait_on(std::move(receive));
  }
  {
    // No receiver reaches wait_on here, so the five blocks yield four verdicts.
    auto [send, receive] = make_ble_verdict(io.get_executor());
    { auto gone = std::move(receive); }
    EXPECT_FALSE(send.send(true));
  }
  io.run();
  EXPECT_EQ(verdicts, (std::vector<bool>{true, false, false, true}));
}

TEST(BleEvents, CommandChannelNeverWaitsAndEndsWithItsSender) {
  asio::io_context io;
  auto [sender, receiver] = make_ble_command_channel(io.get_executor());
  auto batch = [](std::uint8_t b) {
    BleCommandBatch out;
    out.push_back(std::vector<std::uint8_t>{b});
    return out;
  };
  for (int i = 0; i < 32; ++i) ASSERT_EQ(sender.try_send(batch(static_cast<std::uint8_t>(i))), driver::TrySend::Sent);
  EXPECT_EQ(sender.try_send(batch(99)), driver::TrySend::Full);
  // Taking 30 of the 32 leaves batches 30 and 31, so 30 is the next one out even after the sender
  // is gone; 99 was refused and left no trace.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(receiver.try_receive());
  { auto gone = std::move(sender); }
  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0][0], 30);
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_TRUE(receiver.queue().ended());

  auto [other, other_receiver] = make_ble_command_channel(io.get_executor());
  other_receiver.reset();
  EXPECT_EQ(other.try_send(batch(1)), driver::TrySend::Closed);
  EXPECT_EQ(BleCommandSender().try_send(batch(1)), driver::TrySend::Closed);
}

}  // namespace
}  // namespace quonet_std::interfaces::ble
