/*
 * Builds the interface statistics reply in two stages, so that the encoding can run after the core
 * lock is released. The collecting stage snapshots what the core knows of its named interfaces,
 * then locks the statistics and registry tables to merge in counters and names, and adds a row per
 * registered server from the sums of its connections. The second stage sorts these copied records
 * and encodes them without touching the core or the tables. Collecting is not a pure read: it can
 * drop stale events from the core's rings. The lowest-bitrate query shares the table locking and
 * the bitrate rule.
 */
#include "quonet_std/rpc/interface_stats_reply.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quonet_core/hash.h"
#include "quonet_core/transport/query.h"
#include "quonet_std/config/interface_types.h"
#include "quonet_std/rpc/table_rows.h"

namespace quonet_std::rpc {

namespace {

namespace qt = quonet_core::transport;
using quonet_core::InterfaceId;

// Events older than this at the head of a ring are stale.
constexpr std::uint64_t STATS_RING_STALE_MS = 10000;
constexpr std::uint64_t STATS_LOCAL_BITRATE = 1000000000;
constexpr std::uint64_t STATS_DEFAULT_BITRATE = 10000000;

// The 64 bits are kept and read as signed, so a value from 2^63 up comes out negative: 2^64-1
// becomes -1.
RpcValue stats_u64(std::uint64_t value) { return RpcValue::i64(static_cast<std::int64_t>(value)); }

// An absent value is sent as none and not as 0, so a reader can tell unknown from zero.
template <typename T>
RpcValue stats_optional_u64(const std::optional<T>& value) {
  return value ? stats_u64(static_cast<std::uint64_t>(*value)) : RpcValue::none();
}

// Hashes the raw bytes of the name. Rows and parent references both go through here, so a
// connection's parent hash equals the hash in its server's row.
RpcValue stats_name_hash(std::string_view name) {
  return make_bytes_value(
      quonet_core::full_hash(quonet_core::ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
}

}  // namespace

// Rounds halves away from zero and then clamps: -97.5 gives -98 and 40000 gives 32767. NaN and
// infinities count as no reading, and they must be dropped before the cast, which is undefined for
// values the target cannot hold.
std::optional<std::int16_t> stats_radio_reading(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  const double clamped = std::clamp(std::round(*value), double(std::numeric_limits<std::int16_t>::min()),
                                    double(std::numeric_limits<std::int16_t>::max()));
  return static_cast<std::int16_t>(clamped);
}

// The integer readings go through the rounding above, while the signal-to-noise value, the
// airtimes and the channel loads are copied as they are.
std::optional<RadioBlock> stats_radio_block(const std::optional<RadioState>& state) {
  if (!state) return std::nullopt;
  RadioBlock block;
  block.airtime_short = state->airtime_short;
  block.airtime_long = state->airtime_long;
  block.channel_load_short = state->channel_load_short;
  block.channel_load_long = state->channel_load_long;
  block.noise_floor = stats_radio_reading(state->noise_floor_dbm);
  block.cpu_temp = stats_radio_reading(state->cpu_temperature_c);
  block.battery_state = state->battery_state;
  block.battery_percent = state->battery_percent;
  block.last_rssi = stats_radio_reading(state->rssi_dbm);
  block.last_snr = state->snr_db;
  return block;
}

namespace {

// The statistics table, then the registry, each through lock_or_recover; an
// absent one reads as empty.
template <typename Fn>
auto with_interface_tables(InterfaceStatsTable* stats, InterfaceRegistryTable* registry, Fn&& fn) {
  // These static empty tables let `fn` take references whether or not a table was supplied.
  static const InterfaceStatsMap no_stats;
  static const InterfaceRegistryView no_registry;
  // The callback runs inside the guards' scopes, so both tables stay locked until it returns. It
  // must copy out what it needs and keep no reference to either map.
  auto with_registry = [&](const InterfaceStatsMap& stats_map) {
    if (registry == nullptr) return fn(stats_map, no_registry);
    auto guard = lock_or_recover(*registry);
    return fn(stats_map, guard.get());
  };
  if (stats == nullptr) return with_registry(no_stats);
  auto guard = lock_or_recover(*stats);
  return with_registry(guard.get());
}

// A missing entry and an entry with a null pointer both mean no block. The map keeps ownership, so
// use the result while its table is locked.
InterfaceStats* stats_block(const InterfaceStatsMap& stats, InterfaceId id) {
  auto found = stats.find(id);
  return found == stats.end() || !found->second ? nullptr : found->second.get();
}

// The running sums over one server's live connections, keyed by the server's id while the rows are
// collected.
struct ServerSums {
  std::uint64_t clients = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  double rx_bps = 0;
  double tx_bps = 0;
  std::array<double, 4> frequencies{};
};

}  // namespace

// Events per second since the oldest event in the ring. With events at 1000, 2000 and 5000 and the
// time 6000, the age is 5000 ms and the result 3 / 5 = 0.6. Fewer than `minimum` events give 0.
double ring_frequency(std::deque<std::uint64_t>* ring, std::size_t minimum, std::uint64_t now_ms) {
  if (ring == nullptr || ring->size() < minimum || ring->empty()) return 0.0;
  const std::size_t n = ring->size();
  const std::uint64_t oldest = ring->front();
  // A clock at or behind the oldest event gives age 0, which avoids both an unsigned wrap and the
  // division by zero below.
  const std::uint64_t age = now_ms > oldest ? now_ms - oldest : 0;
  // The size and age were taken before this, so a stale head still counts in the current reading
  // and is gone for the next one. A call removes at most one event, so a ring of old events
  // shrinks one reading at a time.
  if (age > STATS_RING_STALE_MS) ring->pop_front();
  if (age == 0) return 0.0;
  return static_cast<double>(n) / (static_cast<double>(age) / 1000.0);
}

// The core is taken as non-const because reading the frequencies can shorten its rings; the caller
// must hold the core lock. The result has one snapshot per entry of `interfaces`, in the same
// order, and an id without a record keeps the snapshot's defaults.
std::vector<InterfaceSnapshot> collect_interface_snapshots(
    quonet_core::node::NodeCore& core, const std::vector<std::pair<InterfaceId, std::string>>& interfaces,
    std::uint64_t now_ms) {
  qt::Transport& t = core.transport;
  std::vector<InterfaceSnapshot> snapshots;
  snapshots.reserve(interfaces.size());
  for (const auto& [id, name] : interfaces) {
    InterfaceSnapshot s;
    s.id = id;
    s.name = name;
    std::optional<qt::AnnounceRatePolicy> settings;
    if (qt::InterfaceRecord* record = t.find_interface(id)) {
      if (record->kind) s.kind = *record->kind;
      if (record->mode) s.mode = *record->mode;
      if (record->mtu) s.mtu = *record->mtu;
      if (record->announce_queue) s.queue_bitrate = record->announce_queue->bitrate;
      if (record->bitrate) s.timing_bitrate = record->bitrate->bitrate;
      settings = record->announce_rate;
      if (record->ingress) {
        s.burst_active = record->ingress->burst_active;
        s.burst_activated_ms = record->ingress->burst_activated;
        s.pr_burst_active = record->ingress->pr_burst_active;
        s.pr_burst_activated_ms = record->ingress->pr_burst_activated;
      }
      s.held_announces = record->held.size();
      // The order is a contract with the row encoder, which reads by index: announces in,
      // announces out, path requests in, path requests out. Incoming rings need three events
      // before they report a rate, outgoing ones two.
      s.frequencies = {
          ring_frequency(&record->announce_arrivals, 3, now_ms),
          ring_frequency(&record->announce_tx_times, 2, now_ms),
          ring_frequency(&record->path_request_arrivals, 3, now_ms),
          ring_frequency(&record->path_request_tx_times, 2, now_ms),
      };
      // The reported figure is eight times the stored size, so 16 is sent as 128. It is widened to
      // 64 bits before the multiplication.
      if (record->ifac) s.ifac_size = static_cast<std::uint64_t>(record->ifac->size) * 8;
      s.local_client = record->local_client;
    }
    // This runs even when the interface has no settings or no record, so the three rate fields
    // always come from the policy function, which also takes the transport mode into account.
    const qt::AnnounceRatePolicy policy = qt::announce_rate_policy(settings, t.config.enable_transport);
    s.announce_rate_target = policy.target_secs;
    s.announce_rate_penalty = policy.penalty_secs;
    s.announce_rate_grace = policy.grace;
    snapshots.push_back(std::move(s));
  }
  return snapshots;
}

// Takes the text between the first '[' and the first ']': "Kind[uplink]" gives "uplink". When a
// bracket is missing, or the first ']' comes before the first '[', the whole name is returned.
std::string interface_short_name(std::string_view name) {
  const auto open = name.find('[');
  const auto close = name.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(name);
  return std::string(name.substr(open + 1, close - open - 1));
}

// The choice goes by presence and not by size: a queue bitrate of 0 still wins over a timing
// bitrate of 9600. The type name matters only when both are absent.
std::uint64_t interface_bitrate_rule(std::optional<std::uint32_t> queue_bitrate,
                                     std::optional<std::uint32_t> timing_bitrate, std::string_view type_name) {
  if (queue_bitrate) return *queue_bitrate;
  if (timing_bitrate) return *timing_bitrate;
  return type_name.starts_with("Local") ? STATS_LOCAL_BITRATE : STATS_DEFAULT_BITRATE;
}

// Encodes one record under string keys. Keys written with a constant keep the row's shape the same
// across interfaces; the parent, radio, battery and transmit-timing keys appear only when their
// data exists. `base` is the wall-clock time of the start instant, in seconds, and is used for the
// burst times.
RpcValue interface_stats_row(const InterfaceStatsRecord& r, double base) {
  RpcDictItems row;
  auto put = [&row](std::string_view key, RpcValue value) {
    row.insert_or_assign(make_string_value(key), std::move(value));
  };
  put("name", make_string_value(r.name));
  put("short_name", make_string_value(r.short_name));
  put("hash", stats_name_hash(r.name));
  put("type", make_string_value(r.type_name));
  put("rxb", stats_u64(r.rx_bytes));
  put("txb", stats_u64(r.tx_bytes));
  put("rxs", RpcValue::f64(r.rx_bps));
  put("txs", RpcValue::f64(r.tx_bps));
  put("tx_queue_drops", stats_u64(r.tx_queue_drops));
  put("tx_queue_dedup", stats_u64(r.tx_queue_dedup));
  put("tx_stale_drops", stats_u64(r.tx_stale_drops));
  put("tx_unaccounted", stats_u64(r.tx_unaccounted));
  put("mtu", stats_optional_u64(r.mtu));
  // The same drop count as `tx_queue_drops`, sent under a second key, so the two must keep the
  // same source.
  put("txdrp", stats_u64(r.tx_queue_drops));
  put("txdrb", stats_u64(r.tx_drop_bytes));
  put("txstalled", RpcValue::boolean(false));
  put("txbuffered", RpcValue::i64(0));
  // These zeros are sent as integers and those of the next loop as floats, so a reader sees a
  // fixed type for each key.
  for (std::string_view key : {"arxb", "atxb", "arxc", "atxc", "prxb", "ptxb", "prxc", "ptxc"})
    put(key, RpcValue::i64(0));
  for (std::string_view key : {"arxs", "atxs", "prxs", "ptxs"}) put(key, RpcValue::f64(0.0));
  put("burst_count", RpcValue::none());
  put("pr_burst_count", RpcValue::none());
  put("gravity", RpcValue::i64(0));
  put("announces_to_internal", RpcValue::none());
  put("protocol_violations", RpcValue::i64(0));
  put("ifac_violations", RpcValue::i64(0));
  put("packet_filter_hits", RpcValue::i64(0));
  put("autoconnect_source", RpcValue::none());
  put("status", RpcValue::boolean(r.status));
  put("mode", RpcValue::i64(r.mode));
  put("bitrate", stats_u64(r.bitrate));
  put("clients", stats_optional_u64(r.clients));
  put("peers", stats_optional_u64(r.peers));
  put("incoming_announce_frequency", RpcValue::f64(r.frequencies[0]));
  put("outgoing_announce_frequency", RpcValue::f64(r.frequencies[1]));
  put("incoming_pr_frequency", RpcValue::f64(r.frequencies[2]));
  put("outgoing_pr_frequency", RpcValue::f64(r.frequencies[3]));
  put("announce_rate_target", stats_optional_u64(r.announce_rate_target));
  put("announce_rate_penalty", stats_optional_u64(r.announce_rate_penalty));
  put("announce_rate_grace", stats_optional_u64(r.announce_rate_grace));
  // Turns seconds counted from the start into wall-clock time: with a base of 1700000000.5, 30
  // gives 1700000030.5. Zero stands for no activation and is sent as integer 0, without the base.
  auto activation = [base](std::uint64_t seconds) {
    return seconds == 0 ? RpcValue::i64(0) : RpcValue::f64(base + static_cast<double>(seconds));
  };
  put("burst_active", RpcValue::boolean(r.burst_active));
  put("burst_activated", activation(r.burst_activated));
  put("pr_burst_active", RpcValue::boolean(r.pr_burst_active));
  put("pr_burst_activated", activation(r.pr_burst_activated));
  put("held_announces", stats_u64(r.held_announces));
  put("announce_queue", RpcValue::none());
  put("ifac_signature", RpcValue::none());
  put("ifac_size", stats_optional_u64(r.ifac_size));
  put("ifac_netname", RpcValue::none());
  if (r.parent_name) {
    put("parent_interface_name", make_string_value(*r.parent_name));
    put("parent_interface_hash", stats_name_hash(*r.parent_name));
  }
  if (r.radio) {
    const RadioBlock& radio = *r.radio;
    put("airtime_short", RpcValue::f64(radio.airtime_short));
    put("airtime_long", RpcValue::f64(radio.airtime_long));
    put("channel_load_short", RpcValue::f64(radio.channel_load_short));
    put("channel_load_long", RpcValue::f64(radio.channel_load_long));
    // An absent noise floor or temperature is sent as none, whereas an absent last RSSI or SNR
    // further down leaves its key out.
    put("noise_floor", radio.noise_floor ? RpcValue::i64(*radio.noise_floor) : RpcValue::none());
    put("cpu_temp", radio.cpu_temp ? RpcValue::i64(*radio.cpu_temp) : RpcValue::none());
    static constexpr std::string_view battery_states[] = {"", "discharging", "charging", "charged"};
    // The range test also guards the array index. State 0, or one above 3, drops the percentage
    // along with the state.
    if (radio.battery_state >= 1 && radio.battery_state <= 3) {
      put("battery_state", make_string_value(battery_states[radio.battery_state]));
      put("battery_percent", RpcValue::i64(radio.battery_percent));
    }
    if (radio.last_rssi) put("last_rssi", RpcValue::i64(*radio.last_rssi));
    if (radio.last_snr) put("last_snr", RpcValue::f64(*radio.last_snr));
  }
  // Milliseconds become fractional seconds, so 1500 is sent as 1.5; the same holds for the hold
  // spread and the acquisition time below.
  if (r.tx_jitter_max) put("tx_jitter_max", RpcValue::f64(static_cast<double>(*r.tx_jitter_max) / 1000.0));
  if (r.tx_hold_spread_max)
    put("tx_hold_spread_max", RpcValue::f64(static_cast<double>(*r.tx_hold_spread_max) / 1000.0));
  if (r.tx_acquisition) {
    put("tx_acquisition_max", RpcValue::f64(static_cast<double>(r.tx_acquisition->max_ms) / 1000.0));
    if (r.tx_acquisition->frame_slots) put("tx_acquisition_frame_slots", stats_u64(*r.tx_acquisition->frame_slots));
  }
  return RpcValue::dict(std::move(row));
}

// Works out the wall-clock time of `start_instant` by subtracting the steady time elapsed since
// then from the current wall time. The result follows the current wall clock, so an adjustment of
// that clock moves it between calls.
double wall_clock_base(std::chrono::steady_clock::time_point start_instant) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  // A wall clock before the epoch counts as 0, and so does a start instant still in the future.
  // Both values stay integer nanoseconds until after the subtraction, so the difference is exact
  // before it becomes a double.
  const std::int64_t wall_ns = std::max<std::int64_t>(since_epoch.count(), 0);
  const std::int64_t elapsed_ns =
      std::max<std::int64_t>(duration_cast<nanoseconds>(steady_clock::now() - start_instant).count(), 0);
  if (elapsed_ns >= wall_ns) return 0.0;
  return static_cast<double>(wall_ns - elapsed_ns) / 1e9;
}

// Runs both stages back to back, so the encoding also happens under the core lock the caller
// holds. Callers that want a shorter lock use the two functions separately.
RpcValue build_interface_stats(quonet_core::node::NodeCore& core, const InterfaceStatsSources& sources) {
  return interface_stats_value(collect_interface_stats(core, sources));
}

// Needs the core lock for the whole call, since it reads the transport and may trim its rings. The
// returned records hold copies, so the lock can be released before they are encoded.
InterfaceStatsRecords collect_interface_stats(quonet_core::node::NodeCore& core, const InterfaceStatsSources& sources) {
  qt::Transport& t = core.transport;
  const std::uint64_t now_ms = t.clock.now_ms();
  std::vector<std::pair<InterfaceId, std::string>> interfaces;
  // An interface without a name gets no row and adds nothing to the totals.
  for (const auto& [id, record] : t.interfaces)
    if (record.name) interfaces.emplace_back(id, *record.name);
  const std::vector<InterfaceSnapshot> snapshots = collect_interface_snapshots(core, interfaces, now_ms);
  const bool transport_enabled = t.config.enable_transport;
  const double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - sources.start_instant).count();
  const double base = wall_clock_base(sources.start_instant);

  InterfaceStatsRecords out;
  out.base = base;
  // With transport disabled this stays empty, and the encoder then leaves out the transport keys
  // altogether.
  if (transport_enabled) {
    out.transport = InterfaceStatsRecords::TransportFacts{
        .transport_id = t.transport_id, .uptime = uptime, .probe_responder = core.probe_destination};
  }
  with_interface_tables(
      sources.stats, sources.registry, [&](const InterfaceStatsMap& stats, const InterfaceRegistryView& registry) {
        std::vector<InterfaceStatsRecord>& records = out.records;
        records.reserve(snapshots.size() + registry.servers.size());
        // Filled by the loop over interfaces and read by the loop over servers, so the connections
        // must be processed first.
        std::map<InterfaceId, ServerSums> sums;
        std::uint64_t total_rx = 0;
        std::uint64_t total_tx = 0;
        double total_rx_bps = 0;
        double total_tx_bps = 0;

        for (const InterfaceSnapshot& s : snapshots) {
          InterfaceStatsRecord r;
          r.id = s.id;
          r.not_local_server = registry.local_server != s.id;
          const auto connection = registry.connections.find(s.id);
          // The registry's names take precedence for a known connection. Otherwise the short name
          // and the type are derived from what the core holds.
          if (connection != registry.connections.end()) {
            r.name = connection->second.name;
            r.short_name = connection->second.short_name;
            r.type_name = connection->second.type_name;
            if (connection->second.parent) {
              // A parent id that is not among the registered servers leaves the row without parent
              // keys.
              auto server = registry.servers.find(*connection->second.parent);
              if (server != registry.servers.end()) r.parent_name = server->second.name;
            }
          } else {
            r.name = s.name;
            r.short_name = interface_short_name(s.name);
            r.type_name = interface_type_name(s.kind, s.name);
          }
          if (InterfaceStats* block = stats_block(stats, s.id)) {
            // Relaxed loads make each counter valid by itself but not one consistent set: a writer
            // may advance some of them between two loads.
            r.rx_bytes = block->rx_bytes.load(std::memory_order_relaxed);
            r.tx_bytes = block->tx_bytes.load(std::memory_order_relaxed);
            r.tx_queue_drops = block->txq_drops.load(std::memory_order_relaxed);
            r.tx_drop_bytes = block->txq_drop_bytes.load(std::memory_order_relaxed);
            r.tx_queue_dedup = block->txq_dedups.load(std::memory_order_relaxed);
            r.tx_stale_drops = block->txq_stale_drops.load(std::memory_order_relaxed);
            r.tx_unaccounted = block->txq_unaccounted.load(std::memory_order_relaxed);
            // The acquire load keeps the reads that follow from being moved ahead of it.
            r.status = block->online.load(std::memory_order_acquire) != 0;
            std::tie(r.rx_bps, r.tx_bps) = lock_and_read_counter_pair(*block);
            r.radio = stats_radio_block(lock_and_read_vnode_state(*block));
            if (const auto& timing = block->transmit_timing) {
              r.tx_jitter_max = timing->jitter_max_ms;
              r.tx_hold_spread_max = timing->hold_spread_max_ms;
              r.tx_acquisition =
                  TransmitAcquisition{.max_ms = timing->acquisition_max_ms, .frame_slots = timing->acquisition_frame_slots};
            }
          }
          r.mtu = s.mtu;
          r.mode = s.mode;
          // This and the peer test below depend on `type_name`, so they must stay after the branch
          // that names the record.
          r.bitrate = interface_bitrate_rule(s.queue_bitrate, s.timing_bitrate, r.type_name);
          // The count is already a sum over the orchestrators, so if two rows have this type, both
          // show the full total.
          if (r.type_name == config::AUTO_TYPE) r.peers = sources.auto_interface_peers;
          r.frequencies = s.frequencies;
          r.announce_rate_target = s.announce_rate_target;
          r.announce_rate_penalty = s.announce_rate_penalty;
          r.announce_rate_grace = s.announce_rate_grace;
          r.burst_active = s.burst_active;
          // Integer division drops the fraction, so 12999 ms becomes 12 s; the encoder adds the
          // base later.
          r.burst_activated = s.burst_activated_ms / 1000;
          r.pr_burst_active = s.pr_burst_active;
          r.pr_burst_activated = s.pr_burst_activated_ms / 1000;
          r.held_announces = s.held_announces;
          r.ifac_size = s.ifac_size;

          // Local clients keep their own rows and still count towards their server below, but
          // their traffic stays out of the overall totals.
          if (!s.local_client) {
            total_rx += r.rx_bytes;
            total_tx += r.tx_bytes;
            total_rx_bps += r.rx_bps;
            total_tx_bps += r.tx_bps;
          }
          if (connection != registry.connections.end() && connection->second.parent) {
            ServerSums& sum = sums[*connection->second.parent];
            sum.clients += 1;
            sum.rx_bytes += r.rx_bytes;
            sum.tx_bytes += r.tx_bytes;
            sum.rx_bps += r.rx_bps;
            sum.tx_bps += r.tx_bps;
            for (std::size_t i = 0; i < sum.frequencies.size(); ++i) sum.frequencies[i] += r.frequencies[i];
          }
          records.push_back(std::move(r));
        }

        // Server rows come from the registry and not from core snapshots. They are not added to
        // the totals, since the loop above already took their connections' traffic.
        for (const auto& [id, server] : registry.servers) {
          // A server without live connections gets a zeroed sum, so its row reports 0 clients and
          // not none.
          const ServerSums sum = sums.contains(id) ? sums.at(id) : ServerSums{};
          InterfaceStatsRecord r;
          r.id = id;
          r.not_local_server = registry.local_server != id;
          r.name = server.name;
          r.short_name = server.short_name;
          r.type_name = server.type_name;
          // Adding the bytes of closed connections keeps the count from falling when a client
          // leaves: 1000 closed plus live 200 and 300 gives 1500. The rates cover live connections
          // only.
          r.rx_bytes = server.closed_rx_bytes + sum.rx_bytes;
          r.tx_bytes = server.closed_tx_bytes + sum.tx_bytes;
          r.rx_bps = sum.rx_bps;
          r.tx_bps = sum.tx_bps;
          r.mtu = server.mtu;
          r.mode = server.mode;
          r.bitrate = server.bitrate;
          r.clients = sum.clients;
          r.frequencies = sum.frequencies;
          r.announce_rate_target = server.announce_rate_target;
          r.announce_rate_penalty = server.announce_rate_penalty;
          r.announce_rate_grace = server.announce_rate_grace;
          r.ifac_size = server.ifac_size;
          records.push_back(std::move(r));
        }

        out.rx_bytes = total_rx;
        out.tx_bytes = total_tx;
        out.rx_bps = total_rx_bps;
        out.tx_bps = total_tx_bps;
        return 0;
      });
  return out;
}

// Takes the records by value and sorts them in place, needing neither the core nor a lock.
RpcValue interface_stats_value(InterfaceStatsRecords in) {
  std::vector<InterfaceStatsRecord>& records = in.records;
  // False sorts before true, so the local server's row leads and the rest follow by ascending id.
  // With local server 7 and interfaces 2 and 5 the order is 7, 2, 5.
  std::stable_sort(records.begin(), records.end(), [](const InterfaceStatsRecord& a, const InterfaceStatsRecord& b) {
    return std::pair(a.not_local_server, a.id) < std::pair(b.not_local_server, b.id);
  });
  RpcItems rows;
  rows.reserve(records.size());
  for (const InterfaceStatsRecord& r : records) rows.push_back(interface_stats_row(r, in.base));

  RpcDictItems reply;
  auto put = [&reply](std::string_view key, RpcValue value) {
    reply.insert_or_assign(make_string_value(key), std::move(value));
  };
  put("interfaces", RpcValue::list(std::move(rows)));
  put("rxb", stats_u64(in.rx_bytes));
  put("txb", stats_u64(in.tx_bytes));
  put("rxs", RpcValue::f64(in.rx_bps));
  put("txs", RpcValue::f64(in.tx_bps));
  put("rss", RpcValue::none());
  // As in the rows, keys with constant values are split by type: integers in this loop, floats in
  // the next.
  for (std::string_view key : {"arxb", "atxb", "prxb", "ptxb", "rxpps", "txpps", "rxqt", "rxqd", "rxqa", "rxqp",
                               "rxqil", "rxqtd", "rxqdd", "rxqad", "rxqpd", "rxqild"})
    put(key, RpcValue::i64(0));
  for (std::string_view key : {"arxs", "atxs", "arxf", "atxf", "prxs", "ptxs", "prxf", "ptxf", "tqpressure",
                               "dqpressure", "aqpressure", "pqpressure", "ilqpressure"})
    put(key, RpcValue::f64(0.0));
  put("txq", RpcValue::none());
  // These keys exist only for a transport node. Within them, a missing probe responder is sent as
  // none, so the key itself remains.
  if (in.transport) {
    put("transport_id", make_bytes_value(in.transport->transport_id));
    put("transport_uptime", RpcValue::f64(in.transport->uptime));
    put("probe_responder",
        in.transport->probe_responder ? make_bytes_value(*in.transport->probe_responder) : RpcValue::none());
    put("network_id", RpcValue::none());
  }
  return RpcValue::dict(std::move(reply));
}

// The lowest bitrate among the interfaces not marked offline and the registered servers, or none
// when no candidate qualifies. The core is const here, so unlike the statistics this leaves the
// rings untouched.
std::optional<std::uint64_t> min_interface_bitrate(const quonet_core::node::NodeCore& core, InterfaceStatsTable* stats,
                                                   InterfaceRegistryTable* registry) {
  return with_interface_tables(
      stats, registry,
      [&](const InterfaceStatsMap& stats_map, const InterfaceRegistryView& reg) -> std::optional<std::uint64_t> {
        std::optional<std::uint64_t> lowest;
        auto consider = [&lowest](std::uint64_t bitrate) {
          // Compares as signed: 0 and anything from 2^63 up read as below 1 and are skipped. Of 0,
          // 1000000 and 9600, the result is 9600.
          if (static_cast<std::int64_t>(bitrate) < 1) return;
          if (!lowest || static_cast<std::int64_t>(bitrate) < static_cast<std::int64_t>(*lowest)) lowest = bitrate;
        };
        for (const qt::InterfaceRow& row : qt::interface_entries(core.transport)) {
          // An interface is skipped only when its block says it is offline; one without a block
          // still counts.
          if (InterfaceStats* block = stats_block(stats_map, row.interface)) {
            if (block->online.load(std::memory_order_acquire) == 0) continue;
          }
          auto connection = reg.connections.find(row.interface);
          const std::string type_name = connection != reg.connections.end()
                                            ? connection->second.type_name
                                            : std::string(interface_type_name(row.kind, row.name));
          consider(interface_bitrate_rule(row.queue_bitrate, row.configured_bitrate, type_name));
        }
        // Servers are considered by their registered bitrate with no online test, so one without
        // clients can still set the minimum.
        for (const auto& [id, server] : reg.servers) consider(server.bitrate);
        return lowest;
      });
}

}  // namespace quonet_std::rpc
