#pragma once
// What building a Bluetooth LE interface hands to its constructor.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_std/iface/bounded_queue.h"
#include "quonet_std/iface/peer_event.h"
#include "quonet_std/interfaces/ble/settings.h"

namespace quonet_std::interfaces::ble {

// What the builder hands to the interface's constructor.
struct BleInterfaceSettings {
  std::uint64_t index = 0;
  std::string name;
  BleSettings settings;
  // The transport identity hash: the identity this node shows its peers.
  quonet_core::Hash16 identity{};
  // Peer up and lost notices to the driver.
  std::shared_ptr<driver::BoundedQueue<driver::PeerEvent>> peer_events;
};

}  // namespace quonet_std::interfaces::ble
