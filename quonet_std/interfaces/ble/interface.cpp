#include "quonet_std/interfaces/ble/interface.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "quonet_core/interface_kind.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_std/iface/source_poller.h"
#include "quonet_std/interfaces/ble/advert.h"
#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/advertisement.h"
#include "quonet_std/interfaces/ble/bluez/central.h"
#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"
#include "quonet_std/interfaces/ble/bluez/dbus_message.h"
#include "quonet_std/interfaces/ble/bluez/device.h"
#include "quonet_std/interfaces/ble/bluez/discovery.h"
#include "quonet_std/interfaces/ble/bluez/gatt.h"
#include "quonet_std/interfaces/ble/bluez/peripheral_io.h"
#include "quonet_std/interfaces/ble/session_core.h"
#include "quonet_std/interfaces/stream/stream_connection.h"

namespace quonet_std::interfaces::ble {

// Named, not anonymous: these types live in coroutine frames.
namespace ble_detail {

namespace log = quonet_core::log;
using Clock = std::chrono::steady_clock;
using quonet_core::Bytes;
using quonet_core::Hash16;

// How long the end of a session waits for the bus to take its last
// Unregister calls.
constexpr std::chrono::milliseconds BLE_FLUSH_TIMEOUT{1000};

// What the task keeps for its whole life, across sessions.
struct BleTask {
  BleTask(BleInterfaceSettings settings, stream::InboundSender in, std::shared_ptr<InterfaceStats> st,
          std::shared_ptr<InterfaceFlags> fl, const asio::any_io_executor& ex, const OutboundReceiver& receiver)
      : s(std::move(settings)),
        inbound(std::move(in)),
        stats(std::move(st)),
        flags(std::move(fl)),
        executor(ex),
        poller(ex),
        outbound(poller.watch(*receiver)) {}

  // True once the driver let the interface go.
  bool outbound_ended() const { return outbound->closed || !outbound->queue->is_open(); }

  BleInterfaceSettings s;
  stream::InboundSender inbound;
  std::shared_ptr<InterfaceStats> stats;
  std::shared_ptr<InterfaceFlags> flags;
  asio::any_io_executor executor;
  // One poller and one outbound pump for the task's life: a packet the
  // pump took while one session ended waits for the next.
  iface::SourcePoller poller;
  std::shared_ptr<iface::SourceSlot<driver::OutboundFrame>> outbound;
};

// The session's calls outside itself, on BlueZ and the driver.
class BluezEffects final : public BleEffects {
 public:
  BluezEffects(BleTask& task, const bluez::BluezAdapter& adapter, BleEventSender events)
      : task_(task), adapter_(adapter), events_(std::move(events)), timer_(task.executor) {}

  void attach(BleSessionCore& core) { core_ = &core; }

  asio::awaitable<void> spawn_central(const BleAddress& address) override {
    bluez::CentralTask central{task_.s.name, adapter_, task_.s.identity, events_, address};
    asio::co_spawn(task_.executor, bluez::run_central_connection(std::move(central)), asio::detached);
    co_return;
  }
  asio::awaitable<void> disconnect_peer(const BleAddress& address) override {
    co_await bluez::disconnect_peer(adapter_, address);
  }
  asio::awaitable<BleAddressClass> read_address_class(const BleAddress& address) override {
    co_return co_await bluez::read_peer_address_class(adapter_, address);
  }
  asio::awaitable<std::expected<void, std::string>> register_advertisement(std::uint8_t free_slots) override {
    auto registered = co_await bluez::register_ble_advertisement(adapter_, task_.s.name, task_.s.identity, free_slots);
    if (!registered) co_return std::unexpected(registered.error().text());
    advert = std::move(*registered);
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> withdraw_advertisement() override {
    advert.reset();
    co_return;
  }
  asio::awaitable<bool> notify(quonet_core::ByteView value) override {
    co_return core_ != nullptr && bluez::notify_subscribers(core_->notify_sessions, value);
  }
  // Waits while the inbound queue is full, and with it the whole session;
  // a closed queue drops the packet.
  asio::awaitable<void> deliver_inbound(Bytes packet) override {
    if (task_.inbound->try_send(std::move(packet)) == driver::TrySend::Full) {
      (void)co_await task_.inbound->send(std::move(packet));
    }
  }
  // The same without a coroutine, for the session's common path: a full
  // queue leaves the packet for deliver_inbound to wait with.
  bool try_deliver_inbound(Bytes& packet) override {
    return task_.inbound->try_send(std::move(packet)) != driver::TrySend::Full;
  }
  asio::awaitable<void> peer_notice(bool up, const Hash16& peer) override {
    if (!task_.s.peer_events) co_return;
    driver::PeerEvent notice{task_.s.index, up, peer};
    (void)co_await task_.s.peer_events->send(std::move(notice));
  }
  asio::awaitable<void> sleep(std::uint64_t ms) override {
    timer_.expires_after(std::chrono::milliseconds(ms));
    std::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  // Dropping either sends its Unregister call.
  bluez::GattApplicationHandle app;
  bluez::BleAdvertisementRegistration advert;

 private:
  BleTask& task_;
  const bluez::BluezAdapter& adapter_;
  BleEventSender events_;
  asio::steady_timer timer_;
  BleSessionCore* core_ = nullptr;
};

// Why the wait loop stopped.
enum class LoopEnd : std::uint8_t { Closed, BluezGone };

// What one pass of the loop does.
enum class Next : std::uint8_t { Wait, Outbound, Event, Dial, Tick, End };

// Closes the session's bus on every way out, after the calls already
// queued on it (the Unregister calls) went out: a round trip to the bus
// behind them shows they did.
asio::awaitable<void> close_bus(const std::shared_ptr<bluez::DbusConnection>& bus, bool flush) {
  if (flush && bus->connected()) {
    auto ping = bluez::dbus_new_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, "org.freedesktop.DBus.Peer", "Ping");
    (void)co_await bus->call(std::move(ping), BLE_FLUSH_TIMEOUT);
  }
  bus->close();
}

// The wait loop over the four sources, polled from a random start each
// time. Nothing here cancels a wait: the two queues are watched by pumps
// that park a value each, and the one wait is the poller's timer.
asio::awaitable<LoopEnd> serve_session(BleTask& t, BleSessionCore& core, Clock::time_point start,
                                       iface::SourceSlot<BleEvent>& events, const bool& bluez_gone) {
  Clock::time_point next_tick = Clock::now();  // the first tick fires at once
  for (;;) {
    if (bluez_gone) co_return LoopEnd::BluezGone;
    const auto now = Clock::now();
    std::optional<Clock::time_point> dial_due;
    if (const auto due = core.next_dial_deadline()) dial_due = start + std::chrono::milliseconds(*due);
    Next next = Next::Wait;
    std::optional<driver::OutboundFrame> frame;
    std::optional<BleEvent> event;
    t.poller.poll_fair(4, [&](std::size_t source) {
      switch (source) {
        case 0:
          if (t.outbound->ready()) {
            frame = t.outbound->take();
            next = Next::Outbound;
          } else if (t.outbound->closed) {
            next = Next::End;
          }
          break;
        case 1:
          if (events.ready()) {
            event = events.take();
            next = Next::Event;
          } else if (events.closed) {
            next = Next::End;
          }
          break;
        case 2:
          if (dial_due && now >= *dial_due) next = Next::Dial;
          break;
        default:
          if (now >= next_tick) next = Next::Tick;
          break;
      }
      return next != Next::Wait;
    });
    switch (next) {
      case Next::Wait:
        co_await t.poller.wait(std::min(next_tick, dial_due.value_or(Clock::time_point::max())));
        break;
      case Next::End:
        co_return LoopEnd::Closed;
      case Next::Outbound: {
        Bytes packet = std::move(frame->frame);
        const std::optional<Hash16> target = frame->via_peer;
        // Notifications keep their pacing on the awaited path; the rest goes
        // out here without a coroutine.
        if (!core.try_outbound(packet, target)) co_await core.on_outbound(std::move(packet), target);
        break;
      }
      case Next::Event: {
        BleEvent& e = *event;
        if (!core.on_data_event(e)) co_await core.on_event(std::move(e));
        break;
      }
      case Next::Dial:
        co_await core.on_dial_deadline();
        break;
      case Next::Tick:
        co_await core.on_tick();
        // A late tick delays the ones after it: no burst of missed ticks.
        next_tick = Clock::now() + BLE_TICK_PERIOD;
        break;
    }
  }
}

// Marks the session's BlueZ as gone (org.bluez changed owner, or the bus
// went away) and wakes the loop.
struct BluezGone {
  std::shared_ptr<bool> gone;
  SharedWakeup wakeup;
  void operator()() const {
    *gone = true;
    wakeup->wake();
  }
};

// The session time base: milliseconds since `start`.
struct SessionClock {
  const Clock::time_point* start;
  std::uint64_t operator()() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *start).count());
  }
};

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32 | device()) | 1;
}

// One session: start-up, then the wait loop. Success when the driver let
// the interface go; the error that stopped its start-up, or the loss of
// BlueZ, otherwise.
asio::awaitable<std::expected<void, std::string>> run_ble_session(BleTask& t) {
  const BleSettings& settings = t.s.settings;
  // The bus alone for now; the adapter is chosen once BlueZ can be asked.
  std::string adapter_path;
  auto opened = co_await bluez::open_bluez_adapter(t.executor, std::move(adapter_path));
  if (!opened) co_return std::unexpected(opened.error().text());
  bluez::BluezAdapter adapter = std::move(*opened);
  const auto bus = adapter.bus;
  // Set before anything is registered, so no change of owner goes unseen.
  auto bluez_gone = std::make_shared<bool>(false);
  bus->on_owner_change(BluezGone{bluez_gone, t.poller.wakeup()});
  bus->on_disconnect(BluezGone{bluez_gone, t.poller.wakeup()});

  std::expected<void, std::string> started;
  if (auto path = co_await bluez::bluez_choose_adapter(adapter, settings.device); !path) {
    started = std::unexpected(path.error().text());
  } else {
    adapter.path = std::move(*path);
    if (auto powered = co_await bluez::bluez_power_on(adapter); !powered) started = std::unexpected(powered.error().text());
  }
  std::optional<BleAddress> address;
  if (started) {
    auto read = co_await bluez::bluez_adapter_address(adapter);
    if (read) {
      address = *read;
    } else {
      started = std::unexpected(read.error().text());
    }
  }
  if (!started) {
    co_await close_bus(bus, false);
    co_return started;
  }

  auto [events_tx, events_rx] = make_ble_event_channel(t.executor);
  BluezEffects effects(t, adapter, events_tx);
  BleSessionSetup setup;
  setup.name = t.s.name;
  setup.settings = settings;
  setup.identity = t.s.identity;
  setup.adapter_address = *address;
  setup.seed = random_seed();
  setup.stats = t.stats;
  Clock::time_point start = Clock::now();
  BleSessionCore core(std::move(setup), effects, SessionClock{&start});
  effects.attach(core);

  if (settings.enable_peripheral) {
    auto app = co_await bluez::register_gatt_application(t.s.name, adapter, events_tx, t.s.identity);
    if (!app) {
      started = std::unexpected(app.error().text());
    } else {
      effects.app = std::move(*app);
      const std::uint8_t free_slots = ble_free_slots(core.links);
      if (auto advertised = co_await effects.register_advertisement(free_slots); !advertised) {
        effects.app.reset();
        started = std::unexpected(advertised.error());
      } else {
        core.adv_slot = free_slots;
      }
    }
  }
  if (!started) {
    events_rx.reset();
    co_await close_bus(bus, true);
    co_return started;
  }
  std::shared_ptr<bluez::BleDiscoveryStop> discovery;
  if (settings.enable_central) {
    discovery = std::make_shared<bluez::BleDiscoveryStop>();
    asio::co_spawn(t.executor,
                   bluez::run_ble_discovery(t.s.name, adapter, settings.discovery_interval, events_tx, discovery),
                   asio::detached);
  }
  log::messagef(BLE_LOG_TARGET, log::Level::Info,
                "BLE {}: up on {} addr {} name {} (peripheral={}, central={}, max_links={})", t.s.name,
                bluez::bluez_adapter_name(adapter.path), fmt_ble_address(*address), ble_local_name(t.s.identity),
                settings.enable_peripheral, settings.enable_central, settings.max_links);
  t.stats->online.store(1, std::memory_order_release);
  t.flags->set_ready();

  start = Clock::now();
  auto events = t.poller.watch(events_rx);
  const LoopEnd end = co_await serve_session(t, core, start, *events, *bluez_gone);
  log::messagef(BLE_LOG_TARGET, log::Level::Debug, "BLE {}: session ends ({})", t.s.name,
                end == LoopEnd::Closed ? "the interface was let go" : "org.bluez went away");

  // Every producer's send fails from here on.
  events->stop();
  events_rx.reset();
  if (discovery) discovery->stop();
  core.central_senders.clear();
  core.notify_sessions.clear();
  // A new owner of org.bluez never saw our objects: no Unregister for it.
  if (end == LoopEnd::BluezGone) bus->close();
  effects.advert.reset();
  effects.app.reset();
  co_await close_bus(bus, end == LoopEnd::Closed);
  if (end == LoopEnd::BluezGone) co_return std::unexpected(std::string("org.bluez went away"));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_ble_interface(BleTask& t) {
  while (!t.outbound_ended()) {
    auto session = co_await run_ble_session(t);
    if (session) co_return;
    log::messagef(BLE_LOG_TARGET, log::Level::Warn, "BLE {}: BlueZ session failed ({}); retrying in {}s", t.s.name,
                  bluez::dbus_printable(session.error(), 256), BLE_RETRY_DELAY.count());
    // The driver letting go of the interface ends the wait, and the task.
    const auto until = Clock::now() + BLE_RETRY_DELAY;
    while (!t.outbound_ended() && Clock::now() < until) co_await t.poller.wait(until);
  }
}

// The task's end closes the outbound queue and ends the inbound stream.
asio::awaitable<void> serve_ble_interface(BleInterfaceSettings s, stream::InboundSender inbound,
                                          OutboundReceiver receiver, std::shared_ptr<InterfaceStats> stats,
                                          std::shared_ptr<InterfaceFlags> flags) {
  const std::string name = s.name;
  const auto executor = co_await asio::this_coro::executor;
  {
    BleTask task(std::move(s), inbound, std::move(stats), std::move(flags), executor, receiver);
    try {
      co_await run_ble_interface(task);
    } catch (const std::exception& e) {
      log::messagef(BLE_LOG_TARGET, log::Level::Error, "BLE {}: task failed: {}", name, e.what());
    }
    task.outbound->stop();
  }
  receiver->reset();
  inbound->finish();
}

}  // namespace ble_detail

std::expected<driver::InterfaceEntry, RuntimeError> new_ble_interface(const asio::any_io_executor& runtime,
                                                                      BleInterfaceSettings settings) {
  driver::InterfaceSettings queue_settings;
  queue_settings.id = settings.index;
  queue_settings.name = settings.name;
  queue_settings.buffer_size = BLE_QUEUE_CAPACITY;
  queue_settings.inbound_capacity = BLE_QUEUE_CAPACITY;
  queue_settings.bitrate = BLE_BITRATE;
  queue_settings.kind = static_cast<std::uint8_t>(quonet_core::InterfaceKind::Ble);
  queue_settings.mode = static_cast<std::uint8_t>(quonet_core::InterfaceMode::Full);
  auto made = make_new_interface(std::move(queue_settings), false);
  if (!made) return std::unexpected(RuntimeError::configuration(made.error()));
  driver::InterfaceHandle& handle = made->handle;
  handle.stats->online.store(0, std::memory_order_release);
  asio::co_spawn(runtime,
                 ble_detail::serve_ble_interface(std::move(settings), handle.inbound, std::move(handle.outbound),
                                                 handle.stats, made->entry.flags),
                 asio::detached);
  return std::move(made->entry);
}

}  // namespace quonet_std::interfaces::ble
