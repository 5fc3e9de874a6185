#pragma once
// The statistics block of one interface, shared between the interface's
// task (byte counters, online flag), the traffic-counter thread (rates) and
// the status replies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "quonet_core/transport/types.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std {

// The radio readings of a serial or VNode interface, in the units the
// statistics reply shows.
struct RadioState {
  double airtime_short = 0;
  double airtime_long = 0;
  double channel_load_short = 0;
  double channel_load_long = 0;
  std::optional<double> noise_floor_dbm;
  std::optional<double> cpu_temperature_c;
  std::uint8_t battery_state = 0;  // 0 not reported, 1 discharging, 2 charging, 3 charged
  std::uint8_t battery_percent = 0;
  std::optional<double> rssi_dbm;
  std::optional<double> snr_db;
};

// What the traffic counter keeps between two samples, and the rates it
// computed; read together so a reader never mixes two samples.
struct RateSample {
  std::uint64_t previous_rx_bytes = 0;
  std::uint64_t previous_tx_bytes = 0;
  double rx_bps = 0;
  double tx_bps = 0;
  std::chrono::steady_clock::time_point last_sample = std::chrono::steady_clock::now();
  std::optional<RadioState> radio;
};

// The transmit timing bounds of a radio interface, in ms, for status.
struct TransmitTiming {
  std::uint64_t jitter_max_ms = 0;
  std::uint64_t hold_spread_max_ms = 0;
  std::uint64_t acquisition_max_ms = 0;
  std::optional<std::uint64_t> acquisition_frame_slots;
};

struct InterfaceStats {
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  // Written with release stores, read with acquire loads.
  std::atomic<std::uint8_t> online{0};
  // Set by a radio interface while its radio reports a duty-cycle hold; the
  // budget update passes it to the transport, which then keeps foreign
  // announces off the interface.
  std::atomic<bool> duty_hold{false};
  // Transmit-queue counters.
  std::atomic<std::uint64_t> txq_drops{0};
  std::atomic<std::uint64_t> txq_drop_bytes{0};
  std::atomic<std::uint64_t> txq_dedups{0};
  std::atomic<std::uint64_t> txq_stale_drops{0};
  std::atomic<std::uint64_t> txq_unaccounted{0};
  // Frames a radio's test filter dropped for arriving with zero hops.
  std::atomic<std::uint64_t> direct_ingress_drops{0};
  TrackedMutex<RateSample> sample;
  // Fixed by a radio interface before the block is shared; read only after.
  std::optional<TransmitTiming> transmit_timing;
};

// (rx, tx) bits per second, copied under the block's lock.
std::pair<double, double> lock_and_read_counter_pair(InterfaceStats& stats);
std::optional<RadioState> lock_and_read_vnode_state(InterfaceStats& stats);

// Marks an absent radio block present with no readings; a present one is kept.
void reset_vnode_state(InterfaceStats& stats);
// The radio readings, each stored under the block's lock; the first one
// turns an absent radio block into a present one.
void set_radio_status_u16(InterfaceStats& stats, std::int16_t rssi_dbm);
// SNR in quarter-dB steps.
void set_radio_snr(InterfaceStats& stats, std::int8_t quarter_db);
void set_radio_status_f64(InterfaceStats& stats, double airtime_short, double airtime_long, double channel_load_short,
                          double channel_load_long, std::optional<double> noise_floor_dbm);
void set_radio_status_u32_a(InterfaceStats& stats, std::uint8_t battery_state, std::uint8_t battery_percent);
void set_radio_status_u32_b(InterfaceStats& stats, std::optional<double> cpu_temperature_c);

using InterfaceStatsMap = std::map<quonet_core::InterfaceId, std::shared_ptr<InterfaceStats>>;
using InterfaceStatsTable = TrackedMutex<InterfaceStatsMap>;

// One traffic-counter step on one block: rates from the bytes moved since
// the last sample; counters that went backwards give 0.
void sample_interface_rates(InterfaceStats& stats, std::chrono::steady_clock::time_point now);

}  // namespace quonet_std
