#include "quonet_std/iface/interface_stats.h"

namespace quonet_std {

std::pair<double, double> lock_and_read_counter_pair(InterfaceStats& stats) {
  auto sample = lock_or_recover(stats.sample);
  return {sample->rx_bps, sample->tx_bps};
}

std::optional<RadioState> lock_and_read_vnode_state(InterfaceStats& stats) {
  return lock_or_recover(stats.sample)->radio;
}

void sample_interface_rates(InterfaceStats& stats, std::chrono::steady_clock::time_point now) {
  auto sample = lock_or_recover(stats.sample);
  const double dt = std::chrono::duration<double>(now - sample->last_sample).count();
  if (!(dt > 0)) return;
  const std::uint64_t rx = stats.rx_bytes.load(std::memory_order_relaxed);
  const std::uint64_t tx = stats.tx_bytes.load(std::memory_order_relaxed);
  const auto moved = [](std::uint64_t now_count, std::uint64_t before) {
    return now_count > before ? static_cast<double>(now_count - before) : 0.0;
  };
  sample->rx_bps = moved(rx, sample->previous_rx_bytes) * 8.0 / dt;
  sample->tx_bps = moved(tx, sample->previous_tx_bytes) * 8.0 / dt;
  sample->previous_rx_bytes = rx;
  sample->previous_tx_bytes = tx;
  sample->last_sample = now;
}

}  // namespace quonet_std
