#pragma once
// The UDP interface: one packet per datagram, no framing. It listens on a
// configured address, sends every outgoing packet to each forward target,
// or both; a send-only interface binds an ephemeral port and throws away
// whatever arrives there. Targets named by host are looked up off the
// event loop's thread, again from time to time, and keep their last known
// address while a lookup fails.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quonet_std/iface/interface_record.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::udp {

inline constexpr std::string_view UDP_LOG = "quonet_std::interfaces::udp";
// The longest datagram passed on; a longer one is dropped whole.
inline constexpr std::size_t UDP_DATAGRAM_LIMIT = 1064;
inline constexpr std::size_t UDP_QUEUE_CAPACITY = 256;

// One UDP forward destination: an address, or a name with its port that the
// interface resolves when it sends.
struct ForwardTarget {
  std::optional<asio::ip::udp::endpoint> address;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const ForwardTarget&, const ForwardTarget&) = default;
};

// Why a forward list gave no targets: a message naming the bad entry, or
// (no message) an entry without a port while there is no default port.
struct ForwardAddressError {
  std::optional<std::string> message;
};

// Every address of a host, in the resolver's order, or why there is none.
using UdpLookupResult = std::expected<std::vector<asio::ip::udp::endpoint>, std::error_code>;

// Looks host names up for the interface. The result is awaited on the
// interface's runtime; the lookup itself must not block that thread.
class UdpResolver {
 public:
  virtual ~UdpResolver() = default;
  virtual asio::awaitable<UdpLookupResult> resolve(std::string host, std::uint16_t port) = 0;
};

// The system's resolver (getaddrinfo), each lookup on a thread of its own,
// so that one that never returns holds up nothing else.
class SystemResolver final : public UdpResolver {
 public:
  asio::awaitable<UdpLookupResult> resolve(std::string host, std::uint16_t port) override;
};

struct UdpResolveSettings {
  std::shared_ptr<UdpResolver> resolver;
  // A resolved host is looked up again once its last success is this old.
  std::chrono::nanoseconds refresh_interval{std::chrono::seconds(30)};
  // The least time between two lookups of one host.
  std::chrono::nanoseconds retry_interval{std::chrono::seconds(5)};
};

// The system resolver with the standard intervals.
UdpResolveSettings default_udp_resolve_settings();

// Binds `listen` and starts a receiving interface.
std::expected<InterfaceEntry, RuntimeError> new_udp_interface(
    const asio::any_io_executor& runtime, InterfaceId id, std::string name, asio::ip::udp::endpoint listen,
    std::vector<ForwardTarget> targets, UdpResolveSettings settings = default_udp_resolve_settings());

// Binds an ephemeral port (see send_only_bind_address) and starts an
// interface that only sends.
std::expected<InterfaceEntry, RuntimeError> new_udp_send_only_interface(
    const asio::any_io_executor& runtime, InterfaceId id, std::string name, std::vector<ForwardTarget> targets,
    UdpResolveSettings settings = default_udp_resolve_settings());

// "[::]:0" when some target is a literal IPv6 address, else "0.0.0.0:0"
// (named targets count as IPv4).
asio::ip::udp::endpoint send_only_bind_address(const std::vector<ForwardTarget>& targets);

// The second half of both constructors, over a bound socket.
std::expected<InterfaceEntry, RuntimeError> start_udp_interface(const asio::any_io_executor& runtime, InterfaceId id,
                                                                std::string name, asio::ip::udp::socket socket,
                                                                std::vector<ForwardTarget> targets, bool receive,
                                                                UdpResolveSettings settings);

// Repeating warnings are logged for the 1st, 2nd, 3rd and then every
// power-of-two occurrence.
bool udp_warns(std::uint64_t n);
// The pause after the n-th receive error in a row: none after the first,
// then 10 ms per error, at most 1 s.
std::chrono::milliseconds udp_receive_error_pause(std::uint64_t n);

}  // namespace quonet_std::interfaces::udp
