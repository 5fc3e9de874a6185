#pragma once
// One private D-Bus connection driven by the node runtime: libdbus's socket
// is waited on through the executor, its timeouts are steady timers, method
// calls are pending calls a coroutine awaits, and nothing ever blocks the
// runtime thread. Everything here runs on the executor's one thread,
// except the opening, which runs on a short-lived thread of its own.

#include <dbus/dbus.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "quonet_std/interfaces/ble/bluez/dbus_error.h"
#include "quonet_std/interfaces/ble/bluez/dbus_message.h"

namespace quonet_std::interfaces::ble::bluez {

// Every call we make carries a timeout of its own, never libdbus's 25 s.
inline constexpr std::chrono::milliseconds DBUS_CALL_TIMEOUT{5000};

class DbusConnection : public std::enable_shared_from_this<DbusConnection> {
 public:
  // A private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS
  // applies); the handshake with the bus runs off the runtime thread.
  static asio::awaitable<std::expected<std::shared_ptr<DbusConnection>, DbusError>> open_system(
      asio::any_io_executor executor);

  DbusConnection(const DbusConnection&) = delete;
  DbusConnection& operator=(const DbusConnection&) = delete;
  ~DbusConnection();

  // Sends `call` and waits for its answer or `timeout`; an error reply
  // comes back as the error.
  asio::awaitable<std::expected<DbusMessagePtr, DbusError>> call(DbusMessagePtr call,
                                                                 std::chrono::milliseconds timeout);
  // Queues a message without waiting for an answer; false when it could not
  // be queued (disconnected, out of memory).
  bool send(DBusMessage* message);

  // Routes method calls for `path` and everything below it to `handler`.
  using MethodHandler = std::function<void(DBusMessage*)>;
  bool register_subtree(const std::string& path, MethodHandler handler);
  void unregister_subtree(const std::string& path);

  // Follows the owner of a well-known name (NameOwnerChanged); returns once
  // the current owner is known.
  asio::awaitable<void> follow_name_owner(std::string name);
  // The unique name that owns the followed name; empty while nobody does.
  const std::string& name_owner() const { return owner_; }

  bool connected() const;
  // Called once when the bus goes away.
  void on_disconnect(std::function<void()> callback) { on_disconnect_ = std::move(callback); }
  // Closes the connection; pending calls fail and no wait stays armed.
  void close();

  const asio::any_io_executor& executor() const { return executor_; }
  DBusConnection* raw() const { return connection_; }

  // For the libdbus callbacks.
  struct Impl;

 private:
  DbusConnection(asio::any_io_executor executor, DBusConnection* connection);
  bool install();
  void dispatch_all();
  void schedule_dispatch();
  static DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void* data);

  asio::any_io_executor executor_;
  DBusConnection* connection_ = nullptr;
  std::unique_ptr<Impl> impl_;
  std::string followed_;
  std::string owner_;
  std::uint64_t owner_changes_ = 0;
  bool dispatching_ = false;
  bool dispatch_posted_ = false;
  bool closed_ = false;
  std::function<void()> on_disconnect_;
  std::map<std::string, std::unique_ptr<MethodHandler>> subtrees_;
};

}  // namespace quonet_std::interfaces::ble::bluez
