/*
 * Tests the shared peer count, whose writer stores a value only while a reader exists, and the
 * wait for a usable NIC, which has to end with the event loop. The second test follows the
 * orchestrator on its runtime thread mainly through captured log lines, so the capture is set up
 * first and polled.
 */
#include "quonet_std/interfaces/auto/orchestrator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quonet_std/iface/testing/recording_loop.h"
#include "support/record_capture.h"

namespace {

using namespace quonet_std::interfaces;
using namespace quonet_std::interfaces::auto_;
using quonet_std::testing::RecordingLoop;
using quonet_std::testing::RuntimeThread;
using quonet_std_test::RecordCapture;

TEST(AutoPeerCountTest, StoresOnlyWhileSomebodyReads) {
  AutoPeerCountWriter writer = make_auto_peer_count();
  writer.publish(5);  // nobody reads yet: dropped
  {
    AutoPeerCountReader reader = writer.reader();
    EXPECT_EQ(reader.value(), 0U);
    writer.publish(3);
    const AutoPeerCountReader copy = reader;
    EXPECT_EQ(copy.value(), 3U);
    AutoPeerCountReader moved = std::move(reader);
    EXPECT_EQ(moved.value(), 3U);
  }
  writer.publish(7);  // every reader gone
  // A dropped publish leaves the last stored value alone: the new reader finds 3, neither 7 nor 0.
  EXPECT_EQ(writer.reader().value(), 3U);
}

// Looks every 5 ms for up to 5 s and returns false on timeout, leaving it to the caller to fail
// the test.
bool wait_for_message(const RecordCapture& capture, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!capture.messages_containing(text).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// An empty `devices` list allows no NIC, so the orchestrator keeps waiting
// for one until the event loop goes.
TEST(AutoOrchestratorTest, WaitsForANicUntilTheEventLoopEnds) {
  RecordCapture capture;
  RuntimeThread runtime;
  RecordingLoop loop(runtime);
  AutoInterfaceSettings settings;
  settings.devices = "";
  const AutoPeerCountReader peers =
      runtime.call([&] {
        // The factor 0.005 turns a 10 s re-check into 50 ms, so the third check comes after about
        // 100 ms.
        return start_auto_interface(runtime.executor(), loop.next_interface_id, loop.new_interfaces, settings,
                                    AutoTimings{}.scaled(0.005));
      });
  ASSERT_TRUE(wait_for_message(capture, "no usable network interface on check 3, still looking"));
  EXPECT_EQ(capture.messages_containing("no usable network interface yet, not giving up").size(), 1U);
  loop.stop();
  ASSERT_TRUE(wait_for_message(capture,
                               "AutoInterface: event loop shut down while waiting for a network interface, giving up"));
  // Counted only after the giving-up line. The 200 ms that follow span about four scaled
  // intervals, so a loop still running would add lines.
  const auto checks = capture.messages_containing("still looking").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(capture.messages_containing("still looking").size(), checks) << "checks went on after the end";
  EXPECT_EQ(peers.value(), 0U);
  // No peer was made, so no interface id was taken.
  EXPECT_EQ(*loop.next_interface_id, 1000U);
}

}  // namespace
