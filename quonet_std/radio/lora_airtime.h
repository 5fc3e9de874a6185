#pragma once
// LoRa timing, as the radio interfaces, their builders and the airtime
// budgets count it: time on air, nominal bitrate, preamble length and the
// CSMA slot. Durations are whole milliseconds; bandwidths are in Hz; a
// coding rate is the denominator (5 to 8 for 4/5 to 4/8). Every function is
// total: settings that make no sense give a fixed fallback, never a fault.

#include <cstddef>
#include <cstdint>

namespace quonet_std::radio {

// The largest payload of one LoRa frame a VNode sends: one byte of each
// 255-byte frame is the modem's own header.
inline constexpr std::size_t LORA_FRAME_PAYLOAD = 254;
// The VNode hardware MTU: exactly two full LoRa frames.
inline constexpr std::size_t VNODE_HW_MTU = 508;

// Time on air of one LoRa frame of `payload_bytes` with an explicit header
// and the payload CRC on, in whole milliseconds rounded up. 0 when the
// bandwidth is 0 or the spreading factor is outside 1 to 63.
std::uint64_t lora_airtime_ms(std::size_t payload_bytes, std::uint32_t bandwidth_hz, std::uint8_t spreading_factor,
                              std::uint8_t coding_rate, std::uint16_t preamble_symbols);

// Time on air of a payload sent by a VNode: one header byte per LoRa frame,
// payloads over 254 bytes split into frames of at most 254 payload bytes,
// each frame rounded up on its own. 0 for invalid settings as above.
std::uint64_t lora_airtime_split_ms(std::size_t payload_bytes, std::uint32_t bandwidth_hz,
                                    std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                    std::uint16_t preamble_symbols);

// Bits per second of the modulation itself, BW x 4 x SF / (CR x 2^SF),
// rounded down; 0 when the coding rate or bandwidth is 0 or the spreading
// factor is outside 1 to 63.
std::uint64_t lora_raw_bitrate(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor, std::uint8_t coding_rate);

// Bits per second of a 183-byte payload sent as one 184-byte frame, rounded
// down; 0 when that frame's time on air is 0.
std::uint64_t lora_nominal_bitrate(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                   std::uint16_t preamble_symbols);

// Preamble length in symbols that covers one carrier-sense slot (6 ms above
// 30 kbit/s, else 24 ms), at least 18; 18 for invalid settings.
std::uint16_t vnode_preamble_symbols(std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                     std::uint32_t bandwidth_hz);

// The CSMA slot time: twelve symbol times, at most 100 ms; short symbols
// (under 2 ms) use the carrier-sense slot of vnode_preamble_symbols instead.
// 100 for invalid settings.
std::uint64_t csma_slot_time_ms(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor, std::uint8_t coding_rate);

}  // namespace quonet_std::radio
