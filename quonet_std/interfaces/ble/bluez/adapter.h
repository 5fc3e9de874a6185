#pragma once
// The BlueZ adapter one Bluetooth LE session talks to: its private system
// bus connection, which follows the owner of org.bluez, and the adapter's
// object path.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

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

// Opens a private connection to the system bus and learns who owns
// org.bluez; only that owner's calls into our objects are served.
asio::awaitable<std::expected<BluezAdapter, DbusError>> open_bluez_adapter(asio::any_io_executor executor,
                                                                          std::string adapter_path);

}  // namespace quonet_std::interfaces::ble::bluez
