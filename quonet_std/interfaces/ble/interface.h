#pragma once
// The Bluetooth LE interface: one long-lived task that runs BlueZ sessions
// one after the other. A session opens its own private bus connection,
// powers the adapter, registers the GATT application and advertisement,
// starts the discovery and then serves the driver's outbound queue, the
// internal event channel, the dial deadline and a one-second tick until the
// driver lets the interface go. A session that cannot start, or whose
// BlueZ goes away (org.bluez changes owner), is started again 10 s later
// with fresh state.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/ble/interface_settings.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::ble {

inline constexpr std::chrono::seconds BLE_RETRY_DELAY{10};
inline constexpr std::chrono::seconds BLE_TICK_PERIOD{1};
inline constexpr std::uint32_t BLE_BITRATE = 700000;
// Both queues, whatever the section's buffer size: a BLE link drains slowly
// and in bursts.
inline constexpr std::size_t BLE_QUEUE_CAPACITY = 256;

// Makes the queues and the statistics, starts the task on `runtime` and
// returns at once; BlueZ is reached by the task.
std::expected<driver::InterfaceEntry, RuntimeError> new_ble_interface(const asio::any_io_executor& runtime,
                                                                      BleInterfaceSettings settings);

}  // namespace quonet_std::interfaces::ble
