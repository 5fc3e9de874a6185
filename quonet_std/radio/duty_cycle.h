#pragma once
// The legal duty cycle of the EU 868 MHz sub-bands (ETSI EN 300 220), as the
// default long-term airtime limit of every radio the system drives.

#include <cstdint>
#include <optional>

namespace quonet_std::radio {

// The duty cycle of the band holding the frequency, in hundredths of a
// percent (1000 is 10 %); none between and outside the bands.
std::optional<std::uint16_t> eu868_band_duty_limit(std::uint64_t frequency_hz);

// The explicit limit when one is given, else the band's duty cycle, else 0
// (no limit).
std::uint16_t duty_cycle_limit(std::uint64_t frequency_hz, std::optional<std::uint16_t> explicit_limit);

}  // namespace quonet_std::radio
