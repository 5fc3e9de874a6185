#pragma once
// The shared-instance socket: a daemon shares its node with the programs of
// the same host over one abstract-namespace Unix stream socket "vns/{name}".
// On the daemon's side every accepted connection is an interface of its
// own; on a client program's side the node's only interface is its end of
// the socket, which reconnects by itself while the daemon is away.
//
// Abstract sockets carry no permissions, so both ends check who is on the
// other side: only the daemon's own user or root may be there.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "quonet_std/iface/interface_record.h"
#include "quonet_std/iface/interface_registry.h"
#include "quonet_std/interfaces/stream/stream_connection.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::local {

inline constexpr std::string_view LOCAL_LOG = "quonet_std::interfaces::local";
inline constexpr std::size_t LOCAL_QUEUE_CAPACITY = 4096;
inline constexpr std::uint32_t LOCAL_HW_MTU = 262144;
inline constexpr std::uint64_t LOCAL_SERVER_BITRATE = 1000000000;
inline constexpr std::chrono::nanoseconds LOCAL_RECONNECT_BASE = std::chrono::milliseconds(250);
inline constexpr std::chrono::nanoseconds LOCAL_RECONNECT_MAX = std::chrono::seconds(8);
// A connection that lived less than this keeps the back-off count.
inline constexpr std::chrono::seconds LOCAL_QUICK_LOSS{8};
inline constexpr int LOCAL_LISTEN_BACKLOG = 128;

inline constexpr std::string_view LOCAL_NAME_TOO_LONG = "abstract socket name must be shorter than SUN_LEN";

// "vns/{instance}".
std::string local_socket_name(std::string_view instance_name);

// An I/O failure of the local socket: the system's error (its kind) and the
// text shown for it.
struct LocalIoError {
  std::error_code code;
  std::string text;
};

const stream::StreamKind& local_stream_kind();

// Whether a peer with this uid may be on the other end of the socket: our
// own user or root.
bool local_peer_allowed(std::uint32_t peer_uid);

struct LocalServerSettings {
  std::string instance_name{};
  std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id{};
  // Numbers the accepted connections' names; starts at 0 with the node.
  std::shared_ptr<std::atomic<std::uint64_t>> connection_counter{};
  NewInterfaceSender new_interfaces{};
  std::shared_ptr<driver::InterfaceRegistry> registry{};
  // The server's own id: the parent of every accepted connection.
  InterfaceId id = 0;
};

// Binds and listens on the shared-instance socket, records the server as
// "Shared Instance[vns/..]" and starts the accept loop; returns the socket
// name. A name in use gives the InstanceNameTaken error, anything else an
// I/O error; nothing is started then.
std::expected<std::string, RuntimeError> bind_local_server(const asio::any_io_executor& runtime,
                                                           LocalServerSettings settings);

// A connected local stream as an interface of its own, online and ready;
// `accepted` marks a connection accepted by the daemon (a local client).
std::expected<InterfaceEntry, RuntimeError> spawn_local_connection(const asio::any_io_executor& runtime, InterfaceId id,
                                                                   std::string name, stream::StreamSocket stream,
                                                                   std::size_t capacity, bool accepted = true);

// Connects to the socket and checks that its listener is the caller's user
// or root.
std::expected<stream::StreamSocket, LocalIoError> connect_local_client(const asio::any_io_executor& runtime,
                                                                       std::string_view socket_name);

struct LocalClientSettings {
  std::string instance_name{};
  InterfaceId id = 0;
  NoticeSender reconnect_notices{};
  NoticeSender lost_notices{};
  std::chrono::nanoseconds base_delay = LOCAL_RECONNECT_BASE;
  std::chrono::nanoseconds max_delay = LOCAL_RECONNECT_MAX;
};

// A client node's interface: connects at once (failing with "I/O error:
// no local Quonet daemon reachable ..." when nobody listens) and then keeps
// the connection, reconnecting under the same id.
std::expected<InterfaceEntry, RuntimeError> start_local_client(const asio::any_io_executor& runtime,
                                                               LocalClientSettings settings);

// The wait before reconnection attempt `n`: the base for the first three,
// then doubled per attempt, capped; no jitter. Nanoseconds.
std::uint64_t local_reconnect_delay(std::uint64_t base_ns, std::uint64_t cap_ns, std::uint64_t n);

// Warnings for the first three attempts and every power of two.
bool local_attempt_warns(std::uint64_t n);

}  // namespace quonet_std::interfaces::local
