// The peripheral side of a Bluetooth LE interface on its own, for the tests
// against the fake BlueZ: registers the GATT application and the
// advertisement on the system bus (DBUS_SYSTEM_BUS_ADDRESS), prints every
// BleEvent it receives, and takes commands on stdin:
//   notify HEX   notify_subscribers with these bytes; prints the result
//   drop         drops both registrations
//   cpu          prints the CPU time used so far, in milliseconds
//   quit
// Options: --adapter PATH  --identity HEX32  --free-slots N  --timeout-ms N
//          --tick-ms N (prints "tick MS" on a timer)  --no-advert

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/advertisement.h"
#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"
#include "quonet_std/interfaces/ble/bluez/gatt.h"
#include "quonet_std/interfaces/ble/bluez/peripheral_io.h"
#include "quonet_std/logging.h"
#include "support/ble_helper_text.h"

namespace ble = quonet_std::interfaces::ble;
namespace bluez = quonet_std::interfaces::ble::bluez;

namespace {

struct Options {
  std::string adapter = "/org/bluez/hci0";
  quonet_core::Hash16 identity{};
  // Passed on to register_ble_advertisement; unused with --no-advert.
  unsigned free_slots = 4;
  // Becomes the adapter's call_timeout only after the adapter has been opened, so this value does
  // not govern the opening itself.
  int timeout_ms = 5000;
  // Zero or less leaves the ticker unstarted.
  int tick_ms = 0;
  bool advert = true;
};

using quonet_helpers::hex;
using quonet_helpers::CommandLines;
using quonet_helpers::say;
using quonet_helpers::unhex;

// User and system time of the whole process. The microsecond parts are added before the division,
// so their fractions count together: 600 us user and 700 us system give 1300 / 1000 = 1 ms, where
// dividing each first would give 0.
long cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

// One output line per event. Kinds without a text of their own fall through to their index in the
// variant, so they still show up.
std::string describe(const ble::BleEvent& event) {
  if (const auto* data = std::get_if<ble::PeripheralData>(&event)) {
    return fmt::format("PeripheralData {} {} {}", ble::fmt_ble_address(data->address), data->mtu, hex(data->data));
  }
  if (const auto* closed = std::get_if<ble::PeripheralClosed>(&event)) {
    return "PeripheralClosed " + ble::fmt_ble_address(closed->address);
  }
  if (std::holds_alternative<ble::NotifySubscribed>(event)) return "NotifySubscribed";
  return fmt::format("event {}", event.index());
}

// Shared by the coroutines through a shared_ptr, so it lives until the last of them lets go. app
// and advert stay empty until their registration succeeds. Members are destroyed in reverse order,
// the registrations before the adapter they were made on.
struct Session {
  bluez::BluezAdapter adapter;
  bluez::GattApplicationHandle app;
  bluez::BleAdvertisementRegistration advert;
  std::vector<std::shared_ptr<ble::NotifySubscription>> subscriptions;
};

asio::awaitable<void> print_events(std::shared_ptr<Session> session,
                                   quonet_std::driver::QueueReceiver<ble::BleEvent> events) {
  while (auto event = co_await events.receive()) {
    say(describe(*event));
    // The subscription is moved out only after the line is printed. It has to be kept here, as
    // this list is what the notify command sends to.
    if (auto* subscribed = std::get_if<ble::NotifySubscribed>(&*event)) {
      session->subscriptions.push_back(std::move(subscribed->subscription));
    }
  }
  say("events-ended");
}

asio::awaitable<void> ticker(int tick_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Each wait is armed anew after the last line, so delays add up. The number printed is the
    // real time since the start: a blocked io thread shows as a jump between two ticks.
    timer.expires_after(std::chrono::milliseconds(tick_ms));
    co_await timer.async_wait(asio::use_awaitable);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    say(fmt::format("tick {}", ms));
  }
}

// Runs until quit or the end of stdin; both lead to the same teardown below the loop.
asio::awaitable<void> commands(std::shared_ptr<Session> session, asio::io_context& io) {
  CommandLines lines(io);
  for (;;) {
    // Named before the test: g++ 12 destroys a co_await temporary twice.
    const std::optional<std::string> next = co_await lines.next();
    if (!next) break;
    const std::string& line = *next;
    // Matches only at the start of the line; for "notify 0aff" the bytes are taken from offset 7,
    // "0aff".
    if (line.rfind("notify ", 0) == 0) {
      const auto bytes = unhex(line.substr(7));
      if (!bytes) {
        say("bad-hex");
        continue;
      }
      const bool sent = bluez::notify_subscribers(session->subscriptions, *bytes);
      say(fmt::format("notify {} {}", sent ? "true" : "false", session->subscriptions.size()));
    } else if (line == "drop") {
      session->app.reset();
      session->advert.reset();
      say("dropped");
    } else if (line == "cpu") {
      say(fmt::format("cpu {}", cpu_ms()));
    } else if (line == "quit") {
      break;
    }
  }
  // Both registrations are let go while the bus is still open, then the bus is closed. After an
  // earlier drop the two resets run a second time.
  session->app.reset();
  session->advert.reset();
  if (session->adapter.bus) session->adapter.bus->close();
  // Needed for main to return: the ticker never ends by itself and would keep io.run() busy.
  io.stop();
}

asio::awaitable<void> run(Options options, asio::io_context& io) {
  const auto executor = io.get_executor();
  // Started before the adapter is opened, so the ticks also cover the opening and both
  // registrations.
  if (options.tick_ms > 0) asio::co_spawn(executor, ticker(options.tick_ms), asio::detached);
  auto session = std::make_shared<Session>();
  auto adapter = co_await bluez::open_bluez_adapter(executor, options.adapter);
  if (!adapter) {
    say("open-failed " + adapter.error().text());
    // No command reader exists yet that could stop the loop, so it is stopped here.
    io.stop();
    co_return;
  }
  session->adapter = std::move(*adapter);
  // Set after the move, which would overwrite it.
  session->adapter.call_timeout = std::chrono::milliseconds(options.timeout_ms);
  session->adapter.bus->on_disconnect([] { say("disconnected"); });
  say("owner " + session->adapter.bus->name_owner());
  // Started before the registrations, so stdin is read while they are pending.
  asio::co_spawn(executor, commands(session, io), asio::detached);

  auto [sender, receiver] = ble::make_ble_event_channel(executor);
  // The receiver is being drained before the application that feeds the sender is registered.
  asio::co_spawn(executor, print_events(session, std::move(receiver)), asio::detached);
  std::string app_name = "ble_test";
  auto app = co_await bluez::register_gatt_application(std::move(app_name), session->adapter, sender, options.identity);
  // This coroutine's own sender must not keep the event channel open while the advertisement
  // registers.
  sender.reset();
  if (!app) {
    say("app-failed " + app.error().text());
    // The loop is not stopped here: commands still run, and the program ends by quit or the end of
    // stdin.
    co_return;
  }
  session->app = std::move(*app);
  say("app-registered " + session->app.path());
  if (!options.advert) co_return;
  std::string advert_name = "ble_test";
  auto advert = co_await bluez::register_ble_advertisement(session->adapter, std::move(advert_name), options.identity,
                                                           options.free_slots);
  if (!advert) {
    say("advert-failed " + advert.error().text());
    co_return;
  }
  session->advert = std::move(*advert);
  say("advert-registered " + session->advert.path());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Empty when the option is the last argument; each option that takes a value skips it with its
    // own ++i.
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--adapter") {
      options.adapter = value;
      ++i;
    } else if (arg == "--identity") {
      const auto bytes = unhex(value);
      // The length check also protects the copy below, which writes into a fixed 16-byte array.
      if (!bytes || bytes->size() != 16) {
        std::fprintf(stderr, "--identity takes 32 hex digits\n");
        return 2;
      }
      std::copy(bytes->begin(), bytes->end(), options.identity.begin());
      ++i;
    } else if (arg == "--free-slots") {
      options.free_slots = static_cast<unsigned>(std::stoul(value));
      ++i;
    } else if (arg == "--timeout-ms") {
      options.timeout_ms = std::stoi(value);
      ++i;
    } else if (arg == "--tick-ms") {
      options.tick_ms = std::stoi(value);
      ++i;
    } else if (arg == "--no-advert") {
      options.advert = false;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  quonet_std::build_logging("debug");
  asio::io_context io;
  asio::co_spawn(io, run(options, io), asio::detached);
  // The only thread that runs the coroutines, which is why they share the session without a lock.
  io.run();
  return 0;
}
