/*
 * Wraps the BlueZ calls that concern a remote device: building its object path, reading its
 * properties, and calling its argument-free methods. Property reads go through bluez_get_property,
 * which keeps a missing property apart from a failed call; the typed bluez_read template adds the
 * type check on top. The address class and disconnect helpers build on these and turn errors into
 * an Unreported class or drop them.
 */
#include "quonet_std/interfaces/ble/bluez/device.h"

#include <fmt/format.h>

#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"

namespace quonet_std::interfaces::ble::bluez {

std::optional<BleUuid> bluez_parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  BleUuid out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    // Shifts in one hex digit at a time, two per byte, so the array must start zeroed. For "18"
    // the byte goes from 0x00 to 0x01 and then to 0x18.
    out[n / 2] = static_cast<std::uint8_t>(out[n / 2] << 4 | v);
    ++n;
  }
  return out;
}

std::string bluez_device_path(const BluezAdapter& adapter, const BleAddress& a) {
  // Bytes appear in stored order as two uppercase digits, so a first byte of 0x0B gives
  // "/dev_0B_...".
  return adapter.path + fmt::format("/dev_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

std::string bluez_signal_rule(const char* interface, const char* member, const std::string& path) {
  std::string rule = std::string("type='signal',sender='") + BLUEZ_SERVICE + "',interface='" + interface +
                     "',member='" + member + "'";
  if (!path.empty()) rule += ",path='" + path + "'";
  return rule;
}

asio::awaitable<std::expected<bool, DbusError>> bluez_get_property(const BluezAdapter& adapter, const std::string& path,
                                                                   const char* interface, const char* name,
                                                                   const VariantReader& read, SteadyDeadline until) {
  auto message = dbus_new_call(BLUEZ_SERVICE, path, DBUS_INTERFACE_PROPERTIES, "Get");
  if (message &&
      !dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                DBUS_TYPE_INVALID)) {
    // A call with only part of its arguments must not go out, so it is discarded and an empty
    // pointer is passed on.
    message.reset();
  }
  auto reply = co_await adapter.bus->call(std::move(message), adapter.call_timeout, until);
  if (!reply) {
    // Only this error name means "no such property"; every other error goes to the caller.
    if (reply.error().name == DBUS_ERROR_INVALID_ARGS) co_return false;
    co_return std::unexpected(std::move(reply.error()));
  }
  DBusMessageIter iter;
  if (!dbus_message_iter_init(reply->get(), &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT) {
    co_return std::unexpected(DbusError{DBUS_ERROR_INVALID_SIGNATURE, "property reply without a value"});
  }
  // The iterator points into the reply, so the reader must take its value before returning. Its
  // result is not used here: bluez_read notes a type mismatch in its own lambda.
  read(&iter);
  co_return true;
}

asio::awaitable<std::expected<void, DbusError>> bluez_device_call(const BluezAdapter& adapter, const std::string& path,
                                                                  const char* method, std::chrono::milliseconds timeout,
                                                                  SteadyDeadline until) {
  DbusMessagePtr message = dbus_new_call(BLUEZ_SERVICE, path, DEVICE_IFACE, method);
  auto reply = co_await adapter.bus->call(std::move(message), timeout, until);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, DbusError>{};
}

asio::awaitable<BleAddressClass> ble_address_class(const BluezAdapter& adapter, const std::string& device_path,
                                                   const BleAddress& address) {
  const auto type = co_await bluez_read<std::string>(adapter, device_path, DEVICE_IFACE, "AddressType",
                                                     &dbus_variant_string);
  // A failed read and an absent property end the same way, so callers get a class without handling
  // errors.
  if (!type || !*type) co_return BleAddressClass::Unreported;
  // The ble:: qualifier selects the classifier of the outer namespace instead of this coroutine of
  // the same name.
  co_return ble::ble_address_class(std::optional<std::string_view>(**type), address);
}

asio::awaitable<BleAddressClass> read_peer_address_class(const BluezAdapter& adapter, BleAddress address) {
  const std::string path = bluez_device_path(adapter, address);
  co_return co_await ble_address_class(adapter, path, address);
}

asio::awaitable<void> disconnect_peer(const BluezAdapter& adapter, BleAddress address) {
  // Kept in a local because bluez_device_call takes the path by reference and uses it while this
  // coroutine is suspended.
  const std::string path = bluez_device_path(adapter, address);
  (void)co_await bluez_device_call(adapter, path, "Disconnect", adapter.call_timeout);
}

}  // namespace quonet_std::interfaces::ble::bluez
