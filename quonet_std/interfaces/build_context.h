#pragma once
// What every interface builder is handed, and the rules the builders share:
// queue length, access-code settings, ingress-control default.
//
// The constructors are reached through an InterfaceFactory, so that the checks
// and defaults of each builder can be tested without opening sockets.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/ifac.h"
#include "quonet_std/config/config.h"
#include "quonet_std/config/interface_types.h"
#include "quonet_std/iface/auto_peer_count.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/iface/interface_registry.h"
#include "quonet_std/interfaces/auto/addressing.h"
#include "quonet_std/interfaces/ble/interface_settings.h"
#include "quonet_std/interfaces/i2p/i2p_interface.h"
#include "quonet_std/interfaces/kiss/interface.h"
#include "quonet_std/interfaces/pipe/interface.h"
#include "quonet_std/interfaces/serial/serial_interface.h"
#include "quonet_std/interfaces/tcp/client.h"
#include "quonet_std/interfaces/tcp/server.h"
#include "quonet_std/interfaces/udp/interface.h"
#include "quonet_std/interfaces/vnode/interface.h"
#include "quonet_std/interfaces/vnode/multi_interface.h"
#include "quonet_std/net/tcp_connect.h"
#include "quonet_std/runtime_error.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::driver {

inline constexpr std::string_view INTERFACE_BUILD_LOG = "quonet_std::driver::interface_build";

using config::BuildResult;
using interfaces::pipe::PipeSettings;
using interfaces::udp::ForwardTarget;

// The interface constructors the builders hand their settings to.
class InterfaceFactory {
 public:
  virtual ~InterfaceFactory() = default;
  virtual std::expected<InterfaceEntry, RuntimeError> spawn_tcp_client(const asio::any_io_executor& runtime,
                                                                       interfaces::tcp::TcpClientSettings settings) = 0;
  // The address actually bound, or the system's error.
  virtual std::expected<asio::ip::tcp::endpoint, std::error_code> bind_tcp_server(
      const asio::any_io_executor& runtime, interfaces::tcp::TcpServerSettings settings) = 0;
  // A failure to open the socket is an I/O error.
  virtual std::expected<InterfaceEntry, RuntimeError> new_udp_interface(const asio::any_io_executor& runtime,
                                                                        std::uint64_t index, std::string name,
                                                                        asio::ip::udp::endpoint listen,
                                                                        std::vector<ForwardTarget> targets) = 0;
  virtual std::expected<InterfaceEntry, RuntimeError> new_udp_send_only_interface(
      const asio::any_io_executor& runtime, std::uint64_t index, std::string name,
      std::vector<ForwardTarget> targets) = 0;
  // Starts the orchestrator, which sends each peer's interface over the
  // new-interface channel with an id from the counter; the reader of its
  // peer count goes to the registry.
  virtual std::expected<interfaces::AutoPeerCountReader, RuntimeError> start_auto_interface(
      const asio::any_io_executor& runtime, std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
      interfaces::NewInterfaceSender new_interface_tx, interfaces::auto_::AutoInterfaceSettings settings) = 0;
  virtual std::expected<InterfaceEntry, RuntimeError> spawn_pipe_interface(const asio::any_io_executor& runtime,
                                                                           PipeSettings settings) = 0;
  // The I2P constructors start the real interfaces unless overridden.
  virtual std::expected<InterfaceEntry, RuntimeError> new_i2p_interface(const asio::any_io_executor& runtime,
                                                                        interfaces::i2p::I2pPeerSettings settings);
  virtual std::expected<void, RuntimeError> spawn_i2p_task(const asio::any_io_executor& runtime,
                                                           interfaces::i2p::I2pServerSettings settings);
  // Starts the real VNode interface unless overridden.
  virtual std::expected<InterfaceEntry, RuntimeError> spawn_vnode_interface(
      const asio::any_io_executor& runtime, interfaces::vnode::VNodeSpawnSettings settings);
  // Starts the real multi-port VNode, one entry per vport, unless overridden.
  virtual std::expected<std::vector<InterfaceEntry>, RuntimeError> spawn_vnode_multi_interface(
      const asio::any_io_executor& runtime, interfaces::vnode::VNodeMultiSpawnSettings settings);
  // Starts the real radio-board serial interface unless overridden.
  virtual std::expected<InterfaceEntry, RuntimeError> spawn_serial_interface(
      const asio::any_io_executor& runtime, interfaces::serial::SerialInterfaceSettings settings);
  // Starts the real KISS TNC interface unless overridden.
  virtual std::expected<InterfaceEntry, RuntimeError> new_kiss_interface(const asio::any_io_executor& runtime,
                                                                         interfaces::kiss::KissSettings settings);
  // Starts the real Bluetooth LE interface unless overridden.
  virtual std::expected<InterfaceEntry, RuntimeError> new_ble_interface(const asio::any_io_executor& runtime,
                                                                        interfaces::ble::BleInterfaceSettings settings);
};

// The factory that starts the real interfaces.
std::shared_ptr<InterfaceFactory> real_interface_factory();

// What the driver hands to every build. Read only: a build clones the
// handles it passes on.
struct InterfaceBuildContext {
  std::optional<std::filesystem::path> storage_dir;
  // The node runtime, where interface tasks run.
  asio::any_io_executor executor;
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
  interfaces::NewInterfaceSender new_interface_tx;
  interfaces::NoticeSender reconnected_tx;
  interfaces::NoticeSender interface_notice_tx;
  // Peer up and lost notices to the driver.
  std::shared_ptr<BoundedQueue<PeerEvent>> peer_events;
  std::shared_ptr<InterfaceRegistry> registry;
  interfaces::SocketHook socket_hook;
  quonet_core::Hash16 transport_identity_hash{};
  // Switches the announce-rate defaults on for servers.
  bool announce_rate_defaults = false;
  // Corrupt about one byte in this many written by every TCP client and
  // server built (fault injection); absent unless the program set it.
  std::optional<std::uint64_t> corrupt_every{};
  // The node's lines of connections and peers that remotes make at will,
  // one of each kind for all of the node's interfaces.
  std::shared_ptr<SharedThinnedLines> shared_lines = std::make_shared<SharedThinnedLines>();
  // Absent means the real one.
  std::shared_ptr<InterfaceFactory> factory;
};

// The context's factory, else the real one.
InterfaceFactory& build_factory(const InterfaceBuildContext& context);

inline constexpr std::size_t INTERFACE_DEFAULT_BUFFER_SIZE = 256;
inline constexpr std::size_t PIPE_DEFAULT_BUFFER_SIZE = 64;

// The interface's queue length: `buffer_size`, else `fallback`. A queue needs
// at least one slot; a 0 is a configuration error rather than quietly raised.
std::expected<std::size_t, RuntimeError> interface_buffer_size(const config::InterfaceConfig& config,
                                                               std::size_t fallback = INTERFACE_DEFAULT_BUFFER_SIZE);

// The access-code size used when `ifac_size` is not configured.
std::size_t default_ifac_size(std::string_view type_name);

// The interface's access-code settings; none when neither a network name nor
// a passphrase is configured. Settings that cannot be derived are a
// configuration error: an interface never runs open when it was meant to be
// closed.
std::expected<std::optional<quonet_core::IfacIdentity>, RuntimeError> build_interface_ifac(
    const config::InterfaceConfig& config);

// Gives the configured access-code settings to every entry that has none.
std::expected<void, RuntimeError> apply_ifac_to_entries(const config::InterfaceConfig& config,
                                                        std::span<InterfaceEntry> entries);

// The largest hardware MTU an interface with this access-code size may
// announce: the mask cannot cover a longer frame.
std::uint32_t ifac_capped_mtu(std::uint32_t hw_mtu, std::size_t ifac_size);

// Configured ingress control, else the type's default: on for a server and
// a connectable I2P endpoint, off for the client-like types.
bool effective_ingress_control(const config::InterfaceConfig& config);

}  // namespace quonet_std::driver
