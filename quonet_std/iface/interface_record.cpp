/*
 * Builds an interface's queue pair and marks it up or down before either half is handed out. The
 * entry's outbound sender is wrapped so that dropping its last copy finishes the queue, while the
 * handle moves out untouched for the interface task.
 */
#include "quonet_std/iface/interface_record.h"

#include "quonet_std/iface/queue_context.h"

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

std::expected<NewInterface, std::string> make_new_interface(driver::InterfaceSettings settings, bool ready) {
  if (settings.buffer_size == 0 || settings.inbound_capacity == 0) {
    return std::unexpected(std::string("buffer_size must be at least 1"));
  }
  driver::InterfacePair pair = driver::make_interface_pair(driver::long_lived_queue_executor(), std::move(settings));
  // Read before the move below, which leaves the entry's pointer null.
  auto* queue = pair.entry.outbound.get();
  auto owner = std::make_shared<OutboundEndOnRelease>();
  owner->queue = std::move(pair.entry.outbound);
  // Aliasing pointer: it dereferences to the queue but counts references on `owner`, whose
  // destructor calls finish() when the last copy goes.
  pair.entry.outbound = std::shared_ptr<driver::BoundedQueue<driver::OutboundFrame>>(owner, queue);
  pair.entry.flags = std::make_shared<InterfaceFlags>(ready);
  NewInterface made{std::move(pair.entry), std::move(pair.handle)};
  made.entry.stats->online.store(ready ? 1 : 0, std::memory_order_release);
  return made;
}

}  // namespace quonet_std::interfaces
