#pragma once
// What status replies and remote management show of each configured, server
// and accepted interface, the local shared-instance server's id, and the
// count of connected local clients.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/transport/types.h"
#include "quonet_std/config/interface_types.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/iface/auto_peer_count.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std::driver {

using quonet_core::InterfaceId;

using config::LOCAL_CLIENT_TYPE;
using config::LOCAL_SERVER_TYPE;
using config::TCP_CLIENT_TYPE;
using config::TCP_SERVER_TYPE;

// A server the transport does not know as an interface (a TCP server, the
// local shared-instance server): its accepted connections are the
// transport's interfaces.
struct RegistryServerRecord {
  std::string name{};
  std::string short_name{};
  std::string type_name{};
  std::uint8_t mode = 1;
  std::uint64_t bitrate = 0;
  std::uint64_t mtu = 0;
  // Bytes of connections that have closed.
  std::uint64_t closed_rx_bytes = 0;
  std::uint64_t closed_tx_bytes = 0;
  std::optional<std::uint32_t> announce_rate_target{};
  std::optional<std::uint32_t> announce_rate_penalty{};
  std::optional<std::uint32_t> announce_rate_grace{};
  // Bits.
  std::optional<std::uint64_t> ifac_size{};
};

// A connection a server accepted, registered with the transport under its id.
struct RegistryConnectionRecord {
  std::string name{};
  std::string short_name{};
  std::string type_name{};
  std::optional<InterfaceId> parent{};
};

// What the status replies read of the registry: its servers and their
// accepted connections, kept in the form the replies show them.
struct InterfaceRegistryView {
  std::map<InterfaceId, RegistryServerRecord> servers{};
  std::map<InterfaceId, RegistryConnectionRecord> connections{};
  std::optional<InterfaceId> local_server{};
};
using InterfaceRegistryTable = TrackedMutex<InterfaceRegistryView>;

struct InterfaceInfo {
  std::string name;
  std::string_view type_name;
  std::string display;
  std::uint8_t mode = 0;
  std::uint64_t bitrate = 0;
  std::uint32_t hw_mtu = 0;
  bool ifac = false;
  // Listen or target address and the further settings status replies show.
  std::map<std::string, std::string> settings;
  // Traffic of this server's accepted connections that have gone.
  std::uint64_t gone_rx_bytes = 0;
  std::uint64_t gone_tx_bytes = 0;
};

struct SpawnedInterfaceInfo {
  std::optional<InterfaceId> parent;
  std::string name;
  std::string display;
  std::string_view type_name;
};

class InterfaceRegistry {
 public:
  InterfaceRegistry();

  void register_interface_info(InterfaceId id, InterfaceInfo info);
  void register_spawned_interface(InterfaceId id, SpawnedInterfaceInfo info);
  // After the event loop removed the interface: an accepted connection's
  // record goes, its traffic is added to its server's totals, and a local
  // client leaves the client count.
  void unregister_interface_info(InterfaceId id, InterfaceStatsTable& stats);

  std::optional<InterfaceInfo> interface_info(InterfaceId id);
  std::optional<SpawnedInterfaceInfo> spawned_interface(InterfaceId id);
  std::optional<InterfaceId> local_server();
  std::map<InterfaceId, InterfaceInfo> all_interfaces();

  // The peer counts of the started AutoInterface orchestrators, summed for
  // status replies.
  void register_auto_interface(interfaces::AutoPeerCountReader peers);
  std::uint64_t count_auto_interface_peers();

  // What the status replies read of the servers and accepted connections,
  // changed together with the records above. The replies take it after the
  // statistics table and never take this registry's own lock, so the lock
  // order core, statistics table, registry holds for every reader.
  std::shared_ptr<InterfaceRegistryTable> status_view() const { return status_view_; }

  std::atomic<std::uint64_t>& local_clients() { return *local_clients_; }
  std::shared_ptr<std::atomic<std::uint64_t>> local_client_counter() const { return local_clients_; }

 private:
  struct State {
    std::optional<InterfaceId> local_server;
    std::map<InterfaceId, InterfaceInfo> interfaces;
    std::map<InterfaceId, SpawnedInterfaceInfo> accepted;
    std::vector<interfaces::AutoPeerCountReader> auto_interfaces;
  };
  TrackedMutex<State> state_;
  std::shared_ptr<InterfaceRegistryTable> status_view_;
  std::shared_ptr<std::atomic<std::uint64_t>> local_clients_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace quonet_std::driver
