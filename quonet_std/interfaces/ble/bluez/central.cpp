/*
 * Takes one dialled peer from the BlueZ connect to the final disconnect, each step a D-Bus call
 * awaited in a coroutine. connect_central runs a CentralSetupRun, which yields a link, a refusal,
 * an error or a timeout; run_central_connection hands a link to run_central_io and then cleans up
 * the same way for each result. Signal handlers only store what they saw in a shared object and
 * wake it, and the coroutine checks that object again in a loop. A match is therefore placed
 * before the read or call whose effect it has to catch.
 */
#include "quonet_std/interfaces/ble/bluez/central.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <array>

#include "quonet_core/log.h"
#include "quonet_std/iface/source_poller.h"
#include "quonet_std/interfaces/ble/advert.h"
#include "quonet_std/interfaces/ble/bluez/gatt.h"

namespace quonet_std::interfaces::ble::bluez {

namespace log = quonet_core::log;
using Clock = std::chrono::steady_clock;

namespace {

// Used both when a characteristic is missing and when the identity value has the wrong length, so
// the two look the same in the log.
DbusError layout_error() { return {BLUEZ_SERVICES_UNRESOLVED, BLE_LAYOUT_NOT_FOUND}; }

}  // namespace

// One wait of the set-up for something a handler reports.
struct CentralSetupSignal {
  // Tells "no answer yet" from an answer of false; value means nothing until this is set.
  bool done = false;
  bool value = false;
  SharedWakeup wakeup = std::make_shared<TaskWakeup>();
  // Both fields are set before the wake, because the woken coroutine decides from them alone.
  void finish(bool v) {
    done = true;
    value = v;
    wakeup->wake();
  }
};

// What the device reported since the set-up started following it.
struct CentralDeviceState {
  // Empty means nothing was reported since the last reset, which is not the same as a reported
  // false: comparing an empty optional with false gives false.
  std::optional<bool> resolved;
  std::optional<bool> connected;
  SharedWakeup wakeup = std::make_shared<TaskWakeup>();
};

namespace {

// Builds a characteristic call whose body is the bytes, if with_value is set, followed by the
// options, the argument order of WriteValue; ReadValue takes the options alone. Null means a step
// failed, and callers pass it on unchecked because DbusConnection::call answers a null message
// with an out-of-memory error.
DbusMessagePtr gatt_call(const std::string& path, const char* method, quonet_core::ByteView value, bool with_value,
                         const DbusProperties& options) {
  auto message = dbus_new_call(BLUEZ_SERVICE, path, GATT_CHRC_IFACE, method);
  if (!message) return nullptr;
  DBusMessageIter iter;
  dbus_message_iter_init_append(message.get(), &iter);
  if ((with_value && !dbus_append_bytes(&iter, value)) || !dbus_append_properties(&iter, options)) return nullptr;
  return message;
}

// BlueZ expects the offset as a uint16, hence the explicit type; a bare 0 would be an int.
DbusProperties read_options() { return {{"offset", std::uint16_t{0}}}; }

// "request" makes the peer acknowledge the write, while "command" is a write without response. The
// set-up uses the first for the identity, the I/O loop the second for its batches.
DbusProperties write_options(const char* type) {
  return {{"offset", std::uint16_t{0}}, {"type", std::string(type)}, {"prepare-authorize", false}};
}

}  // namespace

// Holds the task by reference, so the task must outlive run(). The steps run one after another,
// which is why a single timer can serve all their waits.
class CentralSetupRun {
 public:
  CentralSetupRun(const CentralTask& task, SteadyDeadline until, const asio::any_io_executor& executor)
      : task_(task), until_(until), executor_(executor), timer_(executor) {}

  // Each early co_return drops whatever was built so far, including the signal matches and the
  // channel ends still held here. CentralRefused comes from two places: the ready event was not
  // delivered, or the verdict was false or never given.
  asio::awaitable<CentralSetup> run() {
    const BluezAdapter& adapter = task_.adapter;
    const std::string device = bluez_device_path(adapter, task_.address);
    // Followed from before the first read, so that no change falls between
    // a read and the wait behind it.
    auto state = std::make_shared<CentralDeviceState>();
    // The handler holds the state weakly, so a signal handled after the run has ended finds
    // nothing to write to.
    DbusSignalWatch device_watch(
        adapter.bus, bluez_signal_rule(DBUS_INTERFACE_PROPERTIES, "PropertiesChanged", device),
        [weak = std::weak_ptr<CentralDeviceState>(state)](DBusMessage* signal) {
          const auto s = weak.lock();
          if (!s) return;
          dbus_read_properties_changed(signal, DEVICE_IFACE, [&](std::string_view key, DBusMessageIter* variant) {
            if (key == "ServicesResolved") s->resolved = dbus_variant_bool(variant);
            if (key == "Connected") s->connected = dbus_variant_bool(variant);
          });
          s->wakeup->wake();
        });

    const auto connected =
        co_await bluez_read<bool>(adapter, device, DEVICE_IFACE, "Connected", &dbus_variant_bool, until_);
    if (!connected) co_return failed(connected.error());
    // A Connected property without a value counts as not connected, so Connect is tried.
    if (!connected->value_or(false)) {
      // Connecting may take long; only the set-up's deadline bounds it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now());
      const auto connect = co_await bluez_device_call(adapter, device, "Connect",
                                                      std::max(left, std::chrono::milliseconds(1)) +
                                                          std::chrono::seconds(1),
                                                      until_);
      if (!connect) co_return failed(connect.error());
    }

    // Forgets what was reported while connecting, since an old Connected=false would end the wait
    // below at once. This has to come before the read: a reset after it could discard the very
    // change the wait is for.
    state->resolved.reset();
    state->connected.reset();
    const auto resolved =
        co_await bluez_read<bool>(adapter, device, DEVICE_IFACE, "ServicesResolved", &dbus_variant_bool, until_);
    if (!resolved) co_return failed(resolved.error());
    if (!resolved->value_or(false)) {
      // Any property change of the device wakes this loop, so each wake checks everything again.
      // The resolved flag is tested first, so a report that came in just before the deadline still
      // counts.
      while (!state->resolved.value_or(false)) {
        if (state->connected == false) co_return failed(DbusError{BLUEZ_SERVICES_UNRESOLVED, ""});
        if (Clock::now() >= until_) co_return CentralTimedOut{};
        co_await wait_for_wakeup(state->wakeup, timer_, until_);
      }
    }
    // The set-up needs no more device changes; follow_notifications places its own match on the
    // device for the life of the link.
    device_watch.reset();

    auto slots = co_await find_layout(device);
    if (auto* error = std::get_if<DbusError>(&slots)) co_return failed(std::move(*error));
    const std::string notify = std::get<Slots>(slots).notify;
    const std::string write = std::get<Slots>(slots).write;
    const std::string identity = std::get<Slots>(slots).identity;

    auto read_call = gatt_call(identity, "ReadValue", {}, false, read_options());
    auto read = co_await adapter.bus->call(std::move(read_call), adapter.call_timeout, until_);
    if (!read) co_return failed(read.error());
    const auto value = dbus_read_first_bytes(read->get());
    // The length is checked before the copy below, which writes as many bytes as the peer sent
    // into a fixed-size hash.
    if (!value || value->size() != 16) co_return failed(layout_error());
    CentralReady ready;
    ready.address = task_.address;
    std::copy(value->begin(), value->end(), ready.identity.begin());

    const auto mtu = co_await bluez_read<std::uint16_t>(adapter, notify, GATT_CHRC_IFACE, "MTU", &dbus_variant_uint16,
                                                        until_);
    // A failed MTU read does not end the set-up: an error and a missing property both become
    // nullopt and give the default.
    ready.mtu = central_link_mtu(mtu ? *mtu : std::nullopt);

    // The sending ends of both channels travel to the interface task inside the ready event, and
    // the receiving ends stay here. The command receiver joins the link only once the whole set-up
    // has succeeded.
    auto command_channel = make_ble_command_channel(executor_);
    BleCommandReceiver command_receiver = std::move(command_channel.second);
    ready.commands = std::move(command_channel.first);
    auto verdict_channel = driver::make_bounded_queue<bool>(executor_, 2);
    driver::QueueReceiver<bool> verdict_receiver = std::move(verdict_channel.second);
    ready.verdict = BleVerdictSender(detail::ble_ending_on_release(std::move(verdict_channel.first)));

    // Neither channel wait may be cancelled: each runs in a task of its
    // own that reports here, and the deadline only stops our waiting.
    auto delivered = std::make_shared<CentralSetupSignal>();
    // The lambda captures nothing and takes its data as parameters, because the closure is gone
    // after this statement while the parameters live in the coroutine's frame. The signal is
    // shared for the same reason: the task may outlast this run.
    asio::co_spawn(
        executor_,
        [](BleEventSender events, BleEvent ready, std::shared_ptr<CentralSetupSignal> signal) -> asio::awaitable<void> {
          signal->finish(co_await events.send(std::move(ready)));
        }(task_.events, BleEvent(std::move(ready)), delivered),
        asio::detached);
    // A false from wait_for means the deadline passed; a finished signal with a false value means
    // the event was not delivered.
    if (!co_await wait_for(*delivered)) co_return CentralTimedOut{};
    if (!delivered->value) co_return CentralRefused{};

    auto verdict = std::make_shared<CentralSetupSignal>();
    asio::co_spawn(
        executor_,
        [](std::shared_ptr<driver::BoundedQueue<bool>> queue,
           std::shared_ptr<CentralSetupSignal> signal) -> asio::awaitable<void> {
          const auto answer = co_await queue->receive();
          // A queue that ends without an answer counts as a refusal.
          signal->finish(answer.value_or(false));
        }(verdict_receiver.shared_queue(), verdict),
        asio::detached);
    if (!co_await wait_for(*verdict)) co_return CentralTimedOut{};
    if (!verdict->value) co_return CentralRefused{};

    CentralLink link;
    link.write_path = write;
    link.notifications = std::make_shared<NotificationStream>();
    // The matches go in before StartNotify, and StartNotify comes before the identity write, so a
    // value the peer sends as soon as it is subscribed or knows our identity is already being
    // collected.
    follow_notifications(link, device, notify);
    // StartNotify takes no options.
    auto start_call = dbus_new_call(BLUEZ_SERVICE, notify, GATT_CHRC_IFACE, "StartNotify");
    auto started = co_await adapter.bus->call(std::move(start_call), adapter.call_timeout, until_);
    if (!started) co_return failed(started.error());
    // Sent as a request, so that success here means the peer acknowledged our identity.
    auto write_call = gatt_call(write, "WriteValue", task_.identity, true, write_options("request"));
    auto written = co_await adapter.bus->call(std::move(write_call), adapter.call_timeout, until_);
    if (!written) co_return failed(written.error());
    link.commands = std::move(command_receiver);
    co_return std::move(link);
  }

 private:
  // Object paths of the three characteristics; find_layout returns this only when none is empty.
  struct Slots {
    std::string notify;
    std::string write;
    std::string identity;
  };

  // Turns an error into a timeout once the deadline has passed, because a call cut off by until_
  // also comes back as a DbusError. A failure 3 s into a 20 s set-up stays an error; the same
  // failure at 20 s becomes CentralTimedOut.
  CentralSetup failed(DbusError error) const {
    if (Clock::now() >= until_) return CentralTimedOut{};
    return error;
  }

  // False when the deadline came first.
  asio::awaitable<bool> wait_for(CentralSetupSignal& signal) {
    // done is tested before the clock, so an answer that is already there wins even when the
    // deadline has passed.
    while (!signal.done) {
      if (Clock::now() >= until_) co_return false;
      co_await wait_for_wakeup(signal.wakeup, timer_, until_);
    }
    co_return true;
  }

  // Every service with our UUID is scanned; for each characteristic UUID
  // the last match found stays.
  asio::awaitable<std::variant<Slots, DbusError>> find_layout(const std::string& device) {
    const BluezAdapter& adapter = task_.adapter;
    // The reply covers each object BlueZ exports, those of other devices included, so the path
    // tests below pick out this peer's.
    DbusMessagePtr query = dbus_new_call(BLUEZ_SERVICE, "/", OBJECT_MANAGER_IFACE, "GetManagedObjects");
    auto reply = co_await adapter.bus->call(std::move(query), adapter.call_timeout, until_);
    if (!reply) co_return std::move(reply.error());
    const auto objects = dbus_read_managed_objects(reply->get());
    if (!objects) co_return DbusError{DBUS_ERROR_INVALID_SIGNATURE, *objects.error().c_str() ? objects.error() : ""};
    auto has = [](const DbusManagedObject& o, const char* interface) {
      return std::find(o.interfaces.begin(), o.interfaces.end(), interface) != o.interfaces.end();
    };
    // True for direct children only. With parent /a/dev_1, the path /a/dev_1/service1 passes,
    // /a/dev_1/service1/char2 fails on its further slash, and /a/dev_12/x fails because the
    // character after the prefix is 2. The length test comes first so that the index stays inside
    // the path.
    auto below = [](const std::string& path, const std::string& parent) {
      return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/' &&
             path.find('/', parent.size() + 1) == std::string::npos;
    };
    static const auto service_uuid = bluez_parse_uuid(BLE_SERVICE_UUID_TEXT);
    // The positions matter: 0 is notify, 1 is write and 2 is identity, in slots as well as in the
    // Slots built at the end.
    static const std::array<std::optional<BleUuid>, 3> chrc_uuids = {{bluez_parse_uuid(BLE_NOTIFY_CHAR_UUID),
                                                                      bluez_parse_uuid(BLE_WRITE_CHAR_UUID),
                                                                      bluez_parse_uuid(BLE_IDENTITY_CHAR_UUID)}};
    std::array<std::string, 3> slots;
    for (const auto& service : *objects) {
      if (!below(service.path, device) || !has(service, GATT_SERVICE_IFACE)) continue;
      auto uuid = co_await read_uuid(service.path, GATT_SERVICE_IFACE);
      // A UUID that cannot be read or parsed ends the whole search instead of skipping the object.
      if (auto* error = std::get_if<DbusError>(&uuid)) co_return std::move(*error);
      if (std::get<BleUuid>(uuid) != service_uuid) continue;
      for (const auto& chrc : *objects) {
        if (!below(chrc.path, service.path) || !has(chrc, GATT_CHRC_IFACE)) continue;
        auto chrc_uuid = co_await read_uuid(chrc.path, GATT_CHRC_IFACE);
        if (auto* error = std::get_if<DbusError>(&chrc_uuid)) co_return std::move(*error);
        for (std::size_t k = 0; k < slots.size(); ++k) {
          if (std::get<BleUuid>(chrc_uuid) == chrc_uuids[k]) slots[k] = chrc.path;
        }
      }
    }
    // A single missing characteristic makes the layout unusable, even if the service itself was
    // found.
    if (std::any_of(slots.begin(), slots.end(), [](const std::string& s) { return s.empty(); })) {
      co_return layout_error();
    }
    co_return Slots{slots[0], slots[1], slots[2]};
  }

  // UUIDs are compared in parsed form, so the spelling BlueZ uses does not matter. A missing
  // property is treated as empty text and gives the same error as text that does not parse.
  asio::awaitable<std::variant<BleUuid, DbusError>> read_uuid(const std::string& path, const char* interface) {
    const auto text = co_await bluez_read<std::string>(task_.adapter, path, interface, "UUID", &dbus_variant_string,
                                                       until_);
    if (!text) co_return text.error();
    const auto uuid = *text ? bluez_parse_uuid(**text) : std::nullopt;
    if (!uuid) {
      co_return DbusError{DBUS_ERROR_INVALID_ARGS,
                          "UUID of " + dbus_printable(path) + " is not a UUID: " + dbus_printable(text->value_or(""))};
    }
    co_return *uuid;
  }

  // Values of the notify characteristic, until the device disconnects or
  // the characteristic or the device goes away.
  void follow_notifications(CentralLink& link, const std::string& device, const std::string& notify) {
    const auto& bus = task_.adapter.bus;
    // The link owns both the stream and the matches; the handlers hold the stream weakly and do
    // nothing once it is gone.
    std::weak_ptr<NotificationStream> weak = link.notifications;
    link.watches.emplace_back(bus, bluez_signal_rule(DBUS_INTERFACE_PROPERTIES, "PropertiesChanged", notify),
                              [weak](DBusMessage* signal) {
                                const auto stream = weak.lock();
                                // Values that arrive after the end was recorded are dropped; those
                                // queued before it stay.
                                if (!stream || stream->ended) return;
                                dbus_read_properties_changed(
                                    signal, GATT_CHRC_IFACE, [&](std::string_view key, DBusMessageIter* variant) {
                                      if (key != "Value") return;
                                      if (auto value = dbus_variant_bytes(variant)) {
                                        stream->values.push_back(std::move(*value));
                                        stream->wakeup->wake();
                                      }
                                    });
                              });
    link.watches.emplace_back(bus, bluez_signal_rule(DBUS_INTERFACE_PROPERTIES, "PropertiesChanged", device),
                              [weak](DBusMessage* signal) {
                                const auto stream = weak.lock();
                                if (!stream) return;
                                dbus_read_properties_changed(
                                    signal, DEVICE_IFACE, [&](std::string_view key, DBusMessageIter* variant) {
                                      if (key == "Connected" && dbus_variant_bool(variant) == false) {
                                        stream->ended = true;
                                        stream->wakeup->wake();
                                      }
                                    });
                              });
    // This signal comes from the object manager and not from the removed object, so the rule
    // cannot name the path and the handler compares it. The paths are captured by value because
    // the references end with this function.
    link.watches.emplace_back(bus, bluez_signal_rule(OBJECT_MANAGER_IFACE, "InterfacesRemoved"),
                              [weak, device, notify](DBusMessage* signal) {
                                const auto stream = weak.lock();
                                if (!stream) return;
                                const auto removed = dbus_read_interfaces_signal(signal, "");
                                if (removed && (removed->path == notify || removed->path == device)) {
                                  stream->ended = true;
                                  stream->wakeup->wake();
                                }
                              });
  }

  const CentralTask& task_;
  SteadyDeadline until_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
};

namespace {

// Milliseconds on the steady clock, so a change of the system time does not disturb the batch
// spacing.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// One item of 4 bytes is short and one of 5 is not. An empty batch or two items of 1 byte each are
// not short either.
bool central_batch_is_short(const BleCommandBatch& batch) {
  return batch.size() == 1 && batch[0].size() < BLE_CENTRAL_SHORT_ITEM;
}

// With the last batch ended at 1000, a batch at 1030 waits 70 ms and one at 1100 or later does not
// wait. The sum stops at UINT64_MAX instead of wrapping, and the difference is taken only when it
// is positive.
std::uint64_t central_batch_wait_ms(std::optional<std::uint64_t> last_end_ms, std::uint64_t now_ms) {
  if (!last_end_ms) return 0;
  const std::uint64_t due = *last_end_ms > UINT64_MAX - BLE_CENTRAL_BATCH_GAP_MS ? UINT64_MAX
                                                                                  : *last_end_ms + BLE_CENTRAL_BATCH_GAP_MS;
  return due > now_ms ? due - now_ms : 0;
}

// Takes 5 off the reported value and stops at 0: 517 gives 512, and 5 or less gives 0. The default
// is returned as it is, with nothing taken off.
std::uint64_t central_link_mtu(std::optional<std::uint16_t> att_mtu) {
  if (!att_mtu) return BLE_CENTRAL_DEFAULT_MTU;
  return *att_mtu < 5 ? 0 : *att_mtu - 5u;
}

// Awaits run() here instead of returning its awaitable, because setup lives in this frame and
// run() uses its members throughout.
asio::awaitable<CentralSetup> connect_central(const CentralTask& task, SteadyDeadline until) {
  CentralSetupRun setup(task, until, co_await asio::this_coro::executor);
  co_return co_await setup.run();
}

// What the I/O phase does next.
enum class CentralIoNext { None, Data, Batch, End };

// Owns the link, so leaving this function also drops the matches and the stream. Each turn of the
// loop picks one thing to do, does it to the end and polls again.
asio::awaitable<void> run_central_io(CentralLink link, const CentralTask& task) {
  const auto executor = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  iface::SourcePoller poller(executor);
  // The notifications wake this task from now on.
  link.notifications->wakeup = poller.wakeup();
  auto commands = poller.watch(link.commands);
  asio::steady_timer sleep_timer(executor);
  std::optional<std::uint64_t> last_end;
  NotificationStream& notifications = *link.notifications;
  const std::string addr = fmt_ble_address(task.address);
  BleEventSender events = task.events;
  // Polls before it first waits, so values queued before the stream was given the poller's wakeup
  // are not missed.
  for (;;) {
    CentralIoNext next = CentralIoNext::None;
    quonet_core::Bytes data;
    BleCommandBatch batch;
    // Source 0 is the notifications and source 1 the commands; the callback returns true once it
    // has picked something.
    poller.poll_fair(2, [&](std::size_t source) {
      if (source == 0) {
        // Queued values go before the end flag, so what arrived before a disconnect is still
        // delivered.
        if (!notifications.values.empty()) {
          data = std::move(notifications.values.front());
          notifications.values.pop_front();
          next = CentralIoNext::Data;
        } else if (notifications.ended) {
          next = CentralIoNext::End;
        }
      } else if (commands->ready()) {
        // A waiting batch is likewise taken before the closed flag is looked at.
        batch = commands->take();
        next = CentralIoNext::Batch;
      } else if (commands->closed) {
        next = CentralIoNext::End;
      }
      return next != CentralIoNext::None;
    });
    if (next == CentralIoNext::None) {
      // No time limit: only a wakeup from one of the two sources is expected to end this wait.
      co_await poller.wait(asio::steady_timer::time_point::max());
      continue;
    }
    if (next == CentralIoNext::End) break;
    if (next == CentralIoNext::Data) {
      // Built before the co_await: g++ 12 destroys a braced temporary in a
      // co_await expression twice.
      BleEvent event = CentralData{task.address, std::move(data)};
      if (!co_await events.send(std::move(event))) break;
      continue;
    }
    // Short batches neither wait nor count for the spacing. If a spaced batch ended at 1000, a
    // short one at 1020 goes out at once and a spaced one at 1050 still waits until 1100.
    const bool short_batch = central_batch_is_short(batch);
    if (!short_batch) {
      if (const std::uint64_t waited = central_batch_wait_ms(last_end, ms_since(start)); waited > 0) {
        log::event(BLUEZ_LOG_TARGET, log::Level::Info, "BLE_TX_GAP",
                   {{"iface", task.name}, {"addr", fmt_ble_address_hex(task.address)},
                    {"waited_ms", std::to_string(waited)}});
        sleep_timer.expires_after(std::chrono::milliseconds(waited));
        std::error_code ignored;
        // Notifications that arrive during this sleep stay in the stream and are handled after the
        // batch.
        co_await sleep_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }
    bool failed = false;
    // Each write is answered before the next is sent, which keeps the items in order. The first
    // failure skips the rest of the batch and ends the link.
    for (std::size_t k = 0; k < batch.size() && !failed; ++k) {
      auto write_call = gatt_call(link.write_path, "WriteValue", batch[k], true, write_options("command"));
      auto written = co_await task.adapter.bus->call(std::move(write_call), task.adapter.call_timeout);
      if (!written) {
        log::messagef(BLUEZ_LOG_TARGET, log::Level::Debug, "BLE {}: write to {} failed: {}", task.name, addr,
                      dbus_printable(written.error().text(), 256));
        failed = true;
      }
    }
    // Taken after the last write, so the gap runs from the end of a batch and not from its start.
    if (!short_batch) last_end = ms_since(start);
    if (failed) break;
  }
  commands->stop();
}

// Takes the task by value and keeps it in this frame, since the set-up and the I/O only borrow it.
asio::awaitable<void> run_central_connection(CentralTask task) {
  const std::string addr = fmt_ble_address(task.address);
  auto setup = co_await connect_central(task, Clock::now() + BLE_CENTRAL_SETUP_DEADLINE);
  if (auto* link = std::get_if<CentralLink>(&setup)) {
    co_await run_central_io(std::move(*link), task);
  } else if (const auto* error = std::get_if<DbusError>(&setup)) {
    log::messagef(BLUEZ_LOG_TARGET, log::Level::Debug, "BLE {}: central {} failed: {}", task.name, addr,
                  dbus_printable(error->text(), 256));
  } else if (std::holds_alternative<CentralTimedOut>(setup)) {
    log::messagef(BLUEZ_LOG_TARGET, log::Level::Debug, "BLE {}: central {} setup timed out", task.name, addr);
  }
  // Releases what is left of the set-up's result before the disconnect starts.
  setup = CentralRefused{};
  // Also done after a failed or timed-out set-up, because Connect may have succeeded before the
  // later step went wrong.
  co_await disconnect_peer(task.adapter, task.address);
  // Sent last, once the disconnect attempt is over; the result is ignored because nothing is left
  // to stop.
  BleEvent closed = CentralClosed{task.address};
  (void)co_await task.events.send(std::move(closed));
}

}  // namespace quonet_std::interfaces::ble::bluez
