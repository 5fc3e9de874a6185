#pragma once
// Announces: the ANNOUNCE packet that makes a destination known. Payload:
//
//   public key (64) | name hash (10) | random hash (10) | [ratchet public key (32)]
//   | signature (64) | application data
//
// The ratchet key is present exactly when the packet's context flag is set.
// The signature covers destination hash | public key | name hash | random hash
// | [ratchet key] | application data. The random hash is 5 bytes of hashed
// randomness followed by the emission time: whole wall-clock seconds as a
// 40-bit big-endian number, by which receivers order a destination's announces.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_core/destination.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"

namespace quonet_core {

inline constexpr std::size_t RANDOM_HASH_SIZE = 10;
using RandomHash = std::array<std::uint8_t, RANDOM_HASH_SIZE>;

inline constexpr std::size_t ANNOUNCE_MIN_PAYLOAD = 148;
inline constexpr std::size_t ANNOUNCE_MIN_PAYLOAD_WITH_RATCHET = 180;
// Application data that keeps the packed announce within the MTU.
inline constexpr std::size_t ANNOUNCE_APP_DATA_BUDGET = 332;
inline constexpr std::size_t ANNOUNCE_APP_DATA_BUDGET_WITH_RATCHET = 300;
inline constexpr std::uint64_t MAX_EMISSION_TIME = (std::uint64_t{1} << 40) - 1;

// A fieldless variant converts from its Kind; PacketTooLarge and Pack are
// built by their factories. Fields of other variants stay zero.
struct AnnounceError {
  enum class Kind : std::uint8_t {
    PayloadTooShort,
    NotAnnounce,
    InvalidPublicKey,
    InvalidSignature,
    HashMismatch,
    SigningFailed,
    NoIdentity,
    WrongDirection,
    OnlySingleCanAnnounce,
    PacketTooLarge,
    Pack,
    DestinationNotFound,
    ExplicitHashCannotAnnounce,
  };

  Kind kind = Kind::PayloadTooShort;
  // PacketTooLarge, in bytes.
  std::size_t packed = 0;
  std::size_t mtu = 0;
  std::size_t app_data = 0;
  std::size_t budget = 0;
  // Pack
  PacketError pack_error = PacketError::TooShort;

  constexpr AnnounceError(Kind k) : kind(k) {}

  static constexpr AnnounceError packet_too_large(std::size_t packed, std::size_t mtu, std::size_t app_data,
                                                  std::size_t budget) {
    AnnounceError e(Kind::PacketTooLarge);
    e.packed = packed;
    e.mtu = mtu;
    e.app_data = app_data;
    e.budget = budget;
    return e;
  }
  static constexpr AnnounceError pack(PacketError error) {
    AnnounceError e(Kind::Pack);
    e.pack_error = error;
    return e;
  }

  bool operator==(const AnnounceError&) const = default;
};

std::string display_text(const AnnounceError& e);
std::string debug_text(const AnnounceError& e);

// The parsed payload of an announce.
struct AnnounceData {
  Hash16 destination_hash{};
  IdentityKey public_key{};
  NameHash name_hash{};
  RandomHash random_hash{};
  std::optional<X25519Key> ratchet_public_key;
  Signature signature{};
  Bytes app_data;
  // The packet's context was PathResponse.
  bool path_response = false;

  friend bool operator==(const AnnounceData&, const AnnounceData&) = default;
};

// Builds the announce of a local IN SINGLE destination. Remembers new
// application data, and rotates the ratchets when enabled and due, before the
// size check: both stand even when the announce is refused as too large.
std::expected<Packet, AnnounceError> build_announce(Destination& destination, std::optional<ByteView> app_data,
                                                    RandomSource& random, std::uint64_t now_ms,
                                                    std::uint64_t emission_time_secs);

// 32 random bytes as the private key, its public key and the time.
RatchetEntry new_ratchet_entry(RandomSource& random, std::uint64_t time);

// Draws the 16 random bytes of the random hash; SigningFailed for an identity
// without private key.
std::expected<Bytes, AnnounceError> build_announce_payload(const Identity& identity, const Hash16& destination_hash,
                                                           const NameHash& name_hash,
                                                           const std::optional<X25519Key>& ratchet_public_key,
                                                           ByteView app_data, RandomSource& random,
                                                           std::uint64_t emission_time_secs);

Bytes announce_signed_data(const Hash16& destination_hash, const IdentityKey& public_key, const NameHash& name_hash,
                           const RandomHash& random_hash, const std::optional<X25519Key>& ratchet_public_key,
                           ByteView app_data);

// NotAnnounce or PayloadTooShort; nothing is verified.
std::expected<AnnounceData, AnnounceError> parse_announce(const Packet& packet);

// The destination hash derives from the name hash and the announced public key.
bool announce_hash_matches(const AnnounceData& data);
// The signature verifies under the announced Ed25519 key (false for a key
// that is not a curve point).
bool verify_announce_signature(const AnnounceData& data);
// None when valid; else HashMismatch, InvalidPublicKey or InvalidSignature,
// checked in that order.
std::optional<AnnounceError> validate_announce(const AnnounceData& data);
bool is_valid_announce(const Packet& packet);

// The application data of packed announce bytes, unverified; none when they
// do not unpack or parse.
std::optional<Bytes> announce_app_data(ByteView packed);

// The largest emission time among the random hashes; 0 for none.
std::uint64_t latest_emission_time(std::span<const RandomHash> random_hashes);

// The public-only identity of an announce; InvalidKeyMaterial when its
// Ed25519 key is not a curve point.
std::expected<Identity, IdentityError> identity_from_announce(const AnnounceData& data);
Hash16 compute_identity_hash(const AnnounceData& data);

}  // namespace quonet_core
