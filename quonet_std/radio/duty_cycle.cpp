/*
 * Picks the duty-cycle limit for a frequency: an explicit limit wins, then the table of EU868
 * bands, then 0.
 */
#include "quonet_std/radio/duty_cycle.h"

namespace quonet_std::radio {

namespace {

// Both edges belong to the band; the next band starts 1 Hz higher.
struct DutyBand {
  std::uint64_t first_hz;
  std::uint64_t last_hz;
  std::uint16_t limit;
};

constexpr DutyBand EU868_DUTY_BANDS[] = {
    {433'050'000, 434'789'999, 1000}, {863'000'000, 864'999'999, 10},   {865'000'000, 868'599'999, 100},
    {868'700'000, 869'199'999, 10},   {869'400'000, 869'649'999, 1000}, {869'700'000, 869'999'999, 100},
};

}  // namespace

std::optional<std::uint16_t> eu868_band_duty_limit(std::uint64_t frequency_hz) {
  for (const DutyBand& band : EU868_DUTY_BANDS) {
    if (frequency_hz >= band.first_hz && frequency_hz <= band.last_hz) return band.limit;
  }
  // Frequencies between bands have no limit of their own: 868'100'000 gives 100, but 868'650'000
  // gives none.
  return std::nullopt;
}

std::uint16_t duty_cycle_limit(std::uint64_t frequency_hz, std::optional<std::uint16_t> explicit_limit) {
  // An explicit 0 is also taken as given, without a look at the table.
  if (explicit_limit) return *explicit_limit;
  return eu868_band_duty_limit(frequency_hz).value_or(0);
}

}  // namespace quonet_std::radio
