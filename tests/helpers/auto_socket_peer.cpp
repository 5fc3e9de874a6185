// Runs the auto interface's NIC scan and sockets on this host (the tests
// start it inside a network namespace of their own) and prints what it
// finds, one line per fact.
//
//   auto_socket_peer scan
//     reads cases from standard input, one per line as two tab-separated
//     fields "<devices|->\t<ignored_devices|->", and answers each with one
//     line per usable NIC, "nic <name> <address> <index>", then "end"
//   auto_socket_peer listen <nic> <group_id> <discovery_port> <data_port> <seconds>
//     opens the three sockets on <nic>, prints
//     "ready <address> <index> <group address> <token hex>", announces once
//     to the group, then prints "<kind> <length> <full length> <source>" per
//     datagram until a data datagram "quit" and its own looped-back announce
//     have both arrived (waiting at most five seconds for the announce after
//     "quit"), or until <seconds> pass.
//   auto_socket_peer setup <discovery_port> <data_port>
//     brings up every NIC of the scan as the orchestrator does, printing its
//     log lines ("log <level> <text>") and then "nic <name> <index> <token>"
//     per NIC that came up.

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "quonet_core/log.h"
#include "quonet_std/interfaces/auto/addressing.h"
#include "quonet_std/interfaces/auto/nic.h"
#include "quonet_std/interfaces/auto/peer_io.h"
#include "quonet_std/interfaces/auto/sockets.h"

namespace {

using namespace quonet_std::interfaces::auto_;

std::optional<std::string> optional_arg(std::string arg) {
  if (arg == "-") return std::nullopt;
  return arg;
}

int run_scan() {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string_view text(line);
    if (text.ends_with('\n')) text.remove_suffix(1);
    const auto tab = text.find('\t');
    if (tab == std::string_view::npos) return 2;
    AutoInterfaceSettings settings;
    settings.devices = optional_arg(std::string(text.substr(0, tab)));
    settings.ignored_devices = optional_arg(std::string(text.substr(tab + 1)));
    for (const NicAddress& nic : scan_nics(settings)) {
      std::printf("nic %s %s %u\n", nic.name.c_str(), ipv6_text(nic.address).c_str(), nic.index);
    }
    std::printf("end\n");
  }
  return 0;
}

void print_datagram(const char* kind, const ReceivedDatagram& d) {
  std::printf("%s %zu %zu %s\n", kind, d.length, d.full_length, socket_address_text(d.source).c_str());
  std::fflush(stdout);
}

int run_listen(int argc, char** argv) {
  if (argc != 7) return 2;
  AutoInterfaceSettings settings;
  settings.devices = argv[2];
  settings.group_id = argv[3];
  settings.discovery_port = static_cast<std::uint16_t>(std::atoi(argv[4]));
  settings.data_port = static_cast<std::uint16_t>(std::atoi(argv[5]));
  const auto seconds = std::chrono::seconds(std::atoi(argv[6]));

  const auto nics = scan_nics(settings);
  if (nics.size() != 1) {
    std::fprintf(stderr, "expected one NIC, found %zu\n", nics.size());
    return 1;
  }
  const NicAddress& nic = nics[0];
  const auto group =
      derive_multicast_address(settings.group_id, settings.discovery_scope, settings.multicast_address_type);
  auto multicast = open_multicast_socket(nic, *group, settings.discovery_port, settings.discovery_scope,
                                         settings.multicast_loopback);
  auto unicast = open_unicast_socket(nic, static_cast<std::uint16_t>(settings.discovery_port + 1));
  auto data = open_data_socket(nic, settings.data_port);
  if (!multicast || !unicast || !data) {
    std::fprintf(stderr, "socket: %s\n",
                 (!multicast ? multicast.error()
                  : !unicast ? unicast.error()
                             : data.error())
                     .text.c_str());
    return 1;
  }
  const std::string text = ipv6_text(nic.address);
  const DiscoveryToken token = discovery_token(quonet_core::as_bytes(settings.group_id), quonet_core::as_bytes(text));
  std::printf("ready %s %u %s %s\n", text.c_str(), nic.index, ipv6_text(*group).c_str(),
              quonet_core::to_hex(token).c_str());
  std::fflush(stdout);
  const InstanceNonce nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto packet = build_discovery_packet(token, nonce, settings.data_port);
  const auto sent = send_datagram(multicast->get(), packet, {*group, settings.discovery_port, nic.index});
  if (!sent) std::printf("announce-failed %s\n", sent.error().text.c_str());

  std::array<std::uint8_t, DISCOVERY_RECEIVE_SIZE> discovery_buffer{};
  std::array<std::uint8_t, AUTO_DATA_MTU> data_buffer{};
  auto deadline = std::chrono::steady_clock::now() + seconds;
  bool quitting = false;
  bool heard_multicast = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (quitting) return 0;
      std::printf("timeout\n");
      return 1;
    }
    pollfd fds[3] = {{multicast->get(), POLLIN, 0}, {unicast->get(), POLLIN, 0}, {data->get(), POLLIN, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      if (auto d = receive_discovery_datagram(multicast->get(), discovery_buffer)) {
        print_datagram("multicast", *d);
        heard_multicast = true;
        if (quitting) return 0;
      }
    }
    if (fds[1].revents & POLLIN) {
      if (auto d = receive_discovery_datagram(unicast->get(), discovery_buffer)) print_datagram("unicast", *d);
    }
    if (fds[2].revents & POLLIN) {
      auto d = receive_data_datagram(data->get(), data_buffer);
      if (!d) continue;
      print_datagram(d->truncated() ? "data-dropped" : "data", *d);
      if (!d->truncated() && std::string_view(reinterpret_cast<const char*>(data_buffer.data()), d->length) == "quit") {
        // The looped-back copy of our own announce goes through the
        // kernel's backlog and can come after the peer's datagrams on a
        // busy machine: until it has come, keep listening a while.
        quitting = true;
        if (heard_multicast) return 0;
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
      }
    }
  }
}

// Prints every record of the auto interface's targets.
class PrintingSink final : public quonet_core::log::Sink {
 public:
  bool enabled(std::string_view target, quonet_core::log::Level level) const override {
    return target.starts_with(AUTO_LOG_TARGET) && level <= quonet_core::log::Level::Debug;
  }
  void write(const quonet_core::log::Record& record) override {
    std::printf("log %d %.*s\n", static_cast<int>(record.level), static_cast<int>(record.message.size()),
                record.message.data());
  }
};

int run_setup(int argc, char** argv) {
  if (argc != 4) return 2;
  PrintingSink sink;
  quonet_core::log::set_sink(&sink);
  AutoInterfaceSettings settings;
  settings.discovery_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  settings.data_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  const auto group =
      derive_multicast_address(settings.group_id, settings.discovery_scope, settings.multicast_address_type);
  asio::io_context io;
  const InstanceNonce nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto nics = setup_nics(io.get_executor(), settings, *group, nonce, 1);
  for (const NicState& nic : nics) {
    std::printf("nic %s %u %s\n", nic.name.c_str(), nic.index, quonet_core::to_hex(nic.packet).c_str());
  }
  quonet_core::log::set_sink(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "scan") return run_scan();
  if (mode == "listen") return run_listen(argc, argv);
  if (mode == "setup") return run_setup(argc, argv);
  return 2;
}
