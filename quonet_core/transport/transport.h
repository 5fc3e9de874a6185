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
#include "quonet_core/thinned_log.h"
#include "quonet_core/transport/action.h"
#include "quonet_core/transport/egress.h"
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
  // Tunnels kept in all and bound to one interface. Anyone can sign a
  // synthesis with a key pair made up for it, so a new tunnel beyond either
  // cap evicts the oldest (renewed longest ago) first.
  std::uint64_t max_tunnels = 4096;
  std::uint64_t max_tunnels_per_interface = 16;
};

struct DropSummary {
  std::uint64_t total = 0;
  std::array<std::uint64_t, DROP_REASON_COUNT> by_reason{};
  std::uint64_t lr_local_client_redirect = 0;
  std::uint64_t path_request_pending_suppressed = 0;
  std::uint64_t path_request_retry_withheld = 0;

  std::uint64_t& operator[](DropReason reason) { return by_reason[static_cast<std::size_t>(reason)]; }
  std::uint64_t operator[](DropReason reason) const { return by_reason[static_cast<std::size_t>(reason)]; }
  // One dropped packet: the total and its reason's counter.
  void count(DropReason reason) {
    ++total;
    ++(*this)[reason];
  }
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

// Path requests and discoveries in flight, kept by path discovery.
struct PathDiscoveryState {
  // A request for a destination behind a local client waits here for that
  // client's answer.
  std::map<Hash16, LocalClientPathRequest> local_client_requests;
  // Discoveries started by re-origination; the retry job leaves them alone.
  std::set<Hash16> reoriginated;
  // The via peer current when a discovery started, used by its retries.
  std::map<Hash16, Hash16> via_peers;
  // Further interfaces that asked for a destination while its discovery was pending.
  std::set<std::pair<Hash16, InterfaceId>> extra_requesters;
  std::uint64_t last_retry_ms = 0;
};

// The wall-clock estimate and whether its warning went out.
struct WallClockState {
  std::optional<WallEstimate> estimate;
  WallEstimateState state = WallEstimateState::Unset;
  bool warned = false;
};

// When the periodic jobs last ran: the status records, the per-path dump,
// the blackhole check and the tunnel expiry.
struct JobTimes {
  std::uint64_t path_table_log_ms = 0;
  std::uint64_t path_entries_dump_ms = 0;
  std::uint64_t blackhole_check_ms = 0;
  std::uint64_t tunnel_expiry_ms = 0;
};

// An interface's two delay allowances in ms: its two optional rate settings
// (0 when absent), which the runtime copies in with each budget update. A
// link whose request or proof arrives on the interface raises its own two to
// these, and the resource timeouts count them.
struct DelayAllowances {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
};

// Lines a peer can have this node write once per packet it sends, with no
// key, link or cost of its own: each is thinned per interface, and its held
// count is told from the node's tick (Transport::tell_held_lines).
enum class PeerLine : std::uint8_t {
  DroppedLinkRequest,
  ProofResendWithoutInterface,
  LinkProofMalformedSize,
  LinkProofUnvalidated,
  LinkProofMalformedKey,
  LinkProofBadSignature,
  LinkProofHopAsymmetry,
};
inline constexpr std::size_t PEER_LINE_COUNT = static_cast<std::size_t>(PeerLine::LinkProofHopAsymmetry) + 1;
using PeerLineLogs = std::array<ThinnedLog, PEER_LINE_COUNT>;

// Everything the transport keeps about one interface. Registration makes it
// with its settings; forget_interface drops it whole. An absent optional
// means "never set", which some steps tell apart from any value.
struct InterfaceRecord {
  // Set by register_interface; records without a name belong to interfaces
  // the node never registered (a setting arrived first).
  std::optional<std::string> name;
  std::optional<std::uint8_t> mode;
  std::optional<std::uint8_t> kind;
  std::optional<std::uint32_t> mtu;
  std::optional<IfacIdentity> ifac;
  std::optional<InterfaceBitrate> bitrate;
  std::optional<AnnounceRatePolicy> announce_rate;
  // Present while the interface's announces wait for an airtime share.
  std::optional<AnnounceQueue> announce_queue;
  // Budgets the runtime feeds in: when the interface can send next, and the
  // airtime of one full frame.
  std::optional<std::uint64_t> ready_at;
  std::optional<std::uint64_t> frame_airtime;
  DelayAllowances delay_allowances;
  std::optional<std::uint64_t> peer_count;
  // Absent: ingress control on, egress control off.
  std::optional<bool> ingress_control;
  std::optional<bool> egress_control;
  bool down = false;
  bool duty_hold = false;
  bool local_client = false;

  // Ingress and egress control.
  std::optional<IngressState> ingress;
  std::map<Hash16, HeldAnnounce> held;
  TimeRing announce_arrivals;
  TimeRing path_request_arrivals;
  TimeRing announce_tx_times;
  TimeRing path_request_tx_times;

  // Tunnels: the interface's own hash (its tunnel side), the tunnel it is
  // bound to, and the tunnel it synthesized.
  std::optional<Hash32> hash;
  std::optional<Hash32> tunnel;
  std::optional<Hash32> synthesized_tunnel;

  PeerLineLogs peer_lines;
  // The server that accepted the interface, whose counters thin its peer
  // lines instead of peer_lines (Transport::server_lines).
  std::optional<InterfaceId> server;
};

// The peer lines of the interfaces one server accepted, thinned together:
// a peer that closes and reconnects gets a new interface each time, and
// must not get a fresh window with it. Held counts are told with the
// server's name, since the connection they came from may be gone.
struct ServerPeerLines {
  std::string name;
  PeerLineLogs lines;
  // The server's interfaces the transport knows now; the record goes once
  // there are none and nothing is held or counting.
  std::size_t interfaces = 0;
};

// The settings an interface is registered with; each absent one leaves the
// record's value as it is.
struct InterfaceSettings {
  std::optional<std::uint8_t> mode;
  std::optional<std::uint8_t> kind;
  std::optional<std::uint32_t> mtu;
  std::optional<IfacIdentity> ifac;
  std::optional<InterfaceBitrate> bitrate;
  std::optional<AnnounceRatePolicy> announce_rate;
  bool local_client = false;
  // Set for an interface a server accepted.
  std::optional<AcceptingServer> server;
};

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

  // Everything kept about one interface, in interface id order; see
  // InterfaceRecord. Steps of the transport write it; the node, the
  // simulator and the tests go through the calls below.
  std::map<InterfaceId, InterfaceRecord> interfaces;
  std::optional<InterfaceId> shared_instance_interface;
  std::optional<Hash16> current_via_peer;

  // Announce-table entries put aside while a path response for the same
  // destination occupies the table; restored when that response is done.
  std::map<Hash16, AnnounceEntry> held_announces;

  PathDiscoveryState discovery;

  std::map<Hash32, Tunnel> tunnels;

  std::map<Hash16, BlackholeEntry> blackholed_identities;
  JobTimes job_times;
  std::map<Hash16, LossRecord> loss_records;

  WallClockState wall_clock;

  // The thinned lines of packets from interfaces the transport has no
  // record of.
  PeerLineLogs unregistered_peer_lines;
  // The thinned lines of the interfaces each server accepted, by the
  // server's id.
  std::map<InterfaceId, ServerPeerLines> server_lines;

  TransportStats stats;

  // What the storage's timed tables give next_deadline_ms, and the tables'
  // change count it was worked out at. A node asks for its wake-up after
  // every packet, and most packets (a transfer's parts) change none of them.
  struct TimedTablesDeadline {
    std::uint64_t changes = 0;
    bool known = false;
    std::optional<std::uint64_t> at;
    bool discovery_pending = false;
  };
  mutable TimedTablesDeadline timed_tables_deadline;

  // ---- interfaces and per-interface state ----
  void register_interface(InterfaceId interface, std::string name, InterfaceSettings settings = {});
  // Drops the interface's access code (the interface went down).
  void remove_interface_state(InterfaceId interface);
  // Drops everything kept about the interface.
  void forget_interface(InterfaceId interface);
  // The interface's record, made empty when absent.
  InterfaceRecord& interface_record(InterfaceId interface);
  const InterfaceRecord* find_interface(InterfaceId interface) const;
  InterfaceRecord* find_interface(InterfaceId interface);
  // Settings changed after registration. An absent value clears the setting.
  void set_interface_mode(InterfaceId interface, std::optional<std::uint8_t> mode);
  void set_interface_kind(InterfaceId interface, std::optional<std::uint8_t> kind);
  void set_interface_mtu(InterfaceId interface, std::optional<std::uint32_t> mtu);
  void set_interface_ifac(InterfaceId interface, std::optional<IfacIdentity> ifac);
  void set_interface_bitrate(InterfaceId interface, std::optional<InterfaceBitrate> bitrate);
  void set_announce_rate_policy(InterfaceId interface, std::optional<AnnounceRatePolicy> policy);
  void set_interface_down(InterfaceId interface, bool down);
  void set_local_client(InterfaceId interface, bool local_client);
  void set_interface_peer_count(InterfaceId interface, std::uint64_t peers);
  void set_interface_hash(InterfaceId interface, std::optional<Hash32> hash);
  bool is_local_client(InterfaceId interface) const;
  bool has_local_clients() const;
  // The local client interfaces, in id order.
  std::vector<InterfaceId> local_client_ids() const;
  bool is_down(InterfaceId interface) const;
  bool is_duty_held(InterfaceId interface) const;
  // The access codes of the interfaces that have one, for egress.
  IfacTable ifac_table() const;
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

  // ---- thinned lines ----
  // The suffix to end the line with when it is to be written now; nothing
  // when it is counted instead, or when the line is not logged at all.
  std::optional<std::string> pass_peer_line(PeerLine line, InterfaceId interface, std::uint64_t now_ms);
  // Writes "<what>: N more since the last report" for every thinned line
  // whose window ended; the node's tick calls it.
  void tell_held_lines(std::uint64_t now_ms);
  // The same for every thinned line that holds a count, its window over
  // or not: for a node that stops, so that no count goes untold.
  void tell_every_held_line();

  // ---- send side ----
  void transmit(InterfaceId interface, Bytes frame, std::optional<std::uint64_t> packet_hash_prefix,
                std::optional<Hash16> via_peer);
  // An announce passed on to a local client, which its interface may shed.
  void transmit_relayed(InterfaceId interface, Bytes frame, std::optional<std::uint64_t> packet_hash_prefix);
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
