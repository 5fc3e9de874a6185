#pragma once
// The GATT service every node exports in the peripheral role: the notify,
// write and identity characteristics under the Varimesh service UUID,
// registered with the adapter's GattManager1.

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/dbus_error.h"
#include "quonet_std/interfaces/ble/bluez/registration.h"
#include "quonet_std/interfaces/ble/events.h"

namespace quonet_std::interfaces::ble::bluez {

inline constexpr std::string_view BLE_NOTIFY_CHAR_UUID = "37145b00-442d-4a94-917f-8f42c5da28e4";
inline constexpr std::string_view BLE_WRITE_CHAR_UUID = "37145b00-442d-4a94-917f-8f42c5da28e5";
inline constexpr std::string_view BLE_IDENTITY_CHAR_UUID = "37145b00-442d-4a94-917f-8f42c5da28e6";

// While it lives the application stays registered; dropping it unregisters
// the application, removes its objects, stops its subscriptions and ends
// the stream of write requests. Its path is the application's root.
using GattApplicationHandle = BluezRegistration;

asio::awaitable<std::expected<GattApplicationHandle, DbusError>> register_gatt_application(
    std::string name, const BluezAdapter& adapter, BleEventSender events, quonet_core::Hash16 identity);

}  // namespace quonet_std::interfaces::ble::bluez
