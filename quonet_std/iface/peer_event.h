#pragma once
// A peer of an interface came or went: what an interface that keeps track
// of its peers tells the event loop, which hands it to the core.

#include "quonet_core/bytes.h"
#include "quonet_core/transport/types.h"

namespace quonet_std::driver {

struct PeerEvent {
  quonet_core::InterfaceId interface = 0;
  bool up = false;
  quonet_core::Hash16 peer{};
};

}  // namespace quonet_std::driver
