#pragma once
// The routing engine of the core. One record, owned by the node and used by
// one thread at a time under the core lock; it does no I/O, reads time only
// from its clock and keeps every table that grows with the network in its
// storage. Every operation appends to `events` and `pending_actions`, which
// the node drains whole after each call.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quonet_core/clock.h"
#include "quonet_core/identity.h"
#include "quonet_core/ifac.h"
#include "quonet_core/interface_mode.h"
#include "quonet_core/log.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/action.h"
#include "quonet_core/transport/events.h"
#include "quonet_core/transport/storage.h"
#include "quonet_core/transport/transport_error.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

struct TransportConfig {
  // Lifetime of a learned path, for interfaces not in AccessPoint or Roaming mode.
  std::uint64_t path_lifetime_secs = 604800;
  // A rebroadcast heard back within this window still counts for its entry.
  std::uint64_t announce_echo_window_ms = 2000;
  // Length at which an interface's announce queue is full.
  std::uint64_t max_queued_announces = 16384;
  // Announce random hashes kept with a path.
  std::uint64_t max_random_blobs = 64;
  bool enable_transport = false;
  // A new incoming link is refused while the node holds this many links.
  std::optional<std::uint64_t> max_links;
  // Seconds between keep-alives of new links, when configured.
  std::optional<std::uint64_t> keepalive_interval;
  bool rewrite_asymmetric_proof_hops = true;
  bool path_entries_dump = false;
  bool path_choice_hops_and_loss = false;
  // Capped at 127 where packets are forwarded or received.
  std::uint8_t max_hops = 128;
};

struct DropSummary {
  std::uint64_t total = 0;
  std::array<std::uint64_t, DROP_REASON_COUNT> by_reason{};
  std::uint64_t lr_local_client_redirect = 0;
  std::uint64_t path_request_pending_suppressed = 0;
  std::uint64_t path_request_retry_withheld = 0;

  std::uint64_t& operator[](DropReason reason) { return by_reason[static_cast<std::size_t>(reason)]; }
  std::uint64_t operator[](DropReason reason) const { return by_reason[static_cast<std::size_t>(reason)]; }
};

struct TransportStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_forwarded = 0;
  std::uint64_t link_packets_forwarded = 0;
  std::uint64_t announces_accepted = 0;
  DropSummary drops;
};

struct AnnounceRatePolicy {
  std::optional<std::uint32_t> target_secs;
  std::optional<std::uint32_t> penalty_secs;
  std::optional<std::uint32_t> grace;
  friend bool operator==(const AnnounceRatePolicy&, const AnnounceRatePolicy&) = default;
};

// The cost of a path: measured (kind 1, loss measures a and b) or plain hops.
struct PathCost {
  std::uint16_t kind = 0;
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  std::uint8_t hops = 0;
};

// True when a costs strictly less than b, compared exactly as fractions.
bool path_cost_less(const PathCost& a, const PathCost& b);

// The interface's rate settings with the defaults filled in when enabled.
AnnounceRatePolicy announce_rate_policy(const std::optional<AnnounceRatePolicy>& settings, bool enabled);

// One announce copy waiting for an interface's announce airtime share.
struct QueuedAnnounce {
  Bytes packet;
  Hash16 destination{};
  std::uint64_t queued_at = 0;
  std::uint64_t emission = 0;
  std::optional<Hash16> via_peer;
  std::uint8_t hops = 0;
};

struct AnnounceQueue {
  std::deque<QueuedAnnounce> items;
  std::uint64_t next_tx_at = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t cap_percent = 2;
};

// Per-interface state of ingress burst control.
struct IngressState {
  std::uint64_t registered_at = 0;
  std::uint64_t burst_activated = 0;
  std::uint64_t pr_burst_activated = 0;
  std::uint64_t release_at = 0;
  bool burst_active = false;
  bool pr_burst_active = false;
};

struct HeldAnnounce {
  Bytes frame;
  std::uint8_t hops = 0;
};

// A path request passed on to the local client that leads to its destination,
// waiting for that client's answer until the deadline.
struct LocalClientPathRequest {
  InterfaceId requesting_interface = 0;
  std::uint64_t deadline = 0;
};

struct TunnelPath {
  std::vector<RandomBlob> random_blobs;
  std::uint64_t expires = 0;
  std::uint64_t timestamp = 0;
  std::optional<Hash16> next_hop;
  std::uint8_t hops = 0;
};

struct Tunnel {
  std::optional<InterfaceId> interface;  // absent once its interface went down
  std::map<Hash16, TunnelPath> paths;
  std::uint64_t expires = 0;
};

// Settings of an interface as the node builder records them; the transport
// reads only the bitrate.
struct InterfaceBitrate {
  std::uint32_t bitrate = 0;
  std::optional<double> rate_a;
  std::optional<double> rate_b;
};

// A refused identity. `until` is wall-clock Unix seconds; absent, the entry
// never expires.
struct BlackholeEntry {
  std::optional<double> until;
  Hash16 source{};
  std::optional<std::string> reason;
};

// How reliably a destination's announces are heard directly, for the
// hops-and-loss path choice.
struct LossRecord {
  std::uint64_t last_emission = 0;
  std::uint16_t history = 0;
  std::uint8_t samples = 0;
  bool heard_direct = false;
};

struct WallEstimate {
  std::uint64_t seconds = 0;
  std::uint64_t taken_at_ms = 0;
};

enum class WallEstimateState : std::uint8_t { Unset, Estimated };

// Which runtime-fed table set_interface_budget writes.
enum class BudgetTable : std::uint8_t { ReadyAt, FrameAirtime };

// A bounded ring of recent times, oldest first.
using TimeRing = std::deque<std::uint64_t>;

class Transport {
 public:
  Transport(TransportConfig config, const Clock& clock, Storage storage, Identity identity);

  // ---- state (public: the node, the runtime and the query API read it) ----
  TransportConfig config;
  Identity identity;
  Hash16 transport_id;  // the identity hash
  Storage storage;
  const Clock& clock;
  // Every record the transport writes carries this logger's label.
  log::Logger logger;

  std::vector<TransportEvent> events;
  std::vector<Action> pending_actions;

  std::set<Hash16> local_destinations;
  // The node's own link ids, kept apart from destinations so link traffic is
  // never taken for traffic to a destination.
  std::set<Hash16> local_links;
  Hash16 path_request_destination{};
  Hash16 tunnel_synthesize_destination{};

  std::map<InterfaceId, std::string> interface_names;
  std::map<InterfaceId, std::uint8_t> interface_modes;
  std::map<InterfaceId, std::uint32_t> interface_mtus;
  std::map<InterfaceId, IfacIdentity> ifac_identities;
  std::set<InterfaceId> interfaces_down;
  std::set<InterfaceId> duty_hold_interfaces;
  std::map<InterfaceId, std::uint64_t> interface_ready_at;
  std::map<InterfaceId, std::uint64_t> interface_frame_airtime;
  std::map<InterfaceId, AnnounceRatePolicy> interface_announce_rates;
  std::map<InterfaceId, AnnounceQueue> announce_queues;
  std::set<InterfaceId> local_client_interfaces;
  std::optional<InterfaceId> shared_instance_interface;
  std::optional<Hash16> current_via_peer;

  std::map<InterfaceId, InterfaceBitrate> interface_bitrates;
  std::map<InterfaceId, std::uint8_t> interface_kinds;
  std::map<InterfaceId, std::uint64_t> interface_peer_counts;
  std::map<InterfaceId, bool> egress_control_settings;
  std::map<InterfaceId, bool> ingress_control_settings;
  // The two configuration values the runtime copies in with each budget update.
  std::map<InterfaceId, std::uint64_t> interface_config_a;
  std::map<InterfaceId, std::uint64_t> interface_config_b;

  std::map<InterfaceId, TimeRing> announce_arrivals;
  std::map<InterfaceId, TimeRing> path_request_arrivals;
  std::map<InterfaceId, TimeRing> announce_tx_times;
  std::map<InterfaceId, TimeRing> path_request_tx_times;
  std::map<InterfaceId, IngressState> ingress_states;
  std::map<InterfaceId, std::map<Hash16, HeldAnnounce>> ingress_held;
  // Announce-table entries put aside while a path response for the same
  // destination occupies the table; restored when that response is done.
  std::map<Hash16, AnnounceEntry> held_announces;

  // Path requests and discoveries in flight. A request for a destination
  // behind a local client waits here for that client's answer.
  std::map<Hash16, LocalClientPathRequest> local_client_path_requests;
  // Discoveries started by re-origination; the retry job leaves them alone.
  std::set<Hash16> reoriginated_destinations;
  // The via peer current when a discovery started, used by its retries.
  std::map<Hash16, Hash16> discovery_via_peers;
  // Further interfaces that asked for a destination while its discovery was pending.
  std::set<std::pair<Hash16, InterfaceId>> extra_discovery_requesters;
  std::uint64_t last_discovery_retry_ms = 0;

  std::map<Hash32, Tunnel> tunnels;
  std::map<InterfaceId, Hash32> interface_tunnels;
  std::map<InterfaceId, Hash32> interface_hashes;
  std::map<InterfaceId, Hash32> synthesized_tunnels;
  std::uint64_t last_tunnel_expiry_ms = 0;

  std::map<Hash16, BlackholeEntry> blackholed_identities;
  // Times of the periodic work: the status records, the per-path dump and
  // the blackhole check.
  std::uint64_t last_path_table_log_ms = 0;
  std::uint64_t last_path_entries_dump_ms = 0;
  std::uint64_t last_blackhole_check_ms = 0;
  std::map<Hash16, LossRecord> loss_records;

  std::optional<WallEstimate> wall_estimate;
  WallEstimateState wall_estimate_state = WallEstimateState::Unset;
  bool wall_clock_warned = false;

  TransportStats stats;

  // ---- interfaces and per-interface state ----
  void register_interface(InterfaceId interface, std::string name);
  void remove_interface_state(InterfaceId interface);
  void forget_interface(InterfaceId interface);
  void configure_announce_queue(InterfaceId interface, std::uint32_t bitrate);
  void drop_announce_queue(InterfaceId interface);
  void void_interface_tunnel(InterfaceId interface);
  bool set_interface_budget(BudgetTable table, InterfaceId interface, std::uint64_t value);
  void set_interface_duty_hold(InterfaceId interface, bool held);
  bool mode_allows_announce(InterfaceId interface, const Hash16& destination, bool local) const;
  std::vector<InterfaceId> broadcast_skip_list(const Hash16& destination, bool local) const;
  // The interface's registered name, or "iface:{id}".
  std::string interface_label(InterfaceId interface) const;
  std::string interface_label(std::optional<InterfaceId> interface) const;

  // ---- send side ----
  void transmit(InterfaceId interface, Bytes frame, std::optional<std::uint64_t> packet_hash_prefix,
                std::optional<Hash16> via_peer);
  void push_broadcast(Bytes frame, std::optional<InterfaceId> exclude, std::vector<InterfaceId> skip,
                      std::optional<Hash16> via_peer, std::optional<std::uint64_t> packet_hash_prefix);
  std::expected<void, TransportError> send_on_interface(InterfaceId interface, ByteView bytes,
                                                        std::optional<std::uint64_t> packet_hash_prefix,
                                                        std::optional<Hash16> via_peer);
  std::expected<void, TransportError> send_packet_on_interface(InterfaceId interface, const Packet& packet,
                                                               std::optional<std::uint64_t> packet_hash_prefix,
                                                               std::optional<Hash16> via_peer);
  std::expected<void, TransportError> send_to_destination(const Hash16& destination, ByteView bytes);
  void broadcast(ByteView bytes);
  bool invalidate_path(const Hash16& destination);
  void record_packet_drop(const std::optional<Hash32>& packet_hash, const Packet& packet, InterfaceId interface,
                          DropReason reason);
  void count_drop(std::uint64_t packet_hash_prefix, const Packet& packet, InterfaceId interface,
                  DropReason reason) const;
  // The packet hash prefix of a frame when per-packet records are enabled.
  std::optional<std::uint64_t> packet_log_hash(ByteView frame) const;

 private:
  void write_pkt_drop(std::string ph, const Packet& packet, InterfaceId interface, DropReason reason) const;
};

}  // namespace quonet_core::transport
