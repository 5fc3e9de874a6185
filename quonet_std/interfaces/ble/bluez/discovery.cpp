/*
 * Runs BLE discovery in repeated windows and sends an AdvertSeen event for each device it can
 * read. Each window subscribes to added devices, starts discovery and queues the devices BlueZ
 * already lists; the task then takes paths off the queue one by one and reads their properties
 * over D-Bus. The signal callback and the task share the queue and its wakeup through
 * WindowEvents. Between windows the task pauses for the given interval, and it ends when the stop
 * flag is set or the event receiver no longer accepts events.
 */
#include "quonet_std/interfaces/ble/bluez/discovery.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>

#include "quonet_core/log.h"
#include "quonet_std/iface/task_wakeup.h"
#include "quonet_std/interfaces/ble/advert.h"
#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"
#include "quonet_std/interfaces/ble/bluez/device.h"

namespace quonet_std::interfaces::ble::bluez {

namespace log = quonet_core::log;

namespace {

// read_device copies only this company's entry out of ManufacturerData.
constexpr std::uint16_t BLE_MANUFACTURER_COMPANY = 0xFFFF;

}  // namespace

// The devices a window has reported and not yet handled, in report order.
struct WindowEvents {
  // Holds object paths only; the properties are read when a path is taken off the queue. The same
  // path may be queued more than once.
  std::deque<std::string> added;
  SharedWakeup wakeup = std::make_shared<TaskWakeup>();
};

// An open window: its device events, and StopDiscovery once it is dropped.
struct DiscoveryWindow {
  // Shared so that the signal callback can hold it weakly, and so that the queue stays in place
  // when the window is moved out of open_window.
  std::shared_ptr<WindowEvents> events = std::make_shared<WindowEvents>();
  DbusSignalWatch added;
};

namespace {

bool under_adapter(const BluezAdapter& adapter, std::string_view path) {
  // Requires a slash right after the adapter path and at least one character behind it. With
  // /org/bluez/hci0, the path /org/bluez/hci0/dev_X passes while /org/bluez/hci01/dev_X fails. The
  // length test comes first and keeps the index in range.
  return path.size() > adapter.path.size() + 1 && path.starts_with(adapter.path) && path[adapter.path.size()] == '/';
}

asio::awaitable<std::expected<void, DbusError>> adapter_call(const BluezAdapter& adapter, DbusMessagePtr message) {
  auto reply = co_await adapter.bus->call(std::move(message), adapter.call_timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, DbusError>{};
}

asio::awaitable<std::expected<void, DbusError>> set_discovery_filter(const BluezAdapter& adapter) {
  auto message = dbus_new_call(BLUEZ_SERVICE, adapter.path, ADAPTER_IFACE, "SetDiscoveryFilter");
  if (message) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(message.get(), &iter);
    const DbusProperties filter = {{"UUIDs", std::vector<std::string>{std::string(BLE_SERVICE_UUID_TEXT)}},
                                   {"Transport", std::string("le")}};
    // A filter that could not be filled completely is not sent.
    if (!dbus_append_properties(&iter, filter)) message.reset();
  }
  co_return co_await adapter_call(adapter, std::move(message));
}

// Follows the devices added under the adapter, starts discovery, then puts
// the devices BlueZ already lists ahead of those added since.
asio::awaitable<std::expected<DiscoveryWindow, DbusError>> open_window(const BluezAdapter& adapter) {
  DiscoveryWindow window;
  // Subscribing comes before StartDiscovery and the listing, so a device that appears between
  // those calls is still queued.
  window.added = DbusSignalWatch(
      adapter.bus, bluez_signal_rule(OBJECT_MANAGER_IFACE, "InterfacesAdded"),
      [weak = std::weak_ptr<WindowEvents>(window.events), adapter_path = adapter.path](DBusMessage* signal) {
        // A signal that arrives after the window is gone finds no queue and is ignored.
        const auto events = weak.lock();
        if (!events || !dbus_message_is_signal(signal, OBJECT_MANAGER_IFACE, "InterfacesAdded")) return;
        auto added = dbus_read_interfaces_signal(signal, DEVICE_IFACE);
        if (!added || !added->has_interface) return;
        // The path is queued whichever adapter it belongs to; read_device sorts out the foreign
        // ones.
        events->added.push_back(std::move(added->path));
        events->wakeup->wake();
      });
  DbusMessagePtr start_call = dbus_new_call(BLUEZ_SERVICE, adapter.path, ADAPTER_IFACE, "StartDiscovery");
  if (auto started = co_await adapter_call(adapter, std::move(start_call)); !started) {
    co_return std::unexpected(std::move(started.error()));
  }
  DbusMessagePtr query = dbus_new_call(BLUEZ_SERVICE, "/", OBJECT_MANAGER_IFACE, "GetManagedObjects");
  auto reply = co_await adapter.bus->call(std::move(query), adapter.call_timeout);
  if (!reply) {
    // Discovery is already running here, so it has to be stopped before giving up. The result of
    // the stop is dropped and the listing's error is the one returned.
    DbusMessagePtr stop_call = dbus_new_call(BLUEZ_SERVICE, adapter.path, ADAPTER_IFACE, "StopDiscovery");
    (void)co_await adapter_call(adapter, std::move(stop_call));
    co_return std::unexpected(std::move(reply.error()));
  }
  auto objects = dbus_read_managed_objects(reply->get());
  if (!objects) {
    DbusMessagePtr stop_call = dbus_new_call(BLUEZ_SERVICE, adapter.path, ADAPTER_IFACE, "StopDiscovery");
    (void)co_await adapter_call(adapter, std::move(stop_call));
    co_return std::unexpected(DbusError{DBUS_ERROR_INVALID_SIGNATURE, objects.error()});
  }
  std::deque<std::string> listed;
  for (auto& object : *objects) {
    if (std::find(object.interfaces.begin(), object.interfaces.end(), DEVICE_IFACE) != object.interfaces.end()) {
      listed.push_back(std::move(object.path));
    }
  }
  // Objects BlueZ already has are not announced again, so they must come from the listing. Nothing
  // is deduplicated: listed A, B and signalled B, C give A, B, B, C, and B is read twice.
  window.events->added.insert(window.events->added.begin(), listed.begin(), listed.end());
  co_return window;
}

// The AdvertSeen of one added device; none when the event is skipped.
asio::awaitable<std::optional<AdvertSeen>> read_device(const BluezAdapter& adapter, const std::string& path) {
  if (!under_adapter(adapter, path)) co_return std::nullopt;
  const auto address = ble_address_of_device_path(path);
  // Only a device directly below the adapter has an address in its path.
  if (!address || path.find('/', adapter.path.size() + 1) != std::string::npos) co_return std::nullopt;
  AdvertSeen seen;
  seen.address = *address;
  const auto rssi = co_await bluez_read<std::int16_t>(adapter, path, DEVICE_IFACE, "RSSI", &dbus_variant_int16);
  // A failed read skips the device, for instance when its object has vanished since it was queued.
  // A missing RSSI does not: it is reported as not present, with value 0.
  if (!rssi) co_return std::nullopt;
  seen.rssi_present = rssi->has_value();
  seen.rssi = rssi->value_or(0);
  seen.address_class = co_await ble_address_class(adapter, path, seen.address);
  const auto uuids =
      co_await bluez_read<std::vector<std::string>>(adapter, path, DEVICE_IFACE, "UUIDs", &dbus_variant_strings);
  if (!uuids) co_return std::nullopt;
  if (*uuids) {
    static const auto service = bluez_parse_uuid(BLE_SERVICE_UUID_TEXT);
    for (const std::string& uuid : **uuids) {
      // Compares parsed bytes, so upper and lower case match. A device without the service is
      // still reported, with service_listed left as it was.
      if (bluez_parse_uuid(uuid) == service) seen.service_listed = true;
    }
  }
  const auto data = co_await bluez_read<DbusManufacturerData>(adapter, path, DEVICE_IFACE, "ManufacturerData",
                                                              &dbus_variant_manufacturer_data);
  // Unlike RSSI and UUIDs, an error here does not skip the device; the event goes out without
  // manufacturer data.
  if (data && *data) {
    if (const auto it = (*data)->find(BLE_MANUFACTURER_COMPANY); it != (*data)->end()) {
      seen.manufacturer_data = it->second;
    }
  }
  co_return seen;
}

}  // namespace

// The name and adapter are taken by value so that they live in the coroutine across its
// suspensions. A null stop is allowed; the task then runs until a send fails.
asio::awaitable<void> run_ble_discovery(std::string name, BluezAdapter adapter, std::chrono::nanoseconds interval,
                                        BleEventSender events, std::shared_ptr<BleDiscoveryStop> stop) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // A rejected filter is only logged, and discovery goes on without it.
  if (auto filter = co_await set_discovery_filter(adapter); !filter) {
    log::messagef(BLUEZ_LOG_TARGET, log::Level::Warn, "BLE {}: discovery filter rejected: {}", name,
                  dbus_printable(filter.error().text(), 256));
  }
  while (!(stop && stop->stopped)) {
    auto window = co_await open_window(adapter);
    if (!window) {
      log::messagef(BLUEZ_LOG_TARGET, log::Level::Debug, "BLE {}: discovery failed: {}", name,
                    dbus_printable(window.error().text(), 256));
    } else {
      const auto deadline = std::chrono::steady_clock::now() + BLE_DISCOVERY_WINDOW;
      bool ended = false;
      while (!(stop && stop->stopped)) {
        auto& pending = window->events->added;
        if (!pending.empty()) {
          // The path is moved out and removed before the first suspension, since the signal
          // callback may append to the queue while the device is being read.
          const std::string path = std::move(pending.front());
          pending.pop_front();
          auto seen = co_await read_device(adapter, path);
          if (!seen) continue;
          BleEvent event = std::move(*seen);
          if (!co_await events.send(std::move(event))) {
            ended = true;
            break;
          }
          continue;
        }
        // The deadline counts only once the queue is empty, so devices already queued are handled
        // even if that runs past the window.
        if (std::chrono::steady_clock::now() >= deadline) break;
        co_await wait_for_wakeup(window->events->wakeup, timer, deadline);
      }
      // The watch goes first, so no more devices are queued while StopDiscovery is awaited. Every
      // exit from the inner loop passes through here, including the one after a failed send.
      window->added.reset();
      DbusMessagePtr stop_call = dbus_new_call(BLUEZ_SERVICE, adapter.path, ADAPTER_IFACE, "StopDiscovery");
      (void)co_await adapter_call(adapter, std::move(stop_call));
      if (ended) co_return;
    }
    // An interval of zero opens the next window at once.
    if (interval > std::chrono::nanoseconds::zero() && !(stop && stop->stopped)) {
      const auto until = std::chrono::steady_clock::now() + interval;
      if (stop) {
        // A wait may end before the interval is over, so the flag and the clock are checked again
        // each time.
        while (!stop->stopped && std::chrono::steady_clock::now() < until) {
          co_await wait_for_wakeup(stop->wakeup, timer, until);
        }
      } else {
        // Without a stop object nothing has to cut the pause short, so a plain timer is enough.
        timer.expires_at(until);
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }
  }
}

}  // namespace quonet_std::interfaces::ble::bluez
