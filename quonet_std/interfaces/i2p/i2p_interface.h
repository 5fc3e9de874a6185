#pragma once
// Varimesh packets over I2P streams, through a local router's SAM bridge.
//
// A client peer is one interface for its whole life: its task builds a
// tunnel (own TRANSIENT session, stream to the peer), carries packets over
// it and rebuilds it under the same session nickname after a fixed pause
// whenever the stream fails or falls silent. A connectable endpoint holds a
// session under the key stored in the storage directory and turns every
// stream it accepts into an interface of its own, sent to the event loop
// over the new-interface channel and gone when its stream ends.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quonet_core/ifac.h"
#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/i2p/sam_client.h"
#include "quonet_std/interfaces/stream/stream_connection.h"
#include "quonet_std/runtime_error.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::i2p {

// Longest frame, after unescaping, that an I2P stream carries.
inline constexpr std::size_t I2P_HW_MTU = 1064;
inline constexpr std::chrono::seconds I2P_REPLY_TIMEOUT{120};
inline constexpr std::chrono::seconds I2P_SILENCE_TIMEOUT{110};
inline constexpr std::chrono::seconds I2P_KEEPALIVE_INTERVAL{10};

// What a client peer interface is made with.
struct I2pPeerSettings {
  std::optional<quonet_core::IfacIdentity> ifac;
  std::string name;  // "i2p_{index}_to_{peer}"
  std::string sam_address;
  // A base64 destination, or a name ending in ".i2p" that is looked up.
  std::string peer;
  std::chrono::nanoseconds reconnect_interval{std::chrono::seconds(15)};
  std::chrono::nanoseconds reply_timeout{I2P_REPLY_TIMEOUT};
  std::chrono::nanoseconds silence_timeout{I2P_SILENCE_TIMEOUT};
  InterfaceId interface_id = 0;
  std::size_t buffer_size = 256;
  NoticeSender reconnect_notices;
  SocketHook socket_hook;
  bool ingress_control = false;
};

// What a connectable endpoint is started with.
struct I2pServerSettings {
  std::optional<quonet_core::IfacIdentity> ifac;
  std::string sam_address;
  std::filesystem::path key_path;
  std::string name;  // "i2p_{index}"
  // The configuration index: the server of every stream it accepts.
  InterfaceId id = 0;
  std::chrono::nanoseconds reconnect_interval{std::chrono::seconds(15)};
  std::chrono::nanoseconds reply_timeout{I2P_REPLY_TIMEOUT};
  std::chrono::nanoseconds silence_timeout{I2P_SILENCE_TIMEOUT};
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id;
  NewInterfaceSender new_interfaces;
  std::size_t buffer_size = 256;
  SocketHook socket_hook;
  bool ingress_control = true;
  // The node's shared lines: every endpoint's accepted streams are told in
  // one line.
  std::shared_ptr<SharedThinnedLines> shared_lines = std::make_shared<SharedThinnedLines>();
};

// How every bridge connection is opened: resolved off the runtime's
// thread, then connected with the driver's socket hook shown the new socket
// first. The one seam where the runtime's own hooked connect plugs in.
SamConnectFunction hooked_sam_connect(SocketHook hook);

// Makes the queues (online and ready clear) and starts the peer's task on
// `runtime`; no bridge traffic happens before it returns. A buffer size of 0
// is refused.
std::expected<InterfaceEntry, RuntimeError> new_i2p_interface(const asio::any_io_executor& runtime,
                                                              I2pPeerSettings settings);

// Starts the endpoint's task on `runtime`; it runs while the new-interface
// channel stays open.
std::expected<void, RuntimeError> spawn_i2p_task(const asio::any_io_executor& runtime, I2pServerSettings settings);

// An accepted stream as an interface (online and ready set) whose task runs
// the stream once; its queues close when the stream ends.
std::expected<InterfaceEntry, RuntimeError> new_accepted_i2p_interface(
    const asio::any_io_executor& runtime, InterfaceId id, std::string name, SamSocket stream, std::size_t buffer_size,
    std::optional<quonet_core::IfacIdentity> ifac, bool ingress_control, std::chrono::nanoseconds silence_timeout);

// Packets over one established stream until it fails, ends, falls silent for
// `silence_timeout` or a queue closes; keepalives every `keepalive_interval`.
// Closes the socket; the outbound source stays with the caller.
asio::awaitable<void> run_i2p_stream(stream::StreamSocket stream, std::string name,
                                     std::chrono::nanoseconds silence_timeout, stream::InboundSender inbound,
                                     OutboundSource outbound, std::shared_ptr<InterfaceStats> stats,
                                     std::chrono::nanoseconds keepalive_interval = I2P_KEEPALIVE_INTERVAL);

// The label of an accepted stream's peer line: the .b32 address of the
// destination it carries, or "unknown".
std::string i2p_peer_label(std::string_view peer_line);

}  // namespace quonet_std::interfaces::i2p
