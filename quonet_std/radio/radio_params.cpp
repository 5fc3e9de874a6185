/*
 * Checks LoRa settings and works out what the EU rules mean for a frequency, from two constant
 * tables. One table holds narrow sub-bands, tested against the whole width of a signal; the other
 * holds power limits, looked up by centre frequency alone. The functions do not call one another,
 * so choosing a TX power does not validate the other settings. The power choice also logs how it
 * was reached.
 */
#include "quonet_std/radio/radio_params.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "quonet_core/log.h"

namespace quonet_std::radio {

namespace {

namespace log = quonet_core::log;

struct NarrowSubBand {
  std::uint32_t low;
  std::uint32_t high;
  std::string_view name;
};

// Must stay in ascending order without overlaps: eu868_sub_band stops at the first band that ends
// above the signal's lower edge.
constexpr NarrowSubBand EU868_NARROW_SUB_BANDS[] = {
    {868'600'000, 868'700'000, "868.6-868.7 MHz"},  {869'200'000, 869'250'000, "869.2-869.25 MHz"},
    {869'250'000, 869'300'000, "869.25-869.3 MHz"}, {869'300'000, 869'400'000, "869.3-869.4 MHz"},
    {869'650'000, 869'700'000, "869.65-869.7 MHz"},
};

// ERP limits of the regional rules; each range holds its lower edge and not
// its upper one.
struct ErpLimit {
  std::uint32_t from;
  std::uint32_t to;
  std::uint8_t dbm;
};

constexpr ErpLimit ERP_LIMITS[] = {
    {433'050'000, 434'790'000, 10}, {863'000'000, 868'600'000, 14}, {868'700'000, 869'200'000, 14},
    {869'400'000, 869'650'000, 27}, {869'700'000, 870'000'000, 14},
};

// No value means that no range holds the frequency, not that the limit is 0. The upper edge is
// outside: 869.4 MHz gives 27, 869.65 MHz gives none.
std::optional<std::uint8_t> erp_limit(std::uint32_t frequency) {
  for (const ErpLimit& l : ERP_LIMITS) {
    if (frequency >= l.from && frequency < l.to) return l.dbm;
  }
  return std::nullopt;
}

}  // namespace

std::string display_text(RadioParamError error) {
  switch (error) {
    case RadioParamError::Frequency:
      return "frequency out of range (137 MHz - 3 GHz)";
    case RadioParamError::Bandwidth:
      return "invalid bandwidth";
    case RadioParamError::TxPower:
      return fmt::format("TX power out of range (0-{} dBm)", RADIO_MAX_TX_POWER_DBM);
    case RadioParamError::SpreadingFactor:
      return "spreading factor out of range (7-12)";
    case RadioParamError::NoCarrierSense:
      return "SF5 and SF6 have no published channel-activity-detection threshold, so the driver cannot "
             "carrier-sense at them (7-12)";
    case RadioParamError::CodingRate:
      return "coding rate out of range (5-8)";
  }
  // Reached just for a value outside the enumeration, as every named error returns above.
  return "invalid radio setting";
}

std::expected<void, RadioParamError> validate_radio_params(std::uint32_t frequency, std::uint32_t bandwidth,
                                                           std::uint8_t tx_power, std::uint8_t spreading_factor,
                                                           std::uint8_t coding_rate) {
  if (frequency < RADIO_MIN_FREQUENCY_HZ || frequency > RADIO_MAX_FREQUENCY_HZ)
    return std::unexpected(RadioParamError::Frequency);
  // The bandwidth must equal a listed value exactly; nothing is rounded to the nearest one.
  if (std::find(std::begin(LORA_BANDWIDTHS), std::end(LORA_BANDWIDTHS), bandwidth) == std::end(LORA_BANDWIDTHS))
    return std::unexpected(RadioParamError::Bandwidth);
  if (tx_power > RADIO_MAX_TX_POWER_DBM) return std::unexpected(RadioParamError::TxPower);
  // Tested before the general range, which would otherwise report 5 and 6 as plain out of range
  // and hide the real reason.
  if (spreading_factor == 5 || spreading_factor == 6) return std::unexpected(RadioParamError::NoCarrierSense);
  if (spreading_factor < 7 || spreading_factor > 12) return std::unexpected(RadioParamError::SpreadingFactor);
  if (coding_rate < 5 || coding_rate > 8) return std::unexpected(RadioParamError::CodingRate);
  return {};
}

// The signal reaches half the bandwidth to either side, and touching an edge is no overlap.
// 869.525 MHz at 250 kHz covers 869.4 to 869.65 MHz and gives none, though bands end and start
// right there; 868.5 MHz at 250 kHz reaches 868.625 MHz and gives the first band.
std::optional<std::string_view> eu868_sub_band(std::uint32_t frequency, std::uint32_t bandwidth) {
  const std::uint32_t half = bandwidth / 2;
  // Both edges stop at the ends of the 32-bit range; a wrapped edge would land among unrelated
  // frequencies.
  const std::uint32_t low = frequency > half ? frequency - half : 0;
  const std::uint32_t high = frequency > std::numeric_limits<std::uint32_t>::max() - half
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : frequency + half;
  for (const NarrowSubBand& band : EU868_NARROW_SUB_BANDS) {
    if (band.high <= low) continue;
    if (high > band.low) return band.name;
    // The bands after this one start higher still, so a signal that ends below this one overlaps
    // none of them.
    return std::nullopt;
  }
  return std::nullopt;
}

std::uint8_t resolve_vnode_radio_config(bool tx_power_configured, std::int8_t configured_tx_power,
                                        std::uint32_t frequency) {
  const std::optional<std::uint8_t> limit = erp_limit(frequency);
  if (tx_power_configured) {
    // An explicit power above the limit is reported but not lowered.
    if (limit && configured_tx_power > static_cast<int>(*limit)) {
      log::messagef(RADIO_LOG, log::Level::Warn,
                    "txpower {} dBm exceeds the derived ERP limit {} dBm for {} Hz; honouring the explicit value",
                    configured_tx_power, *limit, frequency);
    }
    return static_cast<std::uint8_t>(configured_tx_power);
  }
  if (!limit) {
    log::messagef(RADIO_LOG, log::Level::Warn, "no ERP limit known for {} Hz; using board maximum {} dBm", frequency,
                  BOARD_MAX_TX_POWER_DBM);
    return BOARD_MAX_TX_POWER_DBM;
  }
  // The lower of the two limits wins: 868.1 MHz allows 14 dBm, which is returned, while 869.525
  // MHz allows 27 and falls through to the board's 22.
  if (*limit < BOARD_MAX_TX_POWER_DBM) {
    log::messagef(RADIO_LOG, log::Level::Info,
                  "no txpower configured, using {} dBm (board max {} dBm, capped by ERC 70-03 for {} MHz)", *limit,
                  BOARD_MAX_TX_POWER_DBM, static_cast<double>(frequency) / 1e6);
    return *limit;
  }
  log::messagef(RADIO_LOG, log::Level::Info, "no txpower configured, using board maximum {} dBm",
                BOARD_MAX_TX_POWER_DBM);
  return BOARD_MAX_TX_POWER_DBM;
}

}  // namespace quonet_std::radio
