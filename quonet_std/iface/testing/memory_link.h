#pragma once
// Two interfaces joined in memory: whatever one side's event loop queues
// for sending arrives whole in the other side's inbound queue, in order.
// Tests, benchmarks and simulators join nodes of one process with it; the
// receiving transport counts the hop as on any real interface.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <utility>

#include "quonet_std/iface/interface_entry.h"

namespace quonet_std::driver {

struct MemoryLinkState;

// Ends both directions: each side then sees its inbound queue end, as when
// a real connection drops.
class MemoryLinkControl {
 public:
  explicit MemoryLinkControl(std::shared_ptr<MemoryLinkState> state) : state_(std::move(state)) {}
  void sever();
  // Frames bound for side a wait while held, as on a stalled medium; once
  // let go they go on in order.
  void hold_toward_a(bool held);
  // Frames carried from side a to b, and from b to a.
  std::uint64_t carried_a_to_b() const;
  std::uint64_t carried_b_to_a() const;

 private:
  std::shared_ptr<MemoryLinkState> state_;
};

struct MemoryLink {
  InterfaceEntry a;
  InterfaceEntry b;
  MemoryLinkControl control;
};

// Side a lives on `executor_a` (the node runtime of its node), side b on
// `executor_b`. Each side's carrier runs on its own node's runtime.
MemoryLink make_memory_link(const asio::any_io_executor& executor_a, InterfaceSettings settings_a,
                            const asio::any_io_executor& executor_b, InterfaceSettings settings_b);

}  // namespace quonet_std::driver
