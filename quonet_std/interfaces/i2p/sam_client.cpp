/*
 * Carries out SAM commands over TCP as coroutines. Opening a session, looking up a name, and
 * connecting or accepting a stream all check their text, connect and greet through
 * sam_open_greeted, then send one command through sam_command_ok. Replies are read byte by byte up
 * to the line feed, so stream data that follows stays in the socket. A timer guard bounds each
 * command by cancelling the socket's pending I/O. Failures come back as SamError values, and a
 * connection still held locally at that point closes with the coroutine's frame.
 */
#include "quonet_std/interfaces/i2p/sam_client.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quonet_std/net/socket_hook.h"

namespace quonet_std::interfaces::i2p {

asio::awaitable<std::expected<SamSocket, SamError>> sam_connect_through_hook(std::string address, SocketHook hook) {
  services::HostLookup lookup = services::system_host_lookup();
  auto connected = co_await services::socket_hook_connect(std::move(address), std::move(hook), std::move(lookup));
  if (connected) co_return std::move(*connected);
  services::ConnectError& failed = connected.error();
  // A text of its own (such as the name that has no addresses) is kept
  // beside the system's.
  if (failed.text == failed.code.message()) co_return std::unexpected(SamError::io_error(failed.code));
  co_return std::unexpected(SamError::io_error(failed.code, std::move(failed.text)));
}

// Not in an anonymous namespace: a coroutine frame holds it.
// Cancels a connection's pending I/O when the deadline passes. The expiry
// handler may already be queued when the guard goes away; it then finds the
// guard disarmed and leaves the socket, which may be gone, alone.
class SamReplyDeadline {
 public:
  // The wait starts in the constructor and captures the socket by reference, so the socket must
  // outlive the guard. The state is captured as a shared pointer, since the handler may run after
  // the guard's members are destroyed.
  SamReplyDeadline(SamSocket& socket, std::chrono::steady_clock::time_point at)
      : timer_(socket.get_executor(), at), state_(std::make_shared<State>()) {
    timer_.async_wait([&socket, state = state_](std::error_code ec) {
      if (ec || state->disarmed) return;
      // Set before the cancel, so that the coroutine woken with operation_aborted can tell the
      // time-out from another failure.
      state->expired = true;
      std::error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~SamReplyDeadline() {
    // Cancelling the timer cannot recall a handler already queued with success, so the flag must
    // be set too.
    state_->disarmed = true;
    timer_.cancel();
  }
  SamReplyDeadline(const SamReplyDeadline&) = delete;
  SamReplyDeadline& operator=(const SamReplyDeadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool expired = false;
    bool disarmed = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

namespace {

// The deadline `timeout` from now, or none when it cannot be represented.
std::optional<std::chrono::steady_clock::time_point> sam_deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // Comparing with the room left avoids overflow in the addition below. On a clock with nanosecond
  // ticks that stands at 5 s, a time-out of 10 s gives a deadline at 15 s, while
  // nanoseconds::max() exceeds the room by 5 s and gives none.
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  if (timeout > room) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

// Connects and greets: the first two steps of every command sequence.
asio::awaitable<std::expected<SamConnection, SamError>> sam_open_greeted(const SamBridge& bridge,
                                                                        std::chrono::nanoseconds timeout) {
  // No deadline is set for the connect; `timeout` covers the greeting alone. If the greeting
  // fails, the local connection is destroyed and so closed.
  auto connection = co_await sam_connect(bridge);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto hello = co_await sam_hello(*connection, timeout);
  if (!hello) co_return std::unexpected(std::move(hello.error()));
  co_return std::move(*connection);
}

// The command's reply when its result is OK, else Result.
asio::awaitable<std::expected<SamReply, SamError>> sam_command_ok(SamConnection& connection, std::string_view command,
                                                                  std::chrono::nanoseconds timeout) {
  // A transport or parse failure passes through unchanged, while a well-formed refusal becomes a
  // Result error. A reply with RESULT=CANT_REACH_PEER gives that text, and one with no RESULT
  // field gives UNKNOWN.
  auto reply = co_await sam_command_with_timeout(connection, command, timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!sam_result_ok(*reply)) co_return std::unexpected(SamError::result(sam_result_text(*reply)));
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<std::expected<SamSocket, SamError>> plain_sam_connect(std::string address) {
  co_return co_await sam_connect_through_hook(std::move(address), nullptr);
}

asio::awaitable<std::expected<SamConnection, SamError>> sam_connect(const SamBridge& bridge) {
  auto socket = co_await bridge.connect(bridge.address);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return SamConnection{std::move(*socket)};
}

asio::awaitable<std::expected<std::string, SamError>> read_sam_line(SamConnection& connection) {
  SamLineReader reader;
  std::array<std::uint8_t, 1> byte{};
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await connection.socket.async_read_some(asio::buffer(byte), asio::redirect_error(asio::use_awaitable, ec));
    // The bridge's orderly close is a protocol error even in mid-line; what was collected so far
    // is dropped with the reader.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return std::unexpected(SamError::protocol("SAM bridge closed the connection"));
    }
    if (ec) co_return std::unexpected(SamError::io_error(ec));
    // An empty optional means the line goes on. The letters O and K, a carriage return and a line
    // feed take four reads: the first three give nothing, the fourth gives "OK". A line past the
    // limit ends the loop here too, as an error.
    if (auto line = reader.push(byte[0])) co_return std::move(*line);
  }
}

asio::awaitable<std::expected<SamReply, SamError>> sam_command(SamConnection& connection, std::string_view command) {
  std::error_code ec;
  // The view must stay valid until the write ends; the callers here keep the command string in
  // their own waiting frames.
  co_await asio::async_write(connection.socket, asio::buffer(command.data(), command.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(SamError::io_error(ec));
  auto line = co_await read_sam_line(connection);
  if (!line) co_return std::unexpected(std::move(line.error()));
  co_return parse_sam_reply(*line);
}

asio::awaitable<std::expected<SamReply, SamError>> sam_command_with_timeout(SamConnection& connection,
                                                                            std::string_view command,
                                                                            std::chrono::nanoseconds timeout) {
  // One deadline spans the write and the whole reply, so a bridge that sends its line slowly gains
  // no extra time.
  const auto at = sam_deadline_after(timeout);
  if (!at) co_return co_await sam_command(connection, command);
  SamReplyDeadline deadline(connection.socket, *at);
  // Cancelled I/O comes back as an Io error. Once the deadline has expired, any failure is
  // reported as Timeout instead. The guard lives until the return and then disarms itself.
  auto reply = co_await sam_command(connection, command);
  // A reply that completed as the timer ran out still counts.
  if (!reply && deadline.expired()) co_return std::unexpected(SamError::timed_out(timeout));
  co_return reply;
}

asio::awaitable<std::expected<void, SamError>> sam_hello(SamConnection& connection, std::chrono::nanoseconds timeout) {
  // With the same version at both ends of the range, the bridge must accept it or refuse, and a
  // refusal such as NOVERSION comes back as Result.
  const std::string command = fmt::format("HELLO VERSION MIN={} MAX={}\n", SAM_VERSION, SAM_VERSION);
  auto reply = co_await sam_command_with_timeout(connection, command, timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!sam_result_ok(*reply)) co_return std::unexpected(SamError::result(sam_result_text(*reply)));
  co_return std::expected<void, SamError>{};
}

asio::awaitable<std::expected<SamSession, SamError>> open_stream_session(const SamBridge& bridge,
                                                                         std::string_view nickname,
                                                                         std::string_view destination,
                                                                         std::chrono::nanoseconds timeout) {
  // Checked before anything is sent: a blank or line feed in either would
  // add fields or whole commands to the line.
  if (auto checked = check_sam_field(nickname, "nickname"); !checked) co_return std::unexpected(checked.error());
  if (auto checked = check_sam_field(destination, "destination"); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto control = co_await sam_open_greeted(bridge, timeout);
  if (!control) co_return std::unexpected(std::move(control.error()));
  const std::string command =
      fmt::format("SESSION CREATE STYLE={} ID={} DESTINATION={} {}\n", "STREAM", nickname, destination, "");
  auto reply = co_await sam_command_ok(*control, command, timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The whole reply goes along with the control connection, since a caller that asked for
  // TRANSIENT reads its generated key from it.
  co_return SamSession{std::move(*control), std::move(*reply)};
}

asio::awaitable<std::expected<std::string, SamError>> lookup_name(const SamBridge& bridge, std::string_view name,
                                                                  std::chrono::nanoseconds timeout) {
  if (auto checked = check_sam_field(name, "name"); !checked) co_return std::unexpected(checked.error());
  auto connection = co_await sam_open_greeted(bridge, timeout);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const std::string command = fmt::format("NAMING LOOKUP NAME={}\n", name);
  auto reply = co_await sam_command_ok(*connection, command, timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The pointer refers into the reply, so the value is copied out before the reply goes. The
  // connection ends with this frame too: a lookup leaves nothing open.
  const std::string* value = reply->field("VALUE");
  if (value == nullptr) co_return std::unexpected(SamError::protocol("NAMING REPLY missing VALUE"));
  co_return *value;
}

// The session must already exist under `nickname`, with its control connection still open; this
// second connection only refers to it by ID.
asio::awaitable<std::expected<SamConnection, SamError>> connect_stream(const SamBridge& bridge,
                                                                       std::string_view nickname,
                                                                       std::string_view destination,
                                                                       std::chrono::nanoseconds timeout) {
  if (auto checked = check_sam_field(nickname, "nickname"); !checked) co_return std::unexpected(checked.error());
  if (auto checked = check_sam_field(destination, "destination"); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto connection = co_await sam_open_greeted(bridge, timeout);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // SILENT=false makes the bridge send a status line before stream data. With true there would be
  // no line to parse, and the read for the reply would take the stream's first bytes.
  const std::string command =
      fmt::format("STREAM CONNECT ID={} DESTINATION={} SILENT={}\n", nickname, destination, "false");
  auto reply = co_await sam_command_ok(*connection, command, timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(*connection);
}

asio::awaitable<std::expected<AcceptedSamStream, SamError>> accept_stream(const SamBridge& bridge,
                                                                          std::string_view nickname,
                                                                          std::chrono::nanoseconds timeout) {
  if (auto checked = check_sam_field(nickname, "nickname"); !checked) co_return std::unexpected(checked.error());
  auto connection = co_await sam_open_greeted(bridge, timeout);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const std::string command = fmt::format("STREAM ACCEPT ID={} SILENT={}\n", nickname, "false");
  auto reply = co_await sam_command_ok(*connection, command, timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply above says only that the bridge is ready to accept. With SILENT=false a second line
  // follows when a peer connects; it is read after the command's deadline guard has gone, so no
  // timer cuts this wait short.
  auto peer_line = co_await read_sam_line(*connection);
  if (!peer_line) co_return std::unexpected(std::move(peer_line.error()));
  co_return AcceptedSamStream{std::move(*connection), std::move(*peer_line)};
}

}  // namespace quonet_std::interfaces::i2p
