#include "quonet_std/interfaces/ble/bluez/dbus_message.h"

#include <cstring>

namespace quonet_std::interfaces::ble::bluez {

namespace {

// Closes `sub` into `iter` whatever happened inside, so that an
// out-of-memory failure leaves no container open.
bool close_container(DBusMessageIter* iter, DBusMessageIter* sub, bool ok) {
  if (!ok) {
    dbus_message_iter_abandon_container(iter, sub);
    return false;
  }
  return dbus_message_iter_close_container(iter, sub) != 0;
}

bool append_string(DBusMessageIter* iter, int type, const std::string& text) {
  const char* ptr = text.c_str();
  return dbus_message_iter_append_basic(iter, type, &ptr) != 0;
}

bool append_strings(DBusMessageIter* iter, int type, const char* element, const auto& items) {
  DBusMessageIter array;
  if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, element, &array)) return false;
  bool ok = true;
  for (const auto& item : items) {
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, DbusObjectPath>) {
      ok = ok && append_string(&array, type, item.value);
    } else {
      ok = ok && append_string(&array, type, item);
    }
  }
  return close_container(iter, &array, ok);
}

bool append_manufacturer_data(DBusMessageIter* iter, const DbusManufacturerData& data) {
  DBusMessageIter dict;
  if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{qv}", &dict)) return false;
  bool ok = true;
  for (const auto& [company, bytes] : data) {
    DBusMessageIter entry;
    if (!ok || !dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) {
      ok = false;
      break;
    }
    const dbus_uint16_t key = company;
    bool entry_ok = dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT16, &key) != 0;
    DBusMessageIter variant;
    if (entry_ok && dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "ay", &variant)) {
      entry_ok = close_container(&entry, &variant, dbus_append_bytes(&variant, bytes));
    } else {
      entry_ok = false;
    }
    ok = close_container(&dict, &entry, entry_ok);
  }
  return close_container(iter, &dict, ok);
}

const char* signature_of(const DbusProperty& value) {
  struct Visitor {
    const char* operator()(const std::string&) const { return "s"; }
    const char* operator()(const DbusObjectPath&) const { return "o"; }
    const char* operator()(bool) const { return "b"; }
    const char* operator()(std::uint16_t) const { return "q"; }
    const char* operator()(const std::vector<std::string>&) const { return "as"; }
    const char* operator()(const quonet_core::Bytes&) const { return "ay"; }
    const char* operator()(const std::vector<DbusObjectPath>&) const { return "ao"; }
    const char* operator()(const DbusManufacturerData&) const { return "a{qv}"; }
  };
  return std::visit(Visitor{}, value);
}

bool append_value(DBusMessageIter* iter, const DbusProperty& value) {
  struct Visitor {
    DBusMessageIter* iter;
    bool operator()(const std::string& v) const { return append_string(iter, DBUS_TYPE_STRING, v); }
    bool operator()(const DbusObjectPath& v) const { return append_string(iter, DBUS_TYPE_OBJECT_PATH, v.value); }
    bool operator()(bool v) const {
      const dbus_bool_t b = v ? TRUE : FALSE;
      return dbus_message_iter_append_basic(iter, DBUS_TYPE_BOOLEAN, &b) != 0;
    }
    bool operator()(std::uint16_t v) const {
      const dbus_uint16_t q = v;
      return dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT16, &q) != 0;
    }
    bool operator()(const std::vector<std::string>& v) const {
      return append_strings(iter, DBUS_TYPE_STRING, "s", v);
    }
    bool operator()(const quonet_core::Bytes& v) const { return dbus_append_bytes(iter, v); }
    bool operator()(const std::vector<DbusObjectPath>& v) const {
      return append_strings(iter, DBUS_TYPE_OBJECT_PATH, "o", v);
    }
    bool operator()(const DbusManufacturerData& v) const { return append_manufacturer_data(iter, v); }
  };
  return std::visit(Visitor{iter}, value);
}

// The value inside a variant when it has the basic type `type`.
template <typename T>
std::optional<T> variant_basic(DBusMessageIter* variant, int type) {
  DBusMessageIter inner;
  dbus_message_iter_recurse(variant, &inner);
  if (dbus_message_iter_get_arg_type(&inner) != type) return std::nullopt;
  T value{};
  dbus_message_iter_get_basic(&inner, &value);
  return value;
}

std::optional<std::string> variant_text(DBusMessageIter* variant, int type) {
  const auto ptr = variant_basic<const char*>(variant, type);
  if (!ptr || *ptr == nullptr) return std::nullopt;
  return std::string(*ptr);
}

}  // namespace

bool dbus_append_bytes(DBusMessageIter* iter, quonet_core::ByteView bytes) {
  DBusMessageIter array;
  if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "y", &array)) return false;
  const unsigned char* data = bytes.data();
  static const unsigned char none = 0;
  if (data == nullptr) data = &none;
  const bool ok =
      dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size())) != 0;
  return close_container(iter, &array, ok);
}

bool dbus_append_property(DBusMessageIter* iter, const DbusProperty& value) {
  DBusMessageIter variant;
  if (!dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, signature_of(value), &variant)) return false;
  return close_container(iter, &variant, append_value(&variant, value));
}

bool dbus_append_properties(DBusMessageIter* iter, const DbusProperties& properties) {
  DBusMessageIter dict;
  if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{sv}", &dict)) return false;
  bool ok = true;
  for (const auto& [name, value] : properties) {
    DBusMessageIter entry;
    if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) {
      ok = false;
      break;
    }
    const bool entry_ok = append_string(&entry, DBUS_TYPE_STRING, name) && dbus_append_property(&entry, value);
    ok = close_container(&dict, &entry, entry_ok);
    if (!ok) break;
  }
  return close_container(iter, &dict, ok);
}

DbusMessagePtr dbus_new_call(const char* destination, const std::string& path, const char* interface,
                             const char* method) {
  if (!dbus_validate_path(path.c_str(), nullptr)) return nullptr;
  return DbusMessagePtr(dbus_message_new_method_call(destination, path.c_str(), interface, method));
}

DbusError dbus_error_of(DBusMessage* reply) {
  DbusError error;
  const char* name = dbus_message_get_error_name(reply);
  error.name = name != nullptr ? name : DBUS_ERROR_FAILED;
  if (auto text = dbus_read_first_string(reply)) error.message = std::move(*text);
  return error;
}

std::optional<std::string> dbus_read_first_string(DBusMessage* message) {
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message, &iter)) return std::nullopt;
  const int type = dbus_message_iter_get_arg_type(&iter);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* text = nullptr;
  dbus_message_iter_get_basic(&iter, &text);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

std::expected<GattRequestOptions, std::string> dbus_read_gatt_options(DBusMessage* message) {
  GattRequestOptions options;
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message, &iter)) return std::unexpected("options missing");
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&iter) != DBUS_TYPE_DICT_ENTRY) {
    return std::unexpected("options are not a dictionary");
  }
  DBusMessageIter dict;
  dbus_message_iter_recurse(&iter, &dict);
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&dict, &entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) return std::unexpected("option key not a string");
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    if (key == nullptr || !dbus_message_iter_next(&entry) ||
        dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) {
      return std::unexpected("option value not a variant");
    }
    const std::string_view name(key);
    if (name == "offset" || name == "mtu") {
      const auto value = variant_basic<dbus_uint16_t>(&entry, DBUS_TYPE_UINT16);
      if (!value) return std::unexpected(std::string("option ") + key + " is not a uint16");
      (name == "offset" ? options.offset : options.mtu) = *value;
    } else if (name == "device") {
      auto value = variant_text(&entry, DBUS_TYPE_OBJECT_PATH);
      if (!value) return std::unexpected("option device is not an object path");
      options.device = std::move(value);
    } else if (name == "link") {
      auto value = variant_text(&entry, DBUS_TYPE_STRING);
      if (!value) return std::unexpected("option link is not a string");
      options.link = std::move(value);
    }
  }
  return options;
}

std::optional<BleAddress> ble_address_of_device_path(std::string_view path) {
  constexpr std::string_view marker = "/dev_";
  const auto at = path.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view tail = path.substr(at + marker.size());
  // AA_BB_CC_DD_EE_FF: six groups of two hex digits, '_' between them.
  if (tail.size() != 17) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  BleAddress address{};
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t p = i * 3;
    if (i < 5 && tail[p + 2] != '_') return std::nullopt;
    const int hi = digit(tail[p]);
    const int lo = digit(tail[p + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return address;
}

std::string dbus_printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text.substr(0, limit)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace quonet_std::interfaces::ble::bluez
