/*
 * Checks the Bluetooth LE values of one interface configuration, fills in defaults and hands the
 * result to the factory taken from the build context. A bad value ends the build with a
 * configuration error before the factory is called, so a rejected configuration creates nothing.
 * The factory method at the end passes its settings on to the free function new_ble_interface.
 */
#include "quonet_std/interfaces/ble/build.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "quonet_core/log.h"
#include "quonet_std/interfaces/ble/interface.h"

namespace quonet_std::interfaces::ble {

namespace {

using quonet_core::log::Level;
using quonet_core::log::messagef;

// One day. The bound also keeps the conversion to nanoseconds in range: 86400 * 1e9 is 8.64e13,
// far below the int64 limit of about 9.2e18. The error text repeats the number as a literal.
constexpr double BLE_DISCOVERY_INTERVAL_MAX_S = 86400;

RuntimeError ble_config_error(std::string text) { return RuntimeError::configuration(std::move(text)); }

}  // namespace

std::string peer_count_text(std::size_t count) { return count == 0 ? "any" : fmt::format("{} peer(s)", count); }

driver::BuildResult build_ble_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                        const driver::InterfaceBuildContext& context) {
  BleSettings s;
  if (config.discovery_interval) {
    const double seconds = *config.discovery_interval;
    // Written so that nan fails too.
    if (!(seconds >= 0 && seconds <= BLE_DISCOVERY_INTERVAL_MAX_S)) {
      return std::unexpected(ble_config_error(fmt::format(
          "{} discovery_interval must be between 0 and 86400 seconds, got {}", config::BLE_TYPE, seconds)));
    }
    // Rounds to the nearest nanosecond instead of cutting off, so 0.5 becomes 500000000.
    s.discovery_interval = std::chrono::nanoseconds(static_cast<std::int64_t>(std::round(seconds * 1e9)));
  }
  for (const auto& [key, values, target] :
       {std::tuple{"initiate_only", &config.initiate_only, &s.initiate_only},
        std::tuple{"accept_only", &config.accept_only, &s.accept_only}}) {
    // An absent option leaves its list in s untouched; the pointers in the tuple let one loop body
    // fill both lists.
    if (!*values) continue;
    auto entries = parse_ble_peer_entry(key, **values);
    if (!entries) return std::unexpected(ble_config_error(std::move(entries.error())));
    *target = std::move(*entries);
  }
  s.device = config.device;
  // Clamped before the cast, because narrowing alone would turn 4294967296 into 0 links.
  s.max_links = static_cast<std::uint32_t>(
      std::min<std::size_t>(config.max_connections.value_or(4), std::numeric_limits<std::uint32_t>::max()));
  s.min_rssi = config.min_rssi.value_or(-85);
  s.enable_central = config.enable_central.value_or(true);
  s.enable_peripheral = config.enable_peripheral.value_or(true);
  // Both roles default to on, so this is reached only when both are switched off explicitly.
  if (!s.enable_central && !s.enable_peripheral) {
    return std::unexpected(ble_config_error(fmt::format(
        "{} with enable_central = no and enable_peripheral = no would neither scan nor advertise; enable at least "
        "one role",
        config::BLE_TYPE)));
  }

  BleInterfaceSettings settings;
  settings.index = index;
  settings.name = fmt::format("ble_{}", index);
  settings.identity = context.transport_identity_hash;
  settings.peer_events = context.peer_events;
  // Copied, not moved: the log message below still reads s.
  settings.settings = s;
  auto entry = driver::build_factory(context).new_ble_interface(context.executor, std::move(settings));
  if (!entry) return std::unexpected(entry.error());
  messagef(INTERFACE_BUILD_BLE_LOG, Level::Info,
           "BLE interface on {} (central={}, peripheral={}, max_links={}, min_rssi={} dBm, initiate_only={}, "
           "accept_only={})",
           s.device.value_or("default adapter"), s.enable_central, s.enable_peripheral, s.max_links, s.min_rssi,
           peer_count_text(s.initiate_only.size()), peer_count_text(s.accept_only.size()));
  std::vector<InterfaceEntry> out;
  out.push_back(std::move(*entry));
  return out;
}

}  // namespace quonet_std::interfaces::ble

namespace quonet_std::driver {

std::expected<InterfaceEntry, RuntimeError> InterfaceFactory::new_ble_interface(
    const asio::any_io_executor& runtime, interfaces::ble::BleInterfaceSettings settings) {
  return interfaces::ble::new_ble_interface(runtime, std::move(settings));
}

}  // namespace quonet_std::driver
