#pragma once
// Interface-discovery announce data: the application data of an announce from
// a node's interface-discovery destination, advertising one of its
// interfaces.
//
//   flags (1): 0x00 plain, 0x02 encrypted (a reader looks only at bit 1)
//   plain:     packed map | stamp (32)
//   encrypted: the same, encrypted for the network identity
//
// The map has small unsigned integer keys; the stamp is a proof of work over
// the SHA-256 of the packed map.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_core/discovery/stamp.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"

namespace quonet_core::discovery {

inline constexpr std::uint8_t DISCOVERY_FLAG_ENCRYPTED = 0x02;
inline constexpr std::uint32_t DISCOVERY_STAMP_ROUNDS = 20;
// Writers aim at 16 bits of work; receivers accept 14, leaving room for a
// sender that settled for less.
inline constexpr std::uint32_t DISCOVERY_STAMP_COST = 16;
inline constexpr std::uint32_t DISCOVERY_REQUIRED_STAMP_COST = 14;
// Flags byte, at least one byte of map, stamp.
inline constexpr std::size_t DISCOVERY_MIN_APP_DATA_SIZE = 1 + 1 + STAMP_SIZE;

// Map keys.
inline constexpr std::uint64_t DISCOVERY_KEY_TYPE = 0;
inline constexpr std::uint64_t DISCOVERY_KEY_TRANSPORT = 1;
inline constexpr std::uint64_t DISCOVERY_KEY_REACHABLE_ON = 2;
inline constexpr std::uint64_t DISCOVERY_KEY_LATITUDE = 3;
inline constexpr std::uint64_t DISCOVERY_KEY_LONGITUDE = 4;
inline constexpr std::uint64_t DISCOVERY_KEY_HEIGHT = 5;
inline constexpr std::uint64_t DISCOVERY_KEY_PORT = 6;
inline constexpr std::uint64_t DISCOVERY_KEY_IFAC_NETNAME = 7;
inline constexpr std::uint64_t DISCOVERY_KEY_IFAC_NETKEY = 8;
inline constexpr std::uint64_t DISCOVERY_KEY_FREQUENCY = 9;
inline constexpr std::uint64_t DISCOVERY_KEY_BANDWIDTH = 10;
inline constexpr std::uint64_t DISCOVERY_KEY_SPREADING_FACTOR = 11;
inline constexpr std::uint64_t DISCOVERY_KEY_CODING_RATE = 12;
inline constexpr std::uint64_t DISCOVERY_KEY_TRANSPORT_ID = 254;
inline constexpr std::uint64_t DISCOVERY_KEY_NAME = 255;

// What a node advertises about one of its interfaces.
struct AdvertisedInterface {
  std::string type;
  std::optional<std::string> name;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> height;
  std::optional<std::string> reachable_on;
  std::optional<std::uint64_t> port;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint64_t> bandwidth;
  std::optional<std::uint64_t> spreading_factor;
  std::optional<std::uint64_t> coding_rate;
  // Whether the interface's access-code network name and passphrase are
  // published (each may still be absent).
  bool publish_ifac = false;
  std::optional<std::string> ifac_netname;
  std::optional<std::string> ifac_netkey;
};

// A received announce's data after every check passed.
struct DiscoveryAnnounceData {
  std::string type;
  bool transport = false;
  Hash16 transport_id{};
  // The cleaned announced name, or "Discovered <type>".
  std::string name;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> height;
  std::optional<std::string> reachable_on;
  std::optional<std::uint64_t> port;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint64_t> bandwidth;
  std::optional<std::uint64_t> spreading_factor;
  std::optional<std::uint64_t> coding_rate;
  std::optional<std::string> ifac_netname;
  std::optional<std::string> ifac_netkey;
  // The identity that signed the announce.
  Hash16 identity_hash{};
  Stamp stamp{};
  std::uint32_t stamp_value = 0;
  Hash32 discovery_hash{};

  bool operator==(const DiscoveryAnnounceData&) const = default;
};

// The packed map; none when the type's required fields are missing
// ("VNodeInterface": the four radio values; "BackboneInterface" and
// "TCPServerInterface": reachable_on and port).
std::optional<Bytes> pack_discovery_announce_data(const AdvertisedInterface& fields, const Hash16& transport_id,
                                                  bool transport);

// The application data around a stamped map (`body`): a plain flag byte and
// the body, or the encrypted flag and the body encrypted for
// `network_identity` when one is given. None when the encryption fails.
std::optional<Bytes> seal_discovery_announce_body(const Bytes& body, const Identity* network_identity,
                                                  RandomSource& random);

// The whole application data: the packed map with a stamp at
// DISCOVERY_STAMP_COST, encrypted for `network_identity` when one is given.
// None when the map cannot be packed or the encryption fails.
std::optional<Bytes> build_discovery_announce_data(const AdvertisedInterface& fields, const Hash16& transport_id,
                                                   bool transport, const Identity* network_identity,
                                                   RandomSource& random);

// Reads and checks application data; none for anything malformed, a stamp
// below `required_cost`, or encrypted data without (or not for) the network
// identity. `identity_hash` is that of the identity that signed the announce.
std::optional<DiscoveryAnnounceData> unpack_discovery_announce_data(ByteView app_data, const Hash16& identity_hash,
                                                                    std::uint32_t required_cost,
                                                                    const Identity* network_identity);
std::optional<DiscoveryAnnounceData> unpack_discovery_announce(ByteView app_data, const Hash16& identity_hash,
                                                               std::uint32_t required_cost);

// Every carriage return and line feed removed, then white space trimmed at
// both ends.
std::string clean_discovery_text(std::string_view text);

// The name reduced to printable ASCII that starts with a letter or digit and
// ends with one or ")", with long runs of blanks shortened; none when nothing
// is left.
std::optional<std::string> sanitize_discovered_name(std::string_view text);

// SHA-256 of the lower-case hex of the transport id followed by the name.
Hash32 compute_discovery_hash(const Hash16& transport_id, std::string_view name);

// A value that may be nil: the outer none is a failure (cursor unmoved), the
// inner none is nil. Strings are fixstr, str8 or str16 of valid UTF-8; floats
// are float32 (widened) or float64.
std::optional<std::optional<std::string_view>> read_optional_str(ByteView input, std::size_t& cursor);
std::optional<std::optional<double>> read_optional_float(ByteView input, std::size_t& cursor);

namespace detail {
bool discovery_text_is_utf8(std::string_view text);
// A fixstr, str8 or str16 of valid UTF-8; none (cursor unmoved) otherwise.
std::optional<std::string_view> read_discovery_text(ByteView input, std::size_t& cursor);
}  // namespace detail

}  // namespace quonet_core::discovery
