#pragma once
// A node for the client benchmarks: system clock and random source, the
// default table caps, no watchdog, not attached to any daemon.

#include <cstddef>
#include <memory>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/assembly/client.h"
#include "quonet_std/clock.h"

namespace quonet_bench {

inline std::unique_ptr<quonet_std::driver::VarimeshNode> bench_client_node(std::size_t data_channel_capacity = 256) {
  auto clock = std::make_shared<quonet_std::SystemClock>();
  quonet_core::transport::Transport t(
      {}, *clock, quonet_core::transport::new_embedded_storage(quonet_core::transport::StorageCaps::default_caps()),
      quonet_core::generate_identity(quonet_core::system_random()));
  auto holder = std::make_shared<quonet_std::driver::NodeCoreHolder>(
      clock, nullptr, std::move(t), quonet_core::node::NodeSettings{}, quonet_core::system_random());
  quonet_std::driver::NodeHandleSettings settings;
  settings.watchdog = false;
  settings.data_channel_capacity = data_channel_capacity;
  return std::make_unique<quonet_std::driver::VarimeshNode>(holder, std::move(settings));
}

}  // namespace quonet_bench
