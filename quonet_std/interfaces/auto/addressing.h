#pragma once
// What stays fixed in the IPv6 auto-discovery interface: its settings, the
// multicast group derived from the group name, the discovery token that
// proves knowledge of that name, the discovery packet, and the names its
// peer interfaces get.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/ifac.h"
#include "quonet_core/transport/types.h"
#include "quonet_std/thinned_log.h"

namespace quonet_std::interfaces::auto_ {

inline constexpr std::string_view AUTO_LOG_TARGET = "quonet_std::interfaces::auto";
inline constexpr std::string_view AUTO_ORCHESTRATOR_LOG_TARGET = "quonet_std::interfaces::auto::orchestrator";

inline constexpr std::string_view AUTO_DEFAULT_GROUP_ID = "varimesh";
inline constexpr std::uint16_t AUTO_DEFAULT_DISCOVERY_PORT = 29716;
inline constexpr std::uint16_t AUTO_DEFAULT_DATA_PORT = 42671;

inline constexpr std::size_t DISCOVERY_TOKEN_SIZE = 32;
inline constexpr std::size_t INSTANCE_NONCE_SIZE = 8;
inline constexpr std::size_t DISCOVERY_PACKET_SIZE = 42;
// A discovery datagram is read into this much; the rest is cut off.
inline constexpr std::size_t DISCOVERY_RECEIVE_SIZE = 64;
// Largest data datagram, and the hardware MTU of every peer interface.
inline constexpr std::size_t AUTO_DATA_MTU = 1196;

using Ipv6Address = std::array<std::uint8_t, 16>;
using DiscoveryToken = std::array<std::uint8_t, DISCOVERY_TOKEN_SIZE>;
using InstanceNonce = std::array<std::uint8_t, INSTANCE_NONCE_SIZE>;
using DiscoveryPacketBytes = std::array<std::uint8_t, DISCOVERY_PACKET_SIZE>;

// An IPv6 socket address; the scope id is the NIC's index on link-local
// addresses.
struct Ipv6SocketAddress {
  Ipv6Address address{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  friend bool operator==(const Ipv6SocketAddress&, const Ipv6SocketAddress&) = default;
};

// "[addr%scope]:port" ("[addr]:port" without a scope), as log lines show it.
std::string socket_address_text(const Ipv6SocketAddress& address);

enum class MulticastAddressType : std::uint8_t { Temporary, Permanent };

// "Temporary" or "Permanent".
std::string_view debug_name(MulticastAddressType type);

// One AutoInterface section as the interface builder hands it over.
struct AutoInterfaceSettings {
  std::string group_id = std::string(AUTO_DEFAULT_GROUP_ID);
  std::string discovery_scope = "link";
  std::optional<std::string> devices;
  std::optional<std::string> ignored_devices;
  std::uint16_t discovery_port = AUTO_DEFAULT_DISCOVERY_PORT;
  std::uint16_t data_port = AUTO_DEFAULT_DATA_PORT;
  bool multicast_loopback = true;
  MulticastAddressType multicast_address_type = MulticastAddressType::Temporary;
  // The section's access code. Every peer interface carries it: a section
  // that names a network or passphrase must not talk to its peers in clear.
  std::optional<quonet_core::IfacIdentity> ifac;
  // The section's configuration index and name. Anyone on the link can be
  // a peer, as many times as the limits let it: every peer interface is
  // thinned in this parent's counters, as a server's connections are.
  quonet_core::InterfaceId id = 0;
  std::string name;
  // The node's shared lines: the new-peer, timed-out and refusal lines of
  // all its auto interfaces are one each.
  std::shared_ptr<SharedThinnedLines> shared_lines = std::make_shared<SharedThinnedLines>();
};

// The builder's reading of `multicast_address_type` (trimmed, lower-cased);
// the error names the entry and the given text.
std::expected<MulticastAddressType, std::string> parse_multicast_address_type(std::string_view entry,
                                                                              std::string_view text);

// The builder's check of `discovery_port`: unicast discovery listens one
// port above it, so 65535 leaves no port for it and is refused, naming the
// entry and the key.
std::expected<void, std::string> check_discovery_port(std::string_view entry, std::uint16_t discovery_port);

// A `devices` or `ignored_devices` text as a list: split at every comma,
// each name trimmed of white space, empty names kept.
std::vector<std::string> split_device_list(std::string_view text);

// The scope nibble of the group address: '2' link, '4' admin, '5' site,
// '8' organisation, 'e' global, '2' for anything else. Case does not count.
char multicast_scope_digit(std::string_view scope);

// An I/O failure of the auto interface: a system error (errno) or data that
// did not parse.
struct AutoIoError {
  enum class Kind : std::uint8_t { Os, InvalidData };
  Kind kind = Kind::Os;
  int os_error = 0;
  std::string text;

  static AutoIoError from_errno(int error);
  bool would_block() const;
  friend bool operator==(const AutoIoError&, const AutoIoError&) = default;
};

// ff{flag}{scope}:0: and six groups of SHA-256(group id), bytes 2 to 13.
std::expected<Ipv6Address, AutoIoError> derive_multicast_address(std::string_view group_id,
                                                                 std::string_view discovery_scope,
                                                                 MulticastAddressType type);

// The canonical (RFC 5952) text of an address, without a zone.
std::string ipv6_text(const Ipv6Address& address);

// SHA-256 of the group id's bytes followed by the address text's bytes.
DiscoveryToken discovery_token(quonet_core::ByteView group_id, quonet_core::ByteView address_text);

// True only for exactly 32 bytes equal to the token of the group id and
// address text.
bool check_discovery_token(quonet_core::ByteView received, std::string_view group_id, std::string_view address_text);

// token | nonce | data port (big-endian).
DiscoveryPacketBytes build_discovery_packet(const DiscoveryToken& token, const InstanceNonce& nonce,
                                            std::uint16_t data_port);

// What a discovery datagram carries: 32 to 39 bytes the token only, 40 or 41
// the nonce too, 42 or more also the data port; later bytes are ignored.
struct DiscoveryPacket {
  quonet_core::ByteView token;
  std::optional<InstanceNonce> nonce;
  std::optional<std::uint16_t> data_port;
};

// None below 32 bytes.
std::optional<DiscoveryPacket> parse_discovery_packet(quonet_core::ByteView bytes);

// None for the default group id, else the first 4 bytes of SHA-256 of it
// as 8 hexadecimal digits.
std::optional<std::string> group_tag(std::string_view group_id);

// "auto/{nic}/{last 4 address bytes}", with ":{port}" when the peer's data
// port is not ours and "#{tag}" when the group has a tag.
std::string auto_peer_name(std::string_view nic_name, const Ipv6Address& address, std::uint16_t peer_data_port,
                           std::uint16_t own_data_port, const std::optional<std::string>& tag);

}  // namespace quonet_std::interfaces::auto_
