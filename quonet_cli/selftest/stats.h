#pragma once
// The record where the self-test's runner, its two event tasks and its send
// loops meet: counters, flags and receive bookkeeping behind one mutex, three
// values behind mutexes of their own, and three latched notifications. The
// tasks count and signal; the runner reads snapshots and waits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "quonet_cli/selftest/counters.h"
#include "quonet_core/identity.h"
#include "quonet_core/link_id.h"
#include "quonet_std/sync_ext.h"

namespace quonet_cli::selftest {

// A notification that is remembered when nobody waits: the next wait sees it
// at once. Signalled from any thread; waited on by one task at a time.
class Notify {
 public:
  explicit Notify(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  void notify_one() {
    fired_.store(true, std::memory_order_release);
    channel_.try_send(asio::error_code{}, true);
  }
  // Consumes the pending notification, or waits for the next one.
  asio::awaitable<void> wait();
  // Whether it was ever given: for a waiter that polls beside other waits.
  bool fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
  std::atomic<bool> fired_{false};
};

template <typename T>
using Slot = quonet_std::TrackedMutex<std::optional<T>>;

struct SelftestStats {
  explicit SelftestStats(const asio::any_io_executor& executor)
      : path_known_a(executor), path_known_b(executor), link_established_b(executor) {}

  quonet_std::TrackedMutex<SelftestCounters> counters;
  Slot<quonet_core::Ed25519Key> peer_signing_key;
  Slot<quonet_core::link::LinkId> link_id_b;
  Slot<std::uint64_t> link_death;
  Notify path_known_a;
  Notify path_known_b;
  Notify link_established_b;
};

// Client A's view of the test link, filled by A's event task.
using LinkIdSlot = Slot<quonet_core::link::LinkId>;

template <typename T>
void put(Slot<T>& slot, const T& value) {
  *quonet_std::lock_or_recover(slot) = value;
}

template <typename T>
std::optional<T> read(Slot<T>& slot) {
  return *quonet_std::lock_or_recover(slot);
}

}  // namespace quonet_cli::selftest
