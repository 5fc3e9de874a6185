#pragma once
// The core as the driver holds it: one node behind the core mutex.

#include "quonet_core/node/node.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std::driver {

// The node over the runtime's storage; the storage type is bound statically,
// so it is the core's own node type.
using StdNodeCore = quonet_core::node::NodeCore;
using SharedCore = TrackedMutex<StdNodeCore>;

}  // namespace quonet_std::driver
