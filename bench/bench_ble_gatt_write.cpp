// Bluetooth LE central writes: 2,000 WriteValue calls (182 bytes, options
// as the central link sends them) through our D-Bus client to an object
// server in this process, on a private dbus-daemon this benchmark starts,
// beside the same message sent with libdbus's blocking call in the same
// run. The blocking call is this machine's ceiling; `cost_vs_blocking`, the
// ratio of the two times, is the figure to watch (the target is at most
// 1.5).

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "quonet_std/interfaces/ble/bluez/dbus_connection.h"
#include "quonet_std/interfaces/ble/bluez/dbus_message.h"

// Times the same WriteValue round trip over two client paths against one peer thread. The fixture
// starts the daemon, publishes its address and runs the peer, so it must exist before either timed
// function. The blocking path takes the address from the fixture object, while the coroutine
// client is handed none and relies on the DBUS_SYSTEM_BUS_ADDRESS variable the fixture sets. Both
// send the next call only after the previous reply, so the figures are round-trip times, not
// pipelined throughput.
extern char** environ;

namespace {

namespace bluez = quonet_std::interfaces::ble::bluez;

constexpr int GW_BENCH_CALLS = 2000;
constexpr const char* GW_BENCH_NAME = "org.quonet.BenchPeer";
constexpr const char* GW_BENCH_PATH = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service0000/char0001";

// A private bus and, on its own thread, a peer answering every WriteValue.
struct GwBenchBus {
  std::filesystem::path dir;
  pid_t daemon = -1;
  std::string address;
  // Set by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread server;

  GwBenchBus() {
    char dir_template[] = "/tmp/qn-gw-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) std::abort();
    dir = dir_template;
    const auto socket = dir / "bus";
    address = "unix:path=" + socket.string();
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
           "<listen>"
        << address
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    const std::string config = "--config-file=" + (dir / "bus.conf").string();
    // With --nofork the spawned pid stays the daemon's own, so the destructor's kill and waitpid
    // reach it.
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", nullptr};
    if (::posix_spawnp(&daemon, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    // The daemon creates its socket some time after the spawn; this waits up to 500 × 10 ms = 5 s.
    // If the socket never appears, connect() below aborts.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    DBusConnection* peer = connect();
    // Requested before the constructor returns, so that a client's first call can already be
    // routed by name.
    dbus_bus_request_name(peer, GW_BENCH_NAME, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr);
    server = std::thread([this, peer]() {
      // Returns false once disconnected. The 50 ms limit bounds how long an idle peer takes to
      // notice stop.
      while (!stop.load() && dbus_connection_read_write(peer, 50)) {
        // One read can bring in several messages, so the queue is emptied before waiting again.
        // Messages other than WriteValue get no answer but still have to be released.
        while (DBusMessage* message = dbus_connection_pop_message(peer)) {
          if (dbus_message_is_method_call(message, "org.bluez.GattCharacteristic1", "WriteValue")) {
            DBusMessage* reply = dbus_message_new_method_return(message);
            dbus_connection_send(peer, reply, nullptr);
            dbus_message_unref(reply);
          }
          dbus_message_unref(message);
        }
      }
      dbus_connection_close(peer);
      dbus_connection_unref(peer);
    });
  }

  ~GwBenchBus() {
    // The order matters: the thread uses this object and closes its connection while the daemon
    // still runs; then the daemon is ended and reaped, and last its directory goes.
    stop = true;
    server.join();
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    std::filesystem::remove_all(dir);
  }

  // Returns a private connection, which the caller must both close and unref. Registering is a
  // separate step because opening a private connection does not introduce it to the bus.
  DBusConnection* connect() const {
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), nullptr);
    if (connection == nullptr || !dbus_bus_register(connection, nullptr)) std::abort();
    return connection;
  }
};

// Appends the value first and the options second, the order in which WriteValue takes its
// arguments.
bluez::DbusMessagePtr gw_bench_write() {
  auto message = bluez::dbus_new_call(GW_BENCH_NAME, GW_BENCH_PATH, "org.bluez.GattCharacteristic1", "WriteValue");
  DBusMessageIter iter;
  dbus_message_iter_init_append(message.get(), &iter);
  const quonet_core::Bytes value(182, 0x5a);
  const bluez::DbusProperties options = {
      {"offset", std::uint16_t{0}}, {"type", std::string("command")}, {"prepare-authorize", false}};
  if (!bluez::dbus_append_bytes(&iter, value) || !bluez::dbus_append_properties(&iter, options)) std::abort();
  return message;
}

double gw_bench_blocking_seconds(const GwBenchBus& bus) {
  DBusConnection* connection = bus.connect();
  // Built once before the clock starts and sent again on every round.
  const auto message = gw_bench_write();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < GW_BENCH_CALLS; ++i) {
    // An error reply or a 5 s timeout also comes back as null, so a failed call aborts the run
    // instead of being counted.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message.get(), 5000, nullptr);
    if (reply == nullptr) std::abort();
    dbus_message_unref(reply);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  return elapsed.count();
}

// The coroutine writes seconds through a captured reference; that holds because io.run() returns
// before this frame ends. Connecting is awaited before the clock starts.
double gw_bench_client_seconds() {
  asio::io_context io;
  double seconds = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::any_io_executor executor = io.get_executor();
        auto bus = co_await bluez::DbusConnection::open_system(std::move(executor));
        if (!bus) std::abort();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < GW_BENCH_CALLS; ++i) {
          // call() is given the message by move, so each round builds a new one, and that cost is
          // part of the client's time.
          auto message = gw_bench_write();
          auto reply = co_await (*bus)->call(std::move(message), bluez::DBUS_CALL_TIMEOUT);
          if (!reply) std::abort();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (*bus)->close();
      },
      asio::detached);
  io.run();
  return seconds;
}

// The bus is set up outside the loop, so daemon start-up is not measured. Both paths run in every
// iteration, so slow drift in machine load touches both.
void BM_GattWriteValue(benchmark::State& state) {
  GwBenchBus bus;
  double ours = 0;
  double blocking = 0;
  for (auto _ : state) {
    blocking += gw_bench_blocking_seconds(bus);
    ours += gw_bench_client_seconds();
  }
  state.SetItemsProcessed(state.iterations() * GW_BENCH_CALLS);
  // Seconds summed over all iterations, per call: 3 iterations make 6,000 calls, so 0.6 s in total
  // would show as 100 us.
  state.counters["client_us_per_call"] = ours / static_cast<double>(state.iterations() * GW_BENCH_CALLS) * 1e6;
  state.counters["blocking_us_per_call"] =
      blocking / static_cast<double>(state.iterations() * GW_BENCH_CALLS) * 1e6;
  state.counters["cost_vs_blocking"] = ours / blocking;
}
BENCHMARK(BM_GattWriteValue)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
