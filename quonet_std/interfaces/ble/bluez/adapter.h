#pragma once
// The BlueZ adapter one Bluetooth LE session talks to: its private system
// bus connection, which follows the owner of org.bluez, and the adapter's
// object path.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quonet_std/interfaces/ble/address.h"
#include "quonet_std/interfaces/ble/bluez/dbus_error.h"

namespace quonet_std::interfaces::ble::bluez {

class DbusConnection;

inline constexpr std::string_view BLUEZ_LOG_TARGET = "quonet_std::interfaces::ble::bluez";

struct BluezAdapter {
  std::shared_ptr<DbusConnection> bus;
  std::string path;  // /org/bluez/hci0
  // Of every call to BlueZ.
  std::chrono::milliseconds call_timeout{5000};
};

// The adapter path of a device name (hci0 -> /org/bluez/hci0).
std::string bluez_adapter_path(std::string_view device);

// The adapter a session uses: `device` when given (an error when BlueZ does
// not list it), else hci0 when listed, else the listed adapter whose name
// sorts first; no adapter is an error. The result is the adapter's path.
asio::awaitable<std::expected<std::string, DbusError>> bluez_choose_adapter(const BluezAdapter& bus_only,
                                                                           const std::optional<std::string>& device);
// The name an adapter path ends in (/org/bluez/hci0 -> hci0).
std::string_view bluez_adapter_name(std::string_view path);

// Adapter1.Powered set to true.
asio::awaitable<std::expected<void, DbusError>> bluez_power_on(const BluezAdapter& adapter);
// Adapter1.Address read and parsed.
asio::awaitable<std::expected<BleAddress, DbusError>> bluez_adapter_address(const BluezAdapter& adapter);

// Opens a private connection to the system bus and learns who owns
// org.bluez; only that owner's calls into our objects are served.
asio::awaitable<std::expected<BluezAdapter, DbusError>> open_bluez_adapter(asio::any_io_executor executor,
                                                                          std::string adapter_path);

}  // namespace quonet_std::interfaces::ble::bluez
