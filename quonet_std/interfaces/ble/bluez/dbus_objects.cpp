/*
 * Serves exported objects on D-Bus under one root path and makes sure each incoming call is
 * answered at most once. The tree registers a handler for its root, wraps each message in a shared
 * call object and then picks the route: the managed-objects listing, the property reads, or the
 * object's own handler. The built-in routes answer before they return, while an object's handler
 * takes ownership of the call and may answer later. Both classes hold the bus weakly, so neither a
 * pending call nor a tree keeps the connection alive.
 */
#include "quonet_std/interfaces/ble/bluez/dbus_objects.h"

#include <cstring>

namespace quonet_std::interfaces::ble::bluez {

// Takes its own reference to the message, so the call stays readable after the bus callback that
// delivered it has returned.
DbusIncomingCall::DbusIncomingCall(std::weak_ptr<DbusConnection> bus, DBusMessage* message)
    : bus_(std::move(bus)), message_(dbus_message_ref_ptr(message)) {}

DbusIncomingCall::~DbusIncomingCall() {
  // Goes through answer() like any other reply, so nothing is sent when the caller asked for no
  // reply or the bus is gone.
  if (!answered_) answer_error(BLUEZ_ERROR_FAILED, "not served");
}

std::string DbusIncomingCall::sender() const {
  const char* sender = dbus_message_get_sender(message_.get());
  return sender != nullptr ? sender : "";
}

bool DbusIncomingCall::answer(DbusMessagePtr reply) {
  if (answered_) return false;
  // Set before the send is tried: a call counts as answered from the first attempt, and a later
  // one returns false even if that send failed.
  answered_ = true;
  // The caller expects no reply, so dropping it here counts as success.
  if (dbus_message_get_no_reply(message_.get())) return true;
  auto bus = bus_.lock();
  return bus && reply && bus->send(reply.get());
}

bool DbusIncomingCall::answer_error(const char* name, const std::string& text) {
  return answer(DbusMessagePtr(dbus_message_new_error(message_.get(), name, text.c_str())));
}

DbusObjectTree::DbusObjectTree(std::shared_ptr<DbusConnection> bus, std::string root, bool object_manager,
                               std::vector<DbusExportedObject> objects)
    : bus_(bus), root_(std::move(root)), object_manager_(object_manager), objects_(std::move(objects)) {
  // The callback captures this, so the tree must stay at one address and unregister before it
  // dies; deleted copying and the destructor's unexport() see to that. Registration comes last,
  // once the members the handler reads are set.
  exported_ = bus && bus->register_subtree(root_, [this](DBusMessage* message) { handle(message); });
}

void DbusObjectTree::unexport() {
  if (!exported_) return;
  // Cleared first, which makes a second call, such as the destructor's after an explicit
  // unexport(), do nothing.
  exported_ = false;
  if (auto bus = bus_.lock()) bus->unregister_subtree(root_);
}

// Matches the whole path, so the root itself is found only if it is listed as an object. The
// pointer refers into objects_, which is not changed after construction.
const DbusExportedObject* DbusObjectTree::find(std::string_view path) const {
  for (const auto& object : objects_) {
    if (object.path == path) return &object;
  }
  return nullptr;
}

void DbusObjectTree::handle(DBusMessage* message) {
  auto call = std::make_shared<DbusIncomingCall>(bus_, message);
  const char* path_text = dbus_message_get_path(message);
  const std::string_view path = path_text != nullptr ? path_text : "";
  // Checked before find(), because the root can serve this listing without being an exported
  // object itself.
  if (object_manager_ && path == root_ &&
      dbus_message_is_method_call(message, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")) {
    answer_managed_objects(*call);
    return;
  }
  const DbusExportedObject* object = find(path);
  if (object == nullptr) {
    call->answer_error(DBUS_ERROR_UNKNOWN_OBJECT, "no such object");
    return;
  }
  const char* interface = dbus_message_get_interface(message);
  // The interface field is optional in a D-Bus method call; a call without one skips this branch
  // and goes to the object's handler.
  if (interface != nullptr && std::strcmp(interface, DBUS_INTERFACE_PROPERTIES) == 0) {
    answer_properties(*call, *object);
    return;
  }
  if (!object->on_call) {
    call->answer_error(DBUS_ERROR_UNKNOWN_METHOD, "no such method");
    return;
  }
  // Hands over the last local reference. A handler that keeps the pointer can answer later; one
  // that lets it go unanswered triggers the failure reply in the destructor.
  object->on_call(std::move(call));
}

void DbusObjectTree::answer_managed_objects(DbusIncomingCall& call) const {
  DbusMessagePtr reply = call.new_reply();
  if (!reply) return;
  DBusMessageIter iter, objects;
  dbus_message_iter_init_append(reply.get(), &iter);
  // Containers nest as object array, object entry, interface array, interface entry, and must be
  // closed in the reverse order. One object /a with interface X becomes {/a: {X: {properties}}}.
  bool ok = dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{oa{sa{sv}}}", &objects) != 0;
  for (const auto& object : objects_) {
    if (!ok) break;
    DBusMessageIter entry, interfaces;
    ok = dbus_message_iter_open_container(&objects, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) != 0;
    if (!ok) break;
    const char* path = object.path.c_str();
    ok = dbus_message_iter_append_basic(&entry, DBUS_TYPE_OBJECT_PATH, &path) &&
         dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "{sa{sv}}", &interfaces);
    for (const auto& interface : object.interfaces) {
      if (!ok) break;
      DBusMessageIter pair;
      ok = dbus_message_iter_open_container(&interfaces, DBUS_TYPE_DICT_ENTRY, nullptr, &pair) != 0;
      if (!ok) break;
      const char* name = interface.name.c_str();
      ok = dbus_message_iter_append_basic(&pair, DBUS_TYPE_STRING, &name) &&
           dbus_append_properties(&pair, interface.properties);
      // The close stands before "&& ok" so that the entry is closed even when filling it failed,
      // while the earlier failure is still kept.
      ok = dbus_message_iter_close_container(&interfaces, &pair) && ok;
    }
    ok = ok && dbus_message_iter_close_container(&entry, &interfaces);
    ok = ok && dbus_message_iter_close_container(&objects, &entry);
  }
  ok = ok && dbus_message_iter_close_container(&iter, &objects);
  if (!ok) {
    call.answer_error(DBUS_ERROR_NO_MEMORY, "out of memory");
    return;
  }
  call.answer(std::move(reply));
}

void DbusObjectTree::answer_properties(DbusIncomingCall& call, const DbusExportedObject& object) const {
  DBusMessage* message = call.message();
  const bool get = dbus_message_has_member(message, "Get");
  const bool get_all = dbus_message_has_member(message, "GetAll");
  if (!get && !get_all) {
    if (dbus_message_has_member(message, "Set")) {
      call.answer_error(DBUS_ERROR_PROPERTY_READ_ONLY, "properties are read-only");
    } else {
      call.answer_error(DBUS_ERROR_UNKNOWN_METHOD, "no such method");
    }
    return;
  }
  // libdbus points these at strings inside the message, so they are not freed here and stay valid
  // while the call holds its reference.
  const char* interface_name = nullptr;
  const char* property_name = nullptr;
  const bool args_ok =
      get ? dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface_name, DBUS_TYPE_STRING,
                                  &property_name, DBUS_TYPE_INVALID)
          : dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface_name, DBUS_TYPE_INVALID);
  if (!args_ok) {
    call.answer_error(DBUS_ERROR_INVALID_ARGS, "bad arguments");
    return;
  }
  const DbusInterfaceProperties* found = nullptr;
  for (const auto& interface : object.interfaces) {
    if (interface.name == interface_name) found = &interface;
  }
  // An unknown interface is refused for GetAll too, whereas a known one without properties yields
  // an empty dictionary.
  if (found == nullptr) {
    call.answer_error(DBUS_ERROR_INVALID_ARGS, "no such interface");
    return;
  }
  DbusMessagePtr reply = call.new_reply();
  if (!reply) return;
  DBusMessageIter iter;
  dbus_message_iter_init_append(reply.get(), &iter);
  bool ok = false;
  if (get_all) {
    ok = dbus_append_properties(&iter, found->properties);
  } else {
    for (const auto& [name, value] : found->properties) {
      if (name == property_name) ok = dbus_append_property(&iter, value);
    }
    if (!ok) {
      call.answer_error(DBUS_ERROR_INVALID_ARGS, "no such property");
      return;
    }
  }
  if (!ok) {
    call.answer_error(DBUS_ERROR_NO_MEMORY, "out of memory");
    return;
  }
  call.answer(std::move(reply));
}

}  // namespace quonet_std::interfaces::ble::bluez
