// D-Bus messages as BlueZ or any other caller on the bus may send them to
// our exported objects: the options of ReadValue and the Acquire calls, the
// first string of a reply or an error, and the device path an AcquireWrite
// names; and what the central role reads out of BlueZ: object listings,
// InterfacesAdded/Removed, PropertiesChanged and property values. libdbus checks the wire format; what we read out of a valid
// message must still never be taken without its type checked.
//
// Input: one marshalled message.

#include <dbus/dbus.h>
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <cstdint>
#include <cstdlib>

#include "quonet_std/interfaces/ble/bluez/dbus_message.h"

namespace bluez = quonet_std::interfaces::ble::bluez;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* message =
      dbus_message_demarshal(reinterpret_cast<const char*>(data), static_cast<int>(size), &error);
  dbus_error_free(&error);
  if (message == nullptr) return 0;
  const bluez::DbusMessagePtr owned(message);
  if (const auto options = bluez::dbus_read_gatt_options(message); options && options->device) {
    // An address read from a path writes back as the path's last 17 bytes.
    if (const auto address = bluez::ble_address_of_device_path(*options->device)) {
      std::string text = quonet_std::interfaces::ble::fmt_ble_address(*address);
      std::replace(text.begin(), text.end(), ':', '_');
      const std::string& path = *options->device;
      if (path.size() < text.size() ||
          strcasecmp(path.substr(path.size() - text.size()).c_str(), text.c_str()) != 0) {
        std::abort();
      }
    }
    (void)bluez::dbus_printable(*options->device);
  }
  if (const auto text = bluez::dbus_read_first_string(message)) {
    (void)bluez::ble_address_of_device_path(*text);
    if (bluez::dbus_printable(*text, 16).size() > 19) std::abort();
  }
  if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_ERROR) (void)bluez::dbus_error_of(message);

  if (const auto objects = bluez::dbus_read_managed_objects(message)) {
    for (const auto& object : *objects) (void)bluez::ble_address_of_device_path(object.path);
  }
  (void)bluez::dbus_read_interfaces_signal(message, "org.bluez.Device1");
  (void)bluez::dbus_read_first_bytes(message);
  const auto read_all = [](std::string_view, DBusMessageIter* variant) {
    (void)bluez::dbus_variant_bool(variant);
    (void)bluez::dbus_variant_int16(variant);
    (void)bluez::dbus_variant_uint16(variant);
    (void)bluez::dbus_variant_string(variant);
    (void)bluez::dbus_variant_strings(variant);
    (void)bluez::dbus_variant_bytes(variant);
    if (const auto data = bluez::dbus_variant_manufacturer_data(variant)) {
      for (const auto& [company, bytes] : *data) (void)bytes.size();
    }
  };
  DBusMessageIter iter;
  if (dbus_message_iter_init(message, &iter)) {
    // A Get reply: the value itself.
    if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) read_all("", &iter);
    (void)bluez::dbus_for_each_property(&iter, read_all);
  }
  for (const char* interface : {"org.bluez.Device1", "org.bluez.GattCharacteristic1"}) {
    (void)bluez::dbus_read_properties_changed(message, interface, read_all);
  }
  return 0;
}
