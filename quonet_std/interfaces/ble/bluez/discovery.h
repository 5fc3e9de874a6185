#pragma once
// The central role's discovery: windows of 2000 ms in which the adapter
// looks for LE devices offering our service, each device BlueZ lists or
// adds in a window reported to the interface task as AdvertSeen, and a
// pause of the discovery interval between two windows. No decision is
// taken here.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "quonet_std/iface/task_wakeup.h"
#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/events.h"

namespace quonet_std::interfaces::ble::bluez {

inline constexpr std::chrono::milliseconds BLE_DISCOVERY_WINDOW{2000};

// The interface task's hold on its discovery: stop() ends it at its next
// step, the pause between two windows at once, without cancelling any wait.
struct BleDiscoveryStop {
  bool stopped = false;
  SharedWakeup wakeup = std::make_shared<TaskWakeup>();
  void stop() {
    stopped = true;
    wakeup->wake();
  }
};

// Runs until a send on the event channel fails or `stop` is used; `name`
// only labels the log lines.
asio::awaitable<void> run_ble_discovery(std::string name, BluezAdapter adapter, std::chrono::nanoseconds interval,
                                        BleEventSender events, std::shared_ptr<BleDiscoveryStop> stop = nullptr);

}  // namespace quonet_std::interfaces::ble::bluez
