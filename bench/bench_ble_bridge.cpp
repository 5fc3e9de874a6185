// Two Bluetooth LE interfaces in this process, on adapters hci0 and hci1 of
// the fake BlueZ (tests/fake_bluez.py under python-dbusmock, on a private
// dbus-daemon this benchmark starts), linked through the fake's bridge:
// 200 packets of 500 bytes sent one way, at most 8 in flight. The link is
// paced at 10 batches a second per direction, so `ceiling_ratio` (packets
// per second over 10) is the figure to watch; the target is at least 0.8.
// Beside it, from the same run, the fake's own WriteValue round trip and a
// Peer.Ping to the fake (answered inside libdbus, without Python), which
// show what the fake costs per write.

#include <dbus/dbus.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quonet_core/log.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/interfaces/ble/interface.h"

#ifndef QUONET_SOURCE_DIR
#error "QUONET_SOURCE_DIR must name the source tree (for tests/fake_bluez.py)"
#endif

extern char** environ;

namespace {

namespace ble = quonet_std::interfaces::ble;
using Clock = std::chrono::steady_clock;
using quonet_core::Bytes;

constexpr int BB_PACKETS = 200;
constexpr std::size_t BB_PACKET_SIZE = 500;
constexpr double BB_PACING_PER_SECOND = 10;
constexpr int BB_ROUND_TRIPS = 200;
constexpr int BB_WINDOW = 8;
constexpr auto BB_LINK_DEADLINE = std::chrono::seconds(90);
constexpr auto BB_RUN_DEADLINE = std::chrono::seconds(120);
constexpr const char* BB_PEER = "AA:BB:CC:DD:EE:FF";
constexpr const char* BB_PEER_WRITE = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service0000/char0001";

pid_t bb_spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  return pid;
}

void bb_stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A private system bus with the fake BlueZ on it, two adapters.
struct BbFakeBus {
  std::filesystem::path dir;
  std::string address;
  pid_t daemon = -1;
  pid_t fake = -1;
  DBusConnection* control = nullptr;

  BbFakeBus() {
    char dir_template[] = "/tmp/qn-ble-bridge-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) std::abort();
    dir = dir_template;
    const auto socket = dir / "bus";
    address = "unix:path=" + socket.string();
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>system</type>"
           "<listen>"
        << address
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    daemon = bb_spawn({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork"});
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    fake = bb_spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "-l", (dir / "fake.log").string(), "--template",
                     std::string(QUONET_SOURCE_DIR) + "/tests/fake_bluez.py", "-p", R"({"adapters": ["hci0", "hci1"]})"});
    control = dbus_connection_open_private(address.c_str(), nullptr);
    if (control == nullptr || !dbus_bus_register(control, nullptr)) std::abort();
    for (int i = 0; i < 2000 && !dbus_bus_name_has_owner(control, "org.bluez", nullptr); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!dbus_bus_name_has_owner(control, "org.bluez", nullptr)) std::abort();
  }

  ~BbFakeBus() {
    dbus_connection_close(control);
    dbus_connection_unref(control);
    bb_stop(fake);
    bb_stop(daemon);
    std::filesystem::remove_all(dir);
  }

  // Mean microseconds of `count` blocking calls of `message`.
  double round_trip_us(DBusMessage* message, int count) const {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      DBusMessage* reply = dbus_connection_send_with_reply_and_block(control, message, 5000, nullptr);
      if (reply == nullptr) std::abort();
      dbus_message_unref(reply);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
  }
};

DBusMessage* bb_call(const char* path, const char* interface, const char* method) {
  DBusMessage* message = dbus_message_new_method_call("org.bluez", path, interface, method);
  if (message == nullptr) std::abort();
  return message;
}

// A remote device of the fake's own (not ours: no service UUID), whose
// WriteValue the fake answers itself.
void bb_add_plain_peer(const BbFakeBus& bus) {
  DBusMessage* add = bb_call("/", "org.quonet.FakeBluez", "AddPeer");
  const char* adapter = "hci0";
  const char* peer = BB_PEER;
  const char* spec = R"({"UUIDs": []})";
  dbus_message_append_args(add, DBUS_TYPE_STRING, &adapter, DBUS_TYPE_STRING, &peer, DBUS_TYPE_STRING, &spec,
                           DBUS_TYPE_INVALID);
  bus.round_trip_us(add, 1);
  dbus_message_unref(add);
}

DBusMessage* bb_write_value() {
  DBusMessage* write = bb_call(BB_PEER_WRITE, "org.bluez.GattCharacteristic1", "WriteValue");
  DBusMessageIter iter;
  DBusMessageIter array;
  dbus_message_iter_init_append(write, &iter);
  const std::vector<unsigned char> value(182, 0x5a);
  const unsigned char* data = value.data();
  dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "y", &array);
  dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(value.size()));
  dbus_message_iter_close_container(&iter, &array);
  DBusMessageIter options;
  dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &options);
  dbus_message_iter_close_container(&iter, &options);
  return write;
}

struct BbInterface {
  quonet_std::driver::InterfaceEntry entry;
};

BbInterface bb_interface(asio::io_context& io, const char* device, std::uint8_t fill, std::uint64_t index) {
  ble::BleInterfaceSettings s;
  s.index = index;
  s.name = "ble_" + std::to_string(index);
  s.identity.fill(fill);
  s.settings.device = device;
  auto built = ble::new_ble_interface(io.get_executor(), std::move(s));
  if (!built) std::abort();
  return BbInterface{std::move(*built)};
}

asio::awaitable<void> bb_sleep(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(ms);
  co_await timer.async_wait(asio::use_awaitable);
}

struct BbRun {
  int received = 0;
  double seconds = 0;
};

// Sends on `from` until `to` receives; then the timed run: how many of the
// packets arrived, and when the last did. None when the link never came up.
asio::awaitable<std::optional<BbRun>> bb_run(BbInterface& from, BbInterface& to) {
  auto& out = *from.entry.outbound;
  auto& in = *to.entry.inbound;
  const auto link_deadline = Clock::now() + BB_LINK_DEADLINE;
  bool linked = false;
  while (!linked && Clock::now() < link_deadline) {
    (void)out.try_send(quonet_std::driver::OutboundFrame{Bytes{0x01}, false, std::nullopt});
    for (int i = 0; i < 50 && !linked; ++i) {
      co_await bb_sleep(std::chrono::milliseconds(20));
      while (auto packet = in.try_receive()) linked = true;
    }
  }
  if (!linked) co_return std::nullopt;
  co_await bb_sleep(std::chrono::milliseconds(500));
  while (in.try_receive()) {
  }
  const auto start = Clock::now();
  int sent = 0;
  int received = 0;
  auto last = start;
  while (received < BB_PACKETS && Clock::now() < start + BB_RUN_DEADLINE) {
    // A window of packets in flight: a burst larger than a connection's
    // command channel would only measure what the link drops.
    while (sent < BB_PACKETS && sent - received < BB_WINDOW) {
      Bytes packet(BB_PACKET_SIZE, static_cast<std::uint8_t>(sent));
      if (out.try_send(quonet_std::driver::OutboundFrame{std::move(packet), false, std::nullopt}) !=
          quonet_std::driver::TrySend::Sent) {
        std::abort();
      }
      ++sent;
    }
    co_await bb_sleep(std::chrono::milliseconds(5));
    while (auto packet = in.try_receive()) {
      if (packet->size() == BB_PACKET_SIZE) {
        ++received;
        last = Clock::now();
      }
    }
  }
  co_return BbRun{received, std::chrono::duration<double>(last - start).count()};
}

void BM_BleBridgeOneWay(benchmark::State& state) {
  quonet_core::log::set_sink(nullptr);
  BbFakeBus bus;
  double seconds = 0;
  int received = 0;
  for (auto _ : state) {
    asio::io_context io;
    std::optional<BbInterface> a(bb_interface(io, "hci0", 0x11, 0));
    std::optional<BbInterface> b(bb_interface(io, "hci1", 0x22, 1));
    std::optional<BbRun> run;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          run = co_await bb_run(*a, *b);
          a.reset();
          b.reset();
          co_await bb_sleep(std::chrono::milliseconds(300));
          io.stop();
        },
        asio::detached);
    io.run();
    if (!run) {
      state.SkipWithError("the link over the bridge never came up");
      return;
    }
    seconds += run->seconds;
    received += run->received;
  }
  const double per_second = received / seconds;
  state.SetItemsProcessed(received);
  state.counters["received"] = received;
  state.counters["packets_per_s"] = per_second;
  state.counters["ceiling_ratio"] = per_second / BB_PACING_PER_SECOND;

  bb_add_plain_peer(bus);
  DBusMessage* write = bb_write_value();
  DBusMessage* ping = bb_call("/", "org.freedesktop.DBus.Peer", "Ping");
  state.counters["fake_write_us"] = bus.round_trip_us(write, BB_ROUND_TRIPS);
  state.counters["fake_ping_us"] = bus.round_trip_us(ping, BB_ROUND_TRIPS);
  dbus_message_unref(write);
  dbus_message_unref(ping);
}
BENCHMARK(BM_BleBridgeOneWay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
