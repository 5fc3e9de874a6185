#pragma once
// Small pieces of the transport that other layers use by name: the signed
// tunnel synthesis, the hash that tunnel ids are made of, the filter of
// hash-keyed items, the link send error and the path update outcome.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_core/identity.h"

namespace quonet_core::transport {

inline constexpr std::size_t TUNNEL_SIGNED_DATA_SIZE = 112;
inline constexpr std::size_t TUNNEL_SYNTHESIS_SIZE = 176;

// Tunnel synthesis (176): public key (64) | interface hash (32) | random hash (16) | signature (64)
// The 176-byte record that asks a neighbour to set up a tunnel over an interface.
struct TunnelSynthesis {
  IdentityKey public_key{};  // X25519 public then Ed25519 public of the signing transport identity
  Hash32 interface_hash{};
  Hash16 random_hash{};
  Signature signature{};  // Ed25519 over the first 112 bytes

  std::array<std::uint8_t, TUNNEL_SYNTHESIS_SIZE> to_bytes() const;
  friend bool operator==(const TunnelSynthesis&, const TunnelSynthesis&) = default;
};

// The signed part of a tunnel synthesis: public key, interface hash, random hash.
std::array<std::uint8_t, TUNNEL_SIGNED_DATA_SIZE> tunnel_signed_data(const IdentityKey& public_key,
                                                                     const Hash32& interface_hash,
                                                                     const Hash16& random_hash);

// The four fields of exactly 176 bytes; none for any other length.
std::optional<TunnelSynthesis> split_tunnel_synthesis(ByteView bytes);

// Signs the public key of `identity`, the interface hash and the random hash
// with the identity's Ed25519 key. NoPrivateKey for a public-only identity.
std::expected<TunnelSynthesis, IdentityError> sign_tunnel_synthesis(const Identity& identity,
                                                                    const Hash32& interface_hash,
                                                                    const Hash16& random_hash);

// SHA-256 of `a` followed by `b`; a tunnel id is hash_concat(public key, interface hash).
Hash32 hash_concat(ByteView a, ByteView b);

// A 16-byte hash with the bytes it names.
struct HashedBytes {
  Hash16 hash{};
  Bytes bytes;

  friend bool operator==(const HashedBytes&, const HashedBytes&) = default;
};

// The item unchanged when its hash is a key of `known`; none otherwise, and the
// item's bytes are released with it.
template <typename Map>
std::optional<HashedBytes> keep_if_known_hash(const Map& known, HashedBytes item) {
  if (!known.contains(item.hash)) return std::nullopt;
  return item;
}

// Why data could not be sent on a link.
enum class LinkSendError : std::uint8_t {
  LinkNotFound,
  LinkNotActive,
  PayloadTooLarge,
  RequestNotFound,
  EncryptionFailed,
  EncodingFailed,
};

std::string_view display_text(LinkSendError e);
std::string_view debug_text(LinkSendError e);

// What rebalancing a path to a proven hop count did. Only the current kind's
// fields are meaningful; the others stay zero.
struct PathUpdateOutcome {
  enum class Kind : std::uint8_t { NoEntry, Unchanged, Adopted, HeldForNextHop };

  Kind kind = Kind::NoEntry;
  std::uint8_t hops = 0;     // Unchanged, HeldForNextHop: the path's hop count
  std::uint8_t before = 0;   // Adopted
  std::uint8_t after = 0;    // Adopted
  std::uint8_t refused = 0;  // HeldForNextHop: the proposed hop count not adopted

  static constexpr PathUpdateOutcome no_entry() { return {}; }
  static constexpr PathUpdateOutcome unchanged(std::uint8_t hops) {
    PathUpdateOutcome o;
    o.kind = Kind::Unchanged;
    o.hops = hops;
    return o;
  }
  static constexpr PathUpdateOutcome adopted(std::uint8_t before, std::uint8_t after) {
    PathUpdateOutcome o;
    o.kind = Kind::Adopted;
    o.before = before;
    o.after = after;
    return o;
  }
  static constexpr PathUpdateOutcome held_for_next_hop(std::uint8_t hops, std::uint8_t refused) {
    PathUpdateOutcome o;
    o.kind = Kind::HeldForNextHop;
    o.hops = hops;
    o.refused = refused;
    return o;
  }

  friend bool operator==(const PathUpdateOutcome&, const PathUpdateOutcome&) = default;
};

// "NoEntry", "Unchanged { hops: 2 }", "Adopted { before: 3, after: 2 }",
// "HeldForNextHop { hops: 2, refused: 1 }".
std::string debug_text(const PathUpdateOutcome& outcome);

}  // namespace quonet_core::transport
