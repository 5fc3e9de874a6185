// Single encrypted packets to a destination, with a receipt whose timeout is
// priced from the path, and the first-hop timing the client runtime learns.

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <utility>

#include "quonet_core/crypto/token.h"
#include "quonet_core/node/node.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/bounded_map.h"
#include "quonet_core/transport/query.h"

namespace quonet_core::node {

namespace send_detail {

// Allowance for each hop in milliseconds. It is multiplied by the path's hop count, and a first
// hop priced from a known bitrate gets it once more.
constexpr std::uint64_t PER_HOP_MS = 6000;
constexpr std::uint64_t NO_PATH_RECEIPT_TIMEOUT_MS = 30000;
// 4000 bits at the first hop's bitrate, in ms.
constexpr std::uint64_t FIRST_HOP_BITS_MS_NUMERATOR = 4000000;
// The first hop's share on a relayed path of unknown bitrate (300 bit/s),
// plus one hop.
constexpr std::uint64_t UNKNOWN_RELAYED_FIRST_HOP_MS = 19333;
constexpr std::uint64_t FIRST_HOP_TIMEOUT_VALIDITY_MS = 60000;

using transport::storage_detail::saturating_add;

// Dividing the maximum by a detects an overflow before it happens. A zero a is tested first
// because it would divide by zero; the product is then simply 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// Fields not set here keep the defaults of Packet. A failed pack comes back as empty bytes, so the
// result carries no error of its own.
Bytes packed_data_packet(DestinationType type, const Hash16& destination, ByteView ciphertext) {
  Packet packet;
  packet.destination_type = type;
  packet.packet_type = PacketType::Data;
  packet.destination_hash = destination;
  packet.payload.assign(ciphertext);
  return pack_packet(packet).value_or(Bytes{});
}

}  // namespace send_detail

// The output is the ephemeral public key (32 bytes) followed by the token. A ratchet replaces the
// identity's key in the key agreement, while the identity's hash goes into the derivation either
// way.
std::expected<Bytes, IdentityError> encrypt_for_identity(const Identity& identity, const X25519Key& ephemeral_private,
                                                         ByteView payload, const std::optional<X25519Key>& ratchet,
                                                         const std::array<std::uint8_t, 16>& iv) {
  const X25519Key& peer = ratchet ? *ratchet : identity.x25519_public_key();
  std::array<std::uint8_t, 64> key{};
  if (!x25519_token_key(ephemeral_private, peer, identity.hash(), key)) {
    return std::unexpected(IdentityError::EncryptionFailed);
  }
  auto token = crypto::token_encrypt(key, iv, payload);
  // Wiped before the token is checked, so a failed encryption leaves no key behind either.
  // OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised away.
  OPENSSL_cleanse(key.data(), key.size());
  if (!token) return std::unexpected(IdentityError::EncryptionFailed);
  // The receiver needs this public half to derive the same key, so it travels in the clear ahead
  // of the token.
  const X25519Key ephemeral_public = x25519_public_from_private(ephemeral_private);
  Bytes out;
  out.reserve(ephemeral_public.size() + token->size());
  out.insert(out.end(), ephemeral_public.begin(), ephemeral_public.end());
  out.insert(out.end(), token->begin(), token->end());
  return out;
}

// A group uses its shared key and yields a bare token with no ephemeral key in front; the other
// types go through encrypt_for_identity() with fresh randomness. No ratchet is passed, so those
// payloads are sealed to the identity's own key.
std::expected<Bytes, DestinationError> encrypt_for_destination(const Destination& destination, ByteView payload,
                                                               RandomSource& random) {
  if (destination.destination_type == DestinationType::Group) {
    if (!destination.group_key) return std::unexpected(DestinationError::NoGroupKey);
    const auto iv = random.bytes<16>();
    auto token = crypto::token_encrypt(*destination.group_key, iv, payload);
    if (!token) return std::unexpected(DestinationError::EncryptionFailed);
    return std::move(*token);
  }
  if (!destination.identity) return std::unexpected(DestinationError::NoIdentity);
  auto ephemeral = random.bytes<32>();
  const auto iv = random.bytes<16>();
  auto sealed = encrypt_for_identity(*destination.identity, ephemeral, payload, std::nullopt, iv);
  OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
  if (!sealed) return std::unexpected(DestinationError::EncryptionFailed);
  return std::move(*sealed);
}

// The receipt is filed under the first 16 bytes of the packet hash, while the caller gets the full
// 32 bytes. The timeout takes the best knowledge at hand: a learned first-hop time, then the
// interface bitrate, then fixed allowances.
Hash32 NodeCore::track_packet_receipt(ByteView packed, const Hash16& destination) {
  using namespace send_detail;
  const Hash32 hash = packet_hash(packed);
  Hash16 key{};
  std::copy_n(hash.begin(), key.size(), key.begin());
  const std::uint64_t now = transport.clock.now_ms();

  std::uint64_t timeout = NO_PATH_RECEIPT_TIMEOUT_MS;
  if (const transport::PathEntry* path = transport.storage.get_path(destination)) {
    const std::uint64_t hops_ms = saturating_mul(path->hops, PER_HOP_MS);
    auto learned = first_hop_timeouts.find(destination);
    // An entry stops counting at the very millisecond it expires. With 2000 ms learned and 3 hops
    // the timeout is 2000 + 18000 = 20000 ms.
    if (learned != first_hop_timeouts.end() && now < learned->second.valid_until_ms) {
      timeout = saturating_add(learned->second.timeout_ms, hops_ms);
    } else if (auto bitrate = transport::path_interface_bitrate(transport, destination)) {
      // Integer division: 1200 bit/s gives 3333 ms, so a 3-hop path waits 3333 + 6000 + 18000 =
      // 27333 ms. Above 4000000 bit/s this term is 0.
      const std::uint32_t first_hop = static_cast<std::uint32_t>(FIRST_HOP_BITS_MS_NUMERATOR) / *bitrate;
      timeout = saturating_add(first_hop + PER_HOP_MS, hops_ms);
    } else {
      // One hop gives 6000 + 6000 = 12000 ms, two hops 19333 + 12000 = 31333 ms.
      timeout = saturating_add(path->hops < 2 ? PER_HOP_MS : UNKNOWN_RELAYED_FIRST_HOP_MS, hops_ms);
    }
  }

  transport::Receipt receipt;
  receipt.packet_hash = hash;
  receipt.value_a = key;
  receipt.value_b = destination;
  receipt.sent_at = now;
  receipt.timeout = timeout;
  transport.storage.insert_receipt(key, receipt);
  return hash;
}

std::expected<std::pair<Hash32, NodeOutput>, SendError> NodeCore::send_packet(const Hash16& destination,
                                                                              ByteView payload) {
  // A group needs its key, so it must be registered on this node. It is broadcast and needs
  // neither a known identity nor a path; without a path its receipt gets the 30000 ms default.
  if (auto local = destinations.find(destination);
      local != destinations.end() && local->second.destination_type == DestinationType::Group) {
    auto sealed = encrypt_for_destination(local->second, payload, random);
    if (!sealed) return std::unexpected(SendError(SendError::Kind::EncryptionFailed));
    if (HEADER1_SIZE + sealed->size() > MTU) return std::unexpected(SendError(SendError::Kind::TooLarge));
    const Bytes packed = send_detail::packed_data_packet(DestinationType::Group, destination, *sealed);
    transport.broadcast(packed);
    const Hash32 hash = track_packet_receipt(packed, destination);
    return std::pair{hash, process_transport_output()};
  }

  const transport::KnownIdentity* known = transport.storage.get_known_identity(destination);
  // An unknown destination and an unusable public key are both reported as EncryptionFailed, not
  // as NoPath.
  if (known == nullptr) return std::unexpected(SendError(SendError::Kind::EncryptionFailed));
  auto identity = identity_from_public_key(known->public_key);
  if (!identity) return std::unexpected(SendError(SendError::Kind::EncryptionFailed));
  std::optional<X25519Key> ratchet;
  if (const transport::KnownRatchet* r = transport.storage.get_known_ratchet(destination)) ratchet = r->ratchet;

  auto ephemeral = random.bytes<32>();
  const auto iv = random.bytes<16>();
  auto sealed = encrypt_for_identity(*identity, ephemeral, payload, ratchet, iv);
  OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
  if (!sealed) return std::unexpected(SendError(SendError::Kind::EncryptionFailed));
  // Checked after sealing because the ephemeral key and the token's own overhead count towards the
  // MTU.
  if (HEADER1_SIZE + sealed->size() > MTU) return std::unexpected(SendError(SendError::Kind::TooLarge));
  const Bytes packed = send_detail::packed_data_packet(DestinationType::Single, destination, *sealed);

  if (auto sent = transport.send_to_destination(destination, packed); !sent) {
    // Only a pacing delay keeps its detail, the time at which sending may be tried again. The
    // other transport errors become NoPath.
    if (const auto* pacing = std::get_if<transport::PacingDelay>(&sent.error())) {
      return std::unexpected(SendError::pacing_delay(pacing->ready_at_ms));
    }
    return std::unexpected(SendError(SendError::Kind::NoPath));
  }
  // Tracked only after the transport accepted the packet, so a refused send leaves no receipt
  // waiting to time out.
  const Hash32 hash = track_packet_receipt(packed, destination);
  return std::pair{hash, process_transport_output()};
}

void NodeCore::record_first_hop_timeout(const Hash16& destination, std::uint64_t timeout_ms) {
  const std::uint64_t now = transport.clock.now_ms();
  // Expired entries are dropped on each new record, so the map does not keep destinations that are
  // no longer measured. The test mirrors the one in track_packet_receipt(): an entry made at
  // 100000 serves until 159999 and is expired at 160000.
  std::erase_if(first_hop_timeouts, [now](const auto& entry) { return entry.second.valid_until_ms <= now; });
  first_hop_timeouts.insert_or_assign(
      destination,
      FirstHopTimeout{timeout_ms, send_detail::saturating_add(now, send_detail::FIRST_HOP_TIMEOUT_VALIDITY_MS)});
}

}  // namespace quonet_core::node
