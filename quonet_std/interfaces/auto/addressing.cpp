/*
 * Turns the auto interface's settings and wire data into fixed forms, holding no state between
 * calls. A group id is hashed into a multicast address, a short tag for peer names and, joined
 * with an address text, a discovery token. That token goes into a 42-byte packet with a nonce and
 * a data port, and the parser takes the same layout apart again. Sender and receiver agree only
 * while the hash inputs, address text and byte offsets stay identical, so changing one of them
 * splits a node from its peers.
 */
#include "quonet_std/interfaces/auto/addressing.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "quonet_core/hash.h"
#include "quonet_std/text_render.h"

namespace quonet_std::interfaces::auto_ {

namespace {

// ASCII lower-casing gives the same answers as Unicode lower-casing here: no
// non-ASCII character lower-cases to a word the callers match (the Kelvin
// sign becomes 'k', but every word with a k maps where unknown words do).
std::string auto_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Works on single bytes and ignores the locale: 'S' (83) becomes 83 - 65 + 97 = 115, 's'.
    // Bytes of multi-byte UTF-8 characters lie outside 'A' to 'Z' and stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string socket_address_text(const Ipv6SocketAddress& address) {
  // Scope id 0 stands for no zone. The brackets keep the port apart from the colons of the
  // address, as in "[fe80::1%3]:29716".
  if (address.scope_id == 0) return fmt::format("[{}]:{}", ipv6_text(address.address), address.port);
  return fmt::format("[{}%{}]:{}", ipv6_text(address.address), address.scope_id, address.port);
}

std::string_view debug_name(MulticastAddressType type) {
  return type == MulticastAddressType::Permanent ? "Permanent" : "Temporary";
}

std::expected<MulticastAddressType, std::string> parse_multicast_address_type(std::string_view entry,
                                                                              std::string_view text) {
  const std::string word = auto_lower(trim_white_space(text));
  if (word == "temporary") return MulticastAddressType::Temporary;
  if (word == "permanent") return MulticastAddressType::Permanent;
  // Quotes the text as given, not the trimmed and lower-cased word, so the user can find it in the
  // configuration.
  return std::unexpected(fmt::format(
      "interface '{}': unknown multicast_address_type '{}' (expected 'temporary' or 'permanent')", entry, text));
}

std::expected<void, std::string> check_discovery_port(std::string_view entry, std::uint16_t discovery_port) {
  // In 16 bits 65535 + 1 would wrap to 0. 65534 still passes and puts unicast discovery on 65535.
  if (discovery_port == 65535) {
    return std::unexpected(
        fmt::format("interface '{}': discovery_port 65535 leaves no port for unicast discovery (discovery_port + 1); "
                    "choose 65534 or less",
                    entry));
  }
  return {};
}

std::vector<std::string> split_device_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    // With no comma left, the count is npos and substr takes the whole rest. "eth0, wlan0" gives
    // "eth0" and "wlan0", "eth0," gives "eth0" and an empty name, and an empty text gives one
    // empty name.
    out.emplace_back(trim_white_space(text.substr(0, comma)));
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

char multicast_scope_digit(std::string_view scope) {
  // Only case is evened out, not white space: " site" matches no word and falls through to '2'
  // without an error.
  const std::string word = auto_lower(scope);
  if (word == "link") return '2';
  if (word == "admin") return '4';
  if (word == "site") return '5';
  if (word == "organisation") return '8';
  if (word == "global") return 'e';
  return '2';
}

AutoIoError AutoIoError::from_errno(int error) {
  return {Kind::Os, error, fmt::format("{} (os error {})", std::strerror(error), error)};
}

// Both codes are tested because POSIX lets them differ. The kind comes first, since os_error has a
// meaning only for system errors.
bool AutoIoError::would_block() const { return kind == Kind::Os && (os_error == EAGAIN || os_error == EWOULDBLOCK); }

std::expected<Ipv6Address, AutoIoError> derive_multicast_address(std::string_view group_id,
                                                                 std::string_view discovery_scope,
                                                                 MulticastAddressType type) {
  const quonet_core::Hash32 h = quonet_core::full_hash(quonet_core::as_bytes(group_id));
  const char t = type == MulticastAddressType::Temporary ? '1' : '0';
  // Two groups come from the settings: a temporary address with link scope starts "ff12:0". The
  // loop adds six more for the eight an IPv6 address needs.
  std::string text = fmt::format("ff{}{}:0", t, multicast_scope_digit(discovery_scope));
  for (std::size_t i = 2; i < 14; i += 2) {
    // Two hash bytes make one group, high byte first: 0x0a and 0x0b give "a0b". Leading zeros may
    // be missing, because inet_pton accepts groups of one to four digits.
    fmt::format_to(std::back_inserter(text), ":{:02x}", (unsigned{h[i]} << 8) | h[i + 1]);
  }
  Ipv6Address address{};
  if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) {
    return std::unexpected(AutoIoError{AutoIoError::Kind::InvalidData, 0,
                                       fmt::format("derive_multicast_address produced invalid IPv6: {}", text)});
  }
  return address;
}

std::string ipv6_text(const Ipv6Address& address) {
  // INET6_ADDRSTRLEN counts the terminating null, so the longest address text fits.
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
  return buffer;
}

DiscoveryToken discovery_token(quonet_core::ByteView group_id, quonet_core::ByteView address_text) {
  return quonet_core::full_hash({group_id, address_text});
}

bool check_discovery_token(quonet_core::ByteView received, std::string_view group_id, std::string_view address_text) {
  // Checked before hashing, so a token of the wrong length costs no hash.
  if (received.size() != DISCOVERY_TOKEN_SIZE) return false;
  const DiscoveryToken expected = discovery_token(quonet_core::as_bytes(group_id), quonet_core::as_bytes(address_text));
  return quonet_core::constant_time_equal(received, expected);
}

DiscoveryPacketBytes build_discovery_packet(const DiscoveryToken& token, const InstanceNonce& nonce,
                                            std::uint16_t data_port) {
  DiscoveryPacketBytes packet{};
  std::memcpy(packet.data(), token.data(), token.size());
  std::memcpy(packet.data() + DISCOVERY_TOKEN_SIZE, nonce.data(), nonce.size());
  // Offsets 40 and 41 follow from 32 token bytes and 8 nonce bytes. Port 42671 is 0xA6AF, so byte
  // 40 holds 0xA6 and byte 41 holds 0xAF, whatever the host's byte order.
  packet[40] = static_cast<std::uint8_t>(data_port >> 8);
  packet[41] = static_cast<std::uint8_t>(data_port & 0xFF);
  return packet;
}

std::optional<DiscoveryPacket> parse_discovery_packet(quonet_core::ByteView bytes) {
  if (bytes.size() < DISCOVERY_TOKEN_SIZE) return std::nullopt;
  DiscoveryPacket packet;
  // A view into the caller's bytes, not a copy: the receive buffer must stay alive and unchanged
  // while the token is in use. The nonce and the port are held by value.
  packet.token = bytes.first(DISCOVERY_TOKEN_SIZE);
  if (bytes.size() >= DISCOVERY_TOKEN_SIZE + INSTANCE_NONCE_SIZE) {
    packet.nonce = quonet_core::to_array<INSTANCE_NONCE_SIZE>(bytes.subspan(DISCOVERY_TOKEN_SIZE));
  }
  // Both port bytes must be there. A datagram of 41 bytes yields a nonce but no port, rather than
  // half a port.
  if (bytes.size() >= DISCOVERY_PACKET_SIZE) {
    packet.data_port = static_cast<std::uint16_t>((unsigned{bytes[40]} << 8) | bytes[41]);
  }
  return packet;
}

std::optional<std::string> group_tag(std::string_view group_id) {
  // The default group stays untagged, so a '#' in a peer name marks a group set by configuration.
  if (group_id == AUTO_DEFAULT_GROUP_ID) return std::nullopt;
  const quonet_core::Hash32 h = quonet_core::full_hash(quonet_core::as_bytes(group_id));
  return quonet_core::to_hex(quonet_core::ByteView(h).first(4));
}

std::string auto_peer_name(std::string_view nic_name, const Ipv6Address& address, std::uint16_t peer_data_port,
                           std::uint16_t own_data_port, const std::optional<std::string>& tag) {
  // On "eth0", an address ending in 12 34 56 78 gives "auto/eth0/12345678". A peer on port 42672
  // while ours is 42671 gets ":42672" after it, and a tag comes last.
  std::string name = fmt::format("auto/{}/{}", nic_name, quonet_core::to_hex(quonet_core::ByteView(address).last(4)));
  if (peer_data_port != own_data_port) fmt::format_to(std::back_inserter(name), ":{}", peer_data_port);
  if (tag) fmt::format_to(std::back_inserter(name), "#{}", *tag);
  return name;
}

}  // namespace quonet_std::interfaces::auto_
