/*
 * Puts a GATT service with three characteristics on the bus, registers it with BlueZ and answers
 * the calls that follow. The objects are exported before the registration is asked for, because
 * BlueZ reads them before it answers. StartNotify then becomes a NotifySubscribed event for the
 * interface task, AcquireWrite becomes a WriteRequest in a bounded queue which a detached acceptor
 * empties, and an identity read is answered on the spot. The application and its subscriptions
 * share stop flags, so close() can end a subscription that is still held elsewhere.
 */
#include "quonet_std/interfaces/ble/bluez/gatt.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <cstring>

#include "quonet_std/interfaces/ble/advert.h"
#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"
#include "quonet_std/interfaces/ble/bluez/dbus_objects.h"
#include "quonet_std/interfaces/ble/bluez/device.h"
#include "quonet_std/interfaces/ble/bluez/peripheral_io.h"

namespace quonet_std::interfaces::ble::bluez {

namespace {

constexpr const char* GATT_MANAGER_IFACE = "org.bluez.GattManager1";
// Write requests waiting for the acceptor; BlueZ asks once per connecting
// central, so more than this at a time is not a central we want.
constexpr std::size_t WRITE_REQUEST_CAPACITY = 16;

// Gives each application of this process a root path of its own: app1, then app2, even while the
// first is still exported.
std::atomic<unsigned> next_application{1};

}  // namespace

// The stop signal of one subscription, shared by the application (which
// stops it on StopNotify or when it goes) and the subscription itself.
struct SubscriptionFlag {
  bool stopped = false;
};

// Whoever receives NotifySubscribed may keep this longer than the application or the connection
// lives. It therefore holds the bus weakly and learns of the application's end through the flag.
class DbusNotifySubscription final : public NotifySubscription {
 public:
  DbusNotifySubscription(std::weak_ptr<DbusConnection> bus, std::string path, std::shared_ptr<SubscriptionFlag> flag)
      : bus_(std::move(bus)), path_(std::move(path)), flag_(std::move(flag)) {}

  bool is_stopped() const override {
    const auto bus = bus_.lock();
    return flag_->stopped || !bus || !bus->connected();
  }

  // The signal body needs three parts in this order: the interface name, the changed properties
  // with their values, and the names of invalidated properties. The last is empty here, but its
  // array still has to be opened and closed. Any failing step gives false, and notify_subscribers
  // then tries its next entry.
  bool emit(quonet_core::ByteView value) override {
    const auto bus = bus_.lock();
    if (flag_->stopped || !bus || !bus->connected()) return false;
    DbusMessagePtr signal(dbus_message_new_signal(path_.c_str(), DBUS_INTERFACE_PROPERTIES, "PropertiesChanged"));
    if (!signal) return false;
    DBusMessageIter iter, invalidated;
    dbus_message_iter_init_append(signal.get(), &iter);
    const char* interface = GATT_CHRC_IFACE;
    const bool built = dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &interface) &&
                       dbus_append_properties(&iter, {{"Value", quonet_core::Bytes(value.begin(), value.end())}}) &&
                       dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &invalidated) &&
                       dbus_message_iter_close_container(&iter, &invalidated);
    return built && bus->send(signal.get());
  }

 private:
  std::weak_ptr<DbusConnection> bus_;
  std::string path_;
  std::shared_ptr<SubscriptionFlag> flag_;
};

struct GattApplication final : BluezRegistered, std::enable_shared_from_this<GattApplication> {
  std::string name;
  std::weak_ptr<DbusConnection> bus;
  std::string adapter_path;
  std::string notify_path;
  BleEventSender events;
  quonet_core::Hash16 identity{};
  std::shared_ptr<driver::BoundedQueue<WriteRequest>> requests;
  std::vector<std::shared_ptr<SubscriptionFlag>> subscriptions;  // in StartNotify order
  std::unique_ptr<DbusObjectTree> tree;
  // Set once BlueZ has accepted the application; until then close() sends no Unregister, so a
  // refused registration is not followed by one.
  bool registered = false;

  // Our objects take these calls only from BlueZ itself.
  bool from_bluez(const DbusIncomingCall& call) const {
    const auto connection = bus.lock();
    // An empty owner name matches nobody, so guarded calls are refused as long as the owner of
    // BlueZ's bus name is unknown.
    return connection && !connection->name_owner().empty() && call.sender() == connection->name_owner();
  }

  void on_notify_call(std::shared_ptr<DbusIncomingCall> call);
  void on_write_call(std::shared_ptr<DbusIncomingCall> call);
  void on_identity_call(std::shared_ptr<DbusIncomingCall> call);
  std::vector<DbusExportedObject> objects();

  // The flags are set before the list is cleared, since subscriptions held elsewhere see nothing
  // but their flag. Closing the queue ends the acceptor's loop. Clearing `registered` keeps a
  // second close() from sending Unregister again. Readers of sockets already accepted are
  // independent of the application and run on.
  void close() override {
    for (auto& flag : subscriptions) flag->stopped = true;
    subscriptions.clear();
    // Requests not yet accepted are answered with a failure as they go.
    if (requests) requests->close();
    tree.reset();
    events.reset();
    if (registered) bluez_unregister(bus, adapter_path, GATT_MANAGER_IFACE, "UnregisterApplication", path);
    registered = false;
  }
};

namespace {

bool is_call(const DbusIncomingCall& call, const char* interface, const char* member) {
  return dbus_message_is_method_call(call.message(), interface, member);
}

void refuse_stranger(DbusIncomingCall& call) {
  call.answer_error(BLUEZ_ERROR_NOT_AUTHORIZED, "only BlueZ may call this");
}

void answer_bytes(DbusIncomingCall& call, quonet_core::ByteView bytes) {
  DbusMessagePtr reply = call.new_reply();
  if (!reply) return;
  DBusMessageIter iter;
  dbus_message_iter_init_append(reply.get(), &iter);
  if (dbus_append_bytes(&iter, bytes)) call.answer(std::move(reply));
}

// The methods of GattCharacteristic1 that need BlueZ as the caller.
bool guarded(const DbusIncomingCall& call) {
  for (const char* member : {"ReadValue", "WriteValue", "AcquireWrite", "AcquireNotify", "StartNotify", "StopNotify",
                             "Confirm"}) {
    if (is_call(call, GATT_CHRC_IFACE, member)) return true;
  }
  return false;
}

// A characteristic method this characteristic does not offer, or no
// characteristic method at all.
void answer_unserved(DbusIncomingCall& call) {
  // BlueZ calling StopNotify on the identity characteristic gets NotSupported; a method outside
  // the guarded list gets UnknownMethod, whoever calls it.
  if (guarded(call)) {
    call.answer_error(BLUEZ_ERROR_NOT_SUPPORTED, "not supported");
  } else {
    call.answer_error(DBUS_ERROR_UNKNOWN_METHOD, "no such method");
  }
}

}  // namespace

void GattApplication::on_notify_call(std::shared_ptr<DbusIncomingCall> call) {
  if (guarded(*call) && !from_bluez(*call)) return refuse_stranger(*call);
  if (is_call(*call, GATT_CHRC_IFACE, "ReadValue")) {
    // Whatever the options say: reads never fail.
    answer_bytes(*call, {});
  } else if (is_call(*call, GATT_CHRC_IFACE, "StartNotify")) {
    // A subscription whose event met a closed channel is stopped but still listed; such leftovers
    // are cleared here or in StopNotify.
    std::erase_if(subscriptions, [](const auto& flag) { return flag->stopped; });
    auto flag = std::make_shared<SubscriptionFlag>();
    subscriptions.push_back(flag);
    auto subscription = std::make_shared<DbusNotifySubscription>(bus, notify_path, flag);
    const auto connection = bus.lock();
    if (!connection) return;
    // This handler is no coroutine and cannot await the send, so a detached one does it and
    // answers the call afterwards. It has its own copy of the sender, because close() may reset
    // the application's while the send is waiting.
    asio::co_spawn(
        connection->executor(),
        [events = events, subscription, flag, call]() mutable -> asio::awaitable<void> {
          // A closed channel drops the subscription; BlueZ need not know.
          BleEvent event = NotifySubscribed{std::move(subscription)};
          const bool sent = co_await events.send(std::move(event));
          if (!sent) flag->stopped = true;
          call->answer_empty();
        },
        asio::detached);
  } else if (is_call(*call, GATT_CHRC_IFACE, "StopNotify")) {
    // StopNotify names no central: the oldest running subscription goes.
    for (auto& flag : subscriptions) {
      if (!flag->stopped) {
        flag->stopped = true;
        break;
      }
    }
    std::erase_if(subscriptions, [](const auto& flag) { return flag->stopped; });
    call->answer_empty();
  } else {
    answer_unserved(*call);
  }
}

void GattApplication::on_write_call(std::shared_ptr<DbusIncomingCall> call) {
  if (guarded(*call) && !from_bluez(*call)) return refuse_stranger(*call);
  if (is_call(*call, GATT_CHRC_IFACE, "AcquireWrite")) {
    auto options = dbus_read_gatt_options(call->message());
    if (!options) {
      call->answer_error(BLUEZ_ERROR_INVALID_ARGUMENTS, options.error());
      return;
    }
    // Missing options are not refused here: an absent device becomes an empty path, an absent mtu
    // stays absent, and the acceptor turns down either. The call is copied into the request, so it
    // can still be answered below after the request has been moved.
    WriteRequest request{call, options->device.value_or(""), options->mtu};
    // Nothing waits for room in the queue: with 16 requests pending, the 17th is refused at once.
    if (!requests || requests->try_send(std::move(request)) != driver::TrySend::Sent) {
      call->answer_error(BLUEZ_ERROR_FAILED, "too many write requests");
    }
  } else {
    answer_unserved(*call);
  }
}

void GattApplication::on_identity_call(std::shared_ptr<DbusIncomingCall> call) {
  if (guarded(*call) && !from_bluez(*call)) return refuse_stranger(*call);
  if (is_call(*call, GATT_CHRC_IFACE, "ReadValue")) {
    // The whole hash whatever offset, MTU or device the request names.
    answer_bytes(*call, identity);
  } else {
    answer_unserved(*call);
  }
}

// Describes the tree and sets notify_path on the way. For app1 the characteristics are
// app1/service0/char0 to char2, and each names its service by path. `path` must be set before the
// call, and the application must already belong to a shared_ptr, or weak_from_this() would give
// handlers that do nothing.
std::vector<DbusExportedObject> GattApplication::objects() {
  const std::string service = path + "/service0";
  const DbusObjectPath service_path{service};
  auto characteristic = [&](std::string_view uuid, std::vector<std::string> flags, bool write_acquired) {
    DbusProperties properties{{"UUID", std::string(uuid)}, {"Service", service_path}, {"Flags", std::move(flags)}};
    // The presence of this property tells BlueZ that AcquireWrite is supported, so that writes can
    // come through a socket; WriteValue is answered as not supported.
    if (write_acquired) properties.emplace_back("WriteAcquired", true);
    return std::vector<DbusInterfaceProperties>{{GATT_CHRC_IFACE, std::move(properties)}};
  };
  // The application owns the tree that is given these handlers, so a shared pointer in them would
  // let the two keep each other alive.
  auto handler = [weak = weak_from_this()](void (GattApplication::*member)(std::shared_ptr<DbusIncomingCall>)) {
    return [weak, member](std::shared_ptr<DbusIncomingCall> call) {
      if (auto app = weak.lock()) ((*app).*member)(std::move(call));
    };
  };
  notify_path = service + "/char0";
  std::vector<DbusExportedObject> out;
  out.push_back({service,
                 {{GATT_SERVICE_IFACE, {{"UUID", std::string(BLE_SERVICE_UUID_TEXT)}, {"Primary", true}}}},
                 nullptr});
  out.push_back({notify_path, characteristic(BLE_NOTIFY_CHAR_UUID, {"read", "notify"}, false),
                 handler(&GattApplication::on_notify_call)});
  out.push_back({service + "/char1", characteristic(BLE_WRITE_CHAR_UUID, {"write-without-response", "write"}, true),
                 handler(&GattApplication::on_write_call)});
  out.push_back({service + "/char2", characteristic(BLE_IDENTITY_CHAR_UUID, {"read"}, false),
                 handler(&GattApplication::on_identity_call)});
  return out;
}

// `adapter` is a reference and is used again after the wait, so the caller must keep it alive
// until the coroutine has finished.
asio::awaitable<std::expected<GattApplicationHandle, DbusError>> register_gatt_application(
    std::string name, const BluezAdapter& adapter, BleEventSender events, quonet_core::Hash16 identity) {
  if (!adapter.bus || !adapter.bus->connected()) {
    co_return std::unexpected(DbusError{DBUS_ERROR_DISCONNECTED, "not connected to the bus"});
  }
  auto app = std::make_shared<GattApplication>();
  app->name = std::move(name);
  app->bus = adapter.bus;
  app->adapter_path = adapter.path;
  app->path = "/org/quonet/ble/app" + std::to_string(next_application.fetch_add(1));
  app->events = events;
  app->identity = identity;
  auto [requests, receiver] =
      driver::make_bounded_queue<WriteRequest>(adapter.bus->executor(), WRITE_REQUEST_CAPACITY);
  app->requests = std::move(requests);
  app->tree = std::make_unique<DbusObjectTree>(adapter.bus, app->path, true, app->objects());
  if (!app->tree->exported()) {
    app->close();
    co_return std::unexpected(DbusError{DBUS_ERROR_OBJECT_PATH_IN_USE, "application objects not exported"});
  }
  // Made before the wait, so that a refused registration closes the application on the way out and
  // its objects leave the bus.
  GattApplicationHandle handle(app);

  // BlueZ reads our objects before it answers; they are served meanwhile.
  auto registered = co_await bluez_register(adapter, GATT_MANAGER_IFACE, "RegisterApplication", app->path);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  app->registered = true;
  // Write requests that came in during the registration have been waiting in the queue. The
  // acceptor holds no reference to the application and ends once close() has closed that queue.
  asio::co_spawn(adapter.bus->executor(), accept_write_sockets(app->name, std::move(events), std::move(receiver)),
                 asio::detached);
  co_return handle;
}

}  // namespace quonet_std::interfaces::ble::bluez
