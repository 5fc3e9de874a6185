#pragma once
// Small types that every part of the transport, and the layers above it, name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"

namespace quonet_core {

// The number the runtime gives an interface when it registers it; the key of
// every per-interface table and the address of every transmit action.
using InterfaceId = std::uint64_t;

}  // namespace quonet_core

namespace quonet_core::transport {

// Why a packet was dropped; the byte values are part of the event stream.
enum class DropReason : std::uint8_t {
  OverheardTransportId = 0,
  InvalidAnnounce = 1,
  PlainGroupMultihop = 2,
  NoPath = 3,
  Ifac = 4,
  Duplicate = 5,
  AnnounceOverMaxHops = 6,
  AnnounceReplay = 7,
  AnnounceRateLimited = 8,
  IngressBurstAnnounce = 9,
  LrproofInvalid = 10,
  LrproofNoLink = 11,
  LinkDataNoLink = 12,
  LinkRepeatEcho = 13,
  ForwardMaxHops = 14,
  BlackholedAnnounce = 15,
  SingleDecryptFail = 16,
  GroupDecryptFail = 17,
  UnknownContext = 18,
  NoSuchInterface = 19,
  NextHopIsRequestor = 20,
};

inline constexpr std::size_t DROP_REASON_COUNT = 21;

// The kebab-case word of a reason, as PKT_DROP writes it.
std::string_view drop_reason_word(DropReason reason);
// The snake_case field name of the reason's counter in PKT_DROP_SUMMARY.
std::string_view drop_reason_field(DropReason reason);
// The reason whose word this is, for callers that name reasons by text.
std::optional<DropReason> drop_reason_from_word(std::string_view word);

// Why an announce copy was sent; the byte is the occasion of
// AnnounceTransmitted.
enum class AnnounceOccasion : std::uint8_t {
  Transit = 0,       // a relayed copy sent on an airtime-limited interface
  Local = 1,         // the node's own announce (hops 0)
  Uncapped = 2,      // a relayed copy on an interface without a queue, or broadcast
  PathResponse = 3,  // a path response aimed at one interface
  Reoffer = 4,       // offered to a peer that just came up
};

// "transit", "local", "uncapped", "path-response", "reoffer".
std::string_view occasion_text(AnnounceOccasion occasion);

// Why an accepted announce was learned but not relayed; the closed reason
// of AnnounceLearnedNotRelayed.
enum class NotRelayedReason : std::uint8_t { PathResponse = 0, RateBlocked = 1, RateLimited = 2 };

// The destination's discovery path request when its announce came; the
// discovery state of AnnounceLearnedNotRelayed.
enum class DiscoveryState : std::uint8_t { None = 0, Open = 1, Expired = 2 };

// "path_response", "rate_blocked", "rate_limited".
std::string_view not_relayed_text(NotRelayedReason reason);
// "none", "open", "expired".
std::string_view discovery_state_text(DiscoveryState state);

}  // namespace quonet_core::transport

namespace quonet_core::transport {

// The server that accepted an interface from whoever asked (a TCP or local
// server, an I2P endpoint). The runtime knows servers; the transport knows
// only the connections they accepted.
struct AcceptingServer {
  InterfaceId id = 0;
  std::string name;
};

// The `ph` field of per-packet records: the 8 bytes of a packet hash prefix
// (read little-endian from the hash) in hexadecimal, in hash byte order.
std::string packet_hash_prefix_hex(std::uint64_t prefix);

}  // namespace quonet_core::transport
