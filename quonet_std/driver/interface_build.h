#pragma once
// Turning configured interface entries into running interfaces.
//
// Every build takes the entry's index (the InterfaceId of the interface made
// directly from it), the entry and the driver's build context, and returns
// the entries the caller takes over: none when the interfaces register
// themselves over the new-interface channel or the type is unknown. The
// constructors are reached through an InterfaceFactory, so that the checks
// and defaults of each builder can be tested without opening sockets.
//
// A build may block in the system resolver: never call it on the event
// loop's thread.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/config/config.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/interface_registry.h"
#include "quonet_std/interfaces/auto_addressing.h"
#include "quonet_std/iface/auto_peer_count.h"
#include "quonet_std/interfaces/i2p/i2p_interface.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/pipe.h"
#include "quonet_std/interfaces/tcp_client.h"
#include "quonet_std/interfaces/tcp_server.h"
#include "quonet_std/interfaces/udp.h"
#include "quonet_std/interfaces/vnode/interface.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::driver {

inline constexpr std::string_view INTERFACE_BUILD_LOG = "quonet_std::driver::interface_build";
inline constexpr std::string_view INTERFACE_BUILD_TCP_LOG = "quonet_std::driver::interface_build::tcp";

inline constexpr std::string_view INTERFACE_BUILD_PIPE_LOG = "quonet_std::driver::interface_build::pipe";

using interfaces::PipeSettings;

inline constexpr std::string_view INTERFACE_BUILD_AUTO_LOG = "quonet_std::driver::interface_build::auto";
inline constexpr std::string_view INTERFACE_BUILD_UDP_LOG = "quonet_std::driver::interface_build::udp";

using interfaces::ForwardAddressError;
using interfaces::ForwardTarget;

// Splits the comma-separated `forward_ip` text into targets; no name is
// looked up here.
std::expected<std::vector<ForwardTarget>, ForwardAddressError> resolve_forward_addresses(
    std::string_view text, std::optional<std::uint16_t> default_port);
// Appends "host:port" for a named target, the address's text otherwise.
void format_forward_targets(const std::vector<ForwardTarget>& targets, std::vector<std::string>& out);

// The interface constructors the builders hand their settings to.
class InterfaceFactory {
 public:
  virtual ~InterfaceFactory() = default;
  virtual std::expected<InterfaceEntry, RuntimeError> spawn_tcp_client(const asio::any_io_executor& runtime,
                                                                       interfaces::TcpClientSettings settings) = 0;
  // The address actually bound, or the system's error.
  virtual std::expected<asio::ip::tcp::endpoint, std::error_code> bind_tcp_server(
      const asio::any_io_executor& runtime, interfaces::TcpServerSettings settings) = 0;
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
      interfaces::NewInterfaceSender new_interface_tx, interfaces::AutoInterfaceSettings settings) = 0;
  virtual std::expected<InterfaceEntry, RuntimeError> spawn_pipe_interface(const asio::any_io_executor& runtime,
                                                                           PipeSettings settings) = 0;
  // The I2P constructors start the real interfaces unless overridden.
  virtual std::expected<InterfaceEntry, RuntimeError> new_i2p_interface(const asio::any_io_executor& runtime,
                                                                        interfaces::i2p::I2pPeerSettings settings);
  virtual std::expected<void, RuntimeError> spawn_i2p_task(const asio::any_io_executor& runtime,
                                                           interfaces::i2p::I2pServerSettings settings);
  // Starts the real interface unless overridden.
  virtual std::expected<InterfaceEntry, RuntimeError> spawn_vnode_interface(
      const asio::any_io_executor& runtime, interfaces::vnode::VNodeSpawnSettings settings);
};

// The factory that starts the real interfaces.
std::shared_ptr<InterfaceFactory> real_interface_factory();

struct InterfaceBuildContext;
// The context's factory, else the real one.
InterfaceFactory& build_factory(const InterfaceBuildContext& context);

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
  std::shared_ptr<InterfaceRegistry> registry;
  interfaces::SocketHook socket_hook;
  quonet_core::Hash16 transport_identity_hash{};
  // Switches the announce-rate defaults on for servers.
  bool announce_rate_defaults = false;
  // Corrupt about one byte in this many written by every TCP client and
  // server built (fault injection); absent unless the program set it.
  std::optional<std::uint64_t> corrupt_every{};
  // Absent means the real one.
  std::shared_ptr<InterfaceFactory> factory;
};

struct ServicesContext;

// The build context of one node start: the node runtime, the id counter, the
// new-interface channel and the notice queues all come from the node handle
// (reconnections to the reconnected queue, tunnel notices as the second
// notice queue). The caller adds what the handle does not hold.
InterfaceBuildContext interface_build_context(const ServicesContext& services);

inline constexpr std::size_t INTERFACE_DEFAULT_BUFFER_SIZE = 256;
inline constexpr std::size_t PIPE_DEFAULT_BUFFER_SIZE = 64;

// The interface's queue length: `buffer_size`, else `fallback`. A queue needs
// at least one slot; a 0 is a configuration error rather than quietly raised.
std::expected<std::size_t, RuntimeError> interface_buffer_size(const config::InterfaceConfig& config,
                                                              std::size_t fallback = INTERFACE_DEFAULT_BUFFER_SIZE);

// The entries the caller takes over, in creation order (empty: nothing to
// add), or the error that ends the build.
using BuildResult = std::expected<std::vector<InterfaceEntry>, RuntimeError>;

// Seconds before the next autoconnect attempt after `failures` failures in
// a row: 12 doubling per failure, at most 300.
double autoconnect_backoff_secs(std::uint32_t failures);
// The autoconnect back-off key of an endpoint: SHA-256 of "host:port", or
// of the host alone without a port.
quonet_core::Hash32 endpoint_hash(std::string_view host, bool has_port, std::uint16_t port);

// One address of a kernel network interface, as the system lists it.
struct KernelAddress {
  std::string interface_name;
  std::optional<std::uint32_t> index;
  asio::ip::address address;
  asio::ip::address netmask;
  std::optional<asio::ip::address> broadcast;
};

// The addresses of the kernel interface called exactly `name`, in the
// system's order; an I/O error when there are none.
std::expected<std::vector<KernelAddress>, RuntimeError> kernel_interface_addresses(const std::string& name);
// The broadcast address of its first IPv4 address that has one.
std::expected<asio::ip::address, RuntimeError> kernel_interface_broadcast_address(const std::string& name);
// Its first IPv4 address with `port`, or its first IPv6 one when asked for
// or when it has no IPv4 address; a link-local IPv6 address carries the
// interface index as scope id.
std::expected<asio::ip::tcp::endpoint, RuntimeError> kernel_interface_listen_address(const std::string& name,
                                                                                      std::uint16_t port,
                                                                                      bool prefer_ipv6);

BuildResult build_tcp_client_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                       const InterfaceBuildContext& context);
BuildResult build_tcp_server_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                       const InterfaceBuildContext& context);

BuildResult build_udp_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                const InterfaceBuildContext& context);
BuildResult build_auto_interface(const config::InterfaceConfig& config, const InterfaceBuildContext& context);
inline constexpr std::string_view INTERFACE_BUILD_I2P_LOG = "quonet_std::driver::interface_build::i2p";
inline constexpr std::string_view DEFAULT_SAM_ADDRESS = "127.0.0.1:7656";

// I2P_SAM_ADDRESS when it is set and valid UTF-8, else 127.0.0.1:7656.
std::string i2p_sam_address_from_environment();
// Starts the endpoint when `connectable` is set and makes one client
// interface per entry of `peers`; the peers are returned in configured
// order, with ids from the counter, for the caller to take over.
BuildResult build_i2p_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                const InterfaceBuildContext& context);

BuildResult build_pipe_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                 const InterfaceBuildContext& context);
// The pipe's respawn delay: a configured finite value of 0 or more, else 5 s.
std::chrono::nanoseconds pipe_respawn_delay(std::optional<double> configured);

// Checks the test knob, dispatches on the exact type name and gives the
// entry's access-code state to everything the build returns.
BuildResult build_interface(std::uint64_t index, const config::InterfaceConfig& config,
                            const InterfaceBuildContext& context);

}  // namespace quonet_std::driver
