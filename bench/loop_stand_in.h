#pragma once
// The event loop's part in a stream interface bench, on a runtime thread of
// its own: it offers packets to the client's outbound queue while the queue
// takes them, and takes the accepted connection's frames as the loop does,
// several per queue lock through a source slot, handing each buffer back
// once the frame is counted. It waits for a frame only while some are in
// flight; the round's end wakes the bench's thread.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>

#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/source_poller.h"
#include "quonet_std/iface/testing/recording_loop.h"

class LoopStandIn {
 public:
  using Entry = quonet_std::driver::InterfaceEntry;

  LoopStandIn(quonet_std::testing::RuntimeThread& runtime, Entry& client, Entry& accepted)
      : runtime_(runtime),
        client_(client),
        accepted_(accepted),
        slot_(runtime.executor(), accepted.inbound->shared_queue()) {}

  // Feeds `count` packets in and waits for all of them to come out.
  void move_frames(std::size_t count, const quonet_core::Bytes& packet) {
    runtime_.call([] {});
    // Shared with the task, which may still be inside set_value when this
    // thread has woken and left.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::atomic<std::size_t> offered_out{0};
    std::atomic<std::size_t> received_out{0};
    asio::co_spawn(
        runtime_.executor(),
        [this, count, &packet, done, &offered_out, &received_out]() -> asio::awaitable<void> {
          using quonet_std::driver::INBOUND_BATCH;
          std::size_t offered = 0;
          std::size_t received = 0;
          auto& inbound = *accepted_.inbound;
          const auto take = [&] {
            quonet_core::Bytes frame = slot_.take_ahead(INBOUND_BATCH);
            if (quonet_std::driver::worth_recycling(frame)) slot_.hand_back(std::move(frame), INBOUND_BATCH);
            ++received;
          };
          while (received < count) {
            while (offered < count &&
                   client_.send_full(packet, std::nullopt, true) == quonet_core::transport::SendStatus::Queued) {
              ++offered;
            }
            if (!slot_.ready()) slot_.value = inbound.try_receive();
            while (slot_.ready()) take();
            offered_out = offered;
            received_out = received;
            // Wait only for frames in flight: with none, the queue has room.
            if (received < offered) {
              slot_.value = co_await inbound.receive();
              if (!slot_.ready()) break;
              take();
            }
          }
          done->set_value();
        },
        asio::detached);
    // A polling wait would put a floor under every round and a ceiling on
    // the rate this can report.
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "stuck: offered %zu received %zu client tx %llu server rx %llu\n", offered_out.load(),
                   received_out.load(), static_cast<unsigned long long>(client_.stats->tx_bytes.load()),
                   static_cast<unsigned long long>(accepted_.stats->rx_bytes.load()));
      std::abort();
    }
  }

 private:
  quonet_std::testing::RuntimeThread& runtime_;
  Entry& client_;
  Entry& accepted_;
  quonet_std::iface::SourceSlot<quonet_core::Bytes> slot_;
};
