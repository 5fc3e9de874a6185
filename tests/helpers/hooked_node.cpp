// A node built from a configuration directory the way the daemon builds its
// own, with a socket hook given to the builder, for the Python tests. Every
// call of the hook is one JSON line on standard output:
//   {"hook": FD, "address": TEXT, "port": N, "connected": B, "nonblocking": B, "cloexec": B}
// where "connected" tells whether the socket already had a peer when the
// hook saw it. Log lines go to standard error as "level target: text". The
// node runs until standard input ends.
//
// With --corrupt-every N the builder is also given the TCP interfaces'
// fault injection; each line "announce" on standard input then has the node
// announce a destination of its own once, answered by {"announced": true}.
//
//   hooked_node CONFIG_DIR [--corrupt-every N]

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/log.h"
#include "quonet_core/random.h"
#include "quonet_std/assembly/varimesh.h"
#include "quonet_std/config/loader.h"
#include "quonet_std/driver/builder.h"
#include "support/helper_output.h"

namespace {

namespace log = quonet_core::log;
using nlohmann::json;
using quonet_helpers::print_json_line;

void hooked_seen(int fd, const asio::ip::tcp::endpoint& to) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  print_json_line(json{{"hook", fd},
                       {"address", to.address().to_string()},
                       {"port", to.port()},
                       {"connected", connected},
                       {"nonblocking", (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0},
                       {"cloexec", (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0}});
}

// Announces a destination of the node's own, registered at the first call.
bool announce_own(quonet_std::driver::VarimeshNode& node, std::optional<quonet_core::Hash16>& destination) {
  auto core = quonet_std::lock_or_recover(*node.core());
  if (!destination) {
    auto identity = quonet_core::generate_identity(quonet_core::system_random());
    auto made = quonet_core::create_destination(identity, quonet_core::Direction::In,
                                                quonet_core::DestinationType::Single, "quonet", {"hooked"});
    if (!made) return false;
    destination = made->destination_hash;
    core->register_destination(std::move(*made));
  }
  auto batch = core->send_announce(*destination, std::nullopt);
  return batch && node.send_output(std::move(*batch)) == quonet_std::driver::TrySend::Sent;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint64_t> corrupt_every;
  if (argc == 4 && std::string(argv[2]) == "--corrupt-every") corrupt_every = std::stoull(argv[3]);
  if (argc != 2 && !corrupt_every) {
    std::fprintf(stderr, "usage: hooked_node CONFIG_DIR [--corrupt-every N]\n");
    return 2;
  }
  quonet_helpers::StderrLogSink sink(log::Level::Debug);
  log::set_sink(&sink);

  const std::filesystem::path config_dir = argv[1];
  const std::filesystem::path config_file = config_dir / quonet_std::config::CONFIG_FILE_NAME;
  auto config = quonet_std::config::load_config(config_file);
  if (!config) {
    print_json_line(json{{"error", config.error().text()}});
    return 1;
  }
  config->varimesh.storage_path = quonet_std::config::resolve_storage_dir(*config, config_dir);

  quonet_std::driver::NodeBuilder builder;
  builder.config_path = config_file;
  builder.config = std::move(*config);
  builder.pass_through.socket_hook = std::make_shared<const quonet_std::interfaces::SocketHookFn>(hooked_seen);
  builder.pass_through.corrupt_every = corrupt_every;
  auto built = quonet_std::driver::build_driver(std::move(builder));
  if (!built) {
    print_json_line(json{{"error", built.error().text()}});
    return 1;
  }
  int status = 0;
  {
    quonet_std::assembly::VarimeshInstance instance(std::move(*built));
    if (auto started = instance.start(); !started) {
      print_json_line(json{{"error", started.error().text()}});
      status = 1;
    } else {
      print_json_line(json{{"ready", true}});
      std::optional<quonet_core::Hash16> destination;
      for (std::string line; std::getline(std::cin, line);) {
        if (line == "announce") print_json_line(json{{"announced", announce_own(instance.node(), destination)}});
      }
      if (auto stopped = instance.stop(); !stopped) {
        print_json_line(json{{"error", stopped.error().text()}});
        status = 1;
      }
    }
  }
  quonet_std::driver::wait_for_node_threads(std::chrono::seconds(5));
  return status;
}
