#pragma once
// The interface statistics reply: one dictionary per interface (the
// transport's interfaces and the registry's servers), the traffic totals and
// a few node facts.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quonet_core/interface_kind.h"
#include "quonet_core/node/node.h"
#include "quonet_core/transport/types.h"
#include "quonet_std/iface/interface_registry.h"
#include "quonet_std/iface/interface_stats.h"
#include "quonet_std/rpc/value.h"
#include "quonet_std/sync_ext.h"

namespace quonet_std::rpc {

// What the statistics reply reads of the interface registry.
using driver::InterfaceRegistryTable;
using driver::InterfaceRegistryView;
using driver::RegistryConnectionRecord;
using driver::RegistryServerRecord;

struct RadioBlock {
  double airtime_short = 0;
  double airtime_long = 0;
  double channel_load_short = 0;
  double channel_load_long = 0;
  std::optional<std::int16_t> noise_floor{};
  std::optional<std::int16_t> cpu_temp{};
  std::uint8_t battery_state = 0;
  std::uint8_t battery_percent = 0;
  std::optional<std::int16_t> last_rssi{};
  std::optional<double> last_snr{};
};

struct TransmitAcquisition {
  std::uint64_t max_ms = 0;
  std::optional<std::uint64_t> frame_slots{};
};

struct InterfaceStatsRecord {
  quonet_core::InterfaceId id = 0;
  bool not_local_server = true;
  std::string name{};
  std::string short_name{};
  std::string type_name{};
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  double rx_bps = 0;
  double tx_bps = 0;
  std::uint64_t tx_queue_drops = 0;
  std::uint64_t tx_drop_bytes = 0;
  std::uint64_t tx_queue_dedup = 0;
  std::uint64_t tx_stale_drops = 0;
  std::uint64_t tx_unaccounted = 0;
  std::optional<std::uint64_t> mtu{};
  bool status = true;
  std::uint8_t mode = 1;
  std::uint64_t bitrate = 0;
  std::optional<std::uint64_t> clients{};
  std::optional<std::uint64_t> peers{};
  // Announces in, announces out, path requests in, path requests out.
  std::array<double, 4> frequencies{};
  std::optional<std::uint32_t> announce_rate_target{};
  std::optional<std::uint32_t> announce_rate_penalty{};
  std::optional<std::uint32_t> announce_rate_grace{};
  bool burst_active = false;
  std::uint64_t burst_activated = 0;  // whole core seconds
  bool pr_burst_active = false;
  std::uint64_t pr_burst_activated = 0;
  std::uint64_t held_announces = 0;
  std::optional<std::uint64_t> ifac_size;  // bits
  std::optional<std::string> parent_name{};
  std::optional<RadioBlock> radio{};
  std::optional<std::uint64_t> tx_jitter_max{};
  std::optional<std::uint64_t> tx_hold_spread_max{};
  std::optional<TransmitAcquisition> tx_acquisition{};
};

// The transport's figures of one interface, taken under the core lock.
struct InterfaceSnapshot {
  quonet_core::InterfaceId id = 0;
  std::string name{};
  std::uint8_t kind = 11;
  std::uint8_t mode = 1;
  std::optional<std::uint64_t> mtu{};
  std::optional<std::uint32_t> queue_bitrate{};
  std::optional<std::uint32_t> timing_bitrate{};
  std::optional<std::uint32_t> announce_rate_target{};
  std::optional<std::uint32_t> announce_rate_penalty{};
  std::optional<std::uint32_t> announce_rate_grace{};
  bool burst_active = false;
  std::uint64_t burst_activated_ms = 0;
  bool pr_burst_active = false;
  std::uint64_t pr_burst_activated_ms = 0;
  std::uint64_t held_announces = 0;
  std::array<double, 4> frequencies{};
  std::optional<std::uint64_t> ifac_size{};
  bool local_client = false;
};

// Events per second over a ring of times (ms, oldest first): 0.0 below
// `minimum` times; an oldest time more than 10 s old is dropped (only that one).
double ring_frequency(std::deque<std::uint64_t>* ring, std::size_t minimum, std::uint64_t now_ms);

std::vector<InterfaceSnapshot> collect_interface_snapshots(
    quonet_core::node::NodeCore& core, const std::vector<std::pair<quonet_core::InterfaceId, std::string>>& interfaces,
    std::uint64_t now_ms);

// The configuration type name by the transport's kind byte and the name.
using quonet_core::interface_type_name;
// The text between the first "[" and the first "]" after it; else the name.
std::string interface_short_name(std::string_view name);
// The queue's bitrate, else the timing record's, else by the type name.
std::uint64_t interface_bitrate_rule(std::optional<std::uint32_t> queue_bitrate,
                                     std::optional<std::uint32_t> timing_bitrate, std::string_view type_name);

// The radio readings as the reply shows them: whole dBm and degrees.
std::optional<std::int16_t> stats_radio_reading(const std::optional<double>& value);
std::optional<RadioBlock> stats_radio_block(const std::optional<RadioState>& state);

RpcValue interface_stats_row(const InterfaceStatsRecord& record, double base);

// The wall-clock seconds standing for the start instant; never below 0.
double wall_clock_base(std::chrono::steady_clock::time_point start_instant);

// What the reply reads besides the core; a null table counts as empty.
struct InterfaceStatsSources {
  std::chrono::steady_clock::time_point start_instant{};
  InterfaceStatsTable* stats = nullptr;
  InterfaceRegistryTable* registry = nullptr;
  std::uint64_t auto_interface_peers = 0;
};

// Everything the reply shows, taken under the core lock (with the statistics
// table and the registry locked inside it) and made into the value after.
struct InterfaceStatsRecords {
  struct TransportFacts {
    quonet_core::Hash16 transport_id{};
    double uptime = 0;
    std::optional<quonet_core::Hash16> probe_responder{};
  };
  // Unsorted: the value puts the local shared-instance server first.
  std::vector<InterfaceStatsRecord> records{};
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  double rx_bps = 0;
  double tx_bps = 0;
  double base = 0;
  // Only with transport enabled.
  std::optional<TransportFacts> transport{};
};

// The caller holds the core lock. Trims the frequency rings.
InterfaceStatsRecords collect_interface_stats(quonet_core::node::NodeCore& core, const InterfaceStatsSources& sources);
// Needs no lock.
RpcValue interface_stats_value(InterfaceStatsRecords records);

// Both at once; the caller holds the core lock.
RpcValue build_interface_stats(quonet_core::node::NodeCore& core, const InterfaceStatsSources& sources);

// The lowest bitrate of at least 1 over the online interfaces and the
// registry's servers; none when there is no such bitrate.
std::optional<std::uint64_t> min_interface_bitrate(const quonet_core::node::NodeCore& core, InterfaceStatsTable* stats,
                                                   InterfaceRegistryTable* registry);

}  // namespace quonet_std::rpc
