#pragma once
// The connections of the SAM bridge client: one TCP connection per purpose
// (a session's control connection, a name lookup, an outgoing or an incoming
// stream), each greeted with HELLO, given one command and then closed or
// handed on as the stream's byte channel. Runs as coroutines on the caller's
// executor; nothing here logs or retries.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quonet_std/interfaces/i2p/sam.h"
#include "quonet_std/iface/interface_record.h"

namespace quonet_std::interfaces::i2p {

using SamSocket = asio::ip::tcp::socket;

// Opens a TCP connection to a "host:port" text on the calling coroutine's
// executor; a failure is an I/O error. The runtime plugs in its socket-hook
// connect here; tests and tools use plain_sam_connect.
using SamConnectFunction = std::function<asio::awaitable<std::expected<SamSocket, SamError>>(std::string address)>;

// Resolves the text (off the calling thread), takes the first address only
// (none: "no addresses for {}"), connects without a time-out of its own.
asio::awaitable<std::expected<SamSocket, SamError>> plain_sam_connect(std::string address);

// The same, with the socket shown to `hook` (when there is one) before its
// connect starts.
asio::awaitable<std::expected<SamSocket, SamError>> sam_connect_through_hook(std::string address, SocketHook hook);

// Where the bridge is and how to reach it.
struct SamBridge {
  std::string address;
  SamConnectFunction connect = plain_sam_connect;
};

// One connection to the bridge; dropping it closes it, which ends a session
// opened on it together with that session's streams.
struct SamConnection {
  SamSocket socket;
};

asio::awaitable<std::expected<SamConnection, SamError>> sam_connect(const SamBridge& bridge);

// One byte per read, so nothing past the line feed is taken from the socket.
asio::awaitable<std::expected<std::string, SamError>> read_sam_line(SamConnection& connection);

// Writes the whole command, reads and parses the reply line.
asio::awaitable<std::expected<SamReply, SamError>> sam_command(SamConnection& connection, std::string_view command);

// The same within `timeout`; a time-out too large to add to the clock waits
// without a deadline. On time-out the connection's pending I/O is cancelled
// and the caller drops it.
asio::awaitable<std::expected<SamReply, SamError>> sam_command_with_timeout(SamConnection& connection,
                                                                            std::string_view command,
                                                                            std::chrono::nanoseconds timeout);

// "HELLO VERSION MIN=3.1 MAX=3.1"; a result other than OK is Result.
asio::awaitable<std::expected<void, SamError>> sam_hello(SamConnection& connection, std::chrono::nanoseconds timeout);

struct SamSession {
  SamConnection control;
  SamReply reply;  // for TRANSIENT, DESTINATION holds the generated private key
};

// A STREAM session under `destination` (a private key, or "TRANSIENT").
asio::awaitable<std::expected<SamSession, SamError>> open_stream_session(const SamBridge& bridge,
                                                                         std::string_view nickname,
                                                                         std::string_view destination,
                                                                         std::chrono::nanoseconds timeout);

// The destination of a name, looked up on a connection of its own.
asio::awaitable<std::expected<std::string, SamError>> lookup_name(const SamBridge& bridge, std::string_view name,
                                                                  std::chrono::nanoseconds timeout);

// An outgoing stream of the session `nickname`; the returned connection
// carries the stream, with any bytes that followed the reply still unread.
asio::awaitable<std::expected<SamConnection, SamError>> connect_stream(const SamBridge& bridge,
                                                                       std::string_view nickname,
                                                                       std::string_view destination,
                                                                       std::chrono::nanoseconds timeout);

struct AcceptedSamStream {
  SamConnection connection;
  std::string peer_line;  // names the remote peer
};

// Waits (without a time-out) for the next incoming stream of the session;
// the greeting and the accept command keep `timeout`.
asio::awaitable<std::expected<AcceptedSamStream, SamError>> accept_stream(const SamBridge& bridge,
                                                                          std::string_view nickname,
                                                                          std::chrono::nanoseconds timeout);

}  // namespace quonet_std::interfaces::i2p
