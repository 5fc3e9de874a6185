// The central side of a Bluetooth LE interface on its own, for the tests
// against the fake BlueZ: either runs the discovery task, or one central
// connection to a peer, printing every BleEvent it receives among its log
// lines on stdout. Commands on stdin:
//   batch HEX[,HEX...]  one command batch for the connection
//   drop-commands       drops the connection's command sender
//   close-events        stops taking events (the event channel closes)
//   quit
// Options: --adapter PATH  --discover INTERVAL_MS  --connect AA:BB:CC:DD:EE:FF
//          --identity HEX32  --verdict yes|no|never  --timeout-ms N


#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "quonet_std/interfaces/ble/bluez/adapter.h"
#include "quonet_std/interfaces/ble/bluez/central.h"
#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"
#include "quonet_std/interfaces/ble/bluez/discovery.h"
#include "quonet_std/logging.h"
#include "support/ble_helper_text.h"

namespace ble = quonet_std::interfaces::ble;
namespace bluez = quonet_std::interfaces::ble::bluez;

namespace {

struct Options {
  std::string adapter = "/org/bluez/hci0";
  std::optional<int> discover_ms;
  std::optional<ble::BleAddress> connect;
  quonet_core::Hash16 identity{};
  std::string verdict = "yes";
  int timeout_ms = 5000;
};

using quonet_helpers::hex;
using quonet_helpers::CommandLines;
using quonet_helpers::say;
using quonet_helpers::unhex;

// Colons are dropped wherever they stand, so AA:BB:CC:DD:EE:FF and AABBCCDDEEFF give the same six
// bytes, AA first. Any other byte count is refused before the copy into the fixed-size address.
std::optional<ble::BleAddress> parse_address(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c != ':') digits.push_back(c);
  }
  const auto bytes = unhex(digits);
  if (!bytes || bytes->size() != 6) return std::nullopt;
  ble::BleAddress out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Shared by the print_events and commands coroutines. Both run on the one thread that calls
// io.run(), so no lock is needed. An empty `events` means that no more events are taken.
struct Session {
  std::optional<quonet_std::driver::QueueReceiver<ble::BleEvent>> events;
  ble::BleCommandSender commands;
};

asio::awaitable<void> print_events(std::shared_ptr<Session> session, std::string verdict) {
  // Tested again each turn, because close-events or quit may have emptied it while the last event
  // was being handled. A receive that yields nothing ends the loop as well.
  while (session->events) {
    auto event = co_await session->events->receive();
    if (!event) break;
    if (const auto* seen = std::get_if<ble::AdvertSeen>(&*event)) {
      say(fmt::format("AdvertSeen {} class {} rssi {} service {} mfd {}", ble::fmt_ble_address(seen->address),
                      static_cast<int>(seen->address_class),
                      seen->rssi_present ? std::to_string(seen->rssi) : "none", seen->service_listed,
                      seen->manufacturer_data ? hex(*seen->manufacturer_data) : "none"));
    } else if (auto* ready = std::get_if<ble::CentralReady>(&*event)) {
      say(fmt::format("CentralReady {} {} {}", ble::fmt_ble_address(ready->address), hex(ready->identity),
                      ready->mtu));
      // Kept in the session so that batch and drop-commands act on this connection. A later
      // CentralReady replaces it.
      session->commands = std::move(ready->commands);
      if (verdict == "yes") ready->verdict.send(true);
      if (verdict == "no") ready->verdict.send(false);
      // "never": the verdict sender is kept unanswered.
      if (verdict == "never") {
        // Static, so the sender outlives both the event and this coroutine, and the connection
        // sees neither an answer nor a dropped sender.
        static std::vector<ble::BleVerdictSender> kept;
        kept.push_back(std::move(ready->verdict));
      }
    } else if (const auto* data = std::get_if<ble::CentralData>(&*event)) {
      say(fmt::format("CentralData {} {}", ble::fmt_ble_address(data->address), hex(data->data)));
    } else if (const auto* closed = std::get_if<ble::CentralClosed>(&*event)) {
      say("CentralClosed " + ble::fmt_ble_address(closed->address));
    } else {
      say(fmt::format("event {}", event->index()));
    }
  }
}

// Reads commands until "quit" or the end of input, and either one ends the whole program through
// io.stop(). A line that matches no command is skipped without output.
asio::awaitable<void> commands(std::shared_ptr<Session> session, asio::io_context& io) {
  CommandLines lines(io);
  for (;;) {
    // Named before the test: g++ 12 destroys a co_await temporary twice.
    const std::optional<std::string> next = co_await lines.next();
    if (!next) break;
    const std::string& line = *next;
    if (line.rfind("batch ", 0) == 0) {
      ble::BleCommandBatch batch;
      std::stringstream items(line.substr(6));
      std::string item;
      bool good = true;
      // "batch 01ff,02" becomes two entries, 01ff and 02. One bad item spoils the batch: `good`
      // stays false and nothing is sent.
      while (std::getline(items, item, ',')) {
        const auto bytes = unhex(item);
        good = good && bytes.has_value();
        if (bytes) batch.push_back(*bytes);
      }
      if (!good) {
        say("bad-hex");
        continue;
      }
      // Does not wait for room; every outcome other than Sent is printed as "not-sent".
      const auto sent = session->commands.try_send(std::move(batch));
      say(fmt::format("batch {}", sent == quonet_std::driver::TrySend::Sent ? "sent" : "not-sent"));
    } else if (line == "drop-commands") {
      // Assigning an empty sender lets go of the one held, while events go on being printed.
      session->commands = ble::BleCommandSender();
      say("commands-dropped");
    } else if (line == "close-events") {
      session->events.reset();
      say("events-closed");
    } else if (line == "quit") {
      break;
    }
  }
  // Ends the channels while the runtime still runs their waits out.
  session->commands = ble::BleCommandSender();
  session->events.reset();
  // Makes io.run() in main return even if the discovery or connection task is still waiting.
  io.stop();
}

// Opens the adapter, starts the two helper coroutines and then runs the one task asked for. The
// order matters: stdin is not read until the adapter is open, and a failed open stops the program.
asio::awaitable<void> run(Options options, asio::io_context& io) {
  const auto executor = io.get_executor();
  auto session = std::make_shared<Session>();
  auto adapter = co_await bluez::open_bluez_adapter(executor, options.adapter);
  if (!adapter) {
    say("open-failed " + adapter.error().text());
    io.stop();
    co_return;
  }
  adapter->call_timeout = std::chrono::milliseconds(options.timeout_ms);
  asio::co_spawn(executor, commands(session, io), asio::detached);
  auto channel = ble::make_ble_event_channel(executor);
  // Filled before print_events is spawned, whose loop would end at once on an empty optional. The
  // sending half stays in `channel` until the chosen task takes it.
  session->events.emplace(std::move(channel.second));
  asio::co_spawn(executor, print_events(session, options.verdict), asio::detached);
  // Printed before the task starts, so a test that waits for this line sees the task's events
  // after it.
  say("ready");
  // Discovery wins when both options are given. With neither, only the command loop keeps the
  // program going.
  if (options.discover_ms) {
    std::string name = "ble_0";
    co_await bluez::run_ble_discovery(std::move(name), *adapter, std::chrono::milliseconds(*options.discover_ms),
                                      std::move(channel.first));
    say("discovery-ended");
  } else if (options.connect) {
    bluez::CentralTask task{"ble_0", *adapter, options.identity, std::move(channel.first), *options.connect};
    co_await bluez::run_central_connection(std::move(task));
    // The program does not end with the connection: the commands coroutine still waits on stdin,
    // so a test can go on until it sends "quit" or closes the input.
    say("connection-ended");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes one value, and the increment at the end of the loop skips it. A last
    // option without a value gets an empty string, which keeps argv from being read past its
    // arguments.
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--adapter") {
      options.adapter = value;
    } else if (arg == "--discover") {
      options.discover_ms = std::stoi(value);
    } else if (arg == "--connect") {
      options.connect = parse_address(value);
      if (!options.connect) {
        std::fprintf(stderr, "--connect takes AA:BB:CC:DD:EE:FF\n");
        return 2;
      }
    } else if (arg == "--identity") {
      const auto bytes = unhex(value);
      if (!bytes || bytes->size() != 16) {
        std::fprintf(stderr, "--identity takes 32 hex digits\n");
        return 2;
      }
      std::copy(bytes->begin(), bytes->end(), options.identity.begin());
    } else if (arg == "--verdict") {
      options.verdict = value;
    } else if (arg == "--timeout-ms") {
      options.timeout_ms = std::stoi(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
    ++i;
  }
  quonet_std::build_logging("debug");
  asio::io_context io;
  // `options` is copied into the coroutine, while `io` is passed by reference and must outlive it,
  // as it does here.
  asio::co_spawn(io, run(options, io), asio::detached);
  io.run();
  // Also reached after a failed open, so a test has to look for the "open-failed" line and not at
  // the exit status.
  return 0;
}
