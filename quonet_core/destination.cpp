/*
 * Creates destinations, derives their hashes from name and identity, decrypts what is sent to them
 * and manages their ratchet keys. The ratchet list is kept newest first: rotation inserts at the
 * front and trims the tail, signing serializes the list in that order, and parsing checks the
 * signature before it replaces the list in memory. Decryption uses the group key for GROUP
 * destinations and otherwise tries the identity together with that same list. Rotation sets
 * ratchet_list_changed and a successful parse clears it, while signing takes the destination as
 * const and leaves the flag alone.
 */
#include "quonet_core/destination.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "quonet_core/crypto/token.h"
#include "quonet_core/hash.h"
#include "quonet_core/log.h"
#include "quonet_core/msgpack.h"
#include "quonet_core/random.h"

namespace quonet_core {

namespace destination_detail {

constexpr std::string_view LOG_TARGET = "quonet_core::destination";

// Indexed by the numeric value of DestinationError, as is ERROR_NAMES below, so a new error needs
// an entry at the same position in both tables.
constexpr std::string_view ERROR_TEXTS[] = {
    "PLAIN destination type cannot hold an identity",
    "Outbound SINGLE/GROUP destinations require an identity",
    "Operation requires an identity",
    "Ratchets are required but no ratchet was used",
    "Decryption failed",
    "Encryption failed",
    "Cannot enable ratchets on OUT destination",
    "Invalid serialized ratchet data",
    "Ed25519 signature verification failed",
    "Operation is only valid on a GROUP destination",
    "GROUP destination holds no symmetric key",
    "GROUP key must be 64 bytes",
    "Dots can't be used in app names",
    "Dots can't be used in aspects",
};

constexpr std::string_view ERROR_NAMES[] = {
    "PlainCannotHaveIdentity",
    "OutboundRequiresIdentity",
    "NoIdentity",
    "RatchetRequired",
    "DecryptionFailed",
    "EncryptionFailed",
    "CannotEnableRatchetsOnOut",
    "InvalidRatchetData",
    "InvalidSignature",
    "NotGroupType",
    "NoGroupKey",
    "InvalidGroupKeyLength",
    "DotInAppName",
    "DotInAspect",
};

// "app" with aspects "a" and "b" gives "app.a.b"; with no aspects the app name stands alone.
std::string full_name(std::string_view app_name, const std::vector<std::string>& aspects) {
  std::string name(app_name);
  for (const auto& aspect : aspects) {
    name += '.';
    name += aspect;
  }
  return name;
}

NameHash name_hash_of(std::string_view full_name) {
  return to_array<NAME_HASH_SIZE>(full_hash(as_bytes(full_name)));
}

// Writes the most significant byte first: 0x1234 with width 2 starts at shift 8 and appends 0x12,
// then 0x34. The shift must be signed, since the loop ends when it drops to -8.
void put_be(Bytes& out, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The persisted list has fixed widths of its own (a bin16 even for short
// inner bytes), so it is written here rather than through the shortest-form
// writers.
Bytes ratchet_list_inner(const std::vector<RatchetEntry>& ratchets) {
  Bytes inner;
  const std::size_t count = ratchets.size();
  // Five bytes cover the largest array header, and each key adds a two-byte bin8 header.
  inner.reserve(5 + count * (2 + X25519_KEY_SIZE));
  // A MessagePack fixarray holds its count in the low four bits, so three ratchets start with
  // 0x93. Sixteen no longer fit and are written as 0xDC 0x00 0x10.
  if (count < 16) {
    inner.push_back(static_cast<std::uint8_t>(0x90 | count));
  } else if (count <= 0xFFFF) {
    inner.push_back(0xDC);
    put_be(inner, count, 2);
  } else {
    // An array16 count would wrap; array32 keeps a very long list readable.
    inner.push_back(0xDD);
    put_be(inner, count, 4);
  }
  for (const auto& entry : ratchets) {
    inner.push_back(0xC4);
    inner.push_back(static_cast<std::uint8_t>(X25519_KEY_SIZE));
    inner.insert(inner.end(), entry.private_key.begin(), entry.private_key.end());
  }
  return inner;
}

std::optional<std::vector<RatchetEntry>> read_ratchet_keys(ByteView inner) {
  std::size_t cursor = 0;
  auto count = msgpack::read_array_len(inner, cursor);
  if (!count) return std::nullopt;
  std::vector<RatchetEntry> entries;
  // Each element takes at least two bytes beyond its key; a count the bytes
  // cannot hold fails at the first missing element, never in the reserve.
  entries.reserve(std::min<std::size_t>(*count, inner.size() / (2 + X25519_KEY_SIZE)));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key = msgpack::read_bin(inner, cursor);
    if (!key || key->size() != X25519_KEY_SIZE) return std::nullopt;
    // The serialized list holds only keys and no times, so entries read back start with time 0.
    entries.push_back(make_ratchet_entry(to_array<X25519_KEY_SIZE>(*key), 0));
  }
  return entries;
}

}  // namespace destination_detail

std::string_view display_text(DestinationError e) {
  // A value beyond the table gets a general text instead of reading past its end.
  auto i = static_cast<std::size_t>(e);
  return i < std::size(destination_detail::ERROR_TEXTS) ? destination_detail::ERROR_TEXTS[i] : "destination error";
}

std::string_view debug_text(DestinationError e) {
  auto i = static_cast<std::size_t>(e);
  return i < std::size(destination_detail::ERROR_NAMES) ? destination_detail::ERROR_NAMES[i] : "DestinationError";
}

NameHash name_hash(std::string_view app_name, const std::vector<std::string>& aspects) {
  return destination_detail::name_hash_of(destination_detail::full_name(app_name, aspects));
}

Hash16 destination_hash_from_name_hash(const NameHash& name_hash, const Hash16& identity_hash) {
  return to_array<16>(full_hash({ByteView(name_hash), ByteView(identity_hash)}));
}

std::expected<Destination, DestinationError> create_destination(std::optional<Identity> identity,
                                                                Direction direction, DestinationType type,
                                                                std::string_view app_name,
                                                                const std::vector<std::string>& aspects) {
  // The dot separates the parts of the full name. If parts could contain one, "a.b" without
  // aspects and "a" with the aspect "b" would both become "a.b" and share a hash.
  if (app_name.find('.') != std::string_view::npos) return std::unexpected(DestinationError::DotInAppName);
  for (const auto& aspect : aspects) {
    if (aspect.find('.') != std::string::npos) return std::unexpected(DestinationError::DotInAspect);
  }
  if (type == DestinationType::Plain && identity) return std::unexpected(DestinationError::PlainCannotHaveIdentity);
  // An inbound SINGLE or GROUP destination may still be created without an identity; this check
  // concerns outbound ones only.
  if (direction == Direction::Out && type != DestinationType::Plain && !identity) {
    return std::unexpected(DestinationError::OutboundRequiresIdentity);
  }

  Destination d;
  d.full_name = destination_detail::full_name(app_name, aspects);
  d.name_hash = destination_detail::name_hash_of(d.full_name);
  // With an identity, equal names under different identities get different hashes. Without one the
  // hash depends on the name alone, so everyone using the same name arrives at the same
  // destination. The identity's hash has to be read here, before the identity is moved below.
  d.destination_hash = identity ? destination_hash_from_name_hash(d.name_hash, identity->hash())
                                : truncated_hash(d.name_hash);
  d.identity = std::move(identity);
  d.direction = direction;
  d.destination_type = type;
  return d;
}

// Returns nothing when there is no private key to sign with or signing fails. The signature covers
// only the inner array bytes, not the map or the bin header around them, so parse_ratchet_list
// must verify exactly that slice.
std::optional<Bytes> sign_ratchet_list(const Destination& destination) {
  if (!destination.identity || !destination.identity->has_private_key()) return std::nullopt;
  const Bytes inner = destination_detail::ratchet_list_inner(destination.ratchets);
  auto signature = identity_sign(*destination.identity, inner);
  if (!signature) return std::nullopt;

  static constexpr std::string_view signature_key = "signature";
  static constexpr std::string_view ratchets_key = "ratchets";
  Bytes out;
  // Everything but the inner bytes, at its largest: 1 for the map, 10 for the first key, 2 + 64
  // for the signature, 9 for the second key and 5 for a bin32 header.
  out.reserve(91 + inner.size());
  // A MessagePack map of two pairs; parse_ratchet_list accepts no other first byte.
  out.push_back(0x82);
  out.push_back(static_cast<std::uint8_t>(0xA0 | signature_key.size()));
  out.insert(out.end(), signature_key.begin(), signature_key.end());
  out.push_back(0xC4);
  out.push_back(static_cast<std::uint8_t>(ED25519_SIGNATURE_SIZE));
  out.insert(out.end(), signature->begin(), signature->end());
  out.push_back(static_cast<std::uint8_t>(0xA0 | ratchets_key.size()));
  out.insert(out.end(), ratchets_key.begin(), ratchets_key.end());
  // The bin16 length field ends at 65535 bytes. With 34 bytes per ratchet and a three-byte array
  // header, 1927 ratchets take 65521 bytes and still fit, while 1928 need the bin32 form.
  if (inner.size() <= 0xFFFF) {
    out.push_back(0xC5);
    destination_detail::put_be(out, inner.size(), 2);
  } else {
    out.push_back(0xC6);
    destination_detail::put_be(out, inner.size(), 4);
  }
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

std::expected<std::size_t, DestinationError> parse_ratchet_list(Destination& destination, ByteView bytes) {
  if (!destination.identity) return std::unexpected(DestinationError::NoIdentity);
  if (bytes.empty() || bytes[0] != 0x82) return std::unexpected(DestinationError::InvalidRatchetData);

  std::size_t cursor = 1;
  std::optional<ByteView> signature;
  std::optional<ByteView> inner;
  // The two pairs may come in either order. A repeated key uses up both rounds and leaves the
  // other value unset, which the check after the loop rejects.
  for (int i = 0; i < 2; ++i) {
    auto key = msgpack::read_str(bytes, cursor);
    if (!key) return std::unexpected(DestinationError::InvalidRatchetData);
    auto value = msgpack::read_bin(bytes, cursor);
    if (!value) return std::unexpected(DestinationError::InvalidRatchetData);
    if (*key == "signature") {
      signature = value;
    } else if (*key == "ratchets") {
      inner = value;
    } else {
      return std::unexpected(DestinationError::InvalidRatchetData);
    }
  }
  if (!signature || !inner) return std::unexpected(DestinationError::InvalidRatchetData);

  // Verified over the raw bytes before they are decoded, so no key is taken from a list the
  // identity didn't sign.
  if (!verify_signature(*destination.identity, *inner, *signature)) {
    return std::unexpected(DestinationError::InvalidSignature);
  }
  auto entries = destination_detail::read_ratchet_keys(*inner);
  if (!entries) return std::unexpected(DestinationError::InvalidRatchetData);

  const std::size_t count = entries->size();
  // The destination is changed only from here on, so any earlier error leaves its old ratchets and
  // flags as they were. The new list replaces the old one rather than being merged with it.
  destination.ratchets = std::move(*entries);
  destination.ratchet_list_changed = false;
  // An empty list is valid and clears the ratchets, but leaves ratchets_enabled at its earlier
  // value.
  if (count > 0) destination.ratchets_enabled = true;
  return count;
}

std::expected<Bytes, DestinationError> decrypt_for_destination(const Destination& destination, ByteView ciphertext) {
  // GROUP destinations use their symmetric key alone; neither identity nor ratchets, nor the
  // enforcement below, play a part.
  if (destination.destination_type == DestinationType::Group) {
    if (!destination.group_key) return std::unexpected(DestinationError::NoGroupKey);
    auto plain = crypto::token_decrypt(*destination.group_key, ciphertext);
    if (!plain) return std::unexpected(DestinationError::DecryptionFailed);
    return std::move(*plain);
  }

  if (!destination.identity) return std::unexpected(DestinationError::NoIdentity);
  auto result = decrypt_with_ratchets(*destination.identity, ciphertext, destination.ratchets, true);
  if (!result) {
    switch (result.error()) {
      case IdentityError::EncryptionFailed: return std::unexpected(DestinationError::EncryptionFailed);
      // An identity without its private half is reported like a missing one, since neither can
      // decrypt.
      case IdentityError::NoPrivateKey: return std::unexpected(DestinationError::NoIdentity);
      default: return std::unexpected(DestinationError::DecryptionFailed);
    }
  }
  // Decryption has succeeded by now, but without a ratchet. Under enforcement the plaintext is
  // withheld and the caller gets an error instead.
  if (!result->ratchet_id && destination.ratchets_enforced) {
    log::message(destination_detail::LOG_TARGET, log::Level::Debug,
                 "Packet rejected: ratchet enforcement active, packet encrypted without ratchet key");
    return std::unexpected(DestinationError::RatchetRequired);
  }
  return std::move(result->plaintext);
}

std::expected<DestinationDecryption, DestinationError> decrypt_with_destination_keys(
    const DestinationSnapshot& snapshot, ByteView ciphertext) {
  // Works from the snapshot alone and does not apply ratchets_enforced. The flag returned beside
  // the plaintext says whether a ratchet was used, so the caller can decide. Unlike
  // decrypt_for_destination, it reports every failure as DecryptionFailed.
  auto result = decrypt_with_ratchets(snapshot.identity, ciphertext, snapshot.ratchets, true);
  if (!result) return std::unexpected(DestinationError::DecryptionFailed);
  return DestinationDecryption{std::move(result->plaintext), result->ratchet_id.has_value()};
}

std::optional<DestinationSnapshot> snapshot_destination(const Destination& destination) {
  // Only SINGLE destinations with an identity qualify, which is why decrypt_with_destination_keys
  // needs no group key branch or identity check.
  if (destination.destination_type != DestinationType::Single || !destination.identity) return std::nullopt;
  return DestinationSnapshot{*destination.identity, destination.ratchets};
}

std::expected<void, DestinationError> rotate_ratchet(Destination& destination, RandomSource& random,
                                                     std::uint64_t time_ms) {
  if (destination.direction == Direction::Out) return std::unexpected(DestinationError::CannotEnableRatchetsOnOut);
  auto private_key = random.bytes<X25519_KEY_SIZE>();
  destination.ratchets.insert(destination.ratchets.begin(), make_ratchet_entry(private_key, time_ms));
  // Wipes the local copy of the private key, which has to wait until the entry has been built from
  // it.
  OPENSSL_cleanse(private_key.data(), private_key.size());
  // The same bound as the rotation an announce makes by itself.
  if (destination.ratchets.size() > destination.ratchets_kept) destination.ratchets.resize(destination.ratchets_kept);
  destination.last_ratchet_time_ms = time_ms;
  destination.ratchets_enabled = true;
  destination.ratchet_list_changed = true;
  return {};
}

}  // namespace quonet_core
