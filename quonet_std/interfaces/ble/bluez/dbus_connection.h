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
#include <utility>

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
  // comes back as the error. At `until` the call is cancelled (a later
  // answer is dropped) and fails with DBUS_ERROR_TIMED_OUT.
  asio::awaitable<std::expected<DbusMessagePtr, DbusError>> call(
      DbusMessagePtr call, std::chrono::milliseconds timeout,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // Queues a message without waiting for an answer; false when it could not
  // be queued (disconnected, out of memory).
  bool send(DBusMessage* message);

  // Routes method calls for `path` and everything below it to `handler`.
  using MethodHandler = std::function<void(DBusMessage*)>;
  bool register_subtree(const std::string& path, MethodHandler handler);
  void unregister_subtree(const std::string& path);

  // Passes each signal that matches `rule` at the bus and was sent by the
  // owner of the followed name to `handler`, until remove_signal_handler.
  // The match is queued ahead of any call made after this one, so the bus
  // applies it before it handles that call.
  using SignalHandler = std::function<void(DBusMessage*)>;
  std::uint64_t add_signal_handler(std::string rule, SignalHandler handler);
  void remove_signal_handler(std::uint64_t id);

  // Follows the owner of a well-known name (NameOwnerChanged); returns once
  // the current owner is known.
  asio::awaitable<void> follow_name_owner(std::string name);
  // The unique name that owns the followed name; empty while nobody does.
  const std::string& name_owner() const { return owner_; }

  bool connected() const;
  // Called once when the bus goes away.
  void on_disconnect(std::function<void()> callback) { on_disconnect_ = std::move(callback); }
  // Called whenever the followed name changes owner (NameOwnerChanged):
  // whatever was registered with the old owner is gone.
  void on_owner_change(std::function<void()> callback) { on_owner_change_ = std::move(callback); }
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
  std::function<void()> on_owner_change_;
  std::map<std::string, std::unique_ptr<MethodHandler>> subtrees_;
  struct SignalEntry {
    std::string rule;
    SignalHandler handler;
  };
  std::map<std::uint64_t, SignalEntry> signal_handlers_;
  std::uint64_t next_signal_handler_ = 1;
};

// A signal handler's registration; dropping it removes the handler and its
// match rule.
class DbusSignalWatch {
 public:
  DbusSignalWatch() = default;
  DbusSignalWatch(const std::shared_ptr<DbusConnection>& bus, std::string rule, DbusConnection::SignalHandler handler)
      : bus_(bus), id_(bus->add_signal_handler(std::move(rule), std::move(handler))) {}
  DbusSignalWatch(DbusSignalWatch&& other) noexcept : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}
  DbusSignalWatch& operator=(DbusSignalWatch&& other) noexcept {
    if (this != &other) {
      reset();
      bus_ = std::move(other.bus_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  DbusSignalWatch(const DbusSignalWatch&) = delete;
  DbusSignalWatch& operator=(const DbusSignalWatch&) = delete;
  ~DbusSignalWatch() { reset(); }

  void reset() {
    if (auto bus = bus_.lock(); bus && id_ != 0) bus->remove_signal_handler(id_);
    bus_.reset();
    id_ = 0;
  }

 private:
  std::weak_ptr<DbusConnection> bus_;
  std::uint64_t id_ = 0;
};

}  // namespace quonet_std::interfaces::ble::bluez
