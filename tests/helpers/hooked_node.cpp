// A node built from a configuration directory the way the daemon builds its
// own, with a socket hook given to the builder, for the Python tests. Every
// call of the hook is one JSON line on standard output:
//   {"hook": FD, "address": TEXT, "port": N, "connected": B, "nonblocking": B, "cloexec": B}
// where "connected" tells whether the socket already had a peer when the
// hook saw it. Log lines go to standard error as "level target: text". The
// node runs until standard input ends.
//
//   hooked_node CONFIG_DIR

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

#include "quonet_core/log.h"
#include "quonet_std/config/loader.h"
#include "quonet_std/driver/builder.h"
#include "quonet_std/driver/varimesh.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hooked_node CONFIG_DIR\n");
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
  auto built = quonet_std::driver::build_driver(std::move(builder));
  if (!built) {
    print_json_line(json{{"error", built.error().text()}});
    return 1;
  }
  int status = 0;
  {
    quonet_std::VarimeshInstance instance(std::move(*built));
    if (auto started = instance.start(); !started) {
      print_json_line(json{{"error", started.error().text()}});
      status = 1;
    } else {
      print_json_line(json{{"ready", true}});
      for (std::string line; std::getline(std::cin, line);) {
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
