/*
 * Builds and sends the calls that register an object path with one of the adapter's BlueZ managers
 * and take it back. Both directions share manager_call; registering waits for the reply, while
 * unregistering does not and reports nothing.
 */
#include "quonet_std/interfaces/ble/bluez/registration.h"

#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"

namespace quonet_std::interfaces::ble::bluez {

namespace {

DbusMessagePtr manager_call(const std::string& adapter_path, const char* interface, const char* method,
                            const std::string& object_path, bool with_options) {
  auto message = dbus_new_call("org.bluez", adapter_path, interface, method);
  if (!message) return nullptr;
  DBusMessageIter iter;
  dbus_message_iter_init_append(message.get(), &iter);
  const char* path = object_path.c_str();
  // The path is checked first because libdbus treats appending a malformed one as a programming
  // error. Registering adds an empty options dictionary after the path, unregistering sends the
  // path alone.
  if (!dbus_validate_path(path, nullptr) || !dbus_message_iter_append_basic(&iter, DBUS_TYPE_OBJECT_PATH, &path) ||
      (with_options && !dbus_append_properties(&iter, {}))) {
    return nullptr;
  }
  return message;
}

}  // namespace

asio::awaitable<std::expected<void, DbusError>> bluez_register(const BluezAdapter& adapter, const char* interface,
                                                               const char* method, const std::string& object_path) {
  DbusMessagePtr message = manager_call(adapter.path, interface, method, object_path, true);
  auto reply = co_await adapter.bus->call(std::move(message), adapter.call_timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, DbusError>{};
}

// Not a coroutine, so that close() can call it from a destructor. Without a connection or a
// message it simply returns.
void bluez_unregister(const std::weak_ptr<DbusConnection>& bus, const std::string& adapter_path, const char* interface,
                      const char* method, const std::string& object_path) {
  const auto connection = bus.lock();
  if (!connection) return;
  auto message = manager_call(adapter_path, interface, method, object_path, false);
  if (!message) return;
  dbus_message_set_no_reply(message.get(), TRUE);
  connection->send(message.get());
}

}  // namespace quonet_std::interfaces::ble::bluez
