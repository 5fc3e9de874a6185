// A whole Bluetooth LE interface on its own, for the tests against the fake
// BlueZ: built with new_ble_interface on this program's runtime, on the
// system bus (DBUS_SYSTEM_BUS_ADDRESS). Prints "ready" at once, "up" when
// the interface came online, and takes commands on stdin:
//   drop   lets the interface go as the driver does (its entry dropped);
//          prints "ended" once the interface task has ended
//   quit
// Options: --device NAME


#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/interfaces/ble/interface.h"
#include "quonet_std/logging.h"
#include "support/ble_helper_text.h"

namespace ble = quonet_std::interfaces::ble;
using quonet_helpers::CommandLines;
using quonet_helpers::say;

namespace {

// Polls the flag block: the driver's wait on it blocks a thread.
asio::awaitable<void> report_up(std::shared_ptr<quonet_std::driver::InterfaceFlags> flags) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!flags->ready.load()) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  say("up");
}

// The inbound stream ends only when the task does.
asio::awaitable<void> report_end(std::unique_ptr<quonet_std::driver::QueueReceiver<quonet_core::Bytes>> inbound) {
  for (;;) {
    // Named before the test: g++ 12 destroys a co_await temporary twice.
    const std::optional<quonet_core::Bytes> packet = co_await inbound->receive();
    if (!packet) break;
  }
  say("ended");
}

asio::awaitable<void> commands(std::optional<quonet_std::driver::InterfaceEntry>& entry, asio::io_context& io) {
  CommandLines lines(io);
  for (;;) {
    // Named before the test: g++ 12 destroys a co_await temporary twice.
    const std::optional<std::string> next = co_await lines.next();
    if (!next) break;
    const std::string& line = *next;
    if (line == "drop" && entry) {
      asio::co_spawn(io, report_end(std::move(entry->inbound)), asio::detached);
      entry.reset();
    } else if (line == "quit") {
      break;
    }
  }
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  ble::BleInterfaceSettings settings;
  settings.name = "ble_0";
  settings.identity.fill(0x5a);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--device" && i + 1 < argc) {
      settings.settings.device = argv[++i];
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  quonet_std::build_logging("debug");
  asio::io_context io;
  auto built = ble::new_ble_interface(io.get_executor(), std::move(settings));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().text().c_str());
    return 1;
  }
  std::optional<quonet_std::driver::InterfaceEntry> entry(std::move(*built));
  asio::co_spawn(io, report_up(entry->flags), asio::detached);
  asio::co_spawn(io, commands(entry, io), asio::detached);
  say("ready");
  io.run();
  return 0;
}
