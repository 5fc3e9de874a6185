#pragma once
// LoRa time on air, as the radio interfaces and the airtime budgets count it.

#include <cstddef>
#include <cstdint>

namespace quonet_std::interfaces::radio {

// Time on air of one LoRa frame of `payload_bytes` with an explicit header
// and the payload CRC on, in whole milliseconds rounded up. `coding_rate` is
// the denominator (5 to 8 for 4/5 to 4/8). 0 when the bandwidth is 0 or the
// spreading factor is outside 1 to 63.
std::uint64_t lora_airtime_ms(std::size_t payload_bytes, std::uint32_t bandwidth_hz, std::uint8_t spreading_factor,
                              std::uint8_t coding_rate, std::uint16_t preamble_symbols);

}  // namespace quonet_std::interfaces::radio
