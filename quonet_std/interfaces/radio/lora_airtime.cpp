/*
 * Computes LoRa frame airtime in integer arithmetic: symbol time, then preamble and payload
 * symbols, then a round-up to milliseconds.
 */
#include "quonet_std/interfaces/radio/lora_airtime.h"

#include <algorithm>
#include <limits>

namespace quonet_std::interfaces::radio {

std::uint64_t lora_airtime_ms(std::size_t payload_bytes, std::uint32_t bandwidth_hz, std::uint8_t spreading_factor,
                              std::uint8_t coding_rate, std::uint16_t preamble_symbols) {
  if (bandwidth_hz == 0 || spreading_factor < 1 || spreading_factor > 63) return 0;
  // 2^63 microseconds times a million overflows 64 bits; the whole formula
  // runs in 128 bits and saturates at the end.
  using Wide = unsigned __int128;
  using SignedWide = __int128;
  const unsigned sf = spreading_factor;
  // Above spreading factor 10 the divisor for payload blocks uses the spreading factor less 2, so
  // a block carries fewer payload bits.
  const unsigned de = sf > 10 ? 1 : 0;
  const Wide symbol_us = (Wide{1'000'000} << sf) / bandwidth_hz;
  const Wide preamble_us = symbol_us * (Wide{4} * preamble_symbols + 17) / 4;

  // With 10 bytes, factor 7, 125000 Hz, rate 5 and 8 preamble symbols: a symbol is 1024 us, the
  // preamble 12544 us, the numerator 96 over 28 gives 4 blocks, so 28 symbols, 41216 us in total
  // and 42 ms returned.
  const SignedWide numerator = SignedWide{8} * static_cast<SignedWide>(payload_bytes) - SignedWide{4} * sf + 44;
  Wide payload_symbols = 8;
  // An empty payload at factor 12 gives -4 here, and the frame keeps just the 8 base symbols.
  if (numerator > 0) {
    const SignedWide denominator = SignedWide{4} * (static_cast<SignedWide>(sf) - 2 * de);
    const Wide blocks = static_cast<Wide>((numerator + denominator - 1) / denominator);
    payload_symbols += blocks * std::max<unsigned>(coding_rate, 5);
  }
  const Wide total_us = preamble_us + payload_symbols * symbol_us;
  const Wide ms = (total_us + 999) / 1000;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  return ms > most ? most : static_cast<std::uint64_t>(ms);
}

}  // namespace quonet_std::interfaces::radio
