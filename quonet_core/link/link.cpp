/*
 * Builds and checks the packets that open, prove, keep alive and close an encrypted link, and
 * keeps the timing and transfer state in its Link record. The initiator's
 * build_link_request_packet fixes the link id; the responder makes its own record with
 * validate_link_request and answers through build_link_proof. verify_link_proof then makes the
 * initiator Active, and the packet from its build_rtt_packet makes the responder Active in
 * handle_rtt_packet. Both ends derive the same token_key, which feeds encrypted_packet and
 * link_decrypt, while status decides which calls are accepted. Nothing here locks, so callers must
 * not change one link from two threads at once.
 */
#include "quonet_core/link/link.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "quonet_core/crypto/aes_cbc.h"
#include "quonet_core/crypto/hmac.h"
#include "quonet_core/crypto/token.h"
#include "quonet_core/link_id.h"
#include "quonet_core/log.h"
#include "quonet_core/saturating.h"

namespace quonet_core::link {

namespace link_records {

// Header1, Broadcast, destination type Link, packet type Data. Data packets
// add the context flag for any context but None; RTT and close packets never
// carry it, although their contexts are not None.
constexpr std::uint8_t LINK_PACKET_FLAGS = 0x0C;
// The same for packet type Proof.
constexpr std::uint8_t LINK_PROOF_FLAGS = 0x0F;
// Set on top of the base flags: a data packet with a context goes out as 0x0C | 0x20 = 0x2C, a
// proof packet as 0x2F.
constexpr std::uint8_t CONTEXT_FLAG = 0x20;
// Header type 2, Transport, Single, LinkRequest; and the Header1 form.
constexpr std::uint8_t ROUTED_REQUEST_FLAGS = 0x52;
constexpr std::uint8_t DIRECT_REQUEST_FLAGS = 0x02;
constexpr std::uint8_t MODE_MASK = 0xE0;
// Mode 1 in the top three bits gives 0x20. The low five bits of the same byte stay free for the
// top of the MTU.
constexpr std::uint8_t MODE_BITS = LINK_MODE_AES256_CBC << 5;
// Splits the 64-byte link key: the first half authenticates, the second half encrypts.
constexpr std::size_t TOKEN_KEY_HALF = 32;

// Overwrites a stack copy of secret bytes when it goes out of scope.
template <std::size_t N>
struct WipedBytes {
  std::array<std::uint8_t, N> bytes{};
  WipedBytes() = default;
  // Copying is ruled out so that a secret held here is not duplicated by accident; the key bytes
  // leave only through an explicit read of the array.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

template <std::size_t N>
void wipe(std::optional<std::array<std::uint8_t, N>>& secret) {
  // The bytes are overwritten before the reset, because resetting an optional only marks it empty
  // and would leave the secret in memory. OPENSSL_cleanse is used since a plain fill before
  // destruction may be optimised away.
  if (secret) OPENSSL_cleanse(secret->data(), N);
  secret.reset();
}

// Draws an X25519 private key, then an Ed25519 seed, and derives both public keys.
void draw_own_keys(Link& link, RandomSource& random) {
  // Both secrets live in wiping buffers, so the stack copies are erased on every way out of the
  // function, an exception included.
  WipedBytes<32> x25519_private;
  WipedBytes<32> ed25519_seed;
  random.fill(x25519_private.bytes);
  random.fill(ed25519_seed.bytes);
  const X25519Key x25519_public = x25519_public_from_private(x25519_private.bytes);
  SigningKey signing_key = signing_key_from_seed(ed25519_seed.bytes);
  // The old private key is erased before the new one is stored. Link id and token key are not
  // touched, so a link whose id came from the old public keys needs its request built again.
  wipe(link.own_x25519_private);
  link.own_x25519_private = x25519_private.bytes;
  link.own_x25519_public = x25519_public;
  link.own_signing_key = std::move(signing_key);
}

// flags | hops 0 | link id | context: the header of every packet on a link.
Bytes link_packet_header(const LinkId& link_id, std::uint8_t flags, PacketContext context, std::size_t payload_size) {
  Bytes out;
  // Reserves room for header and payload together, so callers can append the payload without a
  // second allocation. The size is only a hint: the returned buffer holds just the header.
  out.reserve(HEADER1_SIZE + payload_size);
  out.push_back(flags);
  out.push_back(0);
  out.insert(out.end(), link_id.bytes.begin(), link_id.bytes.end());
  out.push_back(static_cast<std::uint8_t>(context));
  return out;
}

Bytes link_packet_header(const Link& link, std::uint8_t flags, PacketContext context, std::size_t payload_size) {
  return link_packet_header(link.link_id, flags, context, payload_size);
}

// Applied by the data and framed packet builders but not by encrypted_packet, which writes the
// flags it is given. That lets the RTT and close packets carry a context with the flag left clear.
std::uint8_t with_context_flag(std::uint8_t flags, PacketContext context) {
  return context == PacketContext::None ? flags : static_cast<std::uint8_t>(flags | CONTEXT_FLAG);
}

std::expected<Bytes, LinkError> encrypted_packet(const LinkId& link_id, const LinkTokenKey& token_key,
                                                 std::uint8_t flags, PacketContext context, ByteView plaintext,
                                                 RandomSource& random) {
  // Every packet draws a new IV, as CBC needs an unpredictable one for each message under the same
  // key.
  const auto iv = random.bytes<crypto::TOKEN_IV_SIZE>();
  Bytes out = link_packet_header(link_id, flags, context, crypto::token_size(plaintext.size()));
  // The buffer is grown to the full token size first so that the token is written in place behind
  // the header, then cut to the length really written.
  out.resize(HEADER1_SIZE + crypto::token_size(plaintext.size()));
  auto written = crypto::token_encrypt(token_key, iv, plaintext, std::span(out).subspan(HEADER1_SIZE));
  if (!written) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  out.resize(HEADER1_SIZE + *written);
  return out;
}

std::expected<Bytes, LinkError> encrypted_packet(const Link& link, std::uint8_t flags, PacketContext context,
                                                 ByteView plaintext, RandomSource& random) {
  // The key exists only after the handshake has agreed it, so encrypting earlier ends here as
  // InvalidState and not in a dereference of an empty optional.
  if (!link.token_key) return std::unexpected(LinkError::Kind::InvalidState);
  return encrypted_packet(link.link_id, *link.token_key, flags, context, plaintext, random);
}

// Sends the payload exactly as given, with no encryption; a caller that needs secrecy must pass
// bytes that are already encrypted.
Bytes framed_packet(const Link& link, std::uint8_t flags, PacketContext context, ByteView payload) {
  Bytes out = link_packet_header(link, with_context_flag(flags, context), context, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The signalled MTU, 0 standing for the default; none for a mode other than 1.
std::optional<std::uint32_t> read_signalling(ByteView bytes) {
  if ((bytes[0] & MODE_MASK) != MODE_BITS) return std::nullopt;
  const std::uint32_t mtu =
      (std::uint32_t{bytes[0] & 0x1Fu} << 16) | (std::uint32_t{bytes[1]} << 8) | std::uint32_t{bytes[2]};
  return mtu == 0 ? DEFAULT_LINK_MTU : mtu;
}

// The link key: HKDF-SHA256 of the X25519 agreement, salted with the link id.
bool derive_link_key(const Link& link, const X25519Key& peer_public, LinkTokenKey& out) {
  return link.own_x25519_private && x25519_token_key(*link.own_x25519_private, peer_public, link.link_id.bytes, out);
}

// Decrypts into a scratch buffer the size of the token, for the short
// plaintexts of the handshake and close packets.
std::expected<Bytes, LinkError> decrypt_whole(const Link& link, ByteView token) {
  // A plaintext is never longer than its token, so this size always satisfies the output check in
  // link_decrypt; the buffer is then cut to the real length.
  Bytes plaintext(token.size());
  auto len = link_decrypt(link, token, plaintext);
  if (!len) return std::unexpected(len.error());
  plaintext.resize(*len);
  return plaintext;
}

}  // namespace link_records

// Each record wipes its own copy of the secrets. Moving a Link copies these arrays and leaves the
// source optionals filled, so the moved-from record still needs this when it is destroyed.
Link::~Link() {
  link_records::wipe(own_x25519_private);
  link_records::wipe(token_key);
}

std::string fmt_hash_hex(const Hash16& hash) { return to_hex(hash); }

std::uint16_t draw_timeout_jitter_permille(RandomSource& random) {
  const auto b = random.bytes<4>();
  const std::uint32_t value =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  // The modulus is 251, so the result runs from 0 to 250 inclusive and fits the 16-bit return
  // type.
  return static_cast<std::uint16_t>(value % (MAX_TIMEOUT_JITTER_PERMILLE + 1));
}

// For MTU 500: 500 - 68 = 432, already a multiple of 16, less one gives 431. The one byte is left
// for the padding, which always adds at least one byte to fill the last cipher block. The floor
// check also keeps the subtraction from wrapping.
std::uint32_t link_mdu(std::uint32_t mtu) {
  if (mtu < LinkError::MTU_FLOOR) return 0;
  return ((mtu - 68) & ~std::uint32_t{15}) - 1;
}

std::array<std::uint8_t, LINK_SIGNALLING_SIZE> link_signalling(std::uint32_t mtu) {
  // Masking a larger MTU would signal a different, possibly tiny, one.
  const std::uint32_t signalled = std::min(mtu, MAX_SIGNALLED_MTU);
  // MTU 500 becomes 0x20 0x01 0xF4. After the cap at 21 bits the shifted value is at most 0x1F, so
  // it cannot spill into the mode bits.
  return {static_cast<std::uint8_t>(link_records::MODE_BITS | (signalled >> 16)),
          static_cast<std::uint8_t>(signalled >> 8), static_cast<std::uint8_t>(signalled)};
}

std::expected<Link, LinkError> validate_link_request(ByteView request_data, const LinkId& link_id,
                                                     const Hash16& destination_hash, RandomSource& random,
                                                     std::optional<std::uint32_t> mtu_limit) {
  if (request_data.size() < LINK_REQUEST_SIZE) return std::unexpected(LinkError::Kind::InvalidRequest);

  std::uint32_t mtu = DEFAULT_LINK_MTU;
  // Requests of 64 to 66 bytes count as having no signalling and get the default MTU.
  if (request_data.size() >= LINK_REQUEST_SIGNALLING_SIZE) {
    // The mode is checked even when MTU signalling is not honoured: a request
    // for a mode this side cannot speak must never become a link.
    auto proposed = link_records::read_signalling(request_data.subspan(LINK_REQUEST_SIZE, LINK_SIGNALLING_SIZE));
    if (!proposed) return std::unexpected(LinkError::Kind::UnsupportedMode);
    if (mtu_limit) {
      // The proposal is raised to the default first and then capped by this side's limit, so the
      // limit wins. With a limit of 1000, a proposal of 300 gives 500 and one of 8000 gives 1000.
      mtu = std::min(std::max(*proposed, DEFAULT_LINK_MTU), *mtu_limit);
      if (*mtu_limit < LinkError::MTU_FLOOR) return std::unexpected(LinkError::mtu_below_floor(mtu));
    }
  }

  // The same layout as an identity's public key; only the Ed25519 half is checked.
  auto peer = identity_from_public_key(request_data.first(IDENTITY_KEY_SIZE));
  if (!peer) return std::unexpected(LinkError::Kind::InvalidRequest);

  // The record is created only after all checks have passed, so a refused request draws no keys.
  // It stays Pending, without a token key, until build_link_proof runs.
  Link link;
  link.link_id = link_id;
  link.destination_hash = destination_hash;
  link.initiator = false;
  link.peer_x25519_public = peer->x25519_public_key();
  link.peer_signing_key = peer->ed25519_public_key();
  link_records::draw_own_keys(link, random);
  link.mtu = mtu;
  link.timeout_jitter_permille = draw_timeout_jitter_permille(random);
  return link;
}

// The new keys count only once build_link_request_packet has run again: it puts them into the
// request and replaces the link id computed from the old one.
void regenerate_link_keys(Link& link, RandomSource& random) { link_records::draw_own_keys(link, random); }

std::expected<Bytes, LinkError> build_link_data_packet(const Link& link, ByteView plaintext, PacketContext context,
                                                       RandomSource& random) {
  return link_records::encrypted_packet(link, link_records::with_context_flag(link_records::LINK_PACKET_FLAGS, context),
                                        context, plaintext, random);
}

// Checks no status and trusts the caller that id and key belong to the same link; the key is taken
// directly, so the InvalidState answer for a missing key does not arise here.
std::expected<Bytes, LinkError> build_link_data_packet(const LinkId& link_id, const LinkTokenKey& token_key,
                                                       ByteView plaintext, PacketContext context,
                                                       RandomSource& random) {
  return link_records::encrypted_packet(link_id, token_key,
                                        link_records::with_context_flag(link_records::LINK_PACKET_FLAGS, context),
                                        context, plaintext, random);
}

std::expected<Bytes, LinkError> build_rtt_packet(const Link& link, RandomSource& random, double rtt_seconds) {
  if (link.status != LinkStatus::Active) return std::unexpected(LinkError::Kind::InvalidState);
  // A MessagePack float 64.
  std::array<std::uint8_t, 9> plaintext{0xCB};
  const auto bits = std::bit_cast<std::uint64_t>(rtt_seconds);
  // Writes the double most significant byte first, as MessagePack requires. An RTT of 0.25 s has
  // the bits 0x3FD0000000000000 and goes out as CB 3F D0 followed by six zero bytes.
  for (std::size_t i = 0; i < 8; ++i) plaintext[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return link_records::encrypted_packet(link, link_records::LINK_PACKET_FLAGS, PacketContext::Lrrtt, plaintext, random);
}

std::expected<Bytes, LinkError> build_link_close_packet(const Link& link, RandomSource& random) {
  // Stale is accepted too, so that a link on which the peer has gone quiet can still be closed in
  // due form.
  if (link.status != LinkStatus::Active && link.status != LinkStatus::Stale) {
    return std::unexpected(LinkError::Kind::InvalidState);
  }
  return link_records::encrypted_packet(link, link_records::LINK_PACKET_FLAGS, PacketContext::LinkClose,
                                        link.link_id.bytes, random);
}

std::expected<Bytes, LinkError> build_link_request_packet(Link& link, const std::optional<Hash16>& next_hop,
                                                          std::uint8_t hops, bool mtu_given, std::uint32_t mtu) {
  // Only the signing key is checked, as draw_own_keys sets it together with the X25519 pair.
  if (!link.own_signing_key) return std::unexpected(LinkError::Kind::InvalidState);
  Bytes out;
  out.reserve(LINK_REQUEST_ROUTED_PACKET_SIZE);
  out.push_back(next_hop ? link_records::ROUTED_REQUEST_FLAGS : link_records::DIRECT_REQUEST_FLAGS);
  out.push_back(0);
  if (next_hop) out.insert(out.end(), next_hop->begin(), next_hop->end());
  out.insert(out.end(), link.destination_hash.begin(), link.destination_hash.end());
  out.push_back(static_cast<std::uint8_t>(PacketContext::None));
  out.insert(out.end(), link.own_x25519_public.begin(), link.own_x25519_public.end());
  const Ed25519Key& signing_public = link.own_signing_key->public_key();
  out.insert(out.end(), signing_public.begin(), signing_public.end());
  // Signalling is always sent, even for the default MTU, so the request data is 67 bytes and the
  // peer always gets to check the mode.
  const auto signalling = link_signalling(mtu_given ? mtu : DEFAULT_LINK_MTU);
  out.insert(out.end(), signalling.begin(), signalling.end());

  // The id is computed from the finished packet, so this must come after the last byte is
  // appended. The key derivation and the proof check both use it later.
  link.link_id = LinkId{link_id_from_request(out)};
  if (next_hop) link.hops = hops;
  return out;
}

std::expected<Bytes, LinkError> build_link_proof(Link& link, const Destination& destination) {
  // Only a responder that has not yet answered may build a proof. A second call fails because the
  // first one moved the link to Handshake, so a duplicate request must be answered with the stored
  // packet.
  if (link.status != LinkStatus::Pending || link.initiator) return std::unexpected(LinkError::Kind::InvalidState);
  if (!link.peer_x25519_public || !link.own_x25519_private) {
    return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  }
  link_records::WipedBytes<LINK_TOKEN_KEY_SIZE> key;
  if (!link_records::derive_link_key(link, *link.peer_x25519_public, key.bytes)) {
    return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  }
  // The signer is the destination's long-term identity and not the link's ephemeral signing key,
  // since the initiator checks the proof against the destination key it already knows.
  std::optional<SigningKey> signer;
  if (destination.identity) signer = signing_key_of(*destination.identity);
  if (!signer) return std::unexpected(LinkError::Kind::NoIdentity);

  const auto signalling = link_signalling(link.mtu);
  const Signature signature = sign_with(
      *signer, link_proof_signed_data(link.link_id, link.own_x25519_public, signer->public_key(), signalling));
  Bytes packet = link_records::link_packet_header(link, link_records::LINK_PROOF_FLAGS, PacketContext::Lrproof,
                                                  SIGNALLED_LINK_PROOF_PAYLOAD_SIZE);
  packet.insert(packet.end(), signature.begin(), signature.end());
  packet.insert(packet.end(), link.own_x25519_public.begin(), link.own_x25519_public.end());
  packet.insert(packet.end(), signalling.begin(), signalling.end());

  // The link changes only here, after every step that can fail, so an error leaves it Pending
  // without a key. The packet is only returned; keeping it for resending takes a call to
  // set_stored_proof.
  link.token_key = key.bytes;
  link.status = LinkStatus::Handshake;
  return packet;
}

std::expected<void, LinkError> verify_link_proof(Link& link, ByteView proof_payload) {
  if (link.status != LinkStatus::Pending) return std::unexpected(LinkError::Kind::InvalidState);
  if (proof_payload.size() != LINK_PROOF_PAYLOAD_SIZE && proof_payload.size() != SIGNALLED_LINK_PROOF_PAYLOAD_SIZE) {
    return std::unexpected(LinkError::Kind::InvalidProof);
  }
  if (!link.peer_signing_key) return std::unexpected(LinkError::Kind::NoDestination);

  const X25519Key responder_x25519 = to_array<32>(proof_payload.subspan(ED25519_SIGNATURE_SIZE));
  // Empty for a 96-byte proof, three bytes for a 99-byte one. It is part of the signed data, so
  // changing, adding or removing the MTU on the way breaks the signature.
  const ByteView signalling = proof_payload.subspan(LINK_PROOF_PAYLOAD_SIZE);
  const Bytes signed_data = link_proof_signed_data(link.link_id, responder_x25519, *link.peer_signing_key, signalling);
  // The signature is checked before the responder's X25519 key is used, so a forged proof neither
  // costs the link its secret nor sets a key.
  if (!verify_ed25519(*link.peer_signing_key, signed_data, proof_payload.first(ED25519_SIGNATURE_SIZE))) {
    return std::unexpected(LinkError::Kind::InvalidProof);
  }

  if (!link.own_x25519_private) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  link_records::WipedBytes<LINK_TOKEN_KEY_SIZE> key;
  if (!link_records::derive_link_key(link, responder_x25519, key.bytes)) {
    return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  }
  // The secret has served its one agreement.
  link_records::wipe(link.own_x25519_private);

  std::uint32_t mtu = DEFAULT_LINK_MTU;
  if (!signalling.empty()) {
    auto signalled = link_records::read_signalling(signalling);
    if (!signalled) return std::unexpected(LinkError::Kind::InvalidProof);
    if (*signalled < LinkError::MTU_FLOOR) return std::unexpected(LinkError::mtu_below_floor(*signalled));
    mtu = *signalled;
  }

  // Key, MTU, peer key and status are stored together at the end, so a link refused over its MTU
  // stays Pending and gets no token key.
  link.token_key = key.bytes;
  link.mtu = mtu;
  link.peer_x25519_public = responder_x25519;
  link.status = LinkStatus::Active;
  return {};
}

std::expected<std::size_t, LinkError> link_decrypt(const Link& link, ByteView token, std::span<std::uint8_t> out) {
  if (!link.token_key) return std::unexpected(LinkError::Kind::InvalidState);
  // This check comes before the subtractions below, which would wrap around on a token shorter
  // than its IV and MAC.
  if (token.size() < crypto::TOKEN_MIN_SIZE) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  const ByteView key(*link.token_key);
  const std::size_t signed_len = token.size() - crypto::TOKEN_MAC_SIZE;
  // The MAC covers IV and ciphertext and is checked before decryption, so altered data never
  // reaches the cipher and its padding check. A 96-byte token less 48 bytes of IV and MAC leaves
  // 48 bytes of ciphertext.
  if (!crypto::hmac_verify(key.first(link_records::TOKEN_KEY_HALF), token.first(signed_len),
                           token.subspan(signed_len))) {
    return std::unexpected(LinkError::Kind::InvalidProof);
  }
  const ByteView ciphertext = token.subspan(crypto::TOKEN_IV_SIZE, signed_len - crypto::TOKEN_IV_SIZE);
  // The buffer must hold the whole ciphertext, padding included, even though the plaintext comes
  // out shorter.
  if (out.size() < ciphertext.size()) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  auto len = crypto::aes_cbc_decrypt(key.subspan(link_records::TOKEN_KEY_HALF), token.first(crypto::TOKEN_IV_SIZE),
                                     ciphertext, out);
  if (!len) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  return *len;
}

std::expected<double, LinkError> handle_rtt_packet(Link& link, ByteView payload) {
  // Runs once per link: success moves it to Active, and a repeated RTT packet is then refused with
  // InvalidState.
  if (link.status != LinkStatus::Handshake || link.initiator || !link.token_key) {
    return std::unexpected(LinkError::Kind::InvalidState);
  }
  auto plaintext = link_records::decrypt_whole(link, payload);
  if (!plaintext) return std::unexpected(plaintext.error());
  // Bytes after the first nine are ignored. Any other MessagePack type, even a valid number such
  // as an integer, is refused.
  if (plaintext->size() < 9 || (*plaintext)[0] != 0xCB) return std::unexpected(LinkError::Kind::InvalidRtt);
  std::uint64_t bits = 0;
  for (std::size_t i = 1; i < 9; ++i) bits = (bits << 8) | (*plaintext)[i];
  const double value = std::bit_cast<double>(bits);
  // NaN, infinity, zero and negatives are refused here, since the conversion to an unsigned
  // integer below is undefined for values it cannot hold.
  if (!std::isfinite(value) || value <= 0.0) return std::unexpected(LinkError::Kind::InvalidRtt);

  const double rtt = std::min(value, MAX_HANDSHAKE_RTT_S);
  link.rtt_us = static_cast<std::uint64_t>(rtt * 1'000'000.0);
  if (log::enabled(log::LINK, log::Level::Debug)) {
    log::sentence(log::LINK, log::Level::Debug, "link: handshake RTT measured",
                  {{"rtt_ms", std::to_string(static_cast<std::uint64_t>(rtt * 1000.0))}});
  }
  link.status = LinkStatus::Active;
  // A valid RTT packet shows that the initiator holds the link key and thus has received the
  // proof, so there is no more need to resend it.
  link.stored_proof.reset();
  return rtt;
}

std::expected<void, LinkError> verify_link_close(Link& link, ByteView payload) {
  if ((link.status != LinkStatus::Active && link.status != LinkStatus::Stale) || !link.token_key) {
    return std::unexpected(LinkError::Kind::InvalidState);
  }
  auto plaintext = link_records::decrypt_whole(link, payload);
  if (!plaintext) return std::unexpected(plaintext.error());
  // The id itself is no secret; what counts is that it arrived encrypted under the link key. A
  // close packet from another link fails either at the MAC or here.
  if (!std::ranges::equal(*plaintext, link.link_id.bytes)) return std::unexpected(LinkError::Kind::InvalidProof);
  link.status = LinkStatus::Closed;
  return {};
}

// Adds the Active check that build_link_data_packet leaves out; use that one directly where a
// packet must be built in another state.
std::expected<Bytes, LinkError> link_encrypt(const Link& link, ByteView payload, PacketContext context,
                                             RandomSource& random) {
  if (link.status != LinkStatus::Active) return std::unexpected(LinkError::Kind::InvalidState);
  return build_link_data_packet(link, payload, context, random);
}

std::expected<Bytes, LinkError> build_keepalive_packet(const Link& link) {
  if (link.status != LinkStatus::Active && link.status != LinkStatus::Stale) {
    return std::unexpected(LinkError::Kind::InvalidState);
  }
  // Like the RTT and close packets, a keep-alive has its context but no context flag.
  Bytes packet = link_records::link_packet_header(link, link_records::LINK_PACKET_FLAGS, PacketContext::Keepalive, 1);
  packet.push_back(link.initiator ? KEEPALIVE_REQUEST : KEEPALIVE_ANSWER);
  return packet;
}

std::expected<Bytes, LinkError> frame_link_packet(const Link& link, ByteView payload, PacketContext context) {
  if (link.status != LinkStatus::Active) return std::unexpected(LinkError::Kind::InvalidState);
  return link_records::framed_packet(link, link_records::LINK_PACKET_FLAGS, context, payload);
}

std::expected<Bytes, LinkError> frame_link_proof_packet(const Link& link, ByteView payload, PacketContext context) {
  if (link.status != LinkStatus::Active) return std::unexpected(LinkError::Kind::InvalidState);
  return link_records::framed_packet(link, link_records::LINK_PROOF_FLAGS, context, payload);
}

std::expected<Bytes, LinkError> build_link_data_proof(const Link& link, const Hash32& packet_hash,
                                                      const SigningKey& signing_key) {
  if (link.status != LinkStatus::Active) return std::unexpected(LinkError::Kind::InvalidState);
  // The signature covers the 32-byte packet hash alone. Hash and signature make 96 bytes, 115 with
  // the header.
  const Signature signature = sign_with(signing_key, packet_hash);
  Bytes payload(packet_hash.begin(), packet_hash.end());
  payload.insert(payload.end(), signature.begin(), signature.end());
  return link_records::framed_packet(link, link_records::LINK_PROOF_FLAGS, PacketContext::None, payload);
}

bool verify_link_data_proof(const Link& link, ByteView proof_payload, const Hash32& expected_hash) {
  if (proof_payload.size() != PACKET_PROOF_SIZE || !link.peer_signing_key) return false;
  const ByteView proven = proof_payload.first(expected_hash.size());
  // The hash is compared before the signature is checked, because a valid signature alone would
  // only show that the peer signed some packet, not this one.
  if (!std::ranges::equal(proven, expected_hash)) return false;
  return verify_ed25519(*link.peer_signing_key, proven, proof_payload.subspan(expected_hash.size()));
}

// Passing none only forgets the configured interval; the current keep-alive and stale times stay
// until update_keepalive_from_rtt works them out again.
void set_keepalive_interval(Link& link, std::optional<std::uint64_t> seconds) {
  link.keepalive_interval = seconds;
  if (!seconds) return;
  link.keepalive_s = std::max(*seconds, MIN_KEEPALIVE_S);
  link.stale_s = saturating_mul(link.keepalive_s, 2);
}

void update_keepalive_from_rtt(Link& link, double rtt_seconds) {
  if (link.keepalive_interval) {
    link.keepalive_s = std::max(*link.keepalive_interval, MIN_KEEPALIVE_S);
  } else {
    // 360 s of keep-alive per 1.75 s of RTT. An RTT that is not a number
    // keeps the default, rather than turning into an undefined conversion.
    const double scaled = rtt_seconds * (360.0 / 1.75);
    // An RTT of 0.1 s scales to about 20.57 and is cut to 20 s, with a stale time of 40 s. From
    // 1.75 s upward the result stays at 360 s.
    const double bounded = std::isnan(scaled) ? static_cast<double>(DEFAULT_KEEPALIVE_S)
                                              : std::clamp(scaled, static_cast<double>(MIN_KEEPALIVE_S),
                                                           static_cast<double>(DEFAULT_KEEPALIVE_S));
    link.keepalive_s = static_cast<std::uint64_t>(bounded);
  }
  link.stale_s = saturating_mul(link.keepalive_s, 2);
}

std::uint64_t effective_rtt_ms(const Link& link) {
  if (!link.rtt_us) return 500;
  // An RTT under a millisecond would divide down to 0, so 1 is the least value; 400 µs gives 1 and
  // 250000 µs gives 250.
  return std::max<std::uint64_t>(*link.rtt_us / 1000, 1);
}

std::uint64_t rtt_resend_interval_ms(const Link& link) {
  constexpr std::uint64_t floor_ms = 10000;
  if (!link.rtt_us) return floor_ms;
  // The tripled RTT matters only beyond about 3.3 s: 2000 ms gives 6000 and stays at the floor,
  // 5000 ms gives 15000.
  return std::max(floor_ms, saturating_mul(effective_rtt_ms(link), 3));
}

std::uint64_t establishment_timeout_ms(const Link& link) {
  const std::uint64_t per_hop = saturating_mul(std::max<std::uint64_t>(link.hops, 1), 6000);
  const std::uint64_t base = link.initiator ? saturating_add(saturating_add(per_hop, link.first_hop_timeout_ms), 6000)
                                            : saturating_add(per_hop, 54000);
  // base x jitter / 1000, split so that it cannot overflow.
  const std::uint64_t jitter = link.timeout_jitter_permille;
  // With one hop, a first-hop timeout of 1500 and a jitter of 250, an initiator has a base of
  // 13500. The parts are 13 x 250 = 3250 and 500 x 250 / 1000 = 125, so the timeout is 16875 ms.
  return saturating_add(base, saturating_add(saturating_mul(base / 1000, jitter), (base % 1000) * jitter / 1000));
}

// The allowance only grows through this call; a smaller value than the stored one changes nothing.
void raise_link_delay_allowance_a(Link& link, std::uint64_t value) {
  link.delay_allowance_a = std::max(link.delay_allowance_a, value);
}

void raise_link_delay_allowance_b(Link& link, std::uint64_t value) {
  link.delay_allowance_b = std::max(link.delay_allowance_b, value);
}

void set_owner_identity(Link& link, std::optional<Identity> identity) { link.owner_identity = std::move(identity); }

void set_remote_identity(Link& link, std::optional<Identity> identity) { link.remote_identity = std::move(identity); }

void set_stored_proof(Link& link, std::optional<Bytes> proof) { link.stored_proof = std::move(proof); }

Channel& ensure_channel(Link& link, std::uint64_t rtt_ms) {
  // The round trip is used only when the channel is made; later calls return the existing channel
  // and ignore the argument.
  if (!link.channel) link.channel = new_channel(rtt_ms);
  return *link.channel;
}

void clear_segments_ahead(Link& link) {
  link.segments_ahead.clear();
  link.segments_under_way.clear();
  // Goes with the two lists: a flag left set would keep waiting for a build that is no longer
  // listed.
  link.awaiting_segment = false;
}

void set_outgoing_resource(Link& link, std::optional<resource::OutgoingResource> resource) {
  // Only clearing ends the transfer. Storing another resource keeps the source and the segments
  // built ahead, so the next segment of the same transfer can take this slot.
  if (!resource) {
    link.resource_source.reset();
    clear_segments_ahead(link);
  }
  link.outgoing_resource = std::move(resource);
}

void set_incoming_resource(Link& link, std::optional<resource::IncomingResource> resource) {
  link.incoming_resource = std::move(resource);
}

void set_resource_source(Link& link, std::optional<resource::ResourceSource> source) {
  // Segments built ahead have no use without the source they continue, so they go with it.
  if (!source) clear_segments_ahead(link);
  link.resource_source = std::move(source);
}

void set_incoming_advertisement(Link& link, std::optional<resource::ResourceAdvertisement> advertisement) {
  link.incoming_advertisement = std::move(advertisement);
}

std::optional<Bytes> packet_cache_insert(Link& link, const Hash32& hash, Bytes packet) {
  auto [it, inserted] = link.packet_cache.try_emplace(hash, std::move(packet));
  if (inserted) return std::nullopt;
  // try_emplace left the argument alone when the key was present.
  return std::exchange(it->second, std::move(packet));
}

const Bytes* packet_cache_lookup(const Link& link, const Hash32& hash) {
  auto it = link.packet_cache.find(hash);
  // The pointer leads into the map. It survives insertions under other hashes, but inserting again
  // under this hash replaces the bytes it points to, and it must not outlive the link.
  return it == link.packet_cache.end() ? nullptr : &it->second;
}

}  // namespace quonet_core::link
