#pragma once
// A node core on the system clock with the compact tables, as tests make it
// that run a node or its services without the node builder.

#include <memory>
#include <optional>
#include <utility>

#include "quonet_core/identity.h"
#include "quonet_core/node/node.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/transport.h"
#include "quonet_std/clock.h"
#include "quonet_std/driver/core_holder.h"

namespace quonet_std_test {

// A fresh identity unless one is given.
inline std::shared_ptr<quonet_std::driver::NodeCoreHolder> compact_core_holder(
    quonet_core::transport::TransportConfig config = {}, std::optional<quonet_core::Identity> identity = std::nullopt,
    quonet_core::node::NodeSettings settings = {}) {
  namespace qt = quonet_core::transport;
  auto clock = std::make_shared<quonet_std::SystemClock>();
  qt::Transport transport(config, *clock, qt::new_embedded_storage(qt::StorageCaps::compact_caps()),
                          identity ? std::move(*identity) : quonet_core::generate_identity(quonet_core::system_random()));
  return std::make_shared<quonet_std::driver::NodeCoreHolder>(clock, nullptr, std::move(transport),
                                                              std::move(settings), quonet_core::system_random());
}

}  // namespace quonet_std_test
