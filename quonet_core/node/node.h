#pragma once
// The protocol node without input or output. It owns the transport and adds
// everything above routing: the registered local destinations, the link
// table, request handlers and pending requests, and the queue of events for
// the application. The runtime calls it with one received frame, one
// interface notice, one timer tick or one application request at a time,
// under the core lock; every such call returns one NodeOutput batch that the
// caller moves on to its dispatcher. The node reads time only from the
// transport's clock and randomness only from its random source.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/bytes.h"
#include "quonet_core/destination.h"
#include "quonet_core/errors.h"
#include "quonet_core/identity.h"
#include "quonet_core/link/link.h"
#include "quonet_core/link/link_receipts.h"
#include "quonet_core/node/node_event.h"
#include "quonet_core/node/request_body.h"
#include "quonet_core/random.h"
#include "quonet_core/resource/window.h"
#include "quonet_core/transport/transport.h"

namespace quonet_core::node {

using link::LinkId;

// The largest incoming resource the daemon accepts.
inline constexpr std::uint64_t DEFAULT_RESOURCE_SIZE_LIMIT = 1048643;
inline constexpr std::uint64_t DEFAULT_MANAGEMENT_ANNOUNCE_INTERVAL_MS = 7200000;
// A packed announce never exceeds one MTU.
inline constexpr std::size_t ANNOUNCE_PACK_LIMIT = 500;
// The log target of the node's own records.
inline constexpr std::string_view NODE_LOG_TARGET = "quonet_core::node";

// What the node builder decides for the node; nothing here is read from a
// file by the node itself.
struct NodeSettings {
  std::uint64_t resource_size_limit = DEFAULT_RESOURCE_SIZE_LIMIT;
  resource::ResourceWindowPolicy window_policy = resource::ResourceWindowPolicy::Current;
  std::uint64_t management_announce_interval_ms = DEFAULT_MANAGEMENT_ANNOUNCE_INTERVAL_MS;
  // The probe responder ("vnstransport.probe").
  bool respond_to_probes = false;
  // The remote-management responder and the identities its "/status" admits.
  bool remote_management_enabled = false;
  std::vector<Hash16> remote_management_allowed;
  // Full destination names whose destinations are path-requested when a
  // peer comes up.
  std::vector<std::string> peer_up_pull_names;
};

// A payload the runtime already decrypted outside the core lock.
struct PrecomputedDelivery {
  Bytes plaintext;
  Hash16 destination_hash{};
  bool decrypted_with_ratchet = false;
};

struct ReceiveInfo {
  std::optional<PrecomputedDelivery> precomputed_delivery;
  // The frame's packet hash (the hashable part's SHA-256, the same at every
  // hop), computed by the runtime before it took the lock.
  std::optional<Hash32> frame_hash;
  // The runtime found the frame to be a valid announce, signature included.
  bool announce_verified = false;
};

enum class RequestPolicy : std::uint8_t { AllowNone, AllowAll, AllowList };

// When the proof of a resource the application accepted is sent.
enum class ProofRelease : std::uint8_t {
  // As soon as it is assembled, as for every other resource.
  OnAssembly,
  // When the application says so (release_resource_proof).
  ByApplication,
};

struct RequestHandler {
  std::string path;
  RequestPolicy policy = RequestPolicy::AllowNone;
  // Identity hashes admitted under AllowList; empty admits nobody.
  std::vector<Hash16> allowed;
};

// A request this node sent and awaits.
struct PendingRequest {
  // Absent while the request or its response travels as a resource.
  std::optional<std::uint64_t> timer_started_at;
  LinkId link_id;
  Hash16 request_id{};
  std::uint64_t timeout_ms = 0;
};

struct LinkRequestRetry {
  std::uint8_t retries_left = 0;
  std::uint8_t attempts = 0;
};

// A first-hop timeout learned from the daemon, valid until the given time.
struct FirstHopTimeout {
  std::uint64_t timeout_ms = 0;
  std::uint64_t valid_until_ms = 0;
};

// One row of the identities known from stored announces.
struct KnownIdentityRow {
  Hash16 destination_hash{};
  Hash16 identity_hash{};
  // The destination's name, when this node knows it.
  std::optional<std::string> name;
  std::optional<std::uint8_t> hops;
  std::optional<InterfaceId> interface;
  std::optional<Hash16> next_hop;
  // Core-clock ms at which the announce was last accepted.
  std::optional<std::uint64_t> last_seen_ms;
};

class NodeCore {
 public:
  NodeCore(transport::Transport transport, NodeSettings settings, RandomSource& random = system_random());
  NodeCore(const NodeCore&) = delete;
  NodeCore& operator=(const NodeCore&) = delete;

  // ---- state (public: the runtime and the client operations read it) ----
  transport::Transport transport;
  NodeSettings settings;
  RandomSource& random;

  std::optional<PrecomputedDelivery> precomputed_delivery;
  std::optional<std::uint64_t> data_channel_free_slots;
  std::optional<std::uint64_t> next_management_announce_ms;
  link::LinkReceipts link_receipts;
  std::vector<NodeEvent> pending_events;
  std::vector<Hash16> management_destinations;
  std::map<LinkId, link::Link> links;
  std::map<Hash16, Destination> destinations;
  std::map<std::pair<Hash16, Hash16>, RequestHandler> request_handlers;
  std::map<Hash16, PendingRequest> pending_requests;
  std::map<Hash32, Hash16> outgoing_request_resources;
  std::map<Hash32, Hash16> incoming_response_resources;
  std::map<LinkId, LinkRequestRetry> link_request_retries;
  // First link id -> current id of a retried link request, and back.
  std::map<LinkId, LinkId> link_id_aliases;
  std::map<LinkId, LinkId> link_id_origins;
  // True for a destination that is neither re-announced on interface
  // recovery nor management-announced. Installed by embedding programs.
  std::function<bool(const Hash16&)> announce_filter;
  std::optional<Hash16> probe_destination;
  std::optional<Hash16> management_destination;

  // The due-time index of the link timers, so that a tick and a wake-up cost
  // what is due rather than the number of links. For every link it holds a
  // time at or before the first moment any tick job can act on that link;
  // links whose state may have moved that time wait in `links_to_reschedule`
  // until the next tick, drain or wake-up question. Only an early time is
  // harmless (the tick looks and files the link again), so every change that
  // can bring a link's timers forward names the link with `reschedule_link`.
  struct LinkSchedule {
    // When the tick next looks at the link.
    std::optional<std::uint64_t> at;
    // When the link next asks for a wake-up: `at` less the channel's
    // retransmissions, which wait for the once-a-second poll.
    std::optional<std::uint64_t> wake;
    // A Stale link or one with a channel: the wake-up polls once a second.
    bool polled = false;
  };
  mutable std::map<LinkId, LinkSchedule> link_schedule;
  mutable std::set<std::pair<std::uint64_t, LinkId>> link_timer_queue;
  mutable std::set<std::pair<std::uint64_t, LinkId>> link_wake_queue;
  mutable std::size_t polled_links = 0;
  mutable std::vector<LinkId> links_to_reschedule;
  // The buffer the transport's reports were last drained from, kept for the
  // next drain.
  std::vector<transport::TransportEvent> spare_transport_reports;

  // What the client runtime keeps here.
  std::map<Hash16, FirstHopTimeout> first_hop_timeouts;
  // Interface -> time before which nothing more may be sent on it.
  std::map<InterfaceId, std::uint64_t> interface_pacing;
  std::set<LinkId> pending_outgoing_links;
  std::uint64_t direct_link_sends = 0;

  // Channel packets refused while the application's data-event channel was
  // full, and envelopes dropped as too far ahead, since the last warning of
  // each kind (one warning per 5000 ms at most).
  std::uint64_t channel_refused_count = 0;
  std::optional<std::uint64_t> channel_refused_warned_at_ms;
  std::uint64_t channel_ring_full_count = 0;
  std::optional<std::uint64_t> channel_ring_full_warned_at_ms;

  // ---- entry points of the runtime ----
  NodeOutput handle_packet(InterfaceId interface, ByteView frame, ReceiveInfo info);
  // Inserts or replaces the interface's access-code settings; a replaced
  // record's key material is wiped.
  void configure_interface(InterfaceId interface, IfacIdentity ifac);
  NodeOutput handle_interface_up(InterfaceId interface);
  // The number of announces sent to the peer and the drained output.
  std::pair<std::uint64_t, NodeOutput> announce_destinations_to_peer(InterfaceId interface, const Hash16& peer);
  NodeOutput handle_interface_down(InterfaceId interface);
  NodeOutput handle_shared_instance_lost(InterfaceId interface);
  NodeOutput handle_peer_up(InterfaceId interface, const Hash16& peer);
  NodeOutput handle_peer_lost(InterfaceId interface, const Hash16& peer);
  NodeOutput send_tunnel_synthesize(InterfaceId interface);
  std::expected<NodeOutput, AnnounceError> send_announce(const Hash16& destination,
                                                         std::optional<ByteView> app_data = std::nullopt);
  // The timer tick: every node timer that has come, in a fixed job order, then
  // the drain. The clock is read once (and once more per retried request).
  NodeOutput handle_timeout();
  std::optional<std::uint64_t> next_deadline() const;

  // ---- local and service destinations ----
  void register_destination(Destination destination);
  void register_request_handler(const Hash16& destination, std::string_view path, RequestPolicy policy,
                                std::vector<Hash16> allowed = {});
  void create_probe_destination();
  void create_remote_management_destination(std::vector<Hash16> allowed);
  std::vector<KnownIdentityRow> list_known_identities() const;
  std::string memory_diagnostic() const;

  // ---- client operations ----
  // Encrypts and sends one Data packet with a receipt; the full packet hash
  // (its first 16 bytes key the receipt and the delivery events).
  std::expected<std::pair<Hash32, NodeOutput>, SendError> send_packet(const Hash16& destination, ByteView payload);
  NodeOutput request_path(const Hash16& destination);
  void record_first_hop_timeout(const Hash16& destination, std::uint64_t timeout_ms);
  // Stores the receipt of a packed packet just sent; its packet hash.
  Hash32 track_packet_receipt(ByteView packed, const Hash16& destination);

  // Opens a link to a destination whose Ed25519 key is given: the routed
  // flag (the request found a path), the link id and the output.
  struct InitiatedLink {
    bool routed = false;
    LinkId link_id;
    NodeOutput output;
  };
  std::expected<InitiatedLink, LinkError> initiate_link(
      const Hash16& destination, const Ed25519Key& signing_key,
      std::optional<std::uint64_t> first_hop_timeout_ms = std::nullopt);
  // Sends the close packet when it can, removes the link and reports LinkClosed{Normal}.
  NodeOutput close_link(const LinkId& link_id);
  // A request in one link packet; its id is the truncated packet hash.
  std::expected<std::pair<Hash16, NodeOutput>, NodeError> send_link_request(
      const LinkId& link_id, std::string_view path, std::optional<ByteView> body = std::nullopt,
      std::optional<std::uint64_t> timeout_ms = std::nullopt);
  std::expected<NodeOutput, NodeError> send_response(const LinkId& link_id, const Hash16& request_id, ByteView data);
  // One channel message (type 0) in one link packet, proven by the peer.
  std::expected<NodeOutput, SendError> send_on_link(const LinkId& link_id, ByteView payload);
  // ---- resources on links ----
  // An offer runs in three steps so that compressing and encrypting the data
  // happens outside the core lock: a snapshot of the link, the build from it,
  // and the commit, which checks that the link is still the one snapshotted.
  struct ResourceOfferSnapshot {
    LinkId link_id;
    std::uint64_t now_ms = 0;
    std::uint64_t link_mdu = 0;
    std::uint32_t mtu = 0;
    std::optional<link::LinkTokenKey> token_key;
    bool active = false;
  };
  struct PreparedResourceOffer {
    resource::OutgoingResource resource;
    // The rest of a transfer of several segments.
    std::optional<resource::ResourceSource> source;
    link::LinkTokenKey token_key{};
    LinkId link_id;
    Hash32 resource_hash{};
    // The advertisement's link packet under `token_key`, encrypted with the
    // node released; the commit sends it as it is when the key still holds.
    Bytes advertisement_packet;
  };
  std::expected<ResourceOfferSnapshot, ResourceError> prepare_resource_offer(const LinkId& link_id);
  static std::expected<PreparedResourceOffer, ResourceError> build_resource_offer(const ResourceOfferSnapshot& snapshot,
                                                                                  Bytes data,
                                                                                  std::optional<Bytes> metadata,
                                                                                  bool compress, RandomSource& random);
  // The same over data the caller keeps as well: nothing of it is copied.
  static std::expected<PreparedResourceOffer, ResourceError> build_resource_offer(const ResourceOfferSnapshot& snapshot,
                                                                                  std::shared_ptr<const Bytes> data,
                                                                                  std::optional<Bytes> metadata,
                                                                                  bool compress, RandomSource& random);
  // The same over data read a segment at a time as the transfer goes.
  static std::expected<PreparedResourceOffer, ResourceError> build_resource_offer(
      const ResourceOfferSnapshot& snapshot, std::shared_ptr<const resource::SegmentReader> reader,
      std::optional<Bytes> metadata, bool compress, RandomSource& random);
  // From a source made by the caller.
  static std::expected<PreparedResourceOffer, ResourceError> build_resource_offer(const ResourceOfferSnapshot& snapshot,
                                                                                  resource::ResourceSource source,
                                                                                  RandomSource& random);
  std::expected<std::pair<Hash32, NodeOutput>, ResourceError> commit_resource_offer(PreparedResourceOffer offer);
  // The commit without the drain: the advertisement waits in the transport
  // for the next process_transport_output, whoever calls it, so that a
  // runtime can drain in a lock hold of its own and a poll of the core
  // waits for neither hold long. `offer` is moved from only when installed;
  // a refused offer (a whole built segment) stays the caller's, to be freed
  // with the core released.
  std::expected<Hash32, ResourceError> install_resource_offer(PreparedResourceOffer& offer);
  // The later segments of a transfer of several segments may be built the
  // same way while the ones before them are in flight, so that each proof
  // finds its next segment ready: a job taken from the link, the build from
  // it outside the lock, and the store, which keeps the segment only for the
  // segment, source, key and MTU the link still has. A proof whose next
  // segment is under way waits for that build instead of repeating it; with
  // nothing built or under way that fits, the proof handler builds the
  // segment itself.
  struct SegmentAheadJob {
    LinkId link_id;
    // A copy sharing the data; its next segment is the one to build.
    resource::ResourceSource source;
    resource::ResourceLinkParams params;
    std::uint64_t now_ms = 0;
  };
  enum class SegmentAheadState : std::uint8_t {
    // The link has no transfer with a segment left to build.
    Finished,
    // Nothing to build now: the segments asked for are built or under way
    // already, or the link has no key to build them under.
    Wait,
    // `job` says what to build.
    Build,
  };
  struct SegmentAheadQuery {
    SegmentAheadState state = SegmentAheadState::Finished;
    std::optional<SegmentAheadJob> job;
  };
  // The first of the link's next `depth` segments (at most
  // link::MAX_SEGMENTS_AHEAD) neither built nor under way; from here it is
  // under way until its build is stored or reported failed, so several
  // builders asking in turn get different segments.
  SegmentAheadQuery segment_ahead_job(const LinkId& link_id, std::uint32_t depth = 1);
  static std::expected<link::SegmentAhead, ResourceError> build_segment_ahead(const SegmentAheadJob& job,
                                                                              RandomSource& random);
  enum class SegmentAheadStore : std::uint8_t {
    // The link has moved on: the segment is left with the caller, to be
    // freed with the core released.
    Refused,
    // Kept until its turn.
    Kept,
    // Its turn had come (the link waited for it): it is the link's segment
    // now and its advertisement waits in the transport.
    Sent,
    // Refused, but the link waited for that segment: the core built it
    // itself, and what that sent or reported waits in the transport.
    Replaced,
  };
  SegmentAheadStore store_segment_ahead(const LinkId& link_id, link::SegmentAhead&& segment);
  // A build of `job` that failed. The segment is no longer under way; a link
  // that waited for it builds it itself and reports what goes wrong. True
  // when that left output in the transport.
  bool segment_ahead_failed(const SegmentAheadJob& job);
  // Counts the segments sent after a proof: the runtime compares it to see
  // when a segment may be built ahead again.
  std::uint64_t resource_segments_advanced = 0;
  // Incoming transfers whose token can be opened further ahead of their
  // last part (see resource::advance_resource_assembly). The runtime calls
  // advance_incoming_assembly while it has nothing else to do: work done
  // then is not on the way of any frame. True while some is left.
  std::vector<LinkId> incoming_assembly_behind;
  bool advance_incoming_assembly(std::size_t max_parts);
  // Settles an advertisement parked for the application's decision. With
  // ProofRelease::ByApplication the resource completes as any other, but its
  // proof is held until the application releases it (it has kept the data)
  // or refuses it (it could not): the peer is told the resource arrived only
  // once it is safe.
  std::expected<NodeOutput, ResourceError> accept_resource(const LinkId& link_id,
                                                           ProofRelease release = ProofRelease::OnAssembly);
  std::expected<NodeOutput, ResourceError> reject_resource(const LinkId& link_id);
  // Sends the held proof of the resource, as it would have gone on assembly.
  std::expected<NodeOutput, ResourceError> release_resource_proof(const LinkId& link_id, const Hash32& resource_hash);
  // Drops the held proof and cancels the resource towards its sender, whose
  // transfer fails as rejected.
  std::expected<NodeOutput, ResourceError> refuse_resource_proof(const LinkId& link_id, const Hash32& resource_hash);
  // A response too large for one link packet, sent as a resource.
  std::expected<std::pair<Hash32, NodeOutput>, ResourceError> send_response_resource(const LinkId& link_id,
                                                                                     const Hash16& request_id,
                                                                                     ByteView data);

  // Proves `identity` (which must hold its private keys) to the responder.
  std::expected<NodeOutput, LinkError> identify_on_link(const LinkId& link_id, const Identity& identity);

  // ---- link bookkeeping shared by the link operations ----
  // The link's current id when the application's id was retried under another.
  LinkId resolve_link_id(const LinkId& link_id) const;
  // The id the application first saw for a current link id.
  LinkId origin_link_id(const LinkId& link_id) const;
  // Queues an event; a link id in it is reported as the application first saw
  // it, resolved now, while the link's origin is still known.
  void queue_event(NodeEvent event);
  // The link's timers may have moved: file it again in the due-time index.
  void reschedule_link(const LinkId& link_id) const { links_to_reschedule.push_back(link_id); }
  void send_or_drop(const LinkId& link_id, ByteView packet);
  // The same for a frame the caller gives up: on an attached interface it
  // moves on without a copy.
  void send_or_drop(const LinkId& link_id, Bytes&& packet);
  // A link packet without an attached interface, by the path to its peer.
  void send_via_path(const Hash16& destination, ByteView packet);
  void remove_link(const LinkId& link_id);
  void finish_link_close(const LinkId& link_id, LinkCloseReason reason, bool initiator, const Hash16& destination);
  void handle_request(const LinkId& link_id, const Hash16& request_id, ByteView plaintext);
  void handle_response(const LinkId& link_id, ByteView plaintext);
  void handle_channel_packet(const LinkId& link_id, const Packet& packet, ByteView packed, std::uint64_t now_ms,
                             std::uint64_t now_s);
  // The proof of a received channel packet, signed by this side's link key.
  std::optional<Bytes> send_channel_proof(const link::Link& link, const LinkId& link_id, const Hash32& packet_hash);
  // Tick job: the channels' retransmissions and give-ups, over the links the
  // index found due.
  void run_channel_timers(const std::vector<LinkId>& due, std::uint64_t now_ms);
  // Every resource data packet of a link (advertisement, part request, map
  // update, part, cancellations, proof cache request), and resource proofs.
  void handle_resource_packet(const LinkId& link_id, const Packet& packet, std::uint64_t now_ms);
  void handle_resource_proof(const LinkId& link_id, ByteView payload, std::uint64_t now_ms);
  // Moves a transfer whose segment was proved on to its next one: `ahead`
  // when given (it fits), else built here. Sends the advertisement, or ends
  // the transfer with ResourceFailed.
  void advance_resource_segment(const LinkId& link_id, link::Link& link, std::uint64_t now_ms,
                                std::optional<link::SegmentAhead> ahead);
  // After a build ahead came back: a link that waits for a segment no longer
  // under way builds it itself. True when it did.
  bool build_awaited_segment(const LinkId& link_id, link::Link& link);
  // Tick job: the resources' timers, over the links the index found due.
  void run_resource_timers(const std::vector<LinkId>& due, std::uint64_t now_ms);
  // The incoming resource received its last part: assemble, prove, deliver.
  void complete_incoming_resource(const LinkId& link_id, std::uint64_t now_ms);

  // The drain: the transport's queued events become node work and events,
  // and everything queued leaves in one batch.
  NodeOutput process_transport_output();
  // The same batch without its wake-up time, for a caller that hands the
  // batch to a loop keeping its own timer: the links refiled since the last
  // drain are then filed by the node's next call instead of in this one.
  NodeOutput take_transport_output();
  // Removes the request and every resource entry that names it.
  std::optional<PendingRequest> take_pending_request(const Hash16& request_id);

 private:
  NodeOutput short_output();
  std::vector<Hash16> remove_paths_and_report(const std::vector<Hash16>& removed);
  // Steps 1-3 of interface recovery; `peer` addresses every copy to that peer.
  std::uint64_t replay_announces(InterfaceId interface, const std::optional<Hash16>& peer);
  void deliver_local(const transport::PacketDelivered& delivered);
  void answer_path_request(const transport::PathRequestReceived& request);
  void handle_proof_request(const transport::ProofRequested& request);
  void handle_proof_received(const transport::ProofReceived& received);
  void settle_finished_resources(std::size_t visited);
  // Every packet the transport delivers to a local link, or a link request
  // to a registered destination.
  void handle_link_packet(const Packet& packet, ByteView packed, const std::optional<Hash32>& frame_hash,
                          std::uint64_t now_ms, InterfaceId interface);
  void handle_link_request(const Packet& packet, ByteView packed, std::uint64_t now_ms, InterfaceId interface);
  void handle_link_proof(const Packet& packet, ByteView packed, const std::optional<Hash32>& frame_hash,
                         std::uint64_t now_ms, InterfaceId interface);
  void handle_establishment_proof(const Packet& packet, const std::optional<Hash32>& frame_hash, std::uint64_t now_ms,
                                  InterfaceId interface);
  void handle_data_proof(const Packet& packet, std::uint64_t now_ms);
  void handle_link_data(const Packet& packet, ByteView packed, std::uint64_t now_ms);
  void handle_rtt(const LinkId& link_id, const Packet& packet, std::uint64_t now_ms);
  void handle_link_identify(const LinkId& link_id, const Packet& packet, std::uint64_t now_s);
  void recover_stale_link(const LinkId& link_id, std::uint64_t now_s);
  // The tick's jobs (the timer tick file).
  std::vector<LinkId> take_due_links(std::uint64_t now_ms);
  void run_establishment_timeouts(const std::vector<LinkId>& due, std::uint64_t now_ms);
  void retry_link_request(const LinkId& link_id, std::uint8_t retries_left, std::uint8_t attempts);
  void run_rtt_resends(const std::vector<LinkId>& due, std::uint64_t now_ms);
  void run_keepalives(const std::vector<LinkId>& due, std::uint64_t now_s);
  void run_stale_marking(const std::vector<LinkId>& due, std::uint64_t now_s);
  void run_stale_close(const std::vector<LinkId>& due, std::uint64_t now_s);
  void run_request_timeouts(std::uint64_t now_ms);
  void run_management_announces(std::uint64_t now_ms);
  // Brings the due-time index up to date with links_to_reschedule.
  void refresh_link_schedule() const;
  void unschedule_link(const LinkId& link_id) const;
  std::expected<Bytes, AnnounceError> build_packed_announce(Destination& destination, std::uint64_t now_ms,
                                                            std::optional<ByteView> app_data);
};

// Creates the service destinations the settings ask for, in the builder's
// order: the probe responder, then the remote-management responder.
void create_service_destinations(NodeCore& node);

// Ephemeral X25519 public key, then the token of `payload` under the key
// agreed with `ratchet` (when given) or the identity's X25519 key, salted
// with the identity hash.
std::expected<Bytes, IdentityError> encrypt_for_identity(const Identity& identity, const X25519Key& ephemeral_private,
                                                         ByteView payload, const std::optional<X25519Key>& ratchet,
                                                         const std::array<std::uint8_t, 16>& iv);

// For a registered destination: the group token, or encryption to its identity.
std::expected<Bytes, DestinationError> encrypt_for_destination(const Destination& destination, ByteView payload,
                                                               RandomSource& random);

}  // namespace quonet_core::node
