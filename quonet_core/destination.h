#pragma once
// Destinations: the addressable endpoints of the network. A destination is an
// application name with aspects, a direction, a type and (for all but PLAIN)
// an owning identity; its 16-byte hash is what packets are addressed to.
//
// A local destination may keep ratchets, short-lived X25519 keys announced in
// place of the identity key so that old traffic stays sealed once a ratchet is
// dropped. Its own ratchets are persisted as a signed ratchet list:
//
//   fixmap(2) { "signature": bin8(64),  "ratchets": bin16|bin32(inner) }
//   inner = array of bin8(32) ratchet private keys, newest first

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"

namespace quonet_core {

class RandomSource;

inline constexpr std::size_t NAME_HASH_SIZE = 10;
using NameHash = std::array<std::uint8_t, NAME_HASH_SIZE>;

inline constexpr std::size_t GROUP_KEY_SIZE = 64;
// Token key of a GROUP destination: HMAC key (32) then AES key (32).
using GroupKey = std::array<std::uint8_t, GROUP_KEY_SIZE>;

enum class Direction : std::uint8_t { In = 0x11, Out = 0x12 };

// What the node does with a packet received for the destination.
inline constexpr std::uint8_t PROVE_NONE = 0x21;  // no proof
inline constexpr std::uint8_t PROVE_APP = 0x22;   // the application decides
inline constexpr std::uint8_t PROVE_ALL = 0x23;   // proved at once

inline constexpr std::uint64_t DEFAULT_RATCHET_INTERVAL_MS = 1'800'000;
inline constexpr std::size_t DEFAULT_RATCHETS_KEPT = 512;

enum class DestinationError : std::uint8_t {
  PlainCannotHaveIdentity,
  OutboundRequiresIdentity,
  NoIdentity,
  RatchetRequired,
  DecryptionFailed,
  EncryptionFailed,
  CannotEnableRatchetsOnOut,
  InvalidRatchetData,
  InvalidSignature,
  NotGroupType,
  NoGroupKey,
  InvalidGroupKeyLength,
  DotInAppName,
  DotInAspect,
};

std::string_view display_text(DestinationError e);
std::string_view debug_text(DestinationError e);

// Resource acceptance strategies of a link.
inline constexpr std::uint8_t RESOURCE_ACCEPT_NONE = 0;
inline constexpr std::uint8_t RESOURCE_ACCEPT_ALL = 1;
inline constexpr std::uint8_t RESOURCE_ACCEPT_APP = 2;

struct Destination {
  std::optional<Identity> identity;
  Hash16 destination_hash{};
  NameHash name_hash{};
  // Application name and aspects joined with ".".
  std::string full_name;
  Direction direction = Direction::In;
  DestinationType destination_type = DestinationType::Single;
  // Newest first.
  std::vector<RatchetEntry> ratchets;
  bool ratchets_enabled = false;
  // Packets not encrypted to one of the ratchets are refused.
  bool ratchets_enforced = false;
  // Set when a ratchet is made; cleared when the list is loaded or persisted.
  bool ratchet_list_changed = false;
  std::uint64_t ratchet_interval_ms = DEFAULT_RATCHET_INTERVAL_MS;
  std::size_t ratchets_kept = DEFAULT_RATCHETS_KEPT;
  // Core clock time of the newest ratchet.
  std::uint64_t last_ratchet_time_ms = 0;
  std::uint8_t proof_strategy = PROVE_NONE;
  // Links opened to this destination take it: which offered resources they
  // receive without asking the application.
  std::uint8_t resource_strategy = RESOURCE_ACCEPT_NONE;
  std::optional<GroupKey> group_key;
  // A destination whose hash was given rather than derived; it cannot announce.
  bool explicit_hash = false;
  // Application data of the last announce, reused by announces made without any.
  std::optional<Bytes> last_app_data;
};

// What the runtime keeps of a SINGLE destination to decrypt outside the core lock.
struct DestinationSnapshot {
  Identity identity;
  std::vector<RatchetEntry> ratchets;
};

struct DestinationDecryption {
  Bytes plaintext;
  // A ratchet key, not the identity key, opened the packet.
  bool ratchet_used = false;
};

// Checks, in order: a dot in the application name, a dot in an aspect, PLAIN
// with an identity, OUT (not PLAIN) without one. An IN SINGLE destination
// without identity is accepted, though it can neither announce nor decrypt.
std::expected<Destination, DestinationError> create_destination(std::optional<Identity> identity,
                                                                Direction direction, DestinationType type,
                                                                std::string_view app_name,
                                                                const std::vector<std::string>& aspects);

// First 10 bytes of SHA-256 of "app.aspect1.aspect2".
NameHash name_hash(std::string_view app_name, const std::vector<std::string>& aspects);

// First 16 bytes of SHA-256 of the name hash followed by the identity hash.
Hash16 destination_hash_from_name_hash(const NameHash& name_hash, const Hash16& identity_hash);

// None when the destination has no identity or no private key to sign with.
std::optional<Bytes> sign_ratchet_list(const Destination& destination);

// Replaces the destination's ratchets with those of a signed list and returns
// their number; the list is left as it was on any error.
std::expected<std::size_t, DestinationError> parse_ratchet_list(Destination& destination, ByteView bytes);

// Puts a fresh ratchet made at `time_ms` in front of the destination's list
// and turns its ratchets on, so that its next announce carries the new key.
// Refused for an OUT destination.
std::expected<void, DestinationError> rotate_ratchet(Destination& destination, RandomSource& random,
                                                     std::uint64_t time_ms);

// Decrypts a packet addressed to the destination, applying ratchet enforcement.
std::expected<Bytes, DestinationError> decrypt_for_destination(const Destination& destination,
                                                               ByteView ciphertext);

// Decrypts with a snapshot's keys; enforcement is the caller's business. Any
// failure is DecryptionFailed.
std::expected<DestinationDecryption, DestinationError> decrypt_with_destination_keys(
    const DestinationSnapshot& snapshot, ByteView ciphertext);

// None unless the destination is SINGLE and holds an identity.
std::optional<DestinationSnapshot> snapshot_destination(const Destination& destination);

}  // namespace quonet_core
