#pragma once
// D-Bus messages as the BlueZ client and object server build and read them:
// an owning pointer, the few property value types the exported objects
// carry, and readers of the arguments BlueZ sends us. Every value read from
// a message is outside input: its type is checked before it is taken.
//
// Internal to this folder: the face headers (gatt.h, advertisement.h) keep
// libdbus out of their includers.

#include <dbus/dbus.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/interfaces/ble/address.h"
#include "quonet_std/interfaces/ble/bluez/dbus_error.h"

namespace quonet_std::interfaces::ble::bluez {

struct DbusMessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using DbusMessagePtr = std::unique_ptr<DBusMessage, DbusMessageUnref>;

// Takes a new reference to `message`.
inline DbusMessagePtr dbus_message_ref_ptr(DBusMessage* message) { return DbusMessagePtr(dbus_message_ref(message)); }

struct DbusObjectPath {
  std::string value;
};

// Manufacturer data: company identifier to bytes (a{qv}, each value ay).
using DbusManufacturerData = std::map<std::uint16_t, quonet_core::Bytes>;

// The property values our objects export.
using DbusProperty = std::variant<std::string, DbusObjectPath, bool, std::uint16_t, std::vector<std::string>,
                                  quonet_core::Bytes, std::vector<DbusObjectPath>, DbusManufacturerData>;

using DbusProperties = std::vector<std::pair<std::string, DbusProperty>>;

// One interface of an object with its properties, in export order.
struct DbusInterfaceProperties {
  std::string name;
  DbusProperties properties;
};

// Appenders; false when libdbus ran out of memory.
bool dbus_append_property(DBusMessageIter* iter, const DbusProperty& value);  // as a variant
bool dbus_append_properties(DBusMessageIter* iter, const DbusProperties& properties);  // a{sv}
bool dbus_append_bytes(DBusMessageIter* iter, quonet_core::ByteView bytes);  // ay

// A method call to `destination`; none when libdbus ran out of memory.
DbusMessagePtr dbus_new_call(const char* destination, const std::string& path, const char* interface,
                             const char* method);

// The error carried by an error reply.
DbusError dbus_error_of(DBusMessage* reply);

// The options BlueZ passes to ReadValue, WriteValue and the Acquire
// methods; keys we do not use are skipped, known keys of the wrong type
// refuse the call.
struct GattRequestOptions {
  std::optional<std::uint16_t> offset;
  std::optional<std::uint16_t> mtu;
  std::optional<std::string> device;  // an object path
  std::optional<std::string> link;
};
std::expected<GattRequestOptions, std::string> dbus_read_gatt_options(DBusMessage* message);

// Reads the first argument as bytes (ay); none for anything else.
std::optional<quonet_core::Bytes> dbus_read_first_bytes(DBusMessage* message);

// Reads the first argument as a string (s or o); none for anything else.
std::optional<std::string> dbus_read_first_string(DBusMessage* message);

// Readers of the value inside a variant (`variant` points at it); none when
// it holds another type. Strings read s or o; manufacturer data skips the
// companies whose value is not a byte array.
std::optional<bool> dbus_variant_bool(DBusMessageIter* variant);
std::optional<std::int16_t> dbus_variant_int16(DBusMessageIter* variant);
std::optional<std::uint16_t> dbus_variant_uint16(DBusMessageIter* variant);
std::optional<std::string> dbus_variant_string(DBusMessageIter* variant);
std::optional<std::vector<std::string>> dbus_variant_strings(DBusMessageIter* variant);
std::optional<quonet_core::Bytes> dbus_variant_bytes(DBusMessageIter* variant);
std::optional<DbusManufacturerData> dbus_variant_manufacturer_data(DBusMessageIter* variant);

// Calls `entry` with each key and value (a variant) of the a{sv} at `iter`;
// false when `iter` does not point at one.
bool dbus_for_each_property(DBusMessageIter* iter,
                            const std::function<void(std::string_view key, DBusMessageIter* variant)>& entry);

// One object of a GetManagedObjects reply (a{oa{sa{sv}}}) with the names
// of its interfaces.
struct DbusManagedObject {
  std::string path;
  std::vector<std::string> interfaces;
};
std::expected<std::vector<DbusManagedObject>, std::string> dbus_read_managed_objects(DBusMessage* reply);

// The object path an InterfacesAdded or InterfacesRemoved signal names, and
// whether `interface` is among its interfaces (a{sa{sv}} or as).
struct DbusInterfacesSignal {
  std::string path;
  bool has_interface = false;
};
std::optional<DbusInterfacesSignal> dbus_read_interfaces_signal(DBusMessage* signal, std::string_view interface);

// A PropertiesChanged signal of `interface`: calls `entry` for each changed
// property; false when the signal is malformed or of another interface.
bool dbus_read_properties_changed(DBusMessage* signal, std::string_view interface,
                                  const std::function<void(std::string_view key, DBusMessageIter* variant)>& entry);

// The Bluetooth address of a device object path (…/dev_AA_BB_CC_DD_EE_FF).
std::optional<BleAddress> ble_address_of_device_path(std::string_view path);

// `text` without control characters, cut to `limit` bytes, for log lines.
std::string dbus_printable(std::string_view text, std::size_t limit = 96);

}  // namespace quonet_std::interfaces::ble::bluez
