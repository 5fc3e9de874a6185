#pragma once
// The advertisement object this node registers with the adapter's
// LEAdvertisingManager1: the service UUID, the node record under company
// 0xFFFF and the local name.

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/dbus_error.h"
#include "quonet_std/interfaces/ble/bluez/registration.h"

namespace quonet_std::interfaces::ble::bluez {

// While it lives the advertisement stays registered; dropping it sends
// UnregisterAdvertisement and removes the object.
using BleAdvertisementRegistration = BluezRegistration;

asio::awaitable<std::expected<BleAdvertisementRegistration, DbusError>> register_ble_advertisement(
    const BluezAdapter& adapter, std::string name, quonet_core::Hash16 identity, unsigned free_slots);

}  // namespace quonet_std::interfaces::ble::bluez
