#pragma once
// A small D-Bus object server: a tree of exported objects under one root
// path, answering org.freedesktop.DBus.Properties (Get, GetAll),
// org.freedesktop.DBus.ObjectManager (GetManagedObjects, on the root) and
// passing every other method call to the object's own handler.

#include <dbus/dbus.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"
#include "quonet_std/interfaces/ble/bluez/dbus_message.h"

namespace quonet_std::interfaces::ble::bluez {

inline constexpr const char* BLUEZ_ERROR_NOT_AUTHORIZED = "org.bluez.Error.NotAuthorized";
inline constexpr const char* BLUEZ_ERROR_NOT_SUPPORTED = "org.bluez.Error.NotSupported";
inline constexpr const char* BLUEZ_ERROR_INVALID_ARGUMENTS = "org.bluez.Error.InvalidArguments";
inline constexpr const char* BLUEZ_ERROR_FAILED = "org.bluez.Error.Failed";

// One method call we owe an answer. Answered at most once; one dropped
// unanswered answers itself with a failure, so that the caller does not
// wait out its timeout.
class DbusIncomingCall {
 public:
  DbusIncomingCall(std::weak_ptr<DbusConnection> bus, DBusMessage* message);
  DbusIncomingCall(const DbusIncomingCall&) = delete;
  DbusIncomingCall& operator=(const DbusIncomingCall&) = delete;
  ~DbusIncomingCall();

  DBusMessage* message() const { return message_.get(); }
  std::string sender() const;
  // A method return to fill; send it with answer().
  DbusMessagePtr new_reply() const { return DbusMessagePtr(dbus_message_new_method_return(message_.get())); }
  bool answer(DbusMessagePtr reply);
  bool answer_empty() { return answer(new_reply()); }
  bool answer_error(const char* name, const std::string& text);
  bool answered() const { return answered_; }

 private:
  std::weak_ptr<DbusConnection> bus_;
  DbusMessagePtr message_;
  bool answered_ = false;
};

struct DbusExportedObject {
  std::string path;
  std::vector<DbusInterfaceProperties> interfaces;
  // Every method call that is not a Properties one; none answers
  // UnknownMethod.
  std::function<void(std::shared_ptr<DbusIncomingCall>)> on_call;
};

class DbusObjectTree {
 public:
  // `object_manager`: the root answers GetManagedObjects for the objects.
  DbusObjectTree(std::shared_ptr<DbusConnection> bus, std::string root, bool object_manager,
                 std::vector<DbusExportedObject> objects);
  DbusObjectTree(const DbusObjectTree&) = delete;
  DbusObjectTree& operator=(const DbusObjectTree&) = delete;
  ~DbusObjectTree() { unexport(); }

  // False when the root path is taken or the bus is gone.
  bool exported() const { return exported_; }
  void unexport();
  const std::string& root() const { return root_; }

 private:
  void handle(DBusMessage* message);
  const DbusExportedObject* find(std::string_view path) const;
  void answer_managed_objects(DbusIncomingCall& call) const;
  void answer_properties(DbusIncomingCall& call, const DbusExportedObject& object) const;

  std::weak_ptr<DbusConnection> bus_;
  std::string root_;
  bool object_manager_;
  std::vector<DbusExportedObject> objects_;
  bool exported_ = false;
};

}  // namespace quonet_std::interfaces::ble::bluez
