#pragma once
// The remote side of the adapter as the central role sees it: device
// objects by address, their properties, and the Device1 calls every central
// task shares (disconnect, the address class).

#include <asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_std/interfaces/ble/address.h"
#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/dbus_error.h"
#include "quonet_std/interfaces/ble/bluez/dbus_message.h"

namespace quonet_std::interfaces::ble::bluez {

inline constexpr const char* BLUEZ_SERVICE = "org.bluez";
inline constexpr const char* DEVICE_IFACE = "org.bluez.Device1";
inline constexpr const char* ADAPTER_IFACE = "org.bluez.Adapter1";
inline constexpr const char* GATT_SERVICE_IFACE = "org.bluez.GattService1";
inline constexpr const char* GATT_CHRC_IFACE = "org.bluez.GattCharacteristic1";
inline constexpr const char* OBJECT_MANAGER_IFACE = "org.freedesktop.DBus.ObjectManager";

using SteadyDeadline = std::chrono::steady_clock::time_point;
inline constexpr SteadyDeadline NO_DEADLINE = SteadyDeadline::max();

// A UUID in its text form (8-4-4-4-12 hex digits, either case); none for
// any other text.
using BleUuid = std::array<std::uint8_t, 16>;
std::optional<BleUuid> bluez_parse_uuid(std::string_view text);

// The object path BlueZ gives the device of `address` under the adapter.
std::string bluez_device_path(const BluezAdapter& adapter, const BleAddress& address);

// A match rule for the signals of org.bluez with this interface and member,
// on `path` when one is given.
std::string bluez_signal_rule(const char* interface, const char* member, const std::string& path = {});

// Reads one property. A property the object does not have (BlueZ answers
// InvalidArgs) is none; a value of another type is an error.
template <typename T>
using PropertyRead = std::expected<std::optional<T>, DbusError>;
using VariantReader = std::function<bool(DBusMessageIter* variant)>;
asio::awaitable<std::expected<bool, DbusError>> bluez_get_property(const BluezAdapter& adapter, const std::string& path,
                                                                   const char* interface, const char* name,
                                                                   const VariantReader& read,
                                                                   SteadyDeadline until = NO_DEADLINE);

// The typed forms of bluez_get_property.
template <typename T>
asio::awaitable<PropertyRead<T>> bluez_read(const BluezAdapter& adapter, const std::string& path, const char* interface,
                                           const char* name, std::optional<T> (*reader)(DBusMessageIter*),
                                           SteadyDeadline until = NO_DEADLINE) {
  std::optional<T> value;
  bool typed = true;
  auto found = co_await bluez_get_property(adapter, path, interface, name, [&](DBusMessageIter* variant) {
    value = reader(variant);
    typed = value.has_value();
    return typed;
  }, until);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::optional<T>{};
  if (!typed) {
    co_return std::unexpected(DbusError{DBUS_ERROR_INVALID_SIGNATURE, std::string("property ") + name +
                                                                          " has an unexpected type"});
  }
  co_return std::move(value);
}

// A method without arguments on a device object, waiting for the reply.
asio::awaitable<std::expected<void, DbusError>> bluez_device_call(const BluezAdapter& adapter, const std::string& path,
                                                                  const char* method, std::chrono::milliseconds timeout,
                                                                  SteadyDeadline until = NO_DEADLINE);

// The class of a device's address from its AddressType (Unreported when
// that cannot be read).
asio::awaitable<BleAddressClass> ble_address_class(const BluezAdapter& adapter, const std::string& device_path,
                                                   const BleAddress& address);
// The same for an address the adapter may know; Unreported when it has no
// such device.
asio::awaitable<BleAddressClass> read_peer_address_class(const BluezAdapter& adapter, BleAddress address);

// Device1.Disconnect of the device of `address`; every error is dropped.
asio::awaitable<void> disconnect_peer(const BluezAdapter& adapter, BleAddress address);

}  // namespace quonet_std::interfaces::ble::bluez
