#pragma once
// The channel of a link: an ordered stream of small typed messages, one
// envelope per encrypted link packet, acknowledged envelope by envelope by the
// peer's proofs. Pure state: the node hands in the time and the link's RTT,
// encrypts and sends what these functions return, and matches the proofs.
//
// Envelope (big-endian): message type (2) | sequence (2) | payload length L (2) | payload (L)
// Bytes after the payload are ignored by the reader.
//
// The sender keeps unacknowledged envelopes in a transmit ring bounded by a
// window that follows the RTT, spaces new sends by a pacing interval,
// retransmits on timeout and gives the link up after 8 tries in a row that
// no proof of any envelope answered (or 255 tries in all). The receiver
// hands envelopes out strictly in sequence order and holds up to 512 early
// ones.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/errors.h"

namespace quonet_core::link {

inline constexpr std::size_t ENVELOPE_HEADER_SIZE = 6;
inline constexpr std::size_t MAX_ENVELOPE_PAYLOAD = 65535;
// How far ahead of the next expected sequence an envelope is still held.
inline constexpr std::uint16_t CHANNEL_RX_RING_CAP = 512;
// Sequences at this distance or more ahead of the next expected one lie behind it.
inline constexpr std::uint32_t CHANNEL_BACKWARD_DISTANCE = 32768;
inline constexpr std::uint8_t CHANNEL_MAX_TRIES = 8;

inline constexpr std::uint8_t TX_STATE_IN_FLIGHT = 1;
inline constexpr std::uint8_t TX_STATE_GIVEN_UP = 3;

// One received envelope, decoded.
struct Envelope {
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  Bytes payload;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// One sent envelope that no proof has acknowledged yet.
struct TxEntry {
  Bytes payload;
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
  std::uint64_t sent_at_ms = 0;  // last transmission
  // Length of the transmit ring right after this entry was queued: later
  // entries wait a little longer, so a burst does not time out all at once.
  std::uint64_t queue_position = 0;
  std::uint8_t state = TX_STATE_IN_FLIGHT;
  std::uint8_t tries = 1;
  // `tries` when a proof last acknowledged some envelope of the channel.
  // Only the tries after it count towards giving the link up: on a lossy
  // path that still carries proofs an unlucky envelope is tried again, and
  // one held by the receiver behind a lost one is not charged for the wait.
  std::uint8_t tries_before_progress = 0;
};

// An envelope held until it can be delivered in order, with the hash of the
// packet that carried it, which is proven only at delivery.
struct HeldEnvelope {
  Envelope envelope;
  Hash32 packet_hash{};

  friend bool operator==(const HeldEnvelope&, const HeldEnvelope&) = default;
};

// Slot i of the receive ring stands for sequence next_rx_seq + i.
using RxSlot = std::optional<HeldEnvelope>;

struct Channel {
  std::optional<std::uint64_t> min_rtt_ms;
  std::deque<TxEntry> tx_ring;
  std::deque<RxSlot> rx_ring;
  std::uint64_t window = 2;
  std::uint64_t window_min = 2;
  std::uint64_t window_max = 5;
  std::uint64_t pacing_interval_ms = 0;
  std::uint64_t next_send_at_ms = 0;
  double srtt_ms = 0.0;  // 0: no sample yet
  double rttvar_ms = 0.0;
  std::uint64_t bytes_delivered = 0;
  std::uint64_t window_full_count = 0;  // sends refused as Busy
  std::uint64_t paced_count = 0;        // sends refused as PacingDelay
  std::uint16_t next_tx_seq = 0;
  std::uint16_t next_rx_seq = 0;
  std::uint8_t max_tries = CHANNEL_MAX_TRIES;
};

// What the retransmission timer asks the node to do.
struct ChannelAction {
  enum class Kind : std::uint8_t { Retransmit, TearDown };

  Kind kind = Kind::Retransmit;
  Bytes envelope;  // Retransmit: the packed envelope to encrypt and send again
  std::uint16_t sequence = 0;
  std::uint8_t tries = 0;  // Retransmit: transmissions including this one

  friend bool operator==(const ChannelAction&, const ChannelAction&) = default;
};

// The outcome of one received envelope.
struct ChannelReceive {
  enum class Kind : std::uint8_t {
    InOrder,        // the next expected envelope: deliver and prove it now
    Buffered,       // early: held, proven when it is delivered
    BufferedAgain,  // early and already held: the copy is replaced
    Duplicate,      // already delivered: prove it again, drop the payload
  };

  Kind kind = Kind::InOrder;
  Envelope envelope;  // InOrder only
};

// A fresh channel for a link whose RTT is rtt_ms (0: not measured yet).
Channel new_channel(std::uint64_t rtt_ms);

// Re-chooses the window bounds from the RTT tier and clamps the window into them.
void set_window_tier(Channel& channel, std::uint64_t rtt_ms);

// The smoothed RTT once a sample exists, else the link's RTT.
std::uint64_t channel_effective_rtt_ms(const Channel& channel, std::uint64_t rtt_ms);

// Milliseconds after its last transmission at which an entry is due again.
std::uint64_t channel_retransmit_timeout_ms(const Channel& channel, const TxEntry& entry, std::uint64_t rtt_ms);

// Packs message type, sequence, length and payload. TooLarge for a payload
// that its 16-bit length field cannot describe.
std::expected<Bytes, ChannelError> pack_channel_envelope(const TxEntry& entry);

// Queues a new envelope and returns its packed bytes, or refuses it (TooLarge,
// Busy, PacingDelay) leaving the channel as it was apart from the refusal
// counters.
std::expected<Bytes, ChannelError> send_message(Channel& channel, std::uint16_t msgtype, ByteView payload,
                                                std::size_t link_mdu, std::uint64_t now_ms, std::uint64_t rtt_ms);

// Decodes one envelope carried by the packet of hash `packet_hash` and places
// it: in order, buffered, buffered again or duplicate; EnvelopeTooShort,
// EnvelopeTruncated or RxRingFull when it is dropped.
std::expected<ChannelReceive, ChannelError> receive_envelope(Channel& channel, ByteView bytes,
                                                             const Hash32& packet_hash);

// Takes up to `limit` envelopes that have become next in order off the front
// of the receive ring.
std::vector<HeldEnvelope> drain_in_order(Channel& channel, std::size_t limit);

// A proof acknowledged the envelope of `sequence`: drops it from the transmit
// ring, takes an RTT sample from a first transmission and widens the window.
// False when no entry has that sequence (a duplicate acknowledgement).
bool handle_channel_delivery(Channel& channel, std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t rtt_ms);

// Retransmits the due envelopes and narrows the window; a TearDown (always the
// last action) when an envelope has used all its tries: 8 since the channel
// last saw a proof, or 255 in all.
std::vector<ChannelAction> poll_channel_retransmits(Channel& channel, std::uint64_t now_ms, std::uint64_t rtt_ms);

}  // namespace quonet_core::link
