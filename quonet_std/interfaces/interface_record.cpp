/*
 * Builds the two halves of an interface and ties the end of its outbound queue to the lifetime of
 * the event loop's sender. The `ready` argument sets both the flag block and the online statistic,
 * so the two agree from the start.
 */
#include "quonet_std/interfaces/interface_record.h"

namespace quonet_std::interfaces {

namespace {

// Owned by the entry's copies of the outbound sender; the last one to go
// ends the stream.
struct OutboundEndOnRelease {
  OutboundEndOnRelease() = default;
  OutboundEndOnRelease(const OutboundEndOnRelease&) = delete;
  OutboundEndOnRelease& operator=(const OutboundEndOnRelease&) = delete;
  std::shared_ptr<driver::BoundedQueue<driver::OutboundFrame>> queue;
  ~OutboundEndOnRelease() {
    if (queue) queue->finish();
  }
};

}  // namespace

std::expected<NewInterface, std::string> make_new_interface(const asio::any_io_executor& executor,
                                                            driver::InterfaceSettings settings, bool ready) {
  if (settings.buffer_size == 0 || settings.inbound_capacity == 0) {
    return std::unexpected(std::string("buffer_size must be at least 1"));
  }
  driver::InterfacePair pair = driver::make_interface_pair(executor, std::move(settings));
  auto* queue = pair.entry.outbound.get();
  auto owner = std::make_shared<OutboundEndOnRelease>();
  owner->queue = std::move(pair.entry.outbound);
  // This aliasing pointer shares the owner's count but points at the queue: senders use it as
  // before, and releasing the last copy runs the destructor that finishes the queue.
  pair.entry.outbound = std::shared_ptr<driver::BoundedQueue<driver::OutboundFrame>>(owner, queue);
  NewInterface made{InterfaceRecord{std::move(pair.entry), std::make_shared<InterfaceFlags>(ready)},
                    std::move(pair.handle)};
  made.record.entry.stats->online.store(ready ? 1 : 0, std::memory_order_release);
  return made;
}

}  // namespace quonet_std::interfaces
