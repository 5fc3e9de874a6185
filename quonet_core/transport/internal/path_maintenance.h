#pragma once
// Two corrections of the path table that other layers ask for: forgetting
// the paths that depended on a peer that went away, and moving a path to the
// hop count a validated proof showed.

#include <cstdint>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/transport/operations.h"
#include "quonet_core/transport/transport.h"
#include "quonet_core/transport/tunnel_synthesis.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {}  // namespace quonet_core::transport
