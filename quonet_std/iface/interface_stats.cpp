/*
 * Reads and updates the part of an interface's statistics that sits behind the block's lock: the
 * rates and the radio readings. Radio setters go through one helper that creates the radio block
 * on first use. The rate step reads the atomic byte counters and compares them with the counts
 * kept from the previous step.
 */
#include "quonet_std/iface/interface_stats.h"

#include <algorithm>

namespace quonet_std {

std::pair<double, double> lock_and_read_counter_pair(InterfaceStats& stats) {
  auto sample = lock_or_recover(stats.sample);
  return {sample->rx_bps, sample->tx_bps};
}

std::optional<RadioState> lock_and_read_vnode_state(InterfaceStats& stats) {
  return lock_or_recover(stats.sample)->radio;
}

namespace {

// `fn` runs with the lock held, so it must not call another function here that locks the same
// block.
template <typename Fn>
void with_radio_state(InterfaceStats& stats, Fn&& fn) {
  auto sample = lock_or_recover(stats.sample);
  if (!sample->radio) sample->radio.emplace();
  fn(*sample->radio);
}

}  // namespace

void reset_vnode_state(InterfaceStats& stats) {
  with_radio_state(stats, [](RadioState&) {});
}

void set_radio_status_u16(InterfaceStats& stats, std::int16_t rssi_dbm) {
  with_radio_state(stats, [&](RadioState& r) { r.rssi_dbm = rssi_dbm; });
}

void set_radio_snr(InterfaceStats& stats, std::int8_t quarter_db) {
  // A raw value of -10 is stored as -2.5 dB.
  with_radio_state(stats, [&](RadioState& r) { r.snr_db = quarter_db * 0.25; });
}

namespace {

// A share of the channel is 0 to 100 % whatever a modem claims (its 16-bit
// figures reach 655.35 %).
double percent_share(double percent) { return !(percent > 0.0) ? 0.0 : std::min(percent, 100.0); }

}  // namespace

void set_radio_status_f64(InterfaceStats& stats, double airtime_short, double airtime_long, double channel_load_short,
                          double channel_load_long, std::optional<double> noise_floor_dbm) {
  with_radio_state(stats, [&](RadioState& r) {
    // Negative and NaN shares become 0, and 655.35 becomes 100.
    r.airtime_short = percent_share(airtime_short);
    r.airtime_long = percent_share(airtime_long);
    r.channel_load_short = percent_share(channel_load_short);
    r.channel_load_long = percent_share(channel_load_long);
    // An absent noise floor keeps the earlier reading, whereas an absent CPU temperature clears
    // its own.
    if (noise_floor_dbm) r.noise_floor_dbm = noise_floor_dbm;
  });
}

void set_radio_status_u32_a(InterfaceStats& stats, std::uint8_t battery_state, std::uint8_t battery_percent) {
  with_radio_state(stats, [&](RadioState& r) {
    r.battery_state = battery_state;
    r.battery_percent = battery_percent;
  });
}

void set_radio_status_u32_b(InterfaceStats& stats, std::optional<double> cpu_temperature_c) {
  with_radio_state(stats, [&](RadioState& r) { r.cpu_temperature_c = cpu_temperature_c; });
}

void sample_interface_rates(InterfaceStats& stats, std::chrono::steady_clock::time_point now) {
  auto sample = lock_or_recover(stats.sample);
  const double dt = std::chrono::duration<double>(now - sample->last_sample).count();
  // Returning before anything is stored leaves these bytes to the next step and avoids dividing by
  // zero.
  if (!(dt > 0)) return;
  const std::uint64_t rx = stats.rx_bytes.load(std::memory_order_relaxed);
  const std::uint64_t tx = stats.tx_bytes.load(std::memory_order_relaxed);
  const auto moved = [](std::uint64_t now_count, std::uint64_t before) {
    // Comparing first keeps the unsigned difference from wrapping when a counter went backwards.
    return now_count > before ? static_cast<double>(now_count - before) : 0.0;
  };
  // Going from 1000 to 3500 bytes in 2 s gives 2500 * 8 / 2 = 10000 bits per second.
  sample->rx_bps = moved(rx, sample->previous_rx_bytes) * 8.0 / dt;
  sample->tx_bps = moved(tx, sample->previous_tx_bytes) * 8.0 / dt;
  // Stored even after a backwards count, so the next step measures from the lower value.
  sample->previous_rx_bytes = rx;
  sample->previous_tx_bytes = tx;
  sample->last_sample = now;
}

}  // namespace quonet_std
