#pragma once
// The link record and the byte-level records that travel on a link: the link
// request as the responder validates it, the encrypted data, RTT and close
// packets, the text forms of link ids, and the tunnel synthesis record.
//
// Link request data (payload of a LinkRequest packet):
//   initiator X25519 public (32) | initiator Ed25519 public (32) | [signalling (3)]
//   signalling: byte 64 bits 7-5 = mode (1), bits 4-0 and bytes 65-66 = link MTU (21 bits, big-endian)
//
// Link packets: Header1, Broadcast, Link, Data, hops 0, addressed to the link id,
// payload = token of the plaintext under the link's 64-byte key.
//
// Tunnel synthesis (176): public key (64) | interface hash (32) | random hash (16) | signature (64)

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quonet_core/bytes.h"
#include "quonet_core/destination.h"
#include "quonet_core/errors.h"
#include "quonet_core/identity.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"

namespace quonet_core::link {

inline constexpr std::size_t LINK_REQUEST_SIZE = 64;
// From this size on the request carries the mode and MTU signalling bytes.
inline constexpr std::size_t LINK_REQUEST_SIGNALLING_SIZE = 67;
// The only link encryption mode: AES-256-CBC tokens under an X25519-derived key.
inline constexpr std::uint8_t LINK_MODE_AES256_CBC = 1;
inline constexpr std::uint32_t DEFAULT_LINK_MTU = 500;
inline constexpr std::uint64_t DEFAULT_KEEPALIVE_S = 360;
inline constexpr std::uint64_t DEFAULT_STALE_S = 720;
inline constexpr std::uint16_t MAX_TIMEOUT_JITTER_PERMILLE = 250;
inline constexpr std::size_t LINK_TOKEN_KEY_SIZE = 64;
inline constexpr std::size_t TUNNEL_SIGNED_DATA_SIZE = 112;
inline constexpr std::size_t TUNNEL_SYNTHESIS_SIZE = 176;

// A link's id: the truncated hash of the link request that opened it. A type
// of its own so that link ids print as themselves and are not mistaken for
// destination hashes in the tables keyed by either.
struct LinkId {
  Hash16 bytes{};

  friend auto operator<=>(const LinkId&, const LinkId&) = default;
};

// "LinkId(" 32 lower-case hex digits ")".
std::string debug_text(const LinkId& id);

// 32 lower-case hex digits.
std::string fmt_hash_hex(const Hash16& hash);

using LinkTokenKey = std::array<std::uint8_t, LINK_TOKEN_KEY_SIZE>;

// One end of a link. A plain record: the node owns it and drives its handshake,
// keep-alive and close; the functions below only read it or fill its keys.
struct Link {
  LinkId link_id;
  // The destination the link leads to; for the responder, the local destination
  // that accepted it.
  Hash16 destination_hash{};
  bool initiator = false;
  LinkStatus status = LinkStatus::Pending;

  // This side's ephemeral keys, fresh for every link and every repeated request.
  // Raw secrets, so the node can wipe the X25519 half once the link key is agreed.
  std::optional<X25519Key> own_x25519_private;
  X25519Key own_x25519_public{};
  std::optional<Ed25519Key> own_ed25519_seed;
  Ed25519Key own_ed25519_public{};

  // The peer's keys. Responder: the initiator's ephemeral keys from the request.
  std::optional<X25519Key> peer_x25519_public;
  std::optional<Ed25519Key> peer_ed25519_public;

  // The derived link key: HMAC key (0-31), AES key (32-63). Absent until the
  // handshake agrees it; nothing can be sent on the link before.
  std::optional<LinkTokenKey> token_key;

  std::uint32_t mtu = DEFAULT_LINK_MTU;
  std::uint64_t keepalive_s = DEFAULT_KEEPALIVE_S;
  std::uint64_t stale_s = DEFAULT_STALE_S;
  // 0-250: the node lengthens the link's timeouts by this much, so that links
  // made at the same moment do not all time out together.
  std::uint16_t timeout_jitter_permille = 0;
  // Until the node copies the accepting destination's strategy.
  std::uint8_t proof_strategy = PROVE_NONE;
  std::optional<std::uint64_t> rtt_us;
};

// Checks a received link request and makes the responder's link. `mtu_limit`
// is the largest MTU this side can use when link MTU signalling is honoured,
// none when it is not.
std::expected<Link, LinkError> validate_link_request(ByteView request_data, const LinkId& link_id,
                                                     const Hash16& destination_hash, RandomSource& random,
                                                     std::optional<std::uint32_t> mtu_limit);

// Fresh ephemeral keys for an initiator about to repeat its request; the old
// private keys are overwritten.
void regenerate_link_keys(Link& link, RandomSource& random);

// (32-bit random number) mod 251: the timeout jitter of a new link or request.
std::uint16_t draw_timeout_jitter_permille(RandomSource& random);

// An encrypted data packet with any context; needs only the link key.
std::expected<Bytes, LinkError> build_link_data_packet(const Link& link, ByteView plaintext, PacketContext context,
                                                       RandomSource& random);

// The round-trip time packet (context Lrrtt); the link must be Active.
std::expected<Bytes, LinkError> build_rtt_packet(const Link& link, RandomSource& random, double rtt_seconds);

// The close packet (context LinkClose, plaintext = link id); the link must be
// Active or Stale.
std::expected<Bytes, LinkError> build_link_close_packet(const Link& link, RandomSource& random);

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

}  // namespace quonet_core::link
