/*
 * Supplies what TCP interfaces need around the connection loop: error codes with their texts,
 * socket options, reconnect delays and names for display. Two error kinds carry a byte from the
 * proxy in their low eight bits, which the category separates again when asked for a text or
 * condition. The only mutable state is one process-wide atomic switch, which tcp_stream_connection
 * passes on as a function to ask, not as a value read at set-up.
 */
#include "quonet_std/interfaces/tcp/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>

#include <fmt/format.h>
#include <exception>

#include "quonet_core/fnv1a.h"
#include "quonet_core/log.h"

namespace quonet_std::interfaces::tcp {

namespace {

namespace log = quonet_core::log;

// Splits each value into a base and a low byte before looking at it. 0x105 has base 0x100 and byte
// 0x05, so it is a failed CONNECT with reply 0x05. The plain codes have base 0 and fall through to
// the switch. A new code that carries a byte therefore needs a base whose low eight bits are
// clear, and a branch in both methods.
class TcpIoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quonet-tcp"; }

  std::string message(int value) const override {
    const int base = value & ~0xFF;
    const unsigned byte = static_cast<unsigned>(value) & 0xFFu;
    if (base == static_cast<int>(TcpIoErrc::Socks5ConnectFailed)) {
      return fmt::format("SOCKS5 CONNECT failed (reply 0x{:02x})", byte);
    }
    if (base == static_cast<int>(TcpIoErrc::Socks5UnknownAtyp)) {
      return fmt::format("SOCKS5 reply has unknown ATYP 0x{:02x}", byte);
    }
    switch (static_cast<TcpIoErrc>(value)) {
      case TcpIoErrc::ConnectTimedOut:
        return "connect attempt timed out";
      case TcpIoErrc::Socks5TimedOut:
        return "SOCKS5 handshake timed out";
      case TcpIoErrc::Socks5HostTooLong:
        return "SOCKS5 host too long";
      case TcpIoErrc::Socks5NoAuthRejected:
        return "SOCKS5 proxy rejected no-auth";
      case TcpIoErrc::WriteZero:
        return "failed to write whole buffer";
      default:
        return "unknown TCP interface error";
    }
  }

  // Lets callers compare with std::errc values: either timeout equals std::errc::timed_out.
  // WriteZero and unknown values share the default, io_error.
  std::error_condition default_error_condition(int value) const noexcept override {
    const int base = value & ~0xFF;
    if (base == static_cast<int>(TcpIoErrc::Socks5ConnectFailed)) return std::errc::connection_refused;
    if (base == static_cast<int>(TcpIoErrc::Socks5UnknownAtyp)) return std::errc::bad_message;
    switch (static_cast<TcpIoErrc>(value)) {
      case TcpIoErrc::ConnectTimedOut:
      case TcpIoErrc::Socks5TimedOut:
        return std::errc::timed_out;
      case TcpIoErrc::Socks5HostTooLong:
        return std::errc::invalid_argument;
      case TcpIoErrc::Socks5NoAuthRejected:
        return std::errc::permission_denied;
      default:
        return std::errc::io_error;
    }
  }
};

// Plain byte semantics: read once per outgoing packet, no ordering needed.
std::atomic<bool> tcp_fault_switch{true};

// Values above INT_MAX are clamped to it. `ok` is only ever cleared, so one flag can run through a
// chain of calls and remember a failure.
void tcp_setsockopt_int(int fd, int level, int option, long long value, bool& ok) {
  const int v = value > INT_MAX ? INT_MAX : static_cast<int>(value);
  if (::setsockopt(fd, level, option, &v, sizeof v) != 0) ok = false;
}

}  // namespace

const std::error_category& tcp_io_category() {
  // Error categories compare by address, so every code must refer to this single instance.
  static const TcpIoCategory category;
  return category;
}

std::error_code make_error_code(TcpIoErrc e) { return {static_cast<int>(e), tcp_io_category()}; }
std::error_code socks5_connect_failed(std::uint8_t reply) {
  // The reply fits in the base's clear low bits, so the OR loses nothing.
  return {static_cast<int>(TcpIoErrc::Socks5ConnectFailed) | reply, tcp_io_category()};
}
std::error_code socks5_unknown_atyp(std::uint8_t atyp) {
  return {static_cast<int>(TcpIoErrc::Socks5UnknownAtyp) | atyp, tcp_io_category()};
}

const stream::StreamKind& tcp_stream_kind() {
  static const stream::StreamKind kind{TCP_LOG, "TCP", TCP_HW_MTU};
  return kind;
}

stream::StreamConnection tcp_stream_connection(std::string name, stream::InboundSender inbound,
                                               std::shared_ptr<InterfaceStats> stats,
                                               std::optional<std::uint64_t> corrupt_every) {
  return stream::StreamConnection{std::move(name), std::move(inbound), std::move(stats), corrupt_every,
                                  &tcp_fault_injection_enabled};
}

void apply_tcp_tuning(int fd) {
  // Collects results nobody reads: a failed TCP_NODELAY must not keep the keepalive options from
  // being tried.
  bool ignored = true;
  tcp_setsockopt_int(fd, IPPROTO_TCP, TCP_NODELAY, 1, ignored);
  bool keepalive = true;
  tcp_setsockopt_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1, keepalive);
  // Each step runs only if the ones before it succeeded, so the first refusal skips the rest, the
  // user timeout included.
  if (keepalive) tcp_setsockopt_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, 5, keepalive);
  if (keepalive) tcp_setsockopt_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, 2, keepalive);
  if (keepalive) tcp_setsockopt_int(fd, IPPROTO_TCP, TCP_KEEPCNT, 12, keepalive);
  // In milliseconds, equal to the 12 probes at 2 s each.
  if (keepalive) tcp_setsockopt_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 24000, ignored);
}

void enable_tcp_fault_injection() { tcp_fault_switch.store(true, std::memory_order_relaxed); }
void disable_tcp_fault_injection() { tcp_fault_switch.store(false, std::memory_order_relaxed); }
bool tcp_fault_injection_enabled() { return tcp_fault_switch.load(std::memory_order_relaxed); }

// Works in two steps: a capped exponential delay, then a deterministic shift. With a base of 5 s
// and a cap of 60 s, n = 3 gives 5 s, n = 5 gives 20 s and n = 7 gives the cap, each before the
// shift.
std::uint64_t reconnect_delay(std::string_view name, std::uint64_t base_ns, std::uint64_t cap_ns, std::uint64_t n) {
  using u128 = unsigned __int128;
  std::uint64_t plain = 0;
  if (n <= 3) {
    plain = std::min(base_ns, cap_ns);
  } else {
    const std::uint64_t shift = n - 3;
    // Shifting a 128-bit value by 128 or more is undefined, so such counts go straight to the cap.
    if (shift > 127) {
      plain = cap_ns;
    } else {
      const u128 product = static_cast<u128>(base_ns) << shift;
      // Bits pushed out at the top do not come back when shifting down, which reveals an overflow
      // that could otherwise look like a small product.
      const bool overflowed = (product >> shift) != static_cast<u128>(base_ns);
      plain = overflowed || product > cap_ns ? cap_ns : static_cast<std::uint64_t>(product);
    }
  }

  const std::uint64_t h = quonet_core::Fnv1a64{}.text(name).u64_le(n).value();
  // Ranges from -20000 to 20000 in units of 1/100000. A remainder of 30000 gives 10000, or +10 %,
  // turning 20 s into 22 s. Since this follows the cap, the result may exceed the cap by up to a
  // fifth. Signed 128-bit arithmetic holds both the negative shift and the product.
  const auto jitter = static_cast<__int128>(h % 40001) - 20000;

  const __int128 d = plain;
  const __int128 result = d + (d * jitter) / 100000;
  if (result <= 0) return 0;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  return result > static_cast<__int128>(most) ? most : static_cast<std::uint64_t>(result);
}

std::string duration_text(std::chrono::nanoseconds d) {
  // Negative durations count as zero, which also keeps the cast from wrapping to a huge value.
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // Tenths of the largest unit that is at least one, rounded half up.
  const auto tenths = [](std::uint64_t value, std::uint64_t unit) {
    const std::uint64_t tenth = unit / 10;
    // Counts whole tenths and adds one when the remainder is at least half a tenth. 1250 ns in
    // microseconds is 12 tenths and 50 left of 100, so 13, shown as 1.3.
    const std::uint64_t t = value / tenth + ((value % tenth) * 2 >= tenth ? 1 : 0);
    return fmt::format("{}.{}", t / 10, t % 10);
  };
  if (ns >= 1000000000ULL) return tenths(ns, 1000000000ULL) + "s";
  if (ns >= 1000000ULL) return tenths(ns, 1000000ULL) + "ms";
  if (ns >= 1000ULL) return tenths(ns, 1000ULL) + "µs";
  return fmt::format("{}.0ns", ns);
}

std::string format_tcp_server_name(std::string_view server_name, const asio::ip::tcp::endpoint& listen) {
  return fmt::format("TCPServerInterface[{}/{}:{}]", server_name, address_text(listen.address()), listen.port());
}

// The peer's port is part of the name, which tells apart several connections from one address.
std::string format_tcp_client_name(std::string_view server_name, const asio::ip::tcp::endpoint& peer) {
  return fmt::format("TCPInterface[Client on {}/{}:{}]", server_name, address_text(peer.address()), peer.port());
}

}  // namespace quonet_std::interfaces::tcp
