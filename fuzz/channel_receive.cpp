// Channel envelopes arrive decrypted from the peer of a link. The input is a
// run of records (a length byte, then that many bytes of envelope), each
// received in turn and followed by a drain. Beyond memory errors this checks
// the receive ring's bounds and that slot i always holds sequence
// next_rx_seq + i, and that drained envelopes come out consecutively.

#include <cstddef>
#include <cstdint>

#include "quonet_core/link/channel.h"

namespace {

void channel_receive_fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

void channel_receive_fuzz_ring_ok(const quonet_core::link::Channel& channel) {
  channel_receive_fuzz_check(channel.rx_ring.size() <= quonet_core::link::CHANNEL_RX_RING_CAP);
  for (std::size_t i = 0; i < channel.rx_ring.size(); ++i) {
    const auto& slot = channel.rx_ring[i];
    if (!slot) continue;
    channel_receive_fuzz_check(slot->envelope.sequence == static_cast<std::uint16_t>(channel.next_rx_seq + i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quonet_core::link;
  Channel channel = new_channel(100);
  const quonet_core::ByteView input(data, size);
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t length = input[at++];
    const std::size_t n = length < input.size() - at ? length : input.size() - at;
    quonet_core::Hash32 packet_hash{};
    packet_hash[0] = static_cast<std::uint8_t>(at);
    const std::uint16_t expected = channel.next_rx_seq;
    auto outcome = receive_envelope(channel, input.subspan(at, n), packet_hash);
    at += n;
    if (outcome && outcome->kind == ChannelReceive::Kind::InOrder) {
      channel_receive_fuzz_check(outcome->envelope.sequence == expected);
    }
    channel_receive_fuzz_ring_ok(channel);
    std::uint16_t next = channel.next_rx_seq;
    for (const HeldEnvelope& held : drain_in_order(channel, length % 8)) {
      channel_receive_fuzz_check(held.envelope.sequence == next);
      next = static_cast<std::uint16_t>(next + 1);
    }
    channel_receive_fuzz_check(next == channel.next_rx_seq);
    channel_receive_fuzz_ring_ok(channel);
  }
  return 0;
}
