#pragma once
// The central role's discovery: windows of 2000 ms in which the adapter
// looks for LE devices offering our service, each device BlueZ lists or
// adds in a window reported to the interface task as AdvertSeen, and a
// pause of the discovery interval between two windows. No decision is
// taken here.

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/events.h"

namespace quonet_std::interfaces::ble::bluez {

inline constexpr std::chrono::milliseconds BLE_DISCOVERY_WINDOW{2000};

// Runs until a send on the event channel fails; `name` only labels the log
// lines.
asio::awaitable<void> run_ble_discovery(std::string name, BluezAdapter adapter, std::chrono::nanoseconds interval,
                                        BleEventSender events);

}  // namespace quonet_std::interfaces::ble::bluez
