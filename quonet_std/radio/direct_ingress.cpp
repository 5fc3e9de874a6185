/*
 * Decides for each incoming frame whether the test filter discards it, and keeps the drop count in
 * the interface's statistics.
 */
#include "quonet_std/radio/direct_ingress.h"

#include "quonet_core/log.h"
#include "quonet_std/radio/radio_params.h"

namespace quonet_std::radio {

bool should_drop_direct_ingress(bool armed, std::string_view iface, std::span<const std::uint8_t> frame,
                                InterfaceStats& stats) {
  // A frame too short to have a hops byte is let through.
  if (!armed || frame.size() < 2 || frame[1] != 0) return false;
  // fetch_add returns the old count, so adding 1 gives this drop's own number.
  const std::uint64_t total = stats.direct_ingress_drops.fetch_add(1, std::memory_order_relaxed) + 1;
  quonet_core::log::messagef(RADIO_LOG, quonet_core::log::Level::Debug, "DIRECT_INGRESS_DROP iface={} len={} total={}",
                             iface, frame.size(), total);
  return true;
}

void log_direct_ingress_filter(bool armed, std::string_view iface) {
  if (armed)
    quonet_core::log::messagef(RADIO_LOG, quonet_core::log::Level::Info, "DIRECT_INGRESS_FILTER armed iface={}", iface);
}

}  // namespace quonet_std::radio
