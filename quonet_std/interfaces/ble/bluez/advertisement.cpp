/*
 * Publishes the node's Bluetooth LE advertisement through BlueZ. The advertisement is an object
 * exported on our own bus connection, and BlueZ is then told its path and reads the properties
 * from it, so the export must come before the registration. BleAdvertisement holds what is needed
 * to undo both steps, and its close works from any stage. The connection is held weakly there, so
 * an advertisement by itself does not keep the bus open.
 */
#include "quonet_std/interfaces/ble/bluez/advertisement.h"

#include <atomic>

#include "quonet_core/log.h"
#include "quonet_std/interfaces/ble/advert.h"
#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"
#include "quonet_std/interfaces/ble/bluez/dbus_objects.h"

namespace quonet_std::interfaces::ble::bluez {

namespace log = quonet_core::log;

namespace {

constexpr const char* ADV_MANAGER_IFACE = "org.bluez.LEAdvertisingManager1";
constexpr const char* ADV_IFACE = "org.bluez.LEAdvertisement1";

// Gives each advertisement in the process its own object path, so a new one does not collide with
// one still exported.
std::atomic<unsigned> next_advertisement{1};

}  // namespace

struct BleAdvertisement final : BluezRegistered {
  std::weak_ptr<DbusConnection> bus;
  std::string adapter_path;
  std::unique_ptr<DbusObjectTree> tree;
  bool registered = false;

  // May run more than once: the flag is cleared, so UnregisterAdvertisement is sent only after a
  // successful registration and not repeated.
  void close() override {
    tree.reset();
    if (registered) bluez_unregister(bus, adapter_path, ADV_MANAGER_IFACE, "UnregisterAdvertisement", path);
    registered = false;
  }
};

asio::awaitable<std::expected<BleAdvertisementRegistration, DbusError>> register_ble_advertisement(
    const BluezAdapter& adapter, std::string name, quonet_core::Hash16 identity, unsigned free_slots) {
  if (!adapter.bus || !adapter.bus->connected()) {
    co_return std::unexpected(DbusError{DBUS_ERROR_DISCONNECTED, "not connected to the bus"});
  }
  // Built once, so the slot count advertised is the one passed in; a different count takes a new
  // registration.
  const auto record = ble_advert_record(identity, free_slots);
  const std::string local_name = ble_local_name(identity);
  auto advert = std::make_shared<BleAdvertisement>();
  advert->bus = adapter.bus;
  advert->adapter_path = adapter.path;
  // fetch_add returns the old value, so the first path ends in adv1.
  advert->path = "/org/quonet/ble/adv" + std::to_string(next_advertisement.fetch_add(1));

  DbusExportedObject object;
  object.path = advert->path;
  object.interfaces.push_back(
      {ADV_IFACE,
       {{"Type", std::string("peripheral")},
        {"ServiceUUIDs", std::vector<std::string>{std::string(BLE_SERVICE_UUID_TEXT)}},
        {"ManufacturerData", DbusManufacturerData{{BLE_COMPANY_ID, quonet_core::Bytes(record.begin(), record.end())}}},
        {"LocalName", local_name},
        {"Discoverable", true}}});
  // BlueZ calls Release when it drops the advertisement by itself; only
  // BlueZ may.
  object.on_call = [bus = advert->bus](std::shared_ptr<DbusIncomingCall> call) {
    if (!dbus_message_is_method_call(call->message(), ADV_IFACE, "Release")) {
      call->answer_error(DBUS_ERROR_UNKNOWN_METHOD, "no such method");
      return;
    }
    const auto connection = bus.lock();
    // The empty check comes first in meaning: while no owner of the BlueZ name is known, nobody is
    // accepted. The sender is compared by its bus name.
    if (!connection || connection->name_owner().empty() || call->sender() != connection->name_owner()) {
      call->answer_error(BLUEZ_ERROR_NOT_AUTHORIZED, "only BlueZ may call this");
      return;
    }
    call->answer_empty();
  };
  std::vector<DbusExportedObject> objects;
  objects.push_back(std::move(object));
  // The tree takes over the object and its handler; exported() reports whether the path could be
  // claimed.
  advert->tree = std::make_unique<DbusObjectTree>(adapter.bus, advert->path, false, std::move(objects));
  if (!advert->tree->exported()) {
    co_return std::unexpected(DbusError{DBUS_ERROR_OBJECT_PATH_IN_USE, "advertisement object not exported"});
  }
  BleAdvertisementRegistration registration(advert);

  auto registered = co_await bluez_register(adapter, ADV_MANAGER_IFACE, "RegisterAdvertisement", advert->path);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  // Set only after BlueZ has accepted. On the error return above it stays false, so close
  // withdraws the object without asking BlueZ to unregister it.
  advert->registered = true;
  log::messagef(BLUEZ_LOG_TARGET, log::Level::Info,
                "BLE {}: advertising as {} (service {}, dual-role record present, identity hint {}, free incoming "
                "slots {})",
                name, local_name, BLE_SERVICE_UUID_TEXT, fmt_identity_hint(ble_identity_hint(identity)), free_slots);
  co_return registration;
}

}  // namespace quonet_std::interfaces::ble::bluez
