#pragma once
// The LoRa settings every radio of the system is held to: the settings
// record, the check against what a LoRa modem accepts, the EU 868 MHz
// narrow sub-bands and the TX power used when none is configured.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quonet_std::radio {

inline constexpr std::string_view RADIO_LOG = "quonet_std::radio";

inline constexpr std::uint32_t RADIO_MIN_FREQUENCY_HZ = 137'000'000;
inline constexpr std::uint32_t RADIO_MAX_FREQUENCY_HZ = 3'000'000'000;
inline constexpr std::uint8_t RADIO_MAX_TX_POWER_DBM = 37;
// What the boards' power amplifier gives at most.
inline constexpr std::uint8_t BOARD_MAX_TX_POWER_DBM = 22;

// The ten bandwidths a LoRa modem offers, in Hz.
inline constexpr std::uint32_t LORA_BANDWIDTHS[] = {7800,  10400, 15600,  20800,  31250,
                                                    41700, 62500, 125000, 250000, 500000};

struct RadioParams {
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t tx_power = 0;
  // No TX power was configured: the modem may confirm a lower one.
  bool tx_power_defaulted = false;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  // Hundredths of a percent of airtime; sent to the modem only when present.
  std::optional<std::uint16_t> airtime_limit_short;
  std::optional<std::uint16_t> airtime_limit_long;
};

enum class RadioParamError : std::uint8_t {
  Frequency = 0,
  Bandwidth = 1,
  TxPower = 2,
  SpreadingFactor = 3,
  NoCarrierSense = 4,  // SF 5 and 6
  CodingRate = 5,
};

std::string display_text(RadioParamError error);

// The first setting out of range, in the order frequency, bandwidth, TX
// power, spreading factor, coding rate.
std::expected<void, RadioParamError> validate_radio_params(std::uint32_t frequency, std::uint32_t bandwidth,
                                                           std::uint8_t tx_power, std::uint8_t spreading_factor,
                                                           std::uint8_t coding_rate);

// The name of the first EU 868 MHz narrow sub-band (at most 25 kHz channel
// spacing) the channel's signal overlaps, or none.
std::optional<std::string_view> eu868_sub_band(std::uint32_t frequency, std::uint32_t bandwidth);

// The TX power to use: a configured one unchanged (warned about above the
// regional limit), else the regional limit capped by the board maximum.
std::uint8_t resolve_vnode_radio_config(bool tx_power_configured, std::int8_t configured_tx_power,
                                        std::uint32_t frequency);

}  // namespace quonet_std::radio
