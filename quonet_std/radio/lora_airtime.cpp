/*
 * Turns a LoRa modem's settings into times and rates, in integer arithmetic and without shared
 * state. The time on air of one frame is the base: the split time adds up such frames, and the
 * nominal bitrate divides a fixed payload by one. The raw bitrate instead picks the carrier-sense
 * slot, from which the preamble length and the slot time of short symbols follow. Unusable
 * settings return early, before they reach a division or a shift.
 */
#include "quonet_std/radio/lora_airtime.h"

#include <algorithm>
#include <limits>

#include "quonet_core/saturating.h"

namespace quonet_std::radio {

namespace {

bool spreading_factor_usable(std::uint8_t spreading_factor) { return spreading_factor >= 1 && spreading_factor <= 63; }

// The carrier-sense slot a modem of this bitrate listens for.
std::uint64_t carrier_sense_slot_ms(std::uint64_t bitrate) { return bitrate > 30000 ? 6 : 24; }

}  // namespace

// For 20 bytes at 125 kHz, SF 7, coding rate 5 and 18 preamble symbols, a symbol lasts 1024 us and
// the preamble 1024 x 89 / 4 = 22784 us. The numerator 176 over 28 rounds up to 7 blocks, so 8 + 7
// x 5 = 43 payload symbols follow. The sum of 66816 us is returned as 67.
std::uint64_t lora_airtime_ms(std::size_t payload_bytes, std::uint32_t bandwidth_hz, std::uint8_t spreading_factor,
                              std::uint8_t coding_rate, std::uint16_t preamble_symbols) {
  if (bandwidth_hz == 0 || !spreading_factor_usable(spreading_factor)) return 0;
  // 2^63 microseconds times a million overflows 64 bits; the whole formula
  // runs in 128 bits and saturates at the end.
  using Wide = unsigned __int128;
  using SignedWide = __int128;
  const unsigned sf = spreading_factor;
  // From SF 11 up a symbol counts two bits fewer: SF 11 divides by 4 x 9 = 36, not 44.
  const unsigned de = sf > 10 ? 1 : 0;
  const Wide symbol_us = (Wide{1'000'000} << sf) / bandwidth_hz;
  const Wide preamble_us = symbol_us * (Wide{4} * preamble_symbols + 17) / 4;

  // Signed, because a short payload at a high factor falls below zero: 0 bytes at SF 12 give 0 -
  // 48 + 44 = -4, which leaves just the 8 fixed symbols.
  const SignedWide numerator = SignedWide{8} * static_cast<SignedWide>(payload_bytes) - SignedWide{4} * sf + 44;
  Wide payload_symbols = 8;
  if (numerator > 0) {
    const SignedWide denominator = SignedWide{4} * (static_cast<SignedWide>(sf) - 2 * de);
    const Wide blocks = static_cast<Wide>((numerator + denominator - 1) / denominator);
    // A coding rate below 5 counts as 5.
    payload_symbols += blocks * std::max<unsigned>(coding_rate, 5);
  }
  const Wide total_us = preamble_us + payload_symbols * symbol_us;
  const Wide ms = (total_us + 999) / 1000;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  return ms > most ? most : static_cast<std::uint64_t>(ms);
}

std::uint64_t lora_airtime_split_ms(std::size_t payload_bytes, std::uint32_t bandwidth_hz,
                                    std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                    std::uint16_t preamble_symbols) {
  if (bandwidth_hz == 0 || !spreading_factor_usable(spreading_factor)) return 0;
  const auto frame = [&](std::size_t bytes) {
    return lora_airtime_ms(bytes, bandwidth_hz, spreading_factor, coding_rate, preamble_symbols);
  };
  if (payload_bytes <= LORA_FRAME_PAYLOAD) return frame(payload_bytes + 1);
  // 508 bytes make two 255-byte frames and no third; 300 bytes make one of 255 and one of 47.
  const std::uint64_t full_frames = payload_bytes / LORA_FRAME_PAYLOAD;
  const std::size_t rest = payload_bytes % LORA_FRAME_PAYLOAD;
  std::uint64_t total = quonet_core::saturating_mul(full_frames, frame(LORA_FRAME_PAYLOAD + 1));
  if (rest != 0) total = quonet_core::saturating_add(total, frame(rest + 1));
  return total;
}

std::uint64_t lora_raw_bitrate(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor, std::uint8_t coding_rate) {
  if (bandwidth_hz == 0 || coding_rate == 0 || !spreading_factor_usable(spreading_factor)) return 0;
  using Wide = unsigned __int128;
  const Wide bits = Wide{bandwidth_hz} * 4 * spreading_factor;
  const Wide per = Wide{coding_rate} << spreading_factor;
  return static_cast<std::uint64_t>(bits / per);
}

std::uint64_t lora_nominal_bitrate(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                   std::uint16_t preamble_symbols) {
  // 183 payload bytes and the header byte, as one frame: 183 x 8 x 1000 bits.
  const std::uint64_t ms = lora_airtime_ms(184, bandwidth_hz, spreading_factor, coding_rate, preamble_symbols);
  return ms == 0 ? 0 : 1'464'000 / ms;
}

std::uint16_t vnode_preamble_symbols(std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                     std::uint32_t bandwidth_hz) {
  constexpr std::uint16_t fewest = 18;
  if (coding_rate == 0 || spreading_factor < 1 || spreading_factor > 12 || bandwidth_hz == 0) return fewest;
  const std::uint64_t slot_ms = carrier_sense_slot_ms(lora_raw_bitrate(bandwidth_hz, spreading_factor, coding_rate));
  const std::uint64_t per_symbol = std::uint64_t{1000} << spreading_factor;
  // Rounded up so the preamble is no shorter than the slot: 24 ms at 125 kHz and SF 7 is 3000000 /
  // 128000, so 24 symbols.
  const std::uint64_t symbols = (slot_ms * bandwidth_hz + per_symbol - 1) / per_symbol;
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(symbols, fewest, 65535));
}

std::uint64_t csma_slot_time_ms(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor, std::uint8_t coding_rate) {
  if (coding_rate == 0 || bandwidth_hz == 0 || spreading_factor < 1 || spreading_factor > 31) return 100;
  const std::uint64_t symbol_us = (std::uint64_t{1'000'000} << spreading_factor) / bandwidth_hz;
  if (symbol_us < 2000) return carrier_sense_slot_ms(lora_raw_bitrate(bandwidth_hz, spreading_factor, coding_rate));
  // Twelve symbols in milliseconds, 12 x us / 1000, reduced to 3 x us / 250: at 125 kHz, SF 9
  // gives 49 and SF 11 reaches the cap.
  return std::min<std::uint64_t>(3 * symbol_us / 250, 100);
}

}  // namespace quonet_std::radio
