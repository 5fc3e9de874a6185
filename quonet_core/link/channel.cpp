/*
 * Keeps the send and receive state of one link channel. A send queues an entry in the transmit
 * ring; a delivery removes it, updates the smoothed RTT and widens the window, while polling
 * retransmits overdue entries and narrows it. Both then recompute the pacing interval that the
 * next accepted send applies. On the receive side an in-order envelope is returned at once and
 * early ones wait in the receive ring, so the caller must follow an in-order result with
 * drain_in_order to release those that have become next.
 */
#include "quonet_core/link/channel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quonet_core/log.h"
#include "quonet_core/saturating.h"

namespace quonet_core::link {

namespace channel_detail {

constexpr std::string_view TARGET = "quonet_core::link::channel";
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Truncates toward zero; negative and NaN give 0, values past the range the
// largest count, so a runaway float never turns into undefined behaviour.
std::uint64_t float_to_ms(double value) {
  // Written as a negated comparison because NaN fails every comparison and so returns here as
  // well.
  if (!(value > 0.0)) return 0;
  // The bound is 2^64, the first double too large for the cast below; the largest 64-bit integer
  // itself has no exact double.
  if (value >= 18446744073709551616.0) return U64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::uint16_t read_u16(ByteView bytes, std::size_t at) {
  // Big-endian. The caller must have checked that at + 1 lies inside the bytes.
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The timeout rule with explicit inputs, shared by the due check and the log
// records (which price it with the link's RTT and the ring length).
std::uint64_t timeout_ms(std::uint64_t rtt_ms, std::uint64_t window, std::uint64_t position, std::uint8_t tries) {
  const double rtt = static_cast<double>(rtt_ms);
  // The base wait is 2.5 RTTs with a floor of 100 ms. For an RTT of 200, window 4, position 2 and
  // 3 tries: base 500, spread 200 / 4 * 2 = 100, backoff 1.5^2 = 2.25, so the result is 1350 ms.
  const double base = std::max(2.5 * rtt, 100.0);
  const double spread = rtt / static_cast<double>(std::max<std::uint64_t>(window, 1)) * static_cast<double>(position);
  // Past the eighth try (a link that still carries proofs) the wait stays at
  // the longest one of the first eight.
  const unsigned exponent = std::min<unsigned>(tries, CHANNEL_MAX_TRIES);
  // The first try waits without backoff, and each later one multiplies the wait by 1.5 up to the
  // cap.
  const double backoff = exponent >= 2 ? std::pow(1.5, static_cast<double>(exponent - 1)) : 1.0;
  return float_to_ms((base + spread) * backoff);
}

void log_debug(std::string_view text, std::initializer_list<log::Field> fields) {
  log::sentence(TARGET, log::Level::Debug, text, fields);
}

bool debug_enabled() { return log::enabled(TARGET, log::Level::Debug); }

std::string num(std::uint64_t v) { return std::to_string(v); }
std::string real(double v) { return fmt::format("{}", v); }

// Narrowing by one retransmission: the window gives up one envelope within
// its tier and the pacing follows the link's RTT over the new window.
void narrow_window(Channel& channel, std::uint64_t rtt_ms) {
  // The tier goes first, since its clamp may move the window and window_min is the floor for the
  // step below. As every tier has a minimum of at least 1, the division cannot be by zero.
  set_window_tier(channel, rtt_ms);
  if (channel.window > channel.window_min) --channel.window;
  if (rtt_ms != 0) channel.pacing_interval_ms = std::max<std::uint64_t>(rtt_ms / channel.window, 1);
}

}  // namespace channel_detail

Channel new_channel(std::uint64_t rtt_ms) {
  // The default window of 2 is clamped into the tier: an RTT of 0 or 100 starts at 16, one of 300
  // stays at 2.
  Channel channel;
  set_window_tier(channel, rtt_ms);
  // Seeding the average with the link's RTT means the first measured sample is blended in rather
  // than replacing it. With an RTT of 0 the average stays unset and the first sample becomes its
  // start.
  if (rtt_ms != 0) {
    channel.srtt_ms = static_cast<double>(rtt_ms);
    channel.rttvar_ms = static_cast<double>(rtt_ms) / 2.0;
  }
  return channel;
}

void set_window_tier(Channel& channel, std::uint64_t rtt_ms) {
  // An unmeasured RTT of 0 falls into this fastest tier.
  if (rtt_ms < 180) {
    channel.window_min = 16;
    channel.window_max = 48;
  } else if (rtt_ms < 750) {
    channel.window_min = 2;
    channel.window_max = 12;
  } else if (rtt_ms < 2000) {
    channel.window_min = 2;
    channel.window_max = 5;
  } else {
    channel.window_min = 1;
    channel.window_max = 3;
    if (channel_detail::debug_enabled()) {
      channel_detail::log_debug("channel: VERY_SLOW tier (RTT >= 2s), window_max=3",
                                {{"rtt_ms", channel_detail::num(rtt_ms)}});
    }
  }
  // A change of tier can move the window by a jump: 20 falls to 12 when the RTT goes from 100 to
  // 300 ms, and 5 rises to 16 on the way back.
  channel.window = std::clamp(channel.window, channel.window_min, channel.window_max);
}

std::uint64_t channel_effective_rtt_ms(const Channel& channel, std::uint64_t rtt_ms) {
  return channel.srtt_ms > 0.0 ? channel_detail::float_to_ms(channel.srtt_ms) : rtt_ms;
}

// Computed afresh from the current window and smoothed RTT at each call, so an entry's due time
// shifts when either changes; a narrower window lengthens the spread for queued entries.
std::uint64_t channel_retransmit_timeout_ms(const Channel& channel, const TxEntry& entry, std::uint64_t rtt_ms) {
  return channel_detail::timeout_ms(channel_effective_rtt_ms(channel, rtt_ms), channel.window, entry.queue_position,
                                    entry.tries);
}

std::expected<Bytes, ChannelError> pack_channel_envelope(const TxEntry& entry) {
  // Without this check the cast below would cut the length to 16 bits and the header would
  // disagree with the payload.
  if (entry.payload.size() > MAX_ENVELOPE_PAYLOAD) return std::unexpected(ChannelError::Kind::TooLarge);
  const auto length = static_cast<std::uint16_t>(entry.payload.size());
  Bytes out;
  out.reserve(ENVELOPE_HEADER_SIZE + entry.payload.size());
  // The list order is the header order on the wire, high byte first; receive_envelope reads the
  // fields at offsets 0, 2 and 4.
  for (std::uint16_t v : {entry.msgtype, entry.sequence, length}) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  out.insert(out.end(), entry.payload.begin(), entry.payload.end());
  return out;
}

std::expected<Bytes, ChannelError> send_message(Channel& channel, std::uint16_t msgtype, ByteView payload,
                                                std::size_t link_mdu, std::uint64_t now_ms, std::uint64_t rtt_ms) {
  using channel_detail::num;
  // The comparison keeps the unsigned subtraction from wrapping. With an MDU of 6 or less the room
  // is 0 and just an empty payload passes.
  const std::size_t room = link_mdu > ENVELOPE_HEADER_SIZE ? link_mdu - ENVELOPE_HEADER_SIZE : 0;
  const std::size_t max_payload = std::min(room, MAX_ENVELOPE_PAYLOAD);
  if (payload.size() > max_payload) return std::unexpected(ChannelError::Kind::TooLarge);

  // The window is checked before pacing, so a full ring reports Busy even while a pacing delay is
  // running. A window narrowed below the ring's length blocks new sends until enough entries are
  // delivered.
  if (channel.tx_ring.size() >= channel.window) {
    if (channel_detail::debug_enabled()) {
      channel_detail::log_debug("channel: busy — send rejected", {{"tx_ring", num(channel.tx_ring.size())},
                                                                  {"window", num(channel.window)},
                                                                  {"window_max", num(channel.window_max)}});
    }
    channel.window_full_count = saturating_add(channel.window_full_count, 1);
    return std::unexpected(ChannelError::Kind::Busy);
  }
  if (now_ms < channel.next_send_at_ms) {
    channel.paced_count = saturating_add(channel.paced_count, 1);
    // The error carries the time at which the caller may try again.
    return std::unexpected(ChannelError::pacing_delay(channel.next_send_at_ms));
  }

  TxEntry entry;
  entry.payload.assign(payload.begin(), payload.end());
  entry.msgtype = msgtype;
  entry.sequence = channel.next_tx_seq;
  entry.sent_at_ms = now_ms;
  // The entry is not in the ring yet, so the 1 counts the entry itself: the first one into an
  // empty ring gets position 1.
  entry.queue_position = channel.tx_ring.size() + 1;
  entry.state = TX_STATE_IN_FLIGHT;
  entry.tries = 1;
  // Cannot fail: the payload was checked against the 16-bit length above.
  auto packed = pack_channel_envelope(entry);
  if (!packed) return std::unexpected(packed.error());

  // The sequence is consumed only after packing succeeded, and it wraps from 65535 to 0.
  channel.next_tx_seq = static_cast<std::uint16_t>(channel.next_tx_seq + 1);
  // Copied first because the entry is moved into the ring on the next line, while the log still
  // needs its sequence.
  const std::uint16_t sequence = entry.sequence;
  channel.tx_ring.push_back(std::move(entry));
  // A new channel has a pacing interval of 0, which lets sends follow at once until a delivery or
  // retransmission sets one. Later changes of the interval leave this time alone and take effect
  // from the next accepted send.
  channel.next_send_at_ms = saturating_add(now_ms, channel.pacing_interval_ms);

  if (channel_detail::debug_enabled()) {
    const std::uint64_t timeout = channel_detail::timeout_ms(rtt_ms, channel.window, channel.tx_ring.size(), 1);
    channel_detail::log_debug("channel: sent", {{"seq", num(sequence)},
                                                {"tx_ring", num(channel.tx_ring.size())},
                                                {"window", num(channel.window)},
                                                {"window_max", num(channel.window_max)},
                                                {"timeout_ms", num(timeout)},
                                                {"pacing_ms", num(channel.pacing_interval_ms)}});
  }
  return packed;
}

std::expected<ChannelReceive, ChannelError> receive_envelope(Channel& channel, ByteView bytes,
                                                             const Hash32& packet_hash) {
  if (bytes.size() < ENVELOPE_HEADER_SIZE) return std::unexpected(ChannelError::Kind::EnvelopeTooShort);
  const std::size_t length = channel_detail::read_u16(bytes, 4);
  // The header check above keeps this subtraction from wrapping; comparing this way accepts
  // trailing bytes.
  if (bytes.size() - ENVELOPE_HEADER_SIZE < length) return std::unexpected(ChannelError::Kind::EnvelopeTruncated);

  Envelope envelope;
  envelope.msgtype = channel_detail::read_u16(bytes, 0);
  envelope.sequence = channel_detail::read_u16(bytes, 2);

  // Advancing the expected sequence and popping the front slot belong together: doing one alone
  // would shift the meaning of every held slot.
  if (envelope.sequence == channel.next_rx_seq) {
    channel.next_rx_seq = static_cast<std::uint16_t>(channel.next_rx_seq + 1);
    // The front slot stood for this sequence; a held copy of it is superseded.
    if (!channel.rx_ring.empty()) channel.rx_ring.pop_front();
    const auto payload = bytes.subspan(ENVELOPE_HEADER_SIZE, length);
    envelope.payload.assign(payload.begin(), payload.end());
    return ChannelReceive{ChannelReceive::Kind::InOrder, std::move(envelope)};
  }

  // The cast to 16 bits makes the distance survive wraparound: with 65534 expected, sequence 1 is
  // 3 ahead. With 10 expected, sequence 8 gives 65534, which counts as behind.
  const std::uint32_t distance = static_cast<std::uint16_t>(envelope.sequence - channel.next_rx_seq);
  if (distance >= CHANNEL_BACKWARD_DISTANCE) {
    if (channel_detail::debug_enabled()) {
      channel_detail::log_debug(
          "channel: duplicate/backward sequence, re-proving",
          {{"seq", channel_detail::num(envelope.sequence)}, {"next_rx", channel_detail::num(channel.next_rx_seq)}});
    }
    return ChannelReceive{ChannelReceive::Kind::Duplicate, {}};
  }
  // Also limits the resize below, so a far-ahead sequence cannot grow the ring beyond 512 slots.
  if (distance >= CHANNEL_RX_RING_CAP) return std::unexpected(ChannelError::Kind::RxRingFull);

  // Grows just far enough to reach the slot and leaves the gap as empty slots. With 5 expected,
  // sequence 8 needs 4 slots, and those for 5 to 7 stay empty.
  if (channel.rx_ring.size() < distance + 1) channel.rx_ring.resize(distance + 1);
  RxSlot& slot = channel.rx_ring[distance];
  // Must be read before the slot is overwritten. The new copy also replaces the packet hash, so
  // the hash handed out at delivery is that of the latest copy.
  const bool again = slot.has_value();
  const auto payload = bytes.subspan(ENVELOPE_HEADER_SIZE, length);
  envelope.payload.assign(payload.begin(), payload.end());
  slot = HeldEnvelope{std::move(envelope), packet_hash};
  return ChannelReceive{again ? ChannelReceive::Kind::BufferedAgain : ChannelReceive::Kind::Buffered, {}};
}

std::vector<HeldEnvelope> drain_in_order(Channel& channel, std::size_t limit) {
  std::vector<HeldEnvelope> taken;
  // Stops at the first empty slot, where a sequence is still missing. If 6 and 7 are held and 5
  // arrives, receive_envelope drops the slot of 5 and this loop then takes 6 and 7. Envelopes
  // beyond the limit stay at the front for a later call.
  while (taken.size() < limit && !channel.rx_ring.empty() && channel.rx_ring.front().has_value() &&
         channel.rx_ring.front()->envelope.sequence == channel.next_rx_seq) {
    taken.push_back(std::move(*channel.rx_ring.front()));
    channel.rx_ring.pop_front();
    channel.next_rx_seq = static_cast<std::uint16_t>(channel.next_rx_seq + 1);
  }
  return taken;
}

bool handle_channel_delivery(Channel& channel, std::uint16_t sequence, std::uint64_t now_ms, std::uint64_t rtt_ms) {
  using channel_detail::num;
  auto it = std::find_if(channel.tx_ring.begin(), channel.tx_ring.end(),
                         [&](const TxEntry& e) { return e.sequence == sequence; });
  if (it == channel.tx_ring.end()) {
    if (channel_detail::debug_enabled()) {
      channel_detail::log_debug("channel: delivered — seq not found (duplicate ACK?)",
                                {{"seq", num(sequence)}, {"tx_ring", num(channel.tx_ring.size())}});
    }
    return false;
  }

  // Only a first transmission gives an unambiguous sample: a proof of a
  // retransmitted envelope may answer any of its copies.
  if (it->tries == 1 && it->sent_at_ms < now_ms) {
    // The condition above makes this at least 1, so a delivery in the same millisecond as the send
    // gives no sample.
    const std::uint64_t sample_ms = now_ms - it->sent_at_ms;
    const double sample = static_cast<double>(sample_ms);
    if (channel.srtt_ms != 0.0) {
      // The deviation must be updated before the average because it measures against the old one.
      // With an average of 200, a deviation of 100 and a sample of 280, the deviation becomes 75 +
      // 20 = 95 and the average 175 + 35 = 210.
      channel.rttvar_ms = 0.75 * channel.rttvar_ms + 0.25 * std::abs(channel.srtt_ms - sample);
      channel.srtt_ms = 0.875 * channel.srtt_ms + 0.125 * sample;
    } else {
      channel.srtt_ms = sample;
      channel.rttvar_ms = sample / 2.0;
    }
    if (channel_detail::debug_enabled()) {
      channel_detail::log_debug("channel: srtt updated", {{"sample_ms", num(sample_ms)},
                                                          {"srtt", channel_detail::real(channel.srtt_ms)},
                                                          {"rttvar", channel_detail::real(channel.rttvar_ms)}});
    }
    channel.min_rtt_ms = channel.min_rtt_ms ? std::min(*channel.min_rtt_ms, sample_ms) : sample_ms;
  }

  // Read before the erase, which invalidates the iterator. The count includes the envelope header.
  const std::uint64_t delivered = it->payload.size() + ENVELOPE_HEADER_SIZE;
  channel.tx_ring.erase(it);
  channel.bytes_delivered = saturating_add(channel.bytes_delivered, delivered);
  // The path carries envelopes and proofs: what the others spent so far was
  // loss, or waiting behind a lost envelope, not a dead link.
  for (TxEntry& entry : channel.tx_ring) entry.tries_before_progress = entry.tries;

  // The tier follows the link's RTT passed in, while pacing below uses the smoothed one. The
  // window then grows by one per delivery until it reaches the tier's maximum.
  set_window_tier(channel, rtt_ms);
  if (channel.window < channel.window_max) ++channel.window;

  const std::uint64_t eff_rtt = channel_effective_rtt_ms(channel, rtt_ms);
  if (eff_rtt != 0 && channel.window != 0) {
    // Spreads one window of sends over an RTT: 210 ms over a window of 5 gives 42 ms. The floor of
    // 1 keeps pacing on when the division gives 0.
    channel.pacing_interval_ms = std::max<std::uint64_t>(eff_rtt / channel.window, 1);
  }

  if (channel_detail::debug_enabled()) {
    channel_detail::log_debug("channel: delivered", {{"seq", num(sequence)},
                                                     {"tx_ring", num(channel.tx_ring.size())},
                                                     {"window", num(channel.window)},
                                                     {"srtt", channel_detail::real(channel.srtt_ms)}});
  }
  return true;
}

std::vector<ChannelAction> poll_channel_retransmits(Channel& channel, std::uint64_t now_ms, std::uint64_t rtt_ms) {
  using channel_detail::num;
  std::vector<ChannelAction> actions;

  // Due entries are gathered as indices before anything is changed; they stay valid because the
  // loop below never adds or removes ring entries.
  std::vector<std::size_t> due;
  for (std::size_t i = 0; i < channel.tx_ring.size(); ++i) {
    const TxEntry& entry = channel.tx_ring[i];
    // An entry already given up stays in the ring but is passed over, so it does not ask for a
    // second teardown.
    if (entry.state != TX_STATE_IN_FLIGHT) continue;
    const std::uint64_t due_at =
        saturating_add(entry.sent_at_ms, channel_retransmit_timeout_ms(channel, entry, rtt_ms));
    if (now_ms >= due_at) due.push_back(i);
  }
  if (due.empty()) return actions;

  std::uint64_t reductions = 0;
  std::uint64_t doublings = 0;
  for (std::size_t index : due) {
    TxEntry& entry = channel.tx_ring[index];
    // An entry that cannot be packed again can never be delivered either:
    // the link is given up as if its tries were spent.
    std::optional<Bytes> packed;
    // Tries since the last proof: 9 tries with 5 recorded at that proof leave 4. The inner min
    // keeps the subtraction from going below zero.
    const auto unanswered = static_cast<std::uint8_t>(entry.tries - std::min(entry.tries, entry.tries_before_progress));
    // The second condition keeps the 8-bit counter from overflowing when it is raised below.
    if (unanswered < channel.max_tries && entry.tries < std::numeric_limits<std::uint8_t>::max()) {
      if (auto bytes = pack_channel_envelope(entry)) packed = std::move(*bytes);
    }
    if (!packed) {
      if (channel_detail::debug_enabled()) {
        channel_detail::log_debug(
            "channel: max retries exceeded — tearing down link",
            {{"seq", num(entry.sequence)}, {"tries", num(entry.tries)}, {"max_tries", num(channel.max_tries)}});
      }
      entry.state = TX_STATE_GIVEN_UP;
      actions.push_back(ChannelAction{ChannelAction::Kind::TearDown, {}, 0, 0});
      ++reductions;
      // The remaining due entries are left untouched, which keeps TearDown the last action.
      // Retransmits queued before it are still returned.
      break;
    }
    // Tested before the increment, so a first retransmission adds no doubling and each further one
    // does.
    if (entry.tries >= 2) ++doublings;
    entry.tries = static_cast<std::uint8_t>(entry.tries + 1);
    entry.sent_at_ms = now_ms;
    // The entry keeps its own payload and sequence, so it can be packed again on the next timeout.
    actions.push_back(ChannelAction{ChannelAction::Kind::Retransmit, std::move(*packed), entry.sequence, entry.tries});
    ++reductions;
    if (channel_detail::debug_enabled()) {
      const std::uint64_t timeout =
          channel_detail::timeout_ms(rtt_ms, channel.window, channel.tx_ring.size(), entry.tries);
      channel_detail::log_debug("channel: retransmit", {{"seq", num(entry.sequence)},
                                                        {"tries", num(entry.tries)},
                                                        {"tx_ring", num(channel.tx_ring.size())},
                                                        {"timeout_ms", num(timeout)},
                                                        {"pacing_ms", num(channel.pacing_interval_ms)}});
    }
  }

  // One narrowing step per handled entry, put off until the loop is done so that one poll works
  // with a single window. Three entries take a window of 12 to 9, and it stops at the tier's
  // minimum.
  for (std::uint64_t i = 0; i < reductions; ++i) channel_detail::narrow_window(channel, rtt_ms);
  // Replaces the pacing set while narrowing with one based on the smoothed RTT.
  const std::uint64_t eff_rtt = channel_effective_rtt_ms(channel, rtt_ms);
  if (eff_rtt != 0 && channel.window != 0) {
    channel.pacing_interval_ms = std::max<std::uint64_t>(eff_rtt / channel.window, 1);
  }

  if (doublings > 0 && channel.pacing_interval_ms != 0) {
    // The shift is limited to 10, a factor of 1024, and the result is capped at one effective RTT.
    // With an RTT of 400 and a window of 4, pacing is 100 ms; 3 doublings would give 800, so it
    // becomes 400.
    const std::uint64_t factor = std::uint64_t{1} << std::min<std::uint64_t>(doublings, 10);
    channel.pacing_interval_ms =
        std::min(saturating_mul(channel.pacing_interval_ms, factor), std::max<std::uint64_t>(eff_rtt, 1));
    if (channel_detail::debug_enabled()) {
      channel_detail::log_debug(
          "channel: pacing backoff",
          {{"pacing_ms", num(channel.pacing_interval_ms)}, {"doublings", num(doublings)}, {"eff_rtt", num(eff_rtt)}});
    }
  }
  return actions;
}

}  // namespace quonet_core::link
