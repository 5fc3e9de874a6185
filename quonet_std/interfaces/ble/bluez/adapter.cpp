/*
 * Picks, powers and reads a BlueZ adapter through D-Bus calls. open_bluez_adapter comes first, as
 * the other coroutines need its bus connection; bluez_choose_adapter then finds the path that the
 * power and address calls use. Each call is bounded by the adapter's call_timeout, and failures
 * come back as DbusError values, some of them made here when a reply arrives but holds nothing
 * usable.
 */
#include "quonet_std/interfaces/ble/bluez/adapter.h"

#include <algorithm>
#include <array>
#include <vector>

#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"
#include "quonet_std/interfaces/ble/bluez/dbus_message.h"
#include "quonet_std/interfaces/ble/bluez/device.h"
#include "quonet_std/interfaces/ble/settings.h"

namespace quonet_std::interfaces::ble::bluez {

namespace {

// The trailing slash matters: names are cut off right after this prefix, and the search for a
// deeper level starts there.
constexpr std::string_view ADAPTER_PREFIX = "/org/bluez/";
constexpr std::string_view DEFAULT_ADAPTER = "hci0";

}  // namespace

std::string bluez_adapter_path(std::string_view device) { return std::string(ADAPTER_PREFIX) + std::string(device); }

std::string_view bluez_adapter_name(std::string_view path) {
  const auto slash = path.rfind('/');
  // Text without a slash is returned whole. The result is a view into path and must not outlive
  // it.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only the bus and the timeout of bus_only are read, so its path need not be known yet.
asio::awaitable<std::expected<std::string, DbusError>> bluez_choose_adapter(const BluezAdapter& bus_only,
                                                                           const std::optional<std::string>& device) {
  DbusMessagePtr query = dbus_new_call(BLUEZ_SERVICE, "/", OBJECT_MANAGER_IFACE, "GetManagedObjects");
  auto reply = co_await bus_only.bus->call(std::move(query), bus_only.call_timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto objects = dbus_read_managed_objects(reply->get());
  if (!objects) co_return std::unexpected(DbusError{DBUS_ERROR_INVALID_SIGNATURE, objects.error()});
  // Adapters sit right below /org/bluez; their devices one level further.
  std::vector<std::string> names;
  for (const auto& object : *objects) {
    const std::string_view path = object.path;
    // /org/bluez/hci0 passes, while /org/bluez/hci0/dev_X has another slash after the prefix and
    // is skipped.
    if (!path.starts_with(ADAPTER_PREFIX) || path.find('/', ADAPTER_PREFIX.size()) != std::string_view::npos) continue;
    // The path alone is not proof; the object must also carry the adapter interface.
    if (std::find(object.interfaces.begin(), object.interfaces.end(), ADAPTER_IFACE) == object.interfaces.end()) {
      continue;
    }
    names.emplace_back(path.substr(ADAPTER_PREFIX.size()));
  }
  if (device) {
    // A named device that is not listed is an error, with no fallback to another adapter.
    if (std::find(names.begin(), names.end(), *device) == names.end()) {
      co_return std::unexpected(DbusError{"org.bluez.Error.NoSuchAdapter", "no Bluetooth adapter " + *device});
    }
    co_return bluez_adapter_path(*device);
  }
  if (names.empty()) co_return std::unexpected(DbusError{"org.bluez.Error.NoSuchAdapter", "no Bluetooth adapter"});
  if (std::find(names.begin(), names.end(), DEFAULT_ADAPTER) != names.end()) {
    co_return bluez_adapter_path(DEFAULT_ADAPTER);
  }
  // Names compare as text, so hci10 sorts before hci2. The empty list was ruled out above, so the
  // iterator can be dereferenced.
  co_return bluez_adapter_path(*std::min_element(names.begin(), names.end()));
}

asio::awaitable<std::expected<void, DbusError>> bluez_power_on(const BluezAdapter& adapter) {
  auto message = dbus_new_call(BLUEZ_SERVICE, adapter.path, DBUS_INTERFACE_PROPERTIES, "Set");
  if (message) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(message.get(), &iter);
    const char* interface = ADAPTER_IFACE;
    const char* name = "Powered";
    // Properties.Set takes interface, property name and value in this order, the value as a
    // variant.
    if (!dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &interface) ||
        !dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &name) ||
        !dbus_append_property(&iter, DbusProperty{true})) {
      // An append fails when memory runs out. The half-built message is dropped so that a call
      // with missing arguments is not sent.
      message.reset();
    }
  }
  auto reply = co_await adapter.bus->call(std::move(message), adapter.call_timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, DbusError>{};
}

asio::awaitable<std::expected<BleAddress, DbusError>> bluez_adapter_address(const BluezAdapter& adapter) {
  auto text = co_await bluez_read<std::string>(adapter, adapter.path, ADAPTER_IFACE, "Address", &dbus_variant_string);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Two layers: the outer result tells whether the read worked, the inner one whether a string was
  // there.
  if (*text) {
    const std::array<std::string, 1> values{**text};
    auto entries = parse_ble_peer_entry("Address", values);
    // The parser is the one for configured peer entries and can return several entries or other
    // kinds, so exactly one address is required.
    if (entries && entries->size() == 1 && entries->front().kind == BlePeerEntry::Kind::Address) {
      co_return entries->front().bytes;
    }
  }
  // Covers both a missing and an unparsable address; the text is limited to 64 for the message.
  co_return std::unexpected(
      DbusError{DBUS_ERROR_INVALID_ARGS, "adapter address unreadable: " + dbus_printable(text->value_or(""), 64)});
}

asio::awaitable<std::expected<BluezAdapter, DbusError>> open_bluez_adapter(asio::any_io_executor executor,
                                                                          std::string adapter_path) {
  auto bus = co_await DbusConnection::open_system(std::move(executor));
  if (!bus) co_return std::unexpected(std::move(bus.error()));
  std::string owner = "org.bluez";
  // Awaited before the adapter is handed out, since the advertisement's Release handler compares
  // callers with this owner.
  co_await (*bus)->follow_name_owner(std::move(owner));
  co_return BluezAdapter{std::move(*bus), std::move(adapter_path)};
}

}  // namespace quonet_std::interfaces::ble::bluez
