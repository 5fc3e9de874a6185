#pragma once
// Client nodes attached to an in-process daemon, as a program on the
// daemon's host would be: a relaying node with its RPC server, and clients
// whose one interface is a memory link to it. Beside it, the program's own
// runtime on which client operations run.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quonet_core/identity.h"
#include "quonet_std/assembly/client.h"
#include "quonet_std/iface/testing/memory_link.h"
#include "quonet_std/rpc/dispatch.h"

namespace quonet_std_test {

// The program's own runtime: client operations run here, not on a node thread.
class ProgramRuntime {
 public:
  ProgramRuntime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ProgramRuntime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename T>
  T run(asio::awaitable<T> operation, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto future = asio::co_spawn(io_, std::move(operation), asio::use_future);
    if (future.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish in time";
      std::abort();
    }
    return future.get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

std::unique_ptr<quonet_std::driver::VarimeshNode> client_test_node(quonet_core::Identity identity,
                                                                   quonet_std::driver::NodeHandleSettings settings,
                                                                   bool transport = false,
                                                                   std::optional<std::uint64_t> max_links = {});

// A relaying node with its RPC server, and the clients attached to it.
class Daemon {
 public:
  Daemon();
  ~Daemon();

  // A client node attached to this daemon; its one interface is a memory
  // link to the daemon (side a the client's). `identity` defaults to the
  // daemon's own, as for a program on the daemon's storage directory.
  quonet_std::driver::VarimeshNode& attach(std::optional<quonet_core::Identity> own = {},
                                           std::optional<std::uint64_t> max_links = {}, bool attached = true,
                                           std::vector<quonet_std::config::InterfaceConfig> configured = {});

  quonet_core::Identity identity;
  std::string instance;
  quonet_std::rpc::InterfaceRegistryTable registry;
  std::unique_ptr<quonet_std::driver::VarimeshNode> node;
  ProgramRuntime rpc_runtime;
  std::vector<std::unique_ptr<quonet_std::driver::VarimeshNode>> clients;
  std::vector<quonet_std::driver::MemoryLinkControl> links;
};

}  // namespace quonet_std_test
