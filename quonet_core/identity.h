#pragma once
// Identities: an X25519 key pair for key agreement and an Ed25519 key pair for
// signatures, the identity hash over their public halves, signing, and
// encryption to an identity (with or without ratchet keys).
//
//   public key  (64): X25519 public (32)  | Ed25519 public (32)
//   private key (64): X25519 private (32) | Ed25519 seed (32)
//   encrypted to an identity: ephemeral X25519 public (32) | token (>= 64)

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_core/random.h"

namespace quonet_core {

inline constexpr std::size_t X25519_KEY_SIZE = 32;
inline constexpr std::size_t ED25519_KEY_SIZE = 32;
inline constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;
// Both the 64-byte public key and the 64-byte private key.
inline constexpr std::size_t IDENTITY_KEY_SIZE = 64;
inline constexpr std::size_t RATCHET_ID_SIZE = 10;
inline constexpr std::size_t RATCHET_ENTRY_SIZE = 72;
// Ephemeral public key and the shortest token.
inline constexpr std::size_t MIN_ENCRYPTED_SIZE = 96;
inline constexpr std::size_t PACKET_PROOF_SIZE = 96;

using X25519Key = std::array<std::uint8_t, X25519_KEY_SIZE>;
using Ed25519Key = std::array<std::uint8_t, ED25519_KEY_SIZE>;
using Signature = std::array<std::uint8_t, ED25519_SIGNATURE_SIZE>;
using IdentityKey = std::array<std::uint8_t, IDENTITY_KEY_SIZE>;
using RatchetId = std::array<std::uint8_t, RATCHET_ID_SIZE>;
using PacketProof = std::array<std::uint8_t, PACKET_PROOF_SIZE>;

enum class IdentityError : std::uint8_t {
  InvalidKeyLength,
  InvalidKeyMaterial,
  InvalidSignature,
  DecryptionFailed,
  NoPrivateKey,
  EncryptionFailed,
};

std::string_view display_text(IdentityError e);
std::string_view debug_text(IdentityError e);

namespace detail {
struct IdentityKeys;
struct IdentityAccess;
}  // namespace detail

// A full identity (both private halves) or a public-only one. Immutable and
// cheap to copy: copies share the OpenSSL key objects, which are costly to
// build from raw bytes. Made only by the functions below.
class Identity {
 public:
  const Hash16& hash() const;
  const X25519Key& x25519_public_key() const;
  const Ed25519Key& ed25519_public_key() const;
  bool has_private_key() const;

 private:
  friend struct detail::IdentityAccess;
  explicit Identity(std::shared_ptr<const detail::IdentityKeys> keys) : keys_(std::move(keys)) {}

  std::shared_ptr<const detail::IdentityKeys> keys_;
};

// An Ed25519 private key with its public half: the signing half of a full
// identity, or a key pair of its own such as a link's ephemeral signing key.
// Cheap to copy: copies share the key object, and the seed is wiped with the
// last of them.
class SigningKey {
 public:
  const Ed25519Key& public_key() const;

 private:
  friend struct detail::IdentityAccess;
  explicit SigningKey(std::shared_ptr<const detail::IdentityKeys> keys) : keys_(std::move(keys)) {}

  std::shared_ptr<const detail::IdentityKeys> keys_;
};

// A destination's ratchet: an X25519 key pair and its creation time. Its
// 72-byte form is private key, public key, time as unsigned 64-bit big-endian.
struct RatchetEntry {
  X25519Key private_key{};
  X25519Key public_key{};
  std::uint64_t time = 0;

  std::array<std::uint8_t, RATCHET_ENTRY_SIZE> to_bytes() const;
  friend bool operator==(const RatchetEntry&, const RatchetEntry&) = default;
};

// Reads the 72-byte form; none for another length or a public key that does
// not belong to the private key.
std::optional<RatchetEntry> ratchet_entry_from_bytes(ByteView bytes);

// The plaintext of a message and the id of the ratchet that opened it (none
// when the identity's own key did).
struct RatchetDecryption {
  Bytes plaintext;
  std::optional<RatchetId> ratchet_id;
};

// First 16 bytes of SHA-256 over the X25519 public key then the Ed25519 public key.
Hash16 hash_public_key_pair(const X25519Key& x25519_public, const Ed25519Key& ed25519_public);

// The X25519 public key of a private key (any 32 bytes; clamped as X25519 does).
X25519Key x25519_public_from_private(const X25519Key& private_key);

// First 10 bytes of SHA-256 over a ratchet public key.
RatchetId ratchet_id(const X25519Key& ratchet_public_key);

Identity generate_identity(RandomSource& random);

// Any 64 bytes make a full identity; another length is InvalidKeyLength.
std::expected<Identity, IdentityError> identity_from_private_key(ByteView private_key);

// A public-only identity. The X25519 half is taken as it is; the Ed25519 half
// must decode as a curve point (InvalidKeyMaterial).
std::expected<Identity, IdentityError> identity_from_public_key(ByteView public_key);

IdentityKey get_public_key(const Identity& identity);
std::expected<IdentityKey, IdentityError> get_private_key(const Identity& identity);

// Ed25519 signature of any bytes; NoPrivateKey for a public-only identity.
std::expected<Signature, IdentityError> identity_sign(const Identity& identity, ByteView message);

// The 96-byte proof of a packet: its hash followed by the signature of the hash.
std::expected<PacketProof, IdentityError> sign_packet_proof(const Identity& identity, const Hash32& packet_hash);

// True only for a 96-byte proof whose first 32 bytes are `expected_hash` and
// whose last 64 bytes sign them under the identity's Ed25519 key.
bool verify_packet_proof(const Identity& identity, ByteView proof, const Hash32& expected_hash);

// The key pair of a 32-byte Ed25519 seed.
SigningKey signing_key_from_seed(const Ed25519Key& seed);

// The signing half of a full identity; none for a public-only one.
std::optional<SigningKey> signing_key_of(const Identity& identity);

Signature sign_with(const SigningKey& key, ByteView message);

// True only for a 64-byte valid Ed25519 signature of the message under the
// identity's Ed25519 public key.
bool verify_signature(const Identity& identity, ByteView message, ByteView signature);

// Verifies a signature under a raw Ed25519 public key, for the hot path that
// checks announces without keeping an identity. A key that does not decode as
// a curve point never verifies.
bool verify_ed25519(const Ed25519Key& public_key, ByteView message, ByteView signature);

// Whether 32 bytes decode as an Ed25519 point (the check identity_from_public_key makes).
bool ed25519_key_valid(const Ed25519Key& public_key);

// Ephemeral public key followed by the token of the plaintext under the key
// agreed between the ephemeral key and the recipient's X25519 key, salted with
// the recipient's identity hash. Output: (length & ~15) + 96 bytes.
std::expected<Bytes, IdentityError> encrypt_for_peer(const Identity& recipient, const X25519Key& ephemeral_private,
                                                     ByteView plaintext, const std::array<std::uint8_t, 16>& iv);

// Opens the token that followed `ephemeral_public` with the key agreed between
// `private_key` (the identity's own or a ratchet's) and the ephemeral key.
// DecryptionFailed on any failure; nothing is decrypted before the MAC holds.
std::expected<Bytes, IdentityError> decrypt_from_peer(const Hash16& identity_hash, const X25519Key& private_key,
                                                      const X25519Key& ephemeral_public, ByteView token);

// The 64-byte token key agreed between a raw X25519 private key and a peer's
// public key: HKDF-SHA256 of the shared secret with `salt` and no info, as
// encryption to an identity (salt: the identity hash) and links (salt: the
// link id) derive it. False when the agreement fails, as it does for a peer
// key of small order.
[[nodiscard]] bool x25519_token_key(const X25519Key& own_private, const X25519Key& peer_public, const Hash16& salt,
                                    std::array<std::uint8_t, 64>& out);

std::expected<Bytes, IdentityError> identity_decrypt(const Identity& identity, ByteView encrypted);

// Tries each ratchet in list order, then, when allowed and held, the
// identity's own key.
std::expected<RatchetDecryption, IdentityError> decrypt_with_ratchets(const Identity& identity, ByteView encrypted,
                                                                      std::span<const RatchetEntry> ratchets,
                                                                      bool allow_identity_key);

RatchetEntry make_ratchet_entry(const X25519Key& private_key, std::uint64_t time);

}  // namespace quonet_core
