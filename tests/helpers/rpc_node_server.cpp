// Serves "vns/{instance}/rpc" for a node built in memory, with the request
// dispatcher behind it, for the process tests. The node has transport on, a
// probe responder, an interface "tcp_client[peer]" at 1000 bit/s, a direct
// path (with a cached announce) and a path through a next hop, a TCP server
// with one live connection and a local shared-instance server. Prints
// "ready TRANSPORT_ID NEAR FAR HOP" (hex) once it listens; log lines go to
// standard error as "level target: text".
//
//   rpc_node_server INSTANCE KEY_FILE

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/io_context.hpp>

#include "quonet_core/clock.h"
#include "quonet_core/identity.h"
#include "quonet_core/log.h"
#include "quonet_core/node/node.h"
#include "quonet_core/random.h"
#include "quonet_core/transport/storage.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/rpc/dispatch.h"
#include "quonet_std/rpc/server.h"
#include "support/helper_output.h"

namespace {

namespace log = quonet_core::log;
namespace rpc = quonet_std::rpc;
namespace qt = quonet_core::transport;

// Builds a path entry from the three values that differ between the test paths; the fields not set
// here keep the defaults of PathEntry. An empty next_hop marks a direct path.
qt::PathEntry node_server_path(quonet_core::InterfaceId interface, std::uint8_t hops,
                               std::optional<quonet_core::Hash16> next_hop) {
  qt::PathEntry entry;
  entry.expires = 900'000;
  entry.interface = interface;
  entry.hops = hops;
  entry.next_hop = next_hop;
  return entry;
}

// Fills the whole hash with one byte, so 0x11 prints as an unbroken run of 1s and is easy to spot
// in the "ready" line.
quonet_core::Hash16 node_server_hash(std::uint8_t v) {
  quonet_core::Hash16 h;
  h.fill(v);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rpc_node_server INSTANCE KEY_FILE\n");
    return 2;
  }
  // Taken before any setup and passed to start_rpc_server below. It is real steady time, unlike
  // the manual clock the node runs on.
  const auto start_instant = std::chrono::steady_clock::now();
  const std::string instance = argv[1];
  std::ifstream key_in(argv[2], std::ios::binary);
  std::vector<std::uint8_t> key_bytes((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  // A key file that cannot be opened reads as zero bytes, so this size check covers that case as
  // well as a short or long file.
  if (key_bytes.size() != rpc::RPC_KEY_SIZE) {
    std::fprintf(stderr, "key file must hold %zu bytes\n", rpc::RPC_KEY_SIZE);
    return 2;
  }
  std::array<std::uint8_t, rpc::RPC_KEY_SIZE> key_array{};
  std::copy(key_bytes.begin(), key_bytes.end(), key_array.begin());

  // The log keeps a pointer to this local, so it is declared ahead of the node and the io context,
  // which are destroyed before it.
  quonet_helpers::StderrLogSink sink;
  log::set_sink(&sink);

  // A manual clock that main never advances and a fixed seed make each run start from the same
  // time and the same random sequence, from which the node's identity is drawn.
  quonet_core::ManualClock clock(100'000, 1'800'000'000);
  quonet_core::SeededRandom random(11);
  qt::TransportConfig config;
  config.enable_transport = true;
  quonet_core::node::NodeSettings settings;
  settings.respond_to_probes = true;
  quonet_core::node::NodeCore core(
      qt::Transport(config, clock, qt::new_embedded_storage(qt::StorageCaps::compact_caps()),
                    quonet_core::generate_identity(random)),
      settings, random);
  quonet_core::node::create_service_destinations(core);

  qt::Transport& t = core.transport;
  // Ids 1, 2 and 3 are the keys that tie the node to the stats and registry tables below, so a
  // change here must be made there too. Interface 1 has stats but no registry record.
  t.register_interface(1, "tcp_client[peer]");
  t.set_interface_kind(1, 0);
  qt::InterfaceBitrate bitrate;
  bitrate.bitrate = 1000;
  t.set_interface_bitrate(1, bitrate);
  t.register_interface(2, "Client on tcp_server[0.0.0.0:4242]");
  t.register_interface(3, "Local client");
  t.set_local_client(3, true);
  const auto near = node_server_hash(0x11), far = node_server_hash(0x22), hop = node_server_hash(0x33);
  t.storage.insert_path(near, node_server_path(1, 1, std::nullopt));
  t.storage.insert_path(far, node_server_path(1, 2, hop));
  // Only near gets a cached announce, of 60 filler bytes; far is left without one, so both cases
  // exist.
  t.storage.insert_cached_announce(near, quonet_core::Bytes(60, 0x5a));

  quonet_std::InterfaceStatsTable stats;
  rpc::InterfaceRegistryTable registry;
  {
    auto map = quonet_std::lock_or_recover(stats);
    for (quonet_core::InterfaceId id : {1, 2, 3}) {
      auto block = std::make_shared<quonet_std::InterfaceStats>();
      // Scaling by id gives each interface its own counters: interface 2 gets 2000 received and
      // 200 sent.
      block->rx_bytes = 1000 * id;
      block->tx_bytes = 100 * id;
      block->online = 1;
      map.get()[id] = block;
    }
  }
  {
    auto reg = quonet_std::lock_or_recover(registry);
    // Names the key of the shared-instance record, which is added below under the same lock.
    reg->local_server = 200;
    reg->servers[100] = rpc::RegistryServerRecord{.name = "tcp_server[0.0.0.0:4242]",
                                                  .short_name = "0.0.0.0:4242",
                                                  .type_name = "TCPServerInterface",
                                                  .bitrate = 10'000'000,
                                                  .mtu = 1064,
                                                  .closed_rx_bytes = 5};
    reg->servers[200] = rpc::RegistryServerRecord{.name = fmt::format("Shared Instance[vns/{}]", instance),
                                                  .short_name = fmt::format("vns/{}", instance),
                                                  .type_name = "LocalServerInterface",
                                                  .bitrate = 1'000'000'000,
                                                  .mtu = 1064};
    // The last value is the key of the owning server in reg->servers: connection 2 belongs to 100
    // and connection 3 to 200.
    reg->connections[2] = {"Client on tcp_server[0.0.0.0:4242]", "0.0.0.0:4242", "TCPClientInterface", 100};
    reg->connections[3] = {"Local client", "Local client", "LocalClientInterface", 200};
  }

  quonet_std::TrackedMutexBase core_mutex;
  // The context is given raw pointers to locals of main, so they must stay alive for as long as
  // io.run() serves requests.
  auto context = rpc::make_node_rpc_dispatch({.core_mutex = &core_mutex,
                                              .core = &core,
                                              .stats = &stats,
                                              .registry = &registry,
                                              .auto_interface_peers = [] { return std::uint64_t{0}; },
                                              .storage_dir = std::nullopt});

  asio::io_context io(1);
  auto started = rpc::start_rpc_server(io, instance, rpc::RpcKey(key_array), start_instant, context);
  if (!started) {
    std::fprintf(stderr, "Failed to start RPC server: %s\n", started.error().message().c_str());
    return 1;
  }
  std::printf("ready %s %s %s %s\n", quonet_core::to_hex(t.transport_id).c_str(), quonet_core::to_hex(near).c_str(),
              quonet_core::to_hex(far).c_str(), quonet_core::to_hex(hop).c_str());
  // Standard output to a pipe is usually fully buffered and io.run() blocks, so without this flush
  // a waiting test might never see the "ready" line.
  std::fflush(stdout);
  io.run();
  return 0;
}
