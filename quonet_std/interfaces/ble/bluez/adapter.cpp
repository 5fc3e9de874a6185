#include "quonet_std/interfaces/ble/bluez/adapter.h"

#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"

namespace quonet_std::interfaces::ble::bluez {

std::string bluez_adapter_path(std::string_view device) { return "/org/bluez/" + std::string(device); }

asio::awaitable<std::expected<BluezAdapter, DbusError>> open_bluez_adapter(asio::any_io_executor executor,
                                                                          std::string adapter_path) {
  auto bus = co_await DbusConnection::open_system(std::move(executor));
  if (!bus) co_return std::unexpected(std::move(bus.error()));
  co_await (*bus)->follow_name_owner("org.bluez");
  co_return BluezAdapter{std::move(*bus), std::move(adapter_path)};
}

}  // namespace quonet_std::interfaces::ble::bluez
