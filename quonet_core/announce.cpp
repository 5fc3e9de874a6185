/*
 * Builds, signs, parses and checks the announces that make a destination known, and turns their
 * errors into text. On the way out, build_announce settles the application data and the ratchet on
 * the destination, build_announce_payload signs and lays out the bytes, and a broadcast packet
 * wraps them. On the way in, parse_announce only slices the payload, so its result proves nothing
 * until validate_announce has tied the key to the destination hash and checked the signature. Both
 * directions share append_signed_data, because signer and verifier must produce the same bytes.
 */
#include "quonet_core/announce.h"

#include <algorithm>
#include <string_view>

#include "quonet_core/hash.h"

namespace quonet_core {

namespace announce_detail {

// Indexed by the value of AnnounceError::Kind, as is ERROR_TEXTS below, so both tables must keep
// the enum's order and grow with it. Kind::HashMismatch, for instance, is 4 and picks the fifth
// entry.
constexpr std::string_view ERROR_NAMES[] = {
    "PayloadTooShort",
    "NotAnnounce",
    "InvalidPublicKey",
    "InvalidSignature",
    "HashMismatch",
    "SigningFailed",
    "NoIdentity",
    "WrongDirection",
    "OnlySingleCanAnnounce",
    "PacketTooLarge",
    "Pack",
    "DestinationNotFound",
    "ExplicitHashCannotAnnounce",
};

constexpr std::string_view ERROR_TEXTS[] = {
    "Announce payload too short",
    "Not an announce packet",
    "Invalid public key in announce",
    "Signature verification failed",
    "Destination hash mismatch",
    "Failed to sign announce",
    "Destination has no identity",
    "OUT destinations cannot announce",
    "Only SINGLE destinations can announce",
    "",  // PacketTooLarge: formatted with its sizes
    "",  // Pack: formatted with the packet error
    "Destination not registered on this node",
    "Explicit-hash destinations cannot be announced",
};

// Byte offsets into the payload; each is the one before plus that field's size: 0 + 64 = 64, 64 +
// 10 = 74, 74 + 10 = 84. With no ratchet key the signature starts at 84 instead.
constexpr std::size_t PUBLIC_KEY_OFFSET = 0;
constexpr std::size_t NAME_HASH_OFFSET = 64;
constexpr std::size_t RANDOM_HASH_OFFSET = 74;
constexpr std::size_t RATCHET_OFFSET = 84;
// An announce is always a Header1 packet.
constexpr std::size_t PACKED_OVERHEAD = HEADER1_SIZE;

// Only the first 5 of the 16 hashed bytes are kept; they make two announces of the same second
// differ.
RandomHash make_random_hash(RandomSource& random, std::uint64_t emission_time_secs) {
  const auto seed = random.bytes<16>();
  const Hash16 mixed = truncated_hash(seed);
  RandomHash out{};
  std::copy_n(mixed.begin(), 5, out.begin());
  // Capped, not cut to 40 bits: a time of 2^40 would otherwise wrap to 0 and sort as the oldest
  // announce.
  const std::uint64_t t = std::min(emission_time_secs, MAX_EMISSION_TIME);
  // The highest byte goes first: i = 0 shifts by 32 and i = 4 by 0, so 0x0102030405 is stored as
  // 01 02 03 04 05.
  for (int i = 0; i < 5; ++i) out[5 + i] = static_cast<std::uint8_t>(t >> (8 * (4 - i)));
  return out;
}

// The inverse of the time half of make_random_hash; the first 5 bytes are skipped, and the result
// cannot exceed MAX_EMISSION_TIME.
std::uint64_t emission_time_of(const RandomHash& random_hash) {
  std::uint64_t t = 0;
  for (int i = 5; i < 10; ++i) t = (t << 8) | random_hash[i];
  return t;
}

}  // namespace announce_detail

std::string display_text(const AnnounceError& e) {
  switch (e.kind) {
    case AnnounceError::Kind::PacketTooLarge: {
      // The test keeps the unsigned subtraction from wrapping. 340 B against a budget of 332 reads
      // as 8 B over.
      const std::size_t over = e.app_data > e.budget ? e.app_data - e.budget : 0;
      return "Announce is " + std::to_string(e.packed) + " B against a " + std::to_string(e.mtu) +
             " B MTU: app_data is " + std::to_string(e.app_data) + " B of a " + std::to_string(e.budget) +
             " B budget (" + std::to_string(over) + " B over)";
    }
    case AnnounceError::Kind::Pack:
      return "Failed to pack announce packet: " + std::string(display_text(e.pack_error));
    default: {
      // A kind past the end of the table falls back to a general text instead of reading beyond
      // it.
      auto i = static_cast<std::size_t>(e.kind);
      return std::string(i < std::size(announce_detail::ERROR_TEXTS) ? announce_detail::ERROR_TEXTS[i]
                                                                      : "announce error");
    }
  }
}

std::string debug_text(const AnnounceError& e) {
  auto i = static_cast<std::size_t>(e.kind);
  std::string name(i < std::size(announce_detail::ERROR_NAMES) ? announce_detail::ERROR_NAMES[i] : "AnnounceError");
  switch (e.kind) {
    case AnnounceError::Kind::PacketTooLarge:
      return name + " { packed: " + std::to_string(e.packed) + ", mtu: " + std::to_string(e.mtu) +
             ", app_data: " + std::to_string(e.app_data) + ", budget: " + std::to_string(e.budget) + " }";
    case AnnounceError::Kind::Pack:
      return name + "(" + std::string(debug_text(e.pack_error)) + ")";
    default:
      return name;
  }
}

RatchetEntry new_ratchet_entry(RandomSource& random, std::uint64_t time) {
  return make_ratchet_entry(random.bytes<X25519_KEY_SIZE>(), time);
}

namespace announce_detail {

// Appends to whatever `out` already holds, so a caller that reuses a buffer must clear it first.
// The order of the inserts is the signed format: changing it makes signatures of other nodes fail
// here and ours fail there.
void append_signed_data(Bytes& out, const Hash16& destination_hash, const IdentityKey& public_key,
                        const NameHash& name_hash, const RandomHash& random_hash,
                        const std::optional<X25519Key>& ratchet_public_key, ByteView app_data) {
  out.reserve(out.size() + 16 + 64 + NAME_HASH_SIZE + RANDOM_HASH_SIZE + (ratchet_public_key ? 32 : 0) +
              app_data.size());
  out.insert(out.end(), destination_hash.begin(), destination_hash.end());
  out.insert(out.end(), public_key.begin(), public_key.end());
  out.insert(out.end(), name_hash.begin(), name_hash.end());
  out.insert(out.end(), random_hash.begin(), random_hash.end());
  if (ratchet_public_key) out.insert(out.end(), ratchet_public_key->begin(), ratchet_public_key->end());
  out.insert(out.end(), app_data.begin(), app_data.end());
}

}  // namespace announce_detail

Bytes announce_signed_data(const Hash16& destination_hash, const IdentityKey& public_key, const NameHash& name_hash,
                           const RandomHash& random_hash, const std::optional<X25519Key>& ratchet_public_key,
                           ByteView app_data) {
  Bytes out;
  announce_detail::append_signed_data(out, destination_hash, public_key, name_hash, random_hash, ratchet_public_key,
                                      app_data);
  return out;
}

std::expected<Bytes, AnnounceError> build_announce_payload(const Identity& identity, const Hash16& destination_hash,
                                                           const NameHash& name_hash,
                                                           const std::optional<X25519Key>& ratchet_public_key,
                                                           ByteView app_data, RandomSource& random,
                                                           std::uint64_t emission_time_secs) {
  const IdentityKey public_key = get_public_key(identity);
  // Drawn before signing, so the random source advances even when the signature fails.
  const RandomHash random_hash = announce_detail::make_random_hash(random, emission_time_secs);
  // The destination hash is signed but not written to the payload below; a receiver takes it from
  // the packet header to rebuild these bytes.
  const Bytes signed_data =
      announce_signed_data(destination_hash, public_key, name_hash, random_hash, ratchet_public_key, app_data);
  auto signature = identity_sign(identity, signed_data);
  if (!signature) return std::unexpected(AnnounceError::Kind::SigningFailed);

  Bytes out;
  out.reserve(ANNOUNCE_MIN_PAYLOAD_WITH_RATCHET + app_data.size());
  out.insert(out.end(), public_key.begin(), public_key.end());
  out.insert(out.end(), name_hash.begin(), name_hash.end());
  out.insert(out.end(), random_hash.begin(), random_hash.end());
  if (ratchet_public_key) out.insert(out.end(), ratchet_public_key->begin(), ratchet_public_key->end());
  // The signature sits before the application data, which can then run to the end of the payload
  // without a length field.
  out.insert(out.end(), signature->begin(), signature->end());
  out.insert(out.end(), app_data.begin(), app_data.end());
  return out;
}

std::expected<Packet, AnnounceError> build_announce(Destination& destination, std::optional<ByteView> app_data,
                                                    RandomSource& random, std::uint64_t now_ms,
                                                    std::uint64_t emission_time_secs) {
  using Kind = AnnounceError::Kind;
  // These refusals come before any change to the destination, so a destination that may not
  // announce keeps its data and ratchets as they were.
  if (destination.explicit_hash) return std::unexpected(Kind::ExplicitHashCannotAnnounce);
  if (destination.destination_type != DestinationType::Single) return std::unexpected(Kind::OnlySingleCanAnnounce);
  if (destination.direction != Direction::In) return std::unexpected(Kind::WrongDirection);
  if (!destination.identity) return std::unexpected(Kind::NoIdentity);

  // No value means announce the remembered data again, while an empty view is a value and replaces
  // it with nothing. Equal data is not copied again.
  if (app_data) {
    const bool same = destination.last_app_data && std::ranges::equal(*destination.last_app_data, *app_data);
    if (!same) destination.last_app_data = Bytes(app_data->begin(), app_data->end());
  }
  const ByteView data = destination.last_app_data ? ByteView(*destination.last_app_data) : ByteView();

  std::optional<X25519Key> ratchet_public_key;
  if (destination.ratchets_enabled) {
    const std::uint64_t last = destination.last_ratchet_time_ms;
    // A clock reading behind the last rotation counts as no time passed; the plain subtraction
    // would wrap to a huge interval and rotate at once.
    const std::uint64_t since = now_ms > last ? now_ms - last : 0;
    // The core clock starts at 0 with the node, as does the last ratchet
    // time, so the interval alone would leave a fresh destination announcing
    // without any ratchet for its first interval.
    if (destination.ratchets.empty() || since >= destination.ratchet_interval_ms) {
      // Newest first: the announce below takes the front entry, and the resize drops the oldest
      // from the back.
      destination.ratchets.insert(destination.ratchets.begin(), new_ratchet_entry(random, now_ms));
      destination.last_ratchet_time_ms = now_ms;
      destination.ratchet_list_changed = true;
      if (destination.ratchets.size() > destination.ratchets_kept) {
        destination.ratchets.resize(destination.ratchets_kept);
      }
    }
    // The list can be empty even after a rotation, when ratchets_kept is 0; the announce then goes
    // out without a ratchet key.
    if (!destination.ratchets.empty()) ratchet_public_key = destination.ratchets.front().public_key;
  }

  const std::size_t budget = ratchet_public_key ? ANNOUNCE_APP_DATA_BUDGET_WITH_RATCHET : ANNOUNCE_APP_DATA_BUDGET;
  // Data that exactly fills the budget passes. The ratchet key costs 32 bytes of it, so 320 B fit
  // without a ratchet (332) but not with one (300).
  if (data.size() > budget) {
    const std::size_t fixed = ratchet_public_key ? ANNOUNCE_MIN_PAYLOAD_WITH_RATCHET : ANNOUNCE_MIN_PAYLOAD;
    return std::unexpected(AnnounceError::packet_too_large(data.size() + fixed + announce_detail::PACKED_OVERHEAD,
                                                           MTU, data.size(), budget));
  }

  auto payload = build_announce_payload(*destination.identity, destination.destination_hash, destination.name_hash,
                                        ratchet_public_key, data, random, emission_time_secs);
  // As with the size check, a signing failure leaves the remembered data and a rotated ratchet in
  // place.
  if (!payload) return std::unexpected(payload.error());

  Packet packet;
  packet.header_type = HeaderType::Header1;
  packet.transport_type = TransportType::Broadcast;
  // Must agree with the payload just built: the parser has no other sign of the ratchet key, and a
  // wrong flag would shift the signature by 32 bytes.
  packet.context_flag = ratchet_public_key.has_value();
  packet.destination_type = destination.destination_type;
  packet.packet_type = PacketType::Announce;
  packet.hops = 0;
  packet.destination_hash = destination.destination_hash;
  packet.context = PacketContext::None;
  packet.payload.assign(*payload);
  return packet;
}

std::expected<AnnounceData, AnnounceError> parse_announce(const Packet& packet) {
  using namespace announce_detail;
  if (packet.packet_type != PacketType::Announce) return std::unexpected(AnnounceError::Kind::NotAnnounce);
  const ByteView payload = packet.payload.view();
  const std::size_t minimum = packet.context_flag ? ANNOUNCE_MIN_PAYLOAD_WITH_RATCHET : ANNOUNCE_MIN_PAYLOAD;
  // Has to precede the slicing, since to_array does not check lengths. A payload of exactly the
  // minimum is accepted and has empty application data.
  if (payload.size() < minimum) return std::unexpected(AnnounceError::Kind::PayloadTooShort);

  AnnounceData data;
  data.destination_hash = packet.destination_hash;
  data.public_key = to_array<IDENTITY_KEY_SIZE>(payload.subspan(PUBLIC_KEY_OFFSET));
  data.name_hash = to_array<NAME_HASH_SIZE>(payload.subspan(NAME_HASH_OFFSET));
  data.random_hash = to_array<RANDOM_HASH_SIZE>(payload.subspan(RANDOM_HASH_OFFSET));
  // With the flag set, the ratchet key is at 84, the signature at 116 and the data from 180;
  // without it, the signature is at 84 and the data from 148.
  std::size_t offset = RATCHET_OFFSET;
  if (packet.context_flag) {
    data.ratchet_public_key = to_array<X25519_KEY_SIZE>(payload.subspan(offset));
    offset += X25519_KEY_SIZE;
  }
  data.signature = to_array<ED25519_SIGNATURE_SIZE>(payload.subspan(offset));
  offset += ED25519_SIGNATURE_SIZE;
  const ByteView rest = payload.subspan(offset);
  data.app_data.assign(rest.begin(), rest.end());
  data.path_response = packet.context == PacketContext::PathResponse;
  return data;
}

// Hashes all 64 bytes of the public key, not just its signing half.
Hash16 compute_identity_hash(const AnnounceData& data) { return truncated_hash(data.public_key); }

std::expected<Identity, IdentityError> identity_from_announce(const AnnounceData& data) {
  return identity_from_public_key(data.public_key);
}

// Without this check anyone could sign with their own key an announce that names another's
// destination hash; the signature alone would still hold.
bool announce_hash_matches(const AnnounceData& data) {
  return destination_hash_from_name_hash(data.name_hash, compute_identity_hash(data)) == data.destination_hash;
}

namespace announce_detail {

// Verified under the raw key: building an identity for every received
// announce would decode the point twice.
bool signature_holds(const AnnounceData& data) {
  // One buffer per thread, kept: every received announce is checked here, and
  // its signed bytes are gone again once the check is done.
  thread_local Bytes signed_data;
  // Clearing drops the previous announce's bytes but keeps the capacity, so later checks seldom
  // allocate.
  signed_data.clear();
  append_signed_data(signed_data, data.destination_hash, data.public_key, data.name_hash, data.random_hash,
                     data.ratchet_public_key, data.app_data);
  // The Ed25519 key is the second half of the public key, bytes 32 to 63.
  return verify_ed25519(to_array<32>(ByteView(data.public_key).subspan(32)), signed_data, data.signature);
}

}  // namespace announce_detail

bool verify_announce_signature(const AnnounceData& data) { return announce_detail::signature_holds(data); }

std::optional<AnnounceError> validate_announce(const AnnounceData& data) {
  // The hash comparison goes first, so a mismatched announce is turned away before the costlier
  // signature check.
  if (!announce_hash_matches(data)) return AnnounceError::Kind::HashMismatch;
  if (announce_detail::signature_holds(data)) return std::nullopt;
  // Only a failed check pays for telling a bad key from a bad signature.
  if (!ed25519_key_valid(to_array<32>(ByteView(data.public_key).subspan(32)))) {
    return AnnounceError::Kind::InvalidPublicKey;
  }
  return AnnounceError::Kind::InvalidSignature;
}

bool is_valid_announce(const Packet& packet) {
  auto data = parse_announce(packet);
  // validate_announce returns the error, so an empty result is the good one, hence the negation.
  return data && !validate_announce(*data);
}

std::optional<Bytes> announce_app_data(ByteView packed) {
  auto packet = unpack_packet(packed);
  if (!packet) return std::nullopt;
  auto data = parse_announce(*packet);
  if (!data) return std::nullopt;
  // An announce without application data gives an empty buffer here, which callers can tell from
  // none.
  return std::move(data->app_data);
}

std::uint64_t latest_emission_time(std::span<const RandomHash> random_hashes) {
  std::uint64_t latest = 0;
  // The hashes may come in any order, and duplicates change nothing.
  for (const auto& h : random_hashes) latest = std::max(latest, announce_detail::emission_time_of(h));
  return latest;
}

}  // namespace quonet_core
