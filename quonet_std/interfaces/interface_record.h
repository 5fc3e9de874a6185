#pragma once
// What an interface constructor hands to the event loop, and the channels
// through which interfaces made after the node's start reach it.
//
// An interface task keeps its InterfaceHandle; the event loop gets the
// InterfaceEntry with the flag block beside it. Interfaces made while the
// node runs (accepted connections, discovered peers) travel as whole records
// over the new-interface channel; reconnecting interfaces tell the event loop
// about their comebacks through the notice queues.

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "quonet_std/driver/bounded_queue.h"
#include "quonet_std/driver/interface_entry.h"
#include "quonet_std/driver/interface_queues.h"

namespace quonet_std::interfaces {

using driver::InterfaceId;

// The small block an interface shares with the driver: the ready flag and
// the notifier of its waiters. The flag is set once, when the interface can
// first carry traffic, and never cleared.
struct InterfaceFlags {
  std::atomic<bool> ready{false};

  InterfaceFlags() = default;
  explicit InterfaceFlags(bool ready_now) : ready(ready_now) {}

  // Wakes the waiters only on the change from clear to set.
  void set_ready() {
    if (!ready.exchange(true, std::memory_order_acq_rel)) ready.notify_all();
  }
  void wait_ready() const { ready.wait(false, std::memory_order_acquire); }
};

// One live interface as its constructor returns it.
struct InterfaceRecord {
  driver::InterfaceEntry entry;
  std::shared_ptr<InterfaceFlags> flags;
};

// A new interface's two halves: the record for the event loop and the
// handle its task keeps. Releasing every copy of the record's outbound
// sender ends the task's outbound stream after what is already queued, so
// the task learns that the event loop has let the interface go.
struct NewInterface {
  InterfaceRecord record;
  driver::InterfaceHandle handle;
};

// Both queues hold `settings.buffer_size` packets; a size of 0 is refused.
std::expected<NewInterface, std::string> make_new_interface(const asio::any_io_executor& executor,
                                                            driver::InterfaceSettings settings, bool ready);

// The interface-reconnected, shared-instance-lost and tunnel-synthesis
// notices: interface ids, offered without waiting.
using NoticeQueue = driver::BoundedQueue<InterfaceId>;
using NoticeSender = std::shared_ptr<NoticeQueue>;
inline constexpr std::size_t NOTICE_QUEUE_CAPACITY = 16;

// A full or closed queue loses the notice; nobody is told.
inline void offer_notice(const NoticeSender& queue, InterfaceId id) {
  if (queue) (void)queue->try_send(InterfaceId{id});
}

// Called with the descriptor of every new outgoing socket before it
// connects; the driver holds none unless a program installs one.
using SocketHook = std::shared_ptr<const std::function<void(int)>>;

inline constexpr std::size_t NEW_INTERFACE_CAPACITY = 32;

// The bounded channel of interface records towards the event loop. Senders
// may also wait for its closing, which tells them that the event loop has
// gone.
class NewInterfaceChannel {
 public:
  explicit NewInterfaceChannel(const asio::any_io_executor& executor,
                               std::size_t capacity = NEW_INTERFACE_CAPACITY)
      : queue_(executor, capacity), closed_watch_(executor, 0) {}
  NewInterfaceChannel(const NewInterfaceChannel&) = delete;
  NewInterfaceChannel& operator=(const NewInterfaceChannel&) = delete;

  driver::TrySend try_send(InterfaceRecord&& record) { return queue_.try_send(std::move(record)); }
  // Waits while the channel is full.
  asio::awaitable<driver::TrySend> send(InterfaceRecord record) { return queue_.send(std::move(record)); }
  bool is_closed() const { return !queue_.is_open(); }

  // Completes once the channel closes (at once when it already is), or when
  // cancelled; is_closed() tells which. The watch is a channel nobody
  // receives from, so a send on it can only end that way.
  template <typename Token>
  auto async_wait_closed(Token&& token) {
    return closed_watch_.async_send(asio::error_code{}, false, std::forward<Token>(token));
  }

  // The event loop's side.
  std::optional<InterfaceRecord> try_receive() { return queue_.try_receive(); }
  asio::awaitable<std::optional<InterfaceRecord>> receive() { return queue_.receive(); }
  void close() {
    queue_.close();
    // Closing alone would leave a waiting send waiting.
    closed_watch_.cancel();
    closed_watch_.close();
  }

 private:
  driver::BoundedQueue<InterfaceRecord> queue_;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> closed_watch_;
};

}  // namespace quonet_std::interfaces
