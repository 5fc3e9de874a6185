/*
 * Translates between C++ values and libdbus messages, one half writing and the other reading. The
 * writers nest containers: each opens one, fills it through smaller writers and hands the outcome
 * to a shared closing helper, so a failure deep inside reaches the outermost caller as false. The
 * readers check the wire type at each step before taking a value, and report a mismatch as an
 * empty optional, an error text or false. Text and bytes they return are copies, which may outlive
 * the message. Nothing is remembered between calls; all progress lives in the iterators.
 */
#include "quonet_std/interfaces/ble/bluez/dbus_message.h"

#include <algorithm>
#include <cstring>

namespace quonet_std::interfaces::ble::bluez {

namespace {

// Closes `sub` into `iter` whatever happened inside, so that an
// out-of-memory failure leaves no container open.
bool close_container(DBusMessageIter* iter, DBusMessageIter* sub, bool ok) {
  // An abandoned container leaves the message unusable, so the false has to travel up until the
  // caller drops the whole message instead of sending it.
  if (!ok) {
    dbus_message_iter_abandon_container(iter, sub);
    return false;
  }
  // Closing can itself run out of memory, so its result counts as much as that of the appends
  // before it.
  return dbus_message_iter_close_container(iter, sub) != 0;
}

// `type` picks between a string and an object path, which libdbus takes in the same way: as the
// address of a char pointer, hence the local `ptr`. The caller must pass valid UTF-8, or a
// well-formed path for DBUS_TYPE_OBJECT_PATH, as libdbus demands. libdbus copies the text into the
// message.
bool append_string(DBusMessageIter* iter, int type, const std::string& text) {
  const char* ptr = text.c_str();
  return dbus_message_iter_append_basic(iter, type, &ptr) != 0;
}

// Serves lists of plain strings and of object paths alike. `element` is the signature of one item
// and must agree with `type`: "s" with DBUS_TYPE_STRING, "o" with DBUS_TYPE_OBJECT_PATH. An empty
// list still writes an array, with no items.
bool append_strings(DBusMessageIter* iter, int type, const char* element, const auto& items) {
  DBusMessageIter array;
  if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, element, &array)) return false;
  bool ok = true;
  for (const auto& item : items) {
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, DbusObjectPath>) {
      ok = ok && append_string(&array, type, item.value);
    } else {
      // Once one append has failed, `ok &&` keeps the remaining items from touching the message.
      ok = ok && append_string(&array, type, item);
    }
  }
  return close_container(iter, &array, ok);
}

// Writes an a{qv} in which each variant holds an ay. For example {5: [1, 2]} becomes an array of
// one dict entry: the uint16 5, then a variant of signature "ay" with the bytes 1 and 2.
bool append_manufacturer_data(DBusMessageIter* iter, const DbusManufacturerData& data) {
  DBusMessageIter dict;
  if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{qv}", &dict)) return false;
  bool ok = true;
  for (const auto& [company, bytes] : data) {
    DBusMessageIter entry;
    // `ok` still carries the result of the previous entry, so a failure there stops the loop
    // before another entry is opened, and the dict is abandoned below.
    if (!ok || !dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) {
      ok = false;
      break;
    }
    // libdbus reads exactly two bytes through the pointer, so the key needs a variable of the wire
    // type.
    const dbus_uint16_t key = company;
    bool entry_ok = dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT16, &key) != 0;
    DBusMessageIter variant;
    if (entry_ok && dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "ay", &variant)) {
      entry_ok = close_container(&entry, &variant, dbus_append_bytes(&variant, bytes));
    } else {
      // Reached also when the variant could not be opened; then there is no variant to close and
      // only the entry around it is abandoned.
      entry_ok = false;
    }
    ok = close_container(&dict, &entry, entry_ok);
  }
  return close_container(iter, &dict, ok);
}

// The signature a variant is opened with must describe exactly what append_value then writes into
// it. The two visitors therefore change together: a new alternative in DbusProperty needs a
// matching line in both.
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
      // dbus_bool_t is four bytes wide on the wire and in memory. Passing the address of a C++
      // bool would make libdbus read past it.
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
  // Recursing fills a separate iterator and leaves `variant` where it was, so the same variant can
  // be read again with another type. `T` must have the width of `type`, because libdbus writes
  // straight into `value`. For text `T` is a char pointer into the message.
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
  // The pointer belongs to the message, so the text is copied before it is handed out.
  return std::string(*ptr);
}

}  // namespace

bool dbus_append_bytes(DBusMessageIter* iter, quonet_core::ByteView bytes) {
  DBusMessageIter array;
  if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "y", &array)) return false;
  const unsigned char* data = bytes.data();
  static const unsigned char none = 0;
  // An empty view may have a null data pointer. The dummy byte gives libdbus a valid address to
  // look at, while the count of zero keeps it from being appended.
  if (data == nullptr) data = &none;
  const bool ok =
      dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size())) != 0;
  return close_container(iter, &array, ok);
}

bool dbus_append_property(DBusMessageIter* iter, const DbusProperty& value) {
  DBusMessageIter variant;
  if (!dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, signature_of(value), &variant)) return false;
  // The argument is evaluated before close_container is entered, so the value is written first and
  // the variant closed or abandoned afterwards.
  return close_container(iter, &variant, append_value(&variant, value));
}

// Writes an a{sv}; no properties give an empty dictionary, not a missing argument. The first
// failure ends the loop, and the partly built dict is abandoned with it.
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
    // When the name could not be appended the value is not tried, so nothing more is written to an
    // entry that is about to be abandoned.
    const bool entry_ok = append_string(&entry, DBUS_TYPE_STRING, name) && dbus_append_property(&entry, value);
    ok = close_container(&dict, &entry, entry_ok);
    if (!ok) break;
  }
  return close_container(iter, &dict, ok);
}

// Null means either a malformed `path` or no memory. The path is checked first because libdbus
// treats a bad one as a programming error, not as a failure to report. The other names are not
// checked here and must be valid already.
DbusMessagePtr dbus_new_call(const char* destination, const std::string& path, const char* interface,
                             const char* method) {
  if (!dbus_validate_path(path.c_str(), nullptr)) return nullptr;
  return DbusMessagePtr(dbus_message_new_method_call(destination, path.c_str(), interface, method));
}

DbusError dbus_error_of(DBusMessage* reply) {
  DbusError error;
  const char* name = dbus_message_get_error_name(reply);
  // A reply without an error name still needs one to report, so the generic D-Bus failure name
  // stands in. If the first argument is not text, the message stays empty and DbusError::text()
  // gives the name alone.
  error.name = name != nullptr ? name : DBUS_ERROR_FAILED;
  if (auto text = dbus_read_first_string(reply)) error.message = std::move(*text);
  return error;
}

// Looks at the first argument only and accepts an object path as well as a string. A message
// without arguments, or one starting with another type, gives nullopt.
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
  // Init fails when the message has no arguments. Only the first argument is examined, so the
  // options must come first.
  if (!dbus_message_iter_init(message, &iter)) return std::unexpected("options missing");
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&iter) != DBUS_TYPE_DICT_ENTRY) {
    return std::unexpected("options are not a dictionary");
  }
  DBusMessageIter dict;
  dbus_message_iter_recurse(&iter, &dict);
  // At the end of the dict the type becomes DBUS_TYPE_INVALID, which ends the loop; an empty dict
  // never enters it and yields the default options.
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
    // Unknown keys are skipped, but a known key of the wrong type refuses the whole request. So
    // offset as uint16 20 beside an unknown key gives offset 20, while offset as a string is an
    // error. If a key is repeated, the last value wins.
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

std::optional<bool> dbus_variant_bool(DBusMessageIter* variant) {
  // Read as the four-byte dbus_bool_t and narrowed afterwards, since libdbus would write beyond a
  // C++ bool.
  const auto value = variant_basic<dbus_bool_t>(variant, DBUS_TYPE_BOOLEAN);
  if (!value) return std::nullopt;
  return *value != 0;
}

std::optional<std::int16_t> dbus_variant_int16(DBusMessageIter* variant) {
  return variant_basic<dbus_int16_t>(variant, DBUS_TYPE_INT16);
}

std::optional<std::uint16_t> dbus_variant_uint16(DBusMessageIter* variant) {
  return variant_basic<dbus_uint16_t>(variant, DBUS_TYPE_UINT16);
}

std::optional<std::string> dbus_variant_string(DBusMessageIter* variant) {
  // A variant holding an object path fails this first attempt without being consumed, so the
  // second one starts from the same place.
  if (auto text = variant_text(variant, DBUS_TYPE_STRING)) return text;
  return variant_text(variant, DBUS_TYPE_OBJECT_PATH);
}

namespace {

// The bytes of the ay at `iter`; false when it is not one.
bool read_dbus_byte_array(DBusMessageIter* iter, quonet_core::Bytes& out) {
  if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(iter) != DBUS_TYPE_BYTE) {
    return false;
  }
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  const unsigned char* data = nullptr;
  int count = 0;
  // Inside an empty array there is no byte to point at, so the call is skipped; `data` stays null,
  // `count` stays 0 and `out` becomes empty. Otherwise `data` points into the message and the next
  // line copies from it.
  if (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_BYTE) dbus_message_iter_get_fixed_array(&array, &data, &count);
  out.assign(data, data + std::max(count, 0));
  return true;
}

// The element type comes from the signature, so an empty dictionary passes too. Key and value
// types are not looked at; the loops that walk the entries check those they need.
bool is_dbus_dict(DBusMessageIter* iter) {
  return dbus_message_iter_get_arg_type(iter) == DBUS_TYPE_ARRAY &&
         dbus_message_iter_get_element_type(iter) == DBUS_TYPE_DICT_ENTRY;
}

}  // namespace

// An empty array gives an empty vector, which callers can tell from the nullopt of a variant
// holding something else.
std::optional<std::vector<std::string>> dbus_variant_strings(DBusMessageIter* variant) {
  DBusMessageIter inner;
  dbus_message_iter_recurse(variant, &inner);
  if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&inner) != DBUS_TYPE_STRING) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  DBusMessageIter array;
  dbus_message_iter_recurse(&inner, &array);
  for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING; dbus_message_iter_next(&array)) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(&array, &text);
    out.emplace_back(text != nullptr ? text : "");
  }
  return out;
}

std::optional<quonet_core::Bytes> dbus_variant_bytes(DBusMessageIter* variant) {
  DBusMessageIter inner;
  dbus_message_iter_recurse(variant, &inner);
  quonet_core::Bytes out;
  if (!read_dbus_byte_array(&inner, out)) return std::nullopt;
  return out;
}

std::optional<DbusManufacturerData> dbus_variant_manufacturer_data(DBusMessageIter* variant) {
  DBusMessageIter inner;
  dbus_message_iter_recurse(variant, &inner);
  if (!is_dbus_dict(&inner)) return std::nullopt;
  DbusManufacturerData out;
  DBusMessageIter dict;
  dbus_message_iter_recurse(&inner, &dict);
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&dict, &entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_UINT16) return std::nullopt;
    dbus_uint16_t company = 0;
    dbus_message_iter_get_basic(&entry, &company);
    if (!dbus_message_iter_next(&entry) || dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) {
      return std::nullopt;
    }
    // A value that is not an ay drops just its own entry: {5: ay [1, 2], 6: a string} gives {5:
    // [1, 2]}. A key that is not a uint16 refuses the whole dictionary instead.
    if (auto bytes = dbus_variant_bytes(&entry)) out[company] = std::move(*bytes);
  }
  return out;
}

// Hands each pair to `entry` in wire order. All entries of a D-Bus dictionary share one signature,
// so a wrong key or value type shows at the first entry, before any call. An empty dictionary
// returns true without a call.
bool dbus_for_each_property(DBusMessageIter* iter,
                            const std::function<void(std::string_view key, DBusMessageIter* variant)>& entry) {
  if (!is_dbus_dict(iter)) return false;
  DBusMessageIter dict;
  dbus_message_iter_recurse(iter, &dict);
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter item;
    dbus_message_iter_recurse(&dict, &item);
    if (dbus_message_iter_get_arg_type(&item) != DBUS_TYPE_STRING) return false;
    const char* key = nullptr;
    dbus_message_iter_get_basic(&item, &key);
    if (key == nullptr || !dbus_message_iter_next(&item) ||
        dbus_message_iter_get_arg_type(&item) != DBUS_TYPE_VARIANT) {
      return false;
    }
    // The key points into the message and `item` is a local of this round, so the callback must
    // copy whatever it wants to keep.
    entry(key, &item);
  }
  return true;
}

namespace {

// The keys of the a{sa{sv}} at `iter`; none when it is not one.
std::optional<std::vector<std::string>> dbus_interface_names(DBusMessageIter* iter) {
  if (!is_dbus_dict(iter)) return std::nullopt;
  std::vector<std::string> out;
  DBusMessageIter dict;
  dbus_message_iter_recurse(iter, &dict);
  // Only the key of each entry is read. Stepping to the next entry passes over its property
  // dictionary, whose type is not checked.
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter item;
    dbus_message_iter_recurse(&dict, &item);
    if (dbus_message_iter_get_arg_type(&item) != DBUS_TYPE_STRING) return std::nullopt;
    const char* name = nullptr;
    dbus_message_iter_get_basic(&item, &name);
    out.emplace_back(name != nullptr ? name : "");
  }
  return out;
}

// Leaves `iter` on the path; callers step to the next argument themselves.
std::optional<std::string> dbus_object_path_at(DBusMessageIter* iter) {
  if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* path = nullptr;
  dbus_message_iter_get_basic(iter, &path);
  if (path == nullptr) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::optional<quonet_core::Bytes> dbus_read_first_bytes(DBusMessage* message) {
  DBusMessageIter iter;
  quonet_core::Bytes out;
  if (!dbus_message_iter_init(message, &iter) || !read_dbus_byte_array(&iter, out)) return std::nullopt;
  return out;
}

// Reads an a{oa{sa{sv}}} and keeps the paths and interface names but not the property values. An
// entry {"/a": {"x.Y": {...}}} becomes the path "/a" with the one name "x.Y". A malformed entry
// fails the whole listing, while an empty dictionary is a valid, empty one.
std::expected<std::vector<DbusManagedObject>, std::string> dbus_read_managed_objects(DBusMessage* reply) {
  DBusMessageIter iter;
  if (!dbus_message_iter_init(reply, &iter) || !is_dbus_dict(&iter)) return std::unexpected("not an object listing");
  std::vector<DbusManagedObject> out;
  DBusMessageIter dict;
  dbus_message_iter_recurse(&iter, &dict);
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter item;
    dbus_message_iter_recurse(&dict, &item);
    auto path = dbus_object_path_at(&item);
    if (!path || !dbus_message_iter_next(&item)) return std::unexpected("object listing entry without a path");
    auto interfaces = dbus_interface_names(&item);
    if (!interfaces) return std::unexpected("object listing entry without interfaces");
    out.push_back({std::move(*path), std::move(*interfaces)});
  }
  return out;
}

// Takes both ObjectManager signals, told apart by the type of the second argument and not by the
// signal's name: a removal lists interface names as strings, an addition has a dictionary keyed by
// them. A well-formed signal that does not mention `interface` still returns its path, with
// nullopt kept for other shapes.
std::optional<DbusInterfacesSignal> dbus_read_interfaces_signal(DBusMessage* signal, std::string_view interface) {
  DBusMessageIter iter;
  if (!dbus_message_iter_init(signal, &iter)) return std::nullopt;
  auto path = dbus_object_path_at(&iter);
  if (!path || !dbus_message_iter_next(&iter)) return std::nullopt;
  DbusInterfacesSignal out{std::move(*path)};
  if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_ARRAY &&
      dbus_message_iter_get_element_type(&iter) == DBUS_TYPE_STRING) {
    DBusMessageIter array;
    dbus_message_iter_recurse(&iter, &array);
    for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING; dbus_message_iter_next(&array)) {
      const char* name = nullptr;
      dbus_message_iter_get_basic(&array, &name);
      if (name != nullptr && interface == name) out.has_interface = true;
    }
    return out;
  }
  const auto names = dbus_interface_names(&iter);
  if (!names) return std::nullopt;
  out.has_interface = std::find(names->begin(), names->end(), interface) != names->end();
  return out;
}

// False covers both a malformed signal and one about another interface, so it need not be an
// error. Only the changed values in the second argument are visited; the invalidated names after
// them are not read.
bool dbus_read_properties_changed(DBusMessage* signal, std::string_view interface,
                                  const std::function<void(std::string_view key, DBusMessageIter* variant)>& entry) {
  DBusMessageIter iter;
  if (!dbus_message_iter_init(signal, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    return false;
  }
  const char* name = nullptr;
  dbus_message_iter_get_basic(&iter, &name);
  if (name == nullptr || interface != name || !dbus_message_iter_next(&iter)) return false;
  return dbus_for_each_property(&iter, entry);
}

std::optional<BleAddress> ble_address_of_device_path(std::string_view path) {
  constexpr std::string_view marker = "/dev_";
  // The last marker counts, and the tail must be exactly one address long. So
  // "/org/bluez/hci0/dev_01_23_45_67_89_AB" is accepted, while the path of an object below that
  // device has a longer tail and gives nullopt.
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
    // Group i starts at 3 * i: for i = 1 the digits are at 3 and 4 and the separator at 5. The
    // last group has none, and without `i < 5` the check would read index 17, one past the end.
    if (i < 5 && tail[p + 2] != '_') return std::nullopt;
    const int hi = digit(tail[p]);
    const int lo = digit(tail[p + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first group in the path lands in address[0]. For "4F", hi is 4 and lo is 15, giving
    // 0x4F.
    address[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return address;
}

// Replaces ASCII control characters one for one with '?' and marks a cut with "...", so the result
// has at most `limit` + 3 bytes. With limit 3, "a\nbcd" becomes "a?b...".
std::string dbus_printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text.substr(0, limit)) {
    // Where char is signed, bytes from 0x80 up would be negative and compare below 0x20; as
    // unsigned they pass through unchanged, which keeps UTF-8 text readable.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace quonet_std::interfaces::ble::bluez
