#pragma once
// The link record and everything that acts on one link alone: the request,
// the proof and the RTT packet of the handshake, keep-alive and close
// packets, link encryption, proofs of data packets, and the timing values the
// node's timers read.
//
// Link request data (payload of a LinkRequest packet):
//   initiator X25519 public (32) | initiator Ed25519 public (32) | [signalling (3)]
//   signalling: bits 7-5 of the first byte = mode (1), its bits 4-0 and the
//   next two bytes = link MTU (21 bits, big-endian)
// Link proof payload: signature (64) | responder X25519 public (32) | [signalling (3)]
//   signed: link id | responder X25519 public | destination Ed25519 public | [signalling]
//
// Link packets: Header1, Broadcast, Link, hops 0, addressed to the link id;
// encrypted ones carry the token of the plaintext under the link's 64-byte key.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/destination.h"
#include "quonet_core/errors.h"
#include "quonet_core/identity.h"
#include "quonet_core/link/channel.h"
#include "quonet_core/link_id.h"
#include "quonet_core/packet.h"
#include "quonet_core/random.h"
#include "quonet_core/resource/advertisement.h"
#include "quonet_core/resource/incoming.h"
#include "quonet_core/resource/outgoing.h"
#include "quonet_core/transport/tunnel_synthesis.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::link {

inline constexpr std::size_t LINK_REQUEST_SIZE = 64;
// From this size on the request carries the mode and MTU signalling bytes.
inline constexpr std::size_t LINK_REQUEST_SIGNALLING_SIZE = 67;
// The only link encryption mode: AES-256-CBC tokens under an X25519-derived key.
inline constexpr std::uint8_t LINK_MODE_AES256_CBC = 1;
inline constexpr std::uint32_t DEFAULT_LINK_MTU = 500;
// The largest MTU the 21 signalling bits carry.
inline constexpr std::uint32_t MAX_SIGNALLED_MTU = 0x1FFFFF;
inline constexpr std::size_t LINK_REQUEST_ROUTED_PACKET_SIZE = 102;
inline constexpr std::size_t LINK_PROOF_PAYLOAD_SIZE = 96;
inline constexpr std::size_t SIGNALLED_LINK_PROOF_PAYLOAD_SIZE = 99;
// Keep-alive payloads: the initiator asks, the responder answers.
inline constexpr std::uint8_t KEEPALIVE_REQUEST = 0xFF;
inline constexpr std::uint8_t KEEPALIVE_ANSWER = 0xFE;
inline constexpr std::uint64_t MIN_KEEPALIVE_S = 5;
// An RTT the responder is told is believed up to an hour.
inline constexpr double MAX_HANDSHAKE_RTT_S = 3600.0;
inline constexpr std::uint64_t DEFAULT_KEEPALIVE_S = 360;
inline constexpr std::uint64_t DEFAULT_STALE_S = 720;
inline constexpr std::uint16_t MAX_TIMEOUT_JITTER_PERMILLE = 250;
inline constexpr std::size_t LINK_TOKEN_KEY_SIZE = 64;

// 32 lower-case hex digits.
std::string fmt_hash_hex(const Hash16& hash);

using LinkTokenKey = std::array<std::uint8_t, LINK_TOKEN_KEY_SIZE>;

// A later segment of a transfer of several segments, built outside the core
// while the ones before it were in flight. It serves only the segment, source,
// key and MTU it was built for; anything else builds the segment as before.
struct SegmentAhead {
  std::uint32_t index = 0;
  LinkTokenKey token_key{};
  std::uint32_t mtu = 0;
  resource::OutgoingResource resource;
};

// The most segments of one transfer built or being built ahead of it: a
// large file costs a few segments of memory, not the whole of it.
inline constexpr std::size_t MAX_SEGMENTS_AHEAD = 8;

// One end of a link. A plain record: the node owns it and drives its
// handshake, keep-alive and close through the functions below. Every function
// that fails leaves the link as it was (verify_link_proof excepted, see there).
// The X25519 secret and the link key are wiped when the record goes.
struct Link {
  // Addressing and role
  LinkId link_id;
  // The destination the link leads to; for the responder, the local destination
  // that accepted it.
  Hash16 destination_hash{};
  bool initiator = false;
  // Hops to the peer: the path's count when the initiator built its request,
  // the request's count on the responder.
  std::uint8_t hops = 0;
  // Where the request (responder) or the proof (initiator) arrived; sends prefer it.
  std::optional<InterfaceId> attached_interface;

  // Keys. This side's are ephemeral, fresh for every link and every repeated
  // request. The initiator drops its X25519 secret once the link key is agreed.
  std::optional<X25519Key> own_x25519_private;
  X25519Key own_x25519_public{};
  std::optional<SigningKey> own_signing_key;
  // Responder: the initiator's ephemeral keys from the request. Initiator: the
  // responder's X25519 key from the proof, and the destination identity's
  // Ed25519 key, which checks the proof and every data proof.
  std::optional<X25519Key> peer_x25519_public;
  std::optional<Ed25519Key> peer_signing_key;
  // Responder: the accepting destination's full identity, which signs this
  // side's proofs of received data.
  std::optional<Identity> owner_identity;
  // Set when the initiator identifies itself.
  std::optional<Identity> remote_identity;
  // The derived link key: HMAC key (0-31), AES key (32-63). Absent until the
  // handshake agrees it; never cleared after.
  std::optional<LinkTokenKey> token_key;

  // Parameters
  std::uint32_t mtu = DEFAULT_LINK_MTU;
  // Until the node copies the accepting destination's strategies.
  std::uint8_t proof_strategy = PROVE_NONE;
  std::uint8_t resource_strategy = 0;

  // Timing and counters. Liveness times count whole seconds of the node clock.
  LinkStatus status = LinkStatus::Pending;
  LinkPhase phase = LinkPhase::established();
  std::optional<std::uint64_t> rtt_us;
  bool rtt_confirmed = false;
  std::optional<std::uint64_t> rtt_sent_at_ms;
  std::uint8_t rtt_attempts = 0;
  // Initiator: when its link request was sent (core ms).
  std::optional<std::uint64_t> request_sent_at_ms;
  // Sends refused because the attached interface was still paced; saturating.
  std::uint64_t paced_refusals = 0;
  // 0-250: the link's timeouts are lengthened by this much, so that links made
  // at the same moment do not all time out together.
  std::uint16_t timeout_jitter_permille = 0;
  std::uint64_t first_hop_timeout_ms = 0;
  std::optional<std::uint64_t> keepalive_interval;
  std::uint64_t keepalive_s = DEFAULT_KEEPALIVE_S;
  std::uint64_t stale_s = DEFAULT_STALE_S;
  std::optional<std::uint64_t> established_at_s;
  std::uint64_t last_inbound_s = 0;
  bool has_inbound = false;
  std::uint64_t last_keepalive_s = 0;
  std::uint64_t keepalives_sent = 0;
  std::uint64_t keepalives_acked = 0;
  // Transfer sizes of the resources the peer proved (saturating).
  std::uint64_t resource_bytes_sent = 0;
  std::uint64_t delay_allowance_a = 0;
  std::uint64_t delay_allowance_b = 0;

  // Payload state. The channel is made on first use.
  std::optional<Channel> channel;
  std::optional<resource::OutgoingResource> outgoing_resource;
  std::optional<resource::IncomingResource> incoming_resource;
  // The rest of a transfer of several segments; read after each valid proof
  // to build the next segment.
  std::optional<resource::ResourceSource> resource_source;
  // Segments from `resource_source->next_segment_index` on, built ahead, by
  // index; at most MAX_SEGMENTS_AHEAD.
  std::vector<SegmentAhead> segments_ahead;
  // Segments being built outside the core now: a proof that finds its next
  // segment among them waits for that build rather than repeat it under the
  // core (`awaiting_segment`), and the store of the build sends it.
  std::vector<std::uint32_t> segments_under_way;
  bool awaiting_segment = false;
  // An advertisement waiting for the application's decision.
  std::optional<resource::ResourceAdvertisement> incoming_advertisement;
  // An accepted resource whose proof waits for the application, which
  // proves only what it has kept: its hash from the acceptance on, and its
  // proof packet once assembled. One at a time: the peer sends nothing more
  // before the proof.
  struct HeldProof {
    Hash32 resource_hash{};
    std::optional<Bytes> packet;
  };
  std::optional<HeldProof> held_proof;

  // The proof the responder sent, re-sent on a duplicate request.
  std::optional<Bytes> stored_proof;
  // SHA-256 of each resource proof packet sent on the link -> its bytes.
  std::map<Hash32, Bytes> packet_cache;

  Link() = default;
  Link(const Link&) = default;
  Link(Link&&) = default;
  Link& operator=(const Link&) = default;
  Link& operator=(Link&&) = default;
  ~Link();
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
// The same from the link's id and key alone, for a packet built while the
// link itself is out of reach (another thread holds the node).
std::expected<Bytes, LinkError> build_link_data_packet(const LinkId& link_id, const LinkTokenKey& token_key,
                                                       ByteView plaintext, PacketContext context, RandomSource& random);

// The round-trip time packet (context Lrrtt); the link must be Active.
std::expected<Bytes, LinkError> build_rtt_packet(const Link& link, RandomSource& random, double rtt_seconds);

// The close packet (context LinkClose, plaintext = link id); the link must be
// Active or Stale.
std::expected<Bytes, LinkError> build_link_close_packet(const Link& link, RandomSource& random);

// ((mtu - 68) rounded down to a multiple of 16) - 1: the largest plaintext one
// encrypted link packet carries; 0 under the MTU floor.
std::uint32_t link_mdu(std::uint32_t mtu);

// The three signalling bytes of mode 1 and an MTU (above 21 bits: the largest
// that fits).
std::array<std::uint8_t, LINK_SIGNALLING_SIZE> link_signalling(std::uint32_t mtu);

// The initiator's request, routed (102 bytes, header type 2 through
// `next_hop`) or direct (86 bytes). Without `mtu_given` it signals MTU 500.
// Sets the link id; the routed form also sets `hops`. InvalidState without
// an own signing key.
std::expected<Bytes, LinkError> build_link_request_packet(Link& link, const std::optional<Hash16>& next_hop,
                                                          std::uint8_t hops, bool mtu_given, std::uint32_t mtu);

// The responder's 118-byte proof, signed by the accepting destination's
// identity. Derives the link key; Pending -> Handshake.
std::expected<Bytes, LinkError> build_link_proof(Link& link, const Destination& destination);

// Checks the responder's proof and agrees the link key; Pending -> Active.
// When only the signalled MTU is refused, the X25519 secret is already gone
// (the caller closes such a link).
std::expected<void, LinkError> verify_link_proof(Link& link, ByteView proof_payload);

// Reads the initiator's RTT packet (payload = token); Handshake -> Active.
// Returns the RTT in seconds, at most an hour.
std::expected<double, LinkError> handle_rtt_packet(Link& link, ByteView payload);

// Checks a close packet's payload; Active or Stale -> Closed.
std::expected<void, LinkError> verify_link_close(Link& link, ByteView payload);

// Opens a token under the link key into `out`, which must hold the token less
// its 48 bytes of IV and MAC; returns the plaintext length. No key:
// InvalidState; a bad MAC: InvalidProof; too short a token, padding or
// cipher failure, or too small an output: KeyExchangeFailed.
std::expected<std::size_t, LinkError> link_decrypt(const Link& link, ByteView token, std::span<std::uint8_t> out);

// An encrypted data packet on an Active link. `context` carries any byte,
// named or not, as it is written.
std::expected<Bytes, LinkError> link_encrypt(const Link& link, ByteView payload, PacketContext context,
                                             RandomSource& random);

// The 20-byte keep-alive on an Active or Stale link: a request from the
// initiator, an answer from the responder.
std::expected<Bytes, LinkError> build_keepalive_packet(const Link& link);

// A prepared payload framed as a data packet or as a proof packet to the link
// id, on an Active link.
std::expected<Bytes, LinkError> frame_link_packet(const Link& link, ByteView payload, PacketContext context);
std::expected<Bytes, LinkError> frame_link_proof_packet(const Link& link, ByteView payload, PacketContext context);

// The 115-byte proof of a packet received on an Active link: its hash and the
// signature of the hash. The responder signs with its owner identity's key,
// the initiator with its own signing key.
std::expected<Bytes, LinkError> build_link_data_proof(const Link& link, const Hash32& packet_hash,
                                                      const SigningKey& signing_key);

// True only for a 96-byte proof of `expected_hash` signed by the peer's key.
bool verify_link_data_proof(const Link& link, ByteView proof_payload, const Hash32& expected_hash);

// Stores the configured interval; when there is one, the keep-alive becomes
// max(seconds, 5) and the stale time twice that.
void set_keepalive_interval(Link& link, std::optional<std::uint64_t> seconds);

// The keep-alive from the configured interval, else from the RTT (360 s per
// 1.75 s of RTT, within 5-360 s); the stale time is twice the keep-alive.
void update_keepalive_from_rtt(Link& link, double rtt_seconds);

// The measured RTT in milliseconds (at least 1), else 500.
std::uint64_t effective_rtt_ms(const Link& link);

// max(10000, 3 x RTT) with a measured RTT, else 10000.
std::uint64_t rtt_resend_interval_ms(const Link& link);

// How long the handshake may take before the link is given up.
std::uint64_t establishment_timeout_ms(const Link& link);

void raise_link_delay_allowance_a(Link& link, std::uint64_t value);
void raise_link_delay_allowance_b(Link& link, std::uint64_t value);

// Whole replacements; the previous value goes, and with its last copy an
// identity's secrets are wiped.
void set_owner_identity(Link& link, std::optional<Identity> identity);
void set_remote_identity(Link& link, std::optional<Identity> identity);
void set_stored_proof(Link& link, std::optional<Bytes> proof);

// The link's channel, made with the link's round trip when it has none yet.
Channel& ensure_channel(Link& link, std::uint64_t rtt_ms);

// Whole replacements of the resource slots. Clearing the outgoing resource
// also drops the rest of its transfer.
void set_outgoing_resource(Link& link, std::optional<resource::OutgoingResource> resource);
// Forgets the segments built ahead, and those under way, of the transfer.
void clear_segments_ahead(Link& link);
void set_incoming_resource(Link& link, std::optional<resource::IncomingResource> resource);
void set_resource_source(Link& link, std::optional<resource::ResourceSource> source);
void set_incoming_advertisement(Link& link, std::optional<resource::ResourceAdvertisement> advertisement);

// Replaces the bytes under `hash` and returns the previous ones.
std::optional<Bytes> packet_cache_insert(Link& link, const Hash32& hash, Bytes packet);
const Bytes* packet_cache_lookup(const Link& link, const Hash32& hash);

// The tunnel synthesis record belongs to the transport; the link layer names it as its own.
using transport::split_tunnel_synthesis;
using transport::tunnel_signed_data;
using transport::TUNNEL_SIGNED_DATA_SIZE;
using transport::TUNNEL_SYNTHESIS_SIZE;
using transport::TunnelSynthesis;

}  // namespace quonet_core::link
