/*
 * Exercises both ends of a link channel: framing envelopes, sizing the send window, queueing,
 * retransmitting and acknowledging what was sent, and putting received envelopes back in order.
 * Time and link RTT are plain arguments, so the tests step the clock by hand and can probe the
 * millisecond before a deadline and the deadline itself. State lives in a Channel value whose
 * fields are open, which lets a test jump straight to sequence 65535 or to an eighth try. The byte
 * layout is compared with a Python script; the later tests build their expected envelopes with the
 * channel's own packer and so rely on that comparison for the layout.
 */
#include "quonet_core/link/channel.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/python.h"

namespace quonet_core::link {
namespace {

using quonet_test::LogCapture;
using quonet_test::run_python;
using R = ChannelReceive::Kind;

// Byte i is seed + 7i modulo 256, so seed 3 gives 3, 10, 17. As 7 is odd, values repeat only after
// 256 bytes, which makes a dropped or shifted byte show up in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Uses the same packer as the code under test, so equality with its result shows that fields and
// payload match, not that the layout is right. The payload must be at most 65535 bytes, because
// value() is called without checking for an error.
Bytes envelope_bytes(std::uint16_t msgtype, std::uint16_t sequence, ByteView payload) {
  TxEntry entry;
  entry.msgtype = msgtype;
  entry.sequence = sequence;
  entry.payload.assign(payload.begin(), payload.end());
  return pack_channel_envelope(entry).value();
}

// Fills the whole hash with one tag, so reading packet_hash[0] is enough to tell which arrival an
// envelope came from.
Hash32 hash_of(std::uint8_t tag) {
  Hash32 h{};
  h.fill(tag);
  return h;
}

// Runs the script once over a whole batch of requests and returns its replies in order, one per
// line. A final newline adds no empty entry. The status check is an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::vector<std::string> python_lines(std::string_view input) {
  auto result = run_python("channel_envelope.py", {}, input);
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- Envelope wire format ----------------------------------------------------

TEST(ChannelEnvelope, PackedBytesMatchStructOracle) {
  struct Case {
    std::uint16_t msgtype;
    std::uint16_t sequence;
    std::size_t length;
  };
  // Covers zero, byte order (0xABCD and 0x0102 differ when swapped), the sign bit (0x8000) and the
  // largest value of each 16-bit field, including a payload of 65535 bytes.
  const Case cases[] = {{0, 0, 0}, {0xABCD, 1, 1}, {0xFFFF, 0xFFFF, 300}, {0x0102, 0x8000, 65535}};
  std::string input;
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    // The cast keeps the low byte of the type as the seed: 0xABCD gives 0xCD.
    const Bytes payload = pattern(c.length, static_cast<std::uint8_t>(c.msgtype));
    input += "pack " + std::to_string(c.msgtype) + " " + std::to_string(c.sequence) + " " + to_hex(payload) + "\n";
    ours.push_back(to_hex(envelope_bytes(c.msgtype, c.sequence, payload)));
  }
  EXPECT_EQ(python_lines(input), ours);
}

TEST(ChannelEnvelope, PackRefusesPayloadBeyondLengthField) {
  TxEntry entry;
  // One byte more than a 16-bit length can express; without a refusal the length would wrap to 0.
  entry.payload.resize(65536);
  EXPECT_EQ(pack_channel_envelope(entry).error(), ChannelError::Kind::TooLarge);
}

TEST(ChannelEnvelope, DecodingAgreesWithStructOracle) {
  // Hex of envelopes around the length checks: too short, truncated by one
  // byte, exact, trailing bytes ignored, and a length the data cannot hold.
  const std::vector<std::string> cases = {
      "",
      "0001000200",                            // 5 bytes
      "000100020000",                          // empty payload
      "00070009000a" + std::string(18, 'e'),   // announces 10, carries 9
      "00070009000a" + std::string(20, 'e'),   // exactly 10
      "fffe1234000211223344",                  // 2 payload bytes, 2 ignored
      "00000000ffff" + std::string(200, '0'),  // announces 65535
  };
  std::string input;
  std::vector<std::string> ours;
  for (const std::string& hex : cases) {
    input += "read " + hex + "\n";
    Channel channel = new_channel(100);
    // Each envelope's sequence is made the next expected one, so a decoded
    // envelope comes back in order with its fields.
    const Bytes bytes = from_hex(hex).value();
    // Sequence is big-endian in bytes 2 and 3, so fffe1234... sets 0x1234. Inputs under four bytes
    // have no sequence to read, and the channel keeps its initial 0.
    if (bytes.size() >= 4) channel.next_rx_seq = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
    auto got = receive_envelope(channel, bytes, hash_of(1));
    if (!got) {
      // Stops on any other error, which the two-way choice below would otherwise record as
      // "truncated".
      ASSERT_TRUE(got.error() == ChannelError::Kind::EnvelopeTooShort ||
                  got.error() == ChannelError::Kind::EnvelopeTruncated);
      ours.push_back(got.error() == ChannelError::Kind::EnvelopeTooShort ? "short" : "truncated");
      // A rejected envelope must not move the receive position, or the genuine one with that
      // sequence would later look like a duplicate.
      EXPECT_EQ(channel.next_rx_seq, bytes.size() >= 4 ? ((bytes[2] << 8) | bytes[3]) : 0) << "state changed";
      continue;
    }
    ASSERT_EQ(got->kind, R::InOrder);
    // The text must match the script's reply exactly, down to the separator: an empty payload
    // leaves a trailing space, so 000100020000 becomes "1 2 ".
    ours.push_back(std::to_string(got->envelope.msgtype) + " " + std::to_string(got->envelope.sequence) + " " +
                   to_hex(got->envelope.payload));
  }
  EXPECT_EQ(python_lines(input), ours);
}

// ---- Window tiers ------------------------------------------------------------

TEST(ChannelWindow, TierBoundariesAndClamping) {
  struct Case {
    std::uint64_t rtt_ms;
    std::uint64_t window_before;
    std::uint64_t window_min, window_max, window_after;
    bool very_slow_logged;
  };
  // The rows sit on both sides of each tier boundary: 16..48 below 180 ms, 2..12 from 180, 2..5
  // from 750 and 1..3 from 2000. The window is kept if it fits the new range and otherwise moved
  // to the nearer end, so 60 at 179 ms becomes 48 and 1 at 750 ms becomes 2.
  const Case cases[] = {
      {0, 2, 16, 48, 16, false},   {179, 20, 16, 48, 20, false}, {179, 60, 16, 48, 48, false},
      {180, 16, 2, 12, 12, false}, {749, 7, 2, 12, 7, false},    {750, 1, 2, 5, 2, false},
      {1999, 9, 2, 5, 5, false},   {2000, 2, 1, 3, 2, true},     {60000, 48, 1, 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt_ms);
    LogCapture log;
    // Default-constructed instead of coming from new_channel, so the limits checked below are the
    // work of this one set_window_tier call.
    Channel channel;
    channel.window = c.window_before;
    set_window_tier(channel, c.rtt_ms);
    EXPECT_EQ(channel.window_min, c.window_min);
    EXPECT_EQ(channel.window_max, c.window_max);
    EXPECT_EQ(channel.window, c.window_after);
    // Counts one particular message and passes over other log lines, so the check is that it
    // appears exactly once in the slowest tier and not at all in the others.
    std::size_t very_slow = 0;
    for (const auto& line : log.lines()) {
      if (line.text != "channel: VERY_SLOW tier (RTT >= 2s), window_max=3") continue;
      ++very_slow;
      EXPECT_EQ(line.target, "quonet_core::link::channel");
      EXPECT_EQ(line.fields, (decltype(line.fields){{"rtt_ms", std::to_string(c.rtt_ms)}}));
    }
    EXPECT_EQ(very_slow, c.very_slow_logged ? 1u : 0u);
  }
}

TEST(ChannelWindow, NewChannelStartsFromTheLinkRtt) {
  // An RTT of 0 means not yet measured: it selects the fastest tier but leaves both estimates at
  // 0, so the first real sample can set them.
  const Channel unmeasured = new_channel(0);
  EXPECT_EQ(unmeasured.window, 16u);  // 2 clamped into the fastest tier
  EXPECT_EQ(unmeasured.srtt_ms, 0.0);
  EXPECT_EQ(unmeasured.rttvar_ms, 0.0);
  EXPECT_EQ(unmeasured.max_tries, 8);

  const Channel slow = new_channel(1000);
  EXPECT_EQ(slow.window, 2u);
  EXPECT_EQ(slow.window_min, 2u);
  EXPECT_EQ(slow.window_max, 5u);
  // A known link RTT seeds the smoothed value directly and the variation with half of it: 1000 and
  // 500.
  EXPECT_EQ(slow.srtt_ms, 1000.0);
  EXPECT_EQ(slow.rttvar_ms, 500.0);
  EXPECT_TRUE(slow.tx_ring.empty());
  EXPECT_TRUE(slow.rx_ring.empty());
  EXPECT_EQ(slow.next_tx_seq, 0);
  EXPECT_EQ(slow.next_rx_seq, 0);
}

// ---- Sending -----------------------------------------------------------------

TEST(ChannelSend, PayloadLimitFollowsLinkMdu) {
  // An MDU below 6 must yield a limit of 0, not a wrapped unsigned difference: 3 - 6 would
  // otherwise allow a huge payload. At 70000 the 16-bit length field is the tighter bound, not the
  // link.
  struct Case {
    std::size_t link_mdu;
    std::size_t payload;
    bool accepted;
  };
  // max payload = min(max(mdu - 6, 0), 65535)
  const Case cases[] = {{500, 494, true}, {500, 495, false}, {6, 0, true},         {6, 1, false},
                        {3, 0, true},     {3, 1, false},     {70000, 65535, true}, {70000, 65536, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.link_mdu << "/" << c.payload);
    Channel channel = new_channel(100);
    auto sent = send_message(channel, 1, Bytes(c.payload, 0x5A), c.link_mdu, 0, 100);
    EXPECT_EQ(sent.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(sent.error(), ChannelError::Kind::TooLarge);
      // A refused message uses up no sequence number. If it did, the receiver would hold back
      // later envelopes while waiting for one that was never sent.
      EXPECT_TRUE(channel.tx_ring.empty());
      EXPECT_EQ(channel.next_tx_seq, 0);
    } else {
      // The 6 extra bytes are the header: type, sequence and length at two bytes each.
      EXPECT_EQ(sent->size(), c.payload + 6);
    }
  }
}

TEST(ChannelSend, QueuesEntryAndReturnsItsEnvelope) {
  Channel channel = new_channel(100);
  // The first send at 1000 moves the next allowed time to 1040. The second comes at exactly 1040,
  // which is already permitted, and moves it to 1080.
  channel.pacing_interval_ms = 40;
  const Bytes payload = pattern(10, 3);
  auto first = send_message(channel, 0x0102, payload, 500, 1000, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, envelope_bytes(0x0102, 0, payload));
  auto second = send_message(channel, 7, {}, 500, 1040, 100);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, envelope_bytes(7, 1, {}));

  ASSERT_EQ(channel.tx_ring.size(), 2u);
  const TxEntry& a = channel.tx_ring[0];
  EXPECT_EQ(a.payload, payload);
  EXPECT_EQ(a.msgtype, 0x0102);
  EXPECT_EQ(a.sequence, 0);
  EXPECT_EQ(a.sent_at_ms, 1000u);
  // The position is the ring size just after queueing, counted from 1. The retransmit timeout uses
  // it to spread out entries sent together.
  EXPECT_EQ(a.queue_position, 1u);
  EXPECT_EQ(a.state, TX_STATE_IN_FLIGHT);
  EXPECT_EQ(a.tries, 1);
  EXPECT_EQ(channel.tx_ring[1].queue_position, 2u);
  EXPECT_EQ(channel.next_send_at_ms, 1080u);
  EXPECT_EQ(channel.next_tx_seq, 2);
}

TEST(ChannelSend, BusyAndPacingRefusalsLeaveTheRingAlone) {
  Channel channel = new_channel(1000);  // window 2
  channel.pacing_interval_ms = 50;
  ASSERT_TRUE(send_message(channel, 1, {}, 500, 0, 1000));
  // One millisecond early is refused, and the error carries 50, not the 1 ms still left to wait. A
  // send at exactly 50 then goes through and fills the window of 2.
  EXPECT_EQ(send_message(channel, 1, {}, 500, 49, 1000).error(), ChannelError::pacing_delay(50));
  EXPECT_EQ(channel.paced_count, 1u);
  ASSERT_TRUE(send_message(channel, 1, {}, 500, 50, 1000));

  LogCapture log;
  // Busy is checked before pacing: a full ring is reported even when paced.
  EXPECT_EQ(send_message(channel, 1, {}, 500, 60, 1000).error(), ChannelError::Kind::Busy);
  // By 500 the pacing time of 100 has long passed, so the full window alone causes this refusal.
  // Both refusals count as window-full and neither as paced.
  EXPECT_EQ(send_message(channel, 1, {}, 500, 500, 1000).error(), ChannelError::Kind::Busy);
  EXPECT_EQ(channel.window_full_count, 2u);
  EXPECT_EQ(channel.paced_count, 1u);
  EXPECT_EQ(channel.tx_ring.size(), 2u);
  EXPECT_EQ(channel.next_tx_seq, 2);
  // Still 50 + 50 from the last accepted send: refused attempts do not push the next allowed time
  // further out.
  EXPECT_EQ(channel.next_send_at_ms, 100u);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].text, "channel: busy — send rejected");
  EXPECT_EQ(log.lines()[0].fields,
            (decltype(log.lines()[0].fields){{"tx_ring", "2"}, {"window", "2"}, {"window_max", "5"}}));
}

TEST(ChannelSend, SequenceWrapsAfter65535) {
  Channel channel = new_channel(100);
  channel.next_tx_seq = 65535;
  auto last = send_message(channel, 9, {}, 500, 0, 100);
  // Sent in the same millisecond as the one before, which works because no pacing interval has
  // been set on this new channel.
  auto wrapped = send_message(channel, 9, {}, 500, 0, 100);
  ASSERT_TRUE(last && wrapped);
  EXPECT_EQ(*last, envelope_bytes(9, 65535, {}));
  EXPECT_EQ(*wrapped, envelope_bytes(9, 0, {}));
  EXPECT_EQ(channel.next_tx_seq, 1);
}

// ---- Retransmission ----------------------------------------------------------

TEST(ChannelRetransmit, TimeoutsBackOffUntilTheLinkIsGivenUp) {
  // Effective RTT 100, window 16 (fastest tier, never narrowed below its
  // minimum), queue position 1: base 250 + spread 100/16 = 256.25 ms, times
  // 1.5^(tries-1), truncated:
  //   tries 1: 256   2: 384.375 -> 384   3: 576.5625 -> 576   4: 864.84375 -> 864
  //   5: 1297.27 -> 1297   6: 1945.90 -> 1945   7: 2918.85 -> 2918   8: 4378.27 -> 4378
  // Due times are the running sums from the send at 0.
  const std::uint64_t due[] = {256, 640, 1216, 2080, 3377, 5322, 8240};
  Channel channel = new_channel(100);
  auto sent = send_message(channel, 3, pattern(5, 1), 500, 0, 100);
  ASSERT_TRUE(sent);

  for (std::size_t i = 0; i < std::size(due); ++i) {
    SCOPED_TRACE(i);
    // Polling one millisecond early pins the truncated timeout exactly. Each retransmission
    // restarts the entry's clock, which is why the due times add up.
    EXPECT_TRUE(poll_channel_retransmits(channel, due[i] - 1, 100).empty());
    const auto actions = poll_channel_retransmits(channel, due[i], 100);
    ASSERT_EQ(actions.size(), 1u);
    // The action repeats the bytes first sent, under the same sequence. The initial send was try
    // 1, so the action at index 0 reports try 2.
    EXPECT_EQ(actions[0], (ChannelAction{ChannelAction::Kind::Retransmit, *sent, 0, static_cast<std::uint8_t>(i + 2)}));
    EXPECT_EQ(channel.window, 16u);
  }
  // The eighth copy still gets its full wait of 4378 ms before the link is given up; no ninth copy
  // is sent.
  EXPECT_EQ(channel.tx_ring[0].tries, 8);
  EXPECT_TRUE(poll_channel_retransmits(channel, 8240 + 4377, 100).empty());
  const auto last = poll_channel_retransmits(channel, 8240 + 4378, 100);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].kind, ChannelAction::Kind::TearDown);
  EXPECT_EQ(channel.tx_ring[0].state, TX_STATE_GIVEN_UP);
  // Given up for good, however long the node keeps ticking.
  EXPECT_TRUE(poll_channel_retransmits(channel, 1'000'000'000, 100).empty());
  // The given-up entry stays in the ring, and its state is what keeps later polls from acting on
  // it again.
  EXPECT_EQ(channel.tx_ring.size(), 1u);
}

// A proof of any envelope shows the path alive: the tries an envelope spent
// before it (lost copies, or waiting at the receiver behind a lost envelope)
// no longer count towards giving the link up, and the back-off stays at the
// eighth try's. Only 8 tries in a row without any proof end the link, or 255
// in all.
TEST(ChannelRetransmit, ProofsOfOtherEnvelopesKeepALossyLinkUp) {
  Channel channel = new_channel(100);
  ASSERT_TRUE(send_message(channel, 3, pattern(5, 1), 500, 0, 100));
  ASSERT_TRUE(send_message(channel, 3, pattern(5, 2), 500, 0, 100));
  // Set by hand to the limit: without the proof that follows, the next due poll would tear the
  // link down.
  channel.tx_ring[0].tries = 8;
  // The proof is for sequence 1, yet it gives sequence 0 a fresh allowance. Counting restarts from
  // 8 tries, so tries 9 to 16 are permitted.
  ASSERT_TRUE(handle_channel_delivery(channel, 1, 10, 100));
  ASSERT_EQ(channel.tx_ring.size(), 1u);

  std::uint64_t now = 0;
  for (std::uint8_t tries = 9; tries <= 16; ++tries) {
    SCOPED_TRACE(static_cast<int>(tries));
    // A step far beyond any timeout here, so the entry is due at each poll.
    now += 1'000'000;
    const auto actions = poll_channel_retransmits(channel, now, 100);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, ChannelAction::Kind::Retransmit);
    EXPECT_EQ(actions[0].tries, tries);
    // A copy that differs only in its try count. Equal timeouts show that the back-off stops
    // growing after the eighth try, and the lower bound of 3000 ms shows that it has not fallen
    // back to the first try's short wait.
    TxEntry eighth = channel.tx_ring[0];
    eighth.tries = 8;
    EXPECT_EQ(channel_retransmit_timeout_ms(channel, channel.tx_ring[0], 100),
              channel_retransmit_timeout_ms(channel, eighth, 100));
    EXPECT_GT(channel_retransmit_timeout_ms(channel, eighth, 100), 3000u);
  }
  // Eight tries since the last proof: the path is gone.
  const auto last = poll_channel_retransmits(channel, now + 1'000'000, 100);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].kind, ChannelAction::Kind::TearDown);

  Channel worn = new_channel(100);
  ASSERT_TRUE(send_message(worn, 3, {}, 500, 0, 100));
  // Only one try (255 - 254) has been spent since the last progress, so the limit of 8 is not
  // reached and the total of 255 alone must end the link.
  worn.tx_ring[0].tries = 255;
  worn.tx_ring[0].tries_before_progress = 254;
  const auto spent = poll_channel_retransmits(worn, 1'000'000, 100);
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0].kind, ChannelAction::Kind::TearDown);
}

TEST(ChannelRetransmit, QueuePositionSpreadsATimeout) {
  // Position 2 at window 16 and RTT 100: 250 + 12.5 = 262.5 -> due at 262.
  Channel channel = new_channel(100);
  ASSERT_TRUE(send_message(channel, 1, {}, 500, 0, 100));
  ASSERT_TRUE(send_message(channel, 1, {}, 500, 0, 100));
  // Only position 1 is due, at 256. Its retransmission would narrow the window, but 16 is the
  // tier's minimum, so the second entry's spread stays 200 / 16 = 12.5.
  auto at_256 = poll_channel_retransmits(channel, 256, 100);
  ASSERT_EQ(at_256.size(), 1u);
  EXPECT_EQ(at_256[0].sequence, 0);
  EXPECT_TRUE(poll_channel_retransmits(channel, 261, 100).empty());
  // Sequence 0 restarted its clock at 256, so sequence 1 is alone in being due here.
  auto at_262 = poll_channel_retransmits(channel, 262, 100);
  ASSERT_EQ(at_262.size(), 1u);
  EXPECT_EQ(at_262[0].sequence, 1);
}

TEST(ChannelRetransmit, TimeoutFloorAppliesToShortRtts) {
  // RTT 10: 2.5 x 10 = 25 is lifted to 100; spread 10/16 = 0.625 -> 100.625 -> 100.
  Channel channel = new_channel(10);
  // Sending at 5000 rather than 0 shows that the timeout runs from the send time and not from the
  // start of the clock.
  ASSERT_TRUE(send_message(channel, 1, {}, 500, 5000, 10));
  EXPECT_TRUE(poll_channel_retransmits(channel, 5099, 10).empty());
  EXPECT_EQ(poll_channel_retransmits(channel, 5100, 10).size(), 1u);
}

TEST(ChannelRetransmit, TearDownStopsThePollAndEveryActionNarrowsTheWindow) {
  // Builds ring entries directly, going round the window and pacing checks of send_message. State
  // and send time keep their defaults, which leaves the entry in flight and long overdue at the
  // poll time used below.
  auto entry = [](std::uint16_t seq, std::uint8_t tries) {
    TxEntry e;
    e.payload = {0xEE};
    e.sequence = seq;
    e.queue_position = 1;
    e.tries = tries;
    return e;
  };
  struct Case {
    const char* name;
    std::uint64_t window;
    // May be longer than kinds: entries past a tear-down produce no action.
    std::vector<std::uint8_t> tries;  // of the ring's entries, all long due
    std::vector<ChannelAction::Kind> kinds;
    std::uint64_t window_after;
    std::uint64_t pacing_after;
  };
  using K = ChannelAction::Kind;
  // Link RTT 500 (tier 2..12), srtt 500. Each action: window - 1 within the
  // tier, then pacing = 500 / window; doublings (entries retried from a
  // second try or later) multiply pacing by 2^doublings, capped at 500.
  const Case cases[] = {
      // 10 -> 9 -> 8 -> 7; pacing 500/7 = 71; two doublings: 71 x 4 = 284.
      {"three retransmits", 10, {1, 2, 3}, {K::Retransmit, K::Retransmit, K::Retransmit}, 7, 284},
      // 3 -> 2 -> 2 -> 2; 500/2 = 250; three doublings: 2000, capped at 500.
      {"backoff capped at the rtt", 3, {2, 2, 2}, {K::Retransmit, K::Retransmit, K::Retransmit}, 2, 500},
      // One retransmit, then the tear-down; the third entry is left alone.
      // Two reductions: 10 -> 8; 500/8 = 62; one doubling: 124.
      {"tear-down ends the poll", 10, {3, 8, 1}, {K::Retransmit, K::TearDown}, 8, 124},
      // The tear-down alone still narrows once: 10 -> 9; 500/9 = 55.
      {"tear-down first", 10, {8, 8}, {K::TearDown}, 9, 55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The RTT of 500 sets both the tier, 2..12, and the smoothed RTT that pacing is computed from.
    Channel channel = new_channel(500);
    channel.window = c.window;
    for (std::size_t i = 0; i < c.tries.size(); ++i) {
      channel.tx_ring.push_back(entry(static_cast<std::uint16_t>(i), c.tries[i]));
    }
    const auto actions = poll_channel_retransmits(channel, 1'000'000, 500);
    ASSERT_EQ(actions.size(), c.kinds.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(actions[i].kind, c.kinds[i]);
      if (c.kinds[i] == K::Retransmit) {
        EXPECT_EQ(actions[i].sequence, i);
        EXPECT_EQ(actions[i].tries, c.tries[i] + 1);
        EXPECT_EQ(actions[i].envelope, envelope_bytes(0, static_cast<std::uint16_t>(i), Bytes{0xEE}));
        EXPECT_EQ(channel.tx_ring[i].sent_at_ms, 1'000'000u);
      }
    }
    EXPECT_EQ(channel.window, c.window_after);
    EXPECT_EQ(channel.pacing_interval_ms, c.pacing_after);
    // Starts behind the last action, so it covers just the entries that the tear-down cut off and
    // does nothing when the whole ring was retransmitted.
    for (std::size_t i = actions.size(); i < c.tries.size(); ++i) {
      EXPECT_EQ(channel.tx_ring[i].tries, c.tries[i]) << "entry after the tear-down was touched";
      EXPECT_EQ(channel.tx_ring[i].state, TX_STATE_IN_FLIGHT);
    }
  }
}

TEST(ChannelRetransmit, NothingDueChangesNothing) {
  Channel channel = new_channel(500);
  // Values a recalculation would disturb: narrowing would give a window of 6, and pacing would
  // become 500 / 6 = 83 instead of 3.
  channel.window = 7;
  channel.pacing_interval_ms = 3;
  ASSERT_TRUE(send_message(channel, 1, {}, 500, 0, 500));
  EXPECT_TRUE(poll_channel_retransmits(channel, 10, 500).empty());
  EXPECT_EQ(channel.window, 7u);
  EXPECT_EQ(channel.pacing_interval_ms, 3u);
}

// ---- Delivery ----------------------------------------------------------------

TEST(ChannelDelivery, SamplesFirstTransmissionsOnly) {
  Channel channel = new_channel(0);  // no RTT yet: fastest tier, window 16
  ASSERT_TRUE(send_message(channel, 1, pattern(10, 0), 500, 1000, 0));
  // Sample 300: srtt = 300, rttvar = 150. Link RTT 300 -> tier 2..12, the
  // window 16 is clamped to 12 and cannot grow; pacing 300 / 12 = 25.
  ASSERT_TRUE(handle_channel_delivery(channel, 0, 1300, 300));
  EXPECT_EQ(channel.srtt_ms, 300.0);
  EXPECT_EQ(channel.rttvar_ms, 150.0);
  EXPECT_EQ(channel.min_rtt_ms, 300u);
  EXPECT_EQ(channel.window, 12u);
  EXPECT_EQ(channel.pacing_interval_ms, 25u);
  // Counts whole envelopes, header included: 10 + 6 = 16. The empty message acknowledged next adds
  // 6 to make 22.
  EXPECT_EQ(channel.bytes_delivered, 16u);
  EXPECT_TRUE(channel.tx_ring.empty());

  // Sample 100: rttvar = 0.75 x 150 + 0.25 x |300 - 100| = 162.5;
  // srtt = 0.875 x 300 + 0.125 x 100 = 275; pacing 275 / 12 = 22.
  ASSERT_TRUE(send_message(channel, 1, {}, 500, 2000, 300));
  ASSERT_TRUE(handle_channel_delivery(channel, 1, 2100, 300));
  EXPECT_EQ(channel.srtt_ms, 275.0);
  EXPECT_EQ(channel.rttvar_ms, 162.5);
  EXPECT_EQ(channel.min_rtt_ms, 100u);
  EXPECT_EQ(channel.pacing_interval_ms, 22u);
  EXPECT_EQ(channel.bytes_delivered, 22u);

  // A retransmitted envelope, and one acknowledged in the millisecond it
  // was sent, give no sample.
  ASSERT_TRUE(send_message(channel, 1, {}, 500, 3000, 300));
  // 3022 is the earliest time allowed after the send at 3000, given the pacing of 22 ms.
  ASSERT_TRUE(send_message(channel, 1, {}, 500, 3022, 300));
  // Makes sequence 2 look retransmitted. Its proof could belong to either copy, so the apparent
  // 900 ms says nothing reliable about the RTT.
  channel.tx_ring[0].tries = 2;
  ASSERT_TRUE(handle_channel_delivery(channel, 2, 3900, 300));
  ASSERT_TRUE(handle_channel_delivery(channel, 3, 3022, 300));
  EXPECT_EQ(channel.srtt_ms, 275.0);
  EXPECT_EQ(channel.rttvar_ms, 162.5);
  EXPECT_EQ(channel.min_rtt_ms, 100u);
  // Envelopes without an RTT sample still count as delivered: 22 + 6 + 6.
  EXPECT_EQ(channel.bytes_delivered, 34u);
}

TEST(ChannelDelivery, WindowGrowsWithinItsTierAndAckMayComeOutOfOrder) {
  Channel channel = new_channel(1000);  // window 2, tier 2..5
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(send_message(channel, 1, {}, 500, 0, 1000));
  // Acknowledges the newer of two outstanding envelopes. The entry is found by its sequence, not
  // taken from the front, so sequence 0 stays queued.
  ASSERT_TRUE(handle_channel_delivery(channel, 1, 1000, 1000));
  EXPECT_EQ(channel.window, 3u);
  ASSERT_EQ(channel.tx_ring.size(), 1u);
  EXPECT_EQ(channel.tx_ring[0].sequence, 0);
  // Pacing is now 1000 / 3 = 333 ms.
  for (std::uint64_t at : {2000, 3000}) ASSERT_TRUE(send_message(channel, 1, {}, 500, at, 1000));
  // The link RTT passed in stays 1000, which holds the tier at 2..5 even though sequence 0 took
  // 4000 ms to be acknowledged.
  for (std::uint16_t seq : {0, 2, 3}) ASSERT_TRUE(handle_channel_delivery(channel, seq, 4000, 1000));
  EXPECT_EQ(channel.window, 5u);  // 4, 5, then held at the maximum
}

TEST(ChannelDelivery, DuplicateAckIsIgnored) {
  Channel channel = new_channel(1000);
  ASSERT_TRUE(send_message(channel, 1, {}, 500, 0, 1000));
  ASSERT_TRUE(handle_channel_delivery(channel, 0, 10, 1000));
  // A full copy taken after the first proof removed the entry, so any effect of the second proof
  // shows as a difference.
  const Channel before = channel;
  LogCapture log;
  EXPECT_FALSE(handle_channel_delivery(channel, 0, 20, 1000));
  EXPECT_EQ(channel.window, before.window);
  EXPECT_EQ(channel.srtt_ms, before.srtt_ms);
  EXPECT_EQ(channel.bytes_delivered, before.bytes_delivered);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "channel: delivered — seq not found (duplicate ACK?)");
}

// ---- Receiving ---------------------------------------------------------------

struct Arrival {
  std::uint16_t sequence;
  // Used both as the one-byte payload and as the packet hash, so a test can tell whether an
  // envelope and its hash stayed together.
  std::uint8_t hash_tag;
};

std::expected<ChannelReceive, ChannelError> arrive(Channel& channel, Arrival a) {
  return receive_envelope(channel, envelope_bytes(0x10, a.sequence, Bytes{a.hash_tag}), hash_of(a.hash_tag));
}

// Drains up to limit envelopes and reduces them to pairs of sequence and tag, checking on the way
// that each payload still belongs to its hash.
std::vector<std::pair<std::uint16_t, std::uint8_t>> drained(Channel& channel, std::size_t limit) {
  std::vector<std::pair<std::uint16_t, std::uint8_t>> out;
  for (const HeldEnvelope& held : drain_in_order(channel, limit)) {
    EXPECT_EQ(held.envelope.payload, Bytes{held.packet_hash[0]});
    out.emplace_back(held.envelope.sequence, held.packet_hash[0]);
  }
  return out;
}

TEST(ChannelReceive, EarlyEnvelopesWaitForTheGap) {
  Channel channel = new_channel(100);
  EXPECT_EQ(arrive(channel, {1, 0xA1})->kind, R::Buffered);
  EXPECT_EQ(arrive(channel, {2, 0xA2})->kind, R::Buffered);
  EXPECT_EQ(arrive(channel, {1, 0xB1})->kind, R::BufferedAgain);  // newer copy replaces the held one
  EXPECT_EQ(arrive(channel, {4, 0xA4})->kind, R::Buffered);
  // Three envelopes are held, but nothing may come out while sequence 0, the next expected, is
  // missing.
  EXPECT_TRUE(drained(channel, 100).empty());

  auto in_order = arrive(channel, {0, 0xA0});
  ASSERT_TRUE(in_order);
  EXPECT_EQ(in_order->kind, R::InOrder);
  // The in-order envelope is handed back in the result itself and does not pass through the ring;
  // draining yields only those that follow it.
  EXPECT_EQ(in_order->envelope, (Envelope{0x10, 0, Bytes{0xA0}}));
  EXPECT_EQ(channel.next_rx_seq, 1);

  // Sequence 1 is ready now, so an empty result comes from the limit of 0 alone.
  EXPECT_TRUE(drained(channel, 0).empty());
  EXPECT_EQ(drained(channel, 1), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{1, 0xB1}}));
  // Stops at the gap left by sequence 3.
  EXPECT_EQ(drained(channel, 100), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{2, 0xA2}}));
  EXPECT_EQ(channel.next_rx_seq, 3);
  EXPECT_EQ(arrive(channel, {3, 0xA3})->kind, R::InOrder);
  EXPECT_EQ(drained(channel, 100), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{4, 0xA4}}));
  EXPECT_EQ(channel.next_rx_seq, 5);
  EXPECT_TRUE(channel.rx_ring.empty());
}

TEST(ChannelReceive, DistanceDecidesAroundTheWrap) {
  struct Case {
    std::uint16_t next_rx;
    std::uint16_t sequence;
    std::expected<R, ChannelError> outcome;
    // Slots are indexed by distance, so buffering an envelope d ahead grows an empty ring to d + 1
    // slots: 1 ahead gives 2, and 511 ahead gives 512.
    std::size_t ring_after;
  };
  // The outcome depends on (sequence - next_rx) modulo 65536: 0 is in order, 1 to 511 is buffered,
  // 512 to 32767 is refused as too far ahead, and 32768 or more counts as behind. For 65400 and
  // 375 the distance is 375 + 65536 - 65400 = 511, the last slot.
  const Case cases[] = {
      {65535, 0, R::Buffered, 2},       // 1 ahead across the wrap
      {65535, 65534, R::Duplicate, 0},  // 1 behind
      {65535, 65535, R::InOrder, 0},
      {0, 65535, R::Duplicate, 0},         // 65535 ahead = 1 behind
      {100, 100 + 511, R::Buffered, 512},  // last bufferable slot
      {100, 100 + 512, std::unexpected(ChannelError::Kind::RxRingFull), 0},
      {65400, 375, R::Buffered, 512},  // 65400 + 511 - 65536
      {65400, 376, std::unexpected(ChannelError::Kind::RxRingFull), 0},
      {7, 7 + 32767, std::unexpected(ChannelError::Kind::RxRingFull), 0},
      {7, 7 + 32768, R::Duplicate, 0},  // half the sequence space: behind
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.next_rx << " <- " << c.sequence);
    Channel channel = new_channel(100);
    channel.next_rx_seq = c.next_rx;
    auto got = arrive(channel, {c.sequence, 1});
    ASSERT_EQ(got.has_value(), c.outcome.has_value());
    if (got) {
      EXPECT_EQ(got->kind, *c.outcome);
    } else {
      EXPECT_EQ(got.error(), c.outcome.error());
    }
    EXPECT_EQ(channel.rx_ring.size(), c.ring_after);
    // The comparison adds 1 only for an in-order arrival, and the cast wraps 65535 + 1 to 0 as the
    // channel does.
    EXPECT_EQ(channel.next_rx_seq, static_cast<std::uint16_t>(c.next_rx + (got && got->kind == R::InOrder)));
  }
}

TEST(ChannelReceive, DrainCarriesOnAcrossTheWrap) {
  Channel channel = new_channel(100);
  channel.next_rx_seq = 65534;
  // Sequence 0 is 2 ahead of 65534 and 65535 is 1 ahead, so they are held in that order although 0
  // arrived first and is the smaller number.
  EXPECT_EQ(arrive(channel, {0, 0xC0})->kind, R::Buffered);
  EXPECT_EQ(arrive(channel, {65535, 0xCF})->kind, R::Buffered);
  EXPECT_EQ(arrive(channel, {65534, 0xCE})->kind, R::InOrder);
  EXPECT_EQ(drained(channel, 10), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{65535, 0xCF}, {0, 0xC0}}));
  EXPECT_EQ(channel.next_rx_seq, 1);
}

TEST(ChannelReceive, InOrderArrivalDropsAStaleFrontSlot) {
  // The front slot of a ring that grew for later sequences stands for the
  // in-order sequence; it goes with the arrival so slot i keeps meaning
  // next_rx_seq + i.
  Channel channel = new_channel(100);
  EXPECT_EQ(arrive(channel, {2, 0xA2})->kind, R::Buffered);
  // Slots 0 and 1 stand empty for the missing sequences 0 and 1; sequence 2 sits in slot 2.
  ASSERT_EQ(channel.rx_ring.size(), 3u);
  EXPECT_EQ(arrive(channel, {0, 0xA0})->kind, R::InOrder);
  ASSERT_EQ(channel.rx_ring.size(), 2u);
  // With next_rx_seq now 1, slot 0 stands for the still missing sequence 1 and slot 1 for sequence
  // 2. Had the front slot stayed, sequence 2 would be taken for 3.
  EXPECT_FALSE(channel.rx_ring[0].has_value());
  ASSERT_TRUE(channel.rx_ring[1].has_value());
  EXPECT_EQ(channel.rx_ring[1]->envelope.sequence, 2);
}

}  // namespace
}  // namespace quonet_core::link
