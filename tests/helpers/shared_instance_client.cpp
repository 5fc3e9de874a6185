// A node attached to a daemon's shared instance, for the process-level tests.
//
//   shared_instance_client INSTANCE STORAGE_DIR [SERVE_INSTANCE]
//       builds a node in shared-instance client mode and starts it; prints
//       "INTERFACE {name}" for every interface the transport knows, then
//       "READY" once it runs, then runs until standard input closes and
//       stops the node. A failed start prints "ERROR {text}" on standard
//       error with status 1. With SERVE_INSTANCE the node is also asked to
//       serve that instance, which no node may do while attached.
// The node's log (debug and up) goes to standard output.

#include <chrono>
#include <cstdio>
#include <string>

#include "quonet_std/assembly/varimesh.h"
#include "quonet_std/driver/builder.h"
#include "quonet_std/logging.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: shared_instance_client INSTANCE STORAGE_DIR [SERVE_INSTANCE]\n");
    return 2;
  }
  quonet_std::build_logging("debug");
  quonet_std::driver::NodeBuilder builder;
  builder.config = quonet_std::config::Config{};
  builder.storage_dir = argv[2];
  builder.shared_instance = argc == 4;
  if (argc == 4) builder.instance_name = std::string(argv[3]);
  builder.pass_through.client_instance_name = std::string(argv[1]);
  auto built = quonet_std::driver::build_driver(std::move(builder));
  if (!built) {
    std::fprintf(stderr, "ERROR %s\n", built.error().text().c_str());
    return 1;
  }
  int status = 0;
  {
    quonet_std::assembly::VarimeshInstance instance(std::move(*built));
    if (auto started = instance.start(); !started) {
      std::fprintf(stderr, "ERROR %s\n", started.error().text().c_str());
      status = 1;
    } else {
      {
        auto core = quonet_std::lock_or_recover(*instance.node().core());
        for (const auto& [id, record] : core->transport.interfaces) {
          std::printf("INTERFACE %s\n", record.name ? record.name->c_str() : "");
        }
      }
      std::printf("READY\n");
      std::fflush(stdout);
      char line[64];
      while (std::fgets(line, sizeof line, stdin) != nullptr) {
      }
      if (auto stopped = instance.stop(); !stopped) {
        std::fprintf(stderr, "ERROR %s\n", stopped.error().text().c_str());
        status = 1;
      }
    }
  }
  // The node's thread lets go of it in the background.
  if (!quonet_std::driver::wait_for_node_threads(std::chrono::seconds(5))) {
    std::fprintf(stderr, "the node's runtime thread did not end\n");
  }
  return status;
}
