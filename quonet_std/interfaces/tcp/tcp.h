#pragma once
// What both ends of a TCP interface share: the socket tuning, the outgoing
// connection set-up, the process-wide fault-injection switch, the jittered
// reconnect delay and the interface's own I/O error texts.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "quonet_std/iface/interface_record.h"
#include "quonet_std/interfaces/stream/stream_connection.h"
#include "quonet_std/net/tcp_connect.h"

namespace quonet_std::interfaces::tcp {

inline constexpr std::string_view TCP_LOG = "quonet_std::interfaces::tcp";
// Longest frame, after unescaping, that a TCP connection carries.
inline constexpr std::size_t TCP_HW_MTU = 16384;
inline constexpr std::uint64_t TCP_SERVER_BITRATE = 10000000;

// The TCP interfaces' own I/O failures. Each compares equal to the standard
// condition of its kind, so callers test them like any system error.
enum class TcpIoErrc {
  ConnectTimedOut = 1,   // "connect attempt timed out" (timed out)
  Socks5TimedOut,        // "SOCKS5 handshake timed out" (timed out)
  Socks5HostTooLong,     // "SOCKS5 host too long" (invalid input)
  Socks5NoAuthRejected,  // "SOCKS5 proxy rejected no-auth" (permission denied)
  WriteZero,             // a write that accepted no bytes
  // The two below carry the byte the proxy sent in the code's low bits.
  Socks5ConnectFailed = 0x100,  // "SOCKS5 CONNECT failed (reply 0x05)" (connection refused)
  Socks5UnknownAtyp = 0x200,    // "SOCKS5 reply has unknown ATYP 0x07" (invalid data)
};

const std::error_category& tcp_io_category();
std::error_code make_error_code(TcpIoErrc e);
std::error_code socks5_connect_failed(std::uint8_t reply);
std::error_code socks5_unknown_atyp(std::uint8_t atyp);

// The connection loop's settings for TCP: the 16384-byte frame limit and
// the "TCP interface ..." log lines.
const stream::StreamKind& tcp_stream_kind();
// A connection's loop state; corruption acts only while the switch is on.
stream::StreamConnection tcp_stream_connection(std::string name, stream::InboundSender inbound,
                                               std::shared_ptr<InterfaceStats> stats,
                                               std::optional<std::uint64_t> corrupt_every);

// TCP_NODELAY, keepalive after 5 s every 2 s for 12 probes, and a 24 s user
// timeout once keepalive is on. Failures are ignored: a connection works
// without them.
void apply_tcp_tuning(int fd);

// The fault-injection switch, on from the program's start; only frames of
// connections with a corruption rate are touched by it.
void enable_tcp_fault_injection();
void disable_tcp_fault_injection();
bool tcp_fault_injection_enabled();

// The wait after the attempt counter reached `n`: the base delay, doubled
// from the fourth attempt on, capped, then moved by up to ±20 % by a hash of
// the name and n, so that clients spread out while each one repeats itself.
// All values in nanoseconds.
std::uint64_t reconnect_delay(std::string_view name, std::uint64_t base_ns, std::uint64_t cap_ns, std::uint64_t n);

// A duration with one decimal and its unit: "12.3s", "500.0ms", "7.0µs", "3ns".
std::string duration_text(std::chrono::nanoseconds d);

using net::address_text;
using net::connect_tcp_stream;
using net::endpoint_text;
// "TCPServerInterface[Public/[::]:4242]": a server by its listen address.
std::string format_tcp_server_name(std::string_view server_name, const asio::ip::tcp::endpoint& listen);
// "TCPInterface[Client on Public/192.0.2.1:50000]": an accepted connection.
std::string format_tcp_client_name(std::string_view server_name, const asio::ip::tcp::endpoint& peer);

}  // namespace quonet_std::interfaces::tcp

template <>
struct std::is_error_code_enum<quonet_std::interfaces::tcp::TcpIoErrc> : std::true_type {};
