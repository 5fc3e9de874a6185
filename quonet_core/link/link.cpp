#include "quonet_core/link/link.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "quonet_core/crypto/token.h"

namespace quonet_core::link {

namespace link_records {

// Header1, Broadcast, destination type Link, packet type Data. Data packets
// add the context flag for any context but None; RTT and close packets never
// carry it, although their contexts are not None.
constexpr std::uint8_t LINK_PACKET_FLAGS = 0x0C;
constexpr std::uint8_t CONTEXT_FLAG = 0x20;

// Overwrites a stack copy of secret bytes when it goes out of scope.
struct WipedKeyPair {
  IdentityKey bytes{};
  ~WipedKeyPair() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

template <std::size_t N>
void wipe(std::optional<std::array<std::uint8_t, N>>& secret) {
  if (secret) OPENSSL_cleanse(secret->data(), N);
}

// Draws an X25519 private key, then an Ed25519 seed, and derives both public keys.
void draw_own_keys(Link& link, RandomSource& random) {
  WipedKeyPair keys;
  random.fill(std::span(keys.bytes).first<32>());
  random.fill(std::span(keys.bytes).last<32>());
  // Any 64 bytes make a full identity; it derives both public halves at once.
  auto pair = identity_from_private_key(keys.bytes);
  if (!pair) {
    // Only a failing OpenSSL refuses 64 raw key bytes; no link can be made then.
    std::fputs("quonet: OpenSSL failed to derive link keys\n", stderr);
    std::abort();
  }
  wipe(link.own_x25519_private);
  wipe(link.own_ed25519_seed);
  link.own_x25519_private = to_array<32>(keys.bytes);
  link.own_ed25519_seed = to_array<32>(std::span(keys.bytes).last<32>());
  link.own_x25519_public = pair->x25519_public_key();
  link.own_ed25519_public = pair->ed25519_public_key();
}

std::expected<Bytes, LinkError> encrypted_packet(const Link& link, std::uint8_t flags, PacketContext context,
                                                 ByteView plaintext, RandomSource& random) {
  if (!link.token_key) return std::unexpected(LinkError::Kind::InvalidState);
  const auto iv = random.bytes<crypto::TOKEN_IV_SIZE>();
  Bytes out(HEADER1_SIZE + crypto::token_size(plaintext.size()));
  out[0] = flags;
  out[1] = 0;
  std::copy(link.link_id.bytes.begin(), link.link_id.bytes.end(), out.begin() + 2);
  out[18] = static_cast<std::uint8_t>(context);
  auto written = crypto::token_encrypt(*link.token_key, iv, plaintext, std::span(out).subspan(HEADER1_SIZE));
  if (!written) return std::unexpected(LinkError::Kind::KeyExchangeFailed);
  out.resize(HEADER1_SIZE + *written);
  return out;
}

}  // namespace link_records

std::string debug_text(const LinkId& id) { return "LinkId(" + to_hex(id.bytes) + ")"; }

std::string fmt_hash_hex(const Hash16& hash) { return to_hex(hash); }

std::uint16_t draw_timeout_jitter_permille(RandomSource& random) {
  const auto b = random.bytes<4>();
  const std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                              (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  return static_cast<std::uint16_t>(value % (MAX_TIMEOUT_JITTER_PERMILLE + 1));
}

std::expected<Link, LinkError> validate_link_request(ByteView request_data, const LinkId& link_id,
                                                     const Hash16& destination_hash, RandomSource& random,
                                                     std::optional<std::uint32_t> mtu_limit) {
  if (request_data.size() < LINK_REQUEST_SIZE) return std::unexpected(LinkError::Kind::InvalidRequest);

  const bool signalled = request_data.size() >= LINK_REQUEST_SIGNALLING_SIZE;
  // The mode is checked even when MTU signalling is not honoured: a request for
  // a mode this side cannot speak must never become a link.
  if (signalled && (request_data[64] >> 5) != LINK_MODE_AES256_CBC) {
    return std::unexpected(LinkError::Kind::UnsupportedMode);
  }

  std::uint32_t mtu = DEFAULT_LINK_MTU;
  if (signalled && mtu_limit) {
    const std::uint32_t proposed = (std::uint32_t{request_data[64] & 0x1Fu} << 16) |
                                   (std::uint32_t{request_data[65]} << 8) | std::uint32_t{request_data[66]};
    mtu = std::min(std::max(proposed, DEFAULT_LINK_MTU), *mtu_limit);
    if (*mtu_limit < LinkError::MTU_FLOOR) return std::unexpected(LinkError::mtu_below_floor(mtu));
  }

  // The same layout as an identity's public key; only the Ed25519 half is checked.
  auto peer = identity_from_public_key(request_data.first(IDENTITY_KEY_SIZE));
  if (!peer) return std::unexpected(LinkError::Kind::InvalidRequest);

  Link link;
  link.link_id = link_id;
  link.destination_hash = destination_hash;
  link.initiator = false;
  link.peer_x25519_public = peer->x25519_public_key();
  link.peer_ed25519_public = peer->ed25519_public_key();
  link_records::draw_own_keys(link, random);
  link.mtu = mtu;
  link.timeout_jitter_permille = draw_timeout_jitter_permille(random);
  return link;
}

void regenerate_link_keys(Link& link, RandomSource& random) { link_records::draw_own_keys(link, random); }

std::expected<Bytes, LinkError> build_link_data_packet(const Link& link, ByteView plaintext, PacketContext context,
                                                       RandomSource& random) {
  using link_records::CONTEXT_FLAG;
  using link_records::LINK_PACKET_FLAGS;
  const std::uint8_t flags = context == PacketContext::None ? LINK_PACKET_FLAGS : (LINK_PACKET_FLAGS | CONTEXT_FLAG);
  return link_records::encrypted_packet(link, flags, context, plaintext, random);
}

std::expected<Bytes, LinkError> build_rtt_packet(const Link& link, RandomSource& random, double rtt_seconds) {
  if (link.status != LinkStatus::Active) return std::unexpected(LinkError::Kind::InvalidState);
  // A MessagePack float 64.
  std::array<std::uint8_t, 9> plaintext{0xCB};
  const auto bits = std::bit_cast<std::uint64_t>(rtt_seconds);
  for (std::size_t i = 0; i < 8; ++i) plaintext[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return link_records::encrypted_packet(link, link_records::LINK_PACKET_FLAGS, PacketContext::Lrrtt, plaintext,
                                        random);
}

std::expected<Bytes, LinkError> build_link_close_packet(const Link& link, RandomSource& random) {
  if (link.status != LinkStatus::Active && link.status != LinkStatus::Stale) {
    return std::unexpected(LinkError::Kind::InvalidState);
  }
  return link_records::encrypted_packet(link, link_records::LINK_PACKET_FLAGS, PacketContext::LinkClose,
                                        link.link_id.bytes, random);
}

std::array<std::uint8_t, TUNNEL_SYNTHESIS_SIZE> TunnelSynthesis::to_bytes() const {
  std::array<std::uint8_t, TUNNEL_SYNTHESIS_SIZE> out{};
  auto signed_data = tunnel_signed_data(public_key, interface_hash, random_hash);
  std::copy(signed_data.begin(), signed_data.end(), out.begin());
  std::copy(signature.begin(), signature.end(), out.begin() + TUNNEL_SIGNED_DATA_SIZE);
  return out;
}

std::array<std::uint8_t, TUNNEL_SIGNED_DATA_SIZE> tunnel_signed_data(const IdentityKey& public_key,
                                                                     const Hash32& interface_hash,
                                                                     const Hash16& random_hash) {
  std::array<std::uint8_t, TUNNEL_SIGNED_DATA_SIZE> out{};
  auto it = std::copy(public_key.begin(), public_key.end(), out.begin());
  it = std::copy(interface_hash.begin(), interface_hash.end(), it);
  std::copy(random_hash.begin(), random_hash.end(), it);
  return out;
}

std::optional<TunnelSynthesis> split_tunnel_synthesis(ByteView bytes) {
  if (bytes.size() != TUNNEL_SYNTHESIS_SIZE) return std::nullopt;
  TunnelSynthesis record;
  record.public_key = to_array<64>(bytes);
  record.interface_hash = to_array<32>(bytes.subspan(64));
  record.random_hash = to_array<16>(bytes.subspan(96));
  record.signature = to_array<64>(bytes.subspan(112));
  return record;
}

}  // namespace quonet_core::link
