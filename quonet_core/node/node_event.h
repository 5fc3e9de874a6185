#pragma once
// What the node reports to the application, and the batch every node call
// returns. The variant index of NodeEvent is the event's kind number, which
// the runtime uses to route events and name them: the order is fixed.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quonet_core/announce.h"
#include "quonet_core/bytes.h"
#include "quonet_core/errors.h"
#include "quonet_core/link/link.h"
#include "quonet_core/transport/action.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::node {

using link::LinkId;

// Why a link ended: the reason byte of LinkClosed.
enum class LinkCloseReason : std::uint8_t {
  Normal = 0,
  Timeout = 1,
  InvalidProof = 2,
  PeerClosed = 3,
  Stale = 4,
  ChannelExhausted = 5,
  Blackholed = 6,
};

// Reason bytes of DeliveryFailed.
inline constexpr std::uint8_t DELIVERY_FAILED_TIMEOUT = 0;
inline constexpr std::uint8_t DELIVERY_FAILED_INVALID_PROOF = 2;

namespace event {

// The transport's announce report, unchanged.
struct AnnounceReceived {
  AnnounceData announce;
  InterfaceId interface = 0;
  friend bool operator==(const AnnounceReceived&, const AnnounceReceived&) = default;
};
struct PathFound {
  Hash16 destination_hash{};
  InterfaceId interface = 0;
  std::uint8_t hops = 0;
  friend bool operator==(const PathFound&, const PathFound&) = default;
};
struct PathRequestReceived {
  Hash16 destination_hash{};
  friend bool operator==(const PathRequestReceived&, const PathRequestReceived&) = default;
};
struct PathLost {
  Hash16 destination_hash{};
  friend bool operator==(const PathLost&, const PathLost&) = default;
};
struct PacketReceived {
  Hash16 destination_hash{};
  Bytes data;
  InterfaceId interface = 0;
  friend bool operator==(const PacketReceived&, const PacketReceived&) = default;
};
// Keyed by the receipt's key, the truncated packet hash.
struct PacketDeliveryConfirmed {
  Hash16 packet_hash{};
  friend bool operator==(const PacketDeliveryConfirmed&, const PacketDeliveryConfirmed&) = default;
};
struct DeliveryFailed {
  std::uint8_t reason = DELIVERY_FAILED_TIMEOUT;
  Hash16 packet_hash{};
  friend bool operator==(const DeliveryFailed&, const DeliveryFailed&) = default;
};
struct LinkEstablished {
  bool initiator = false;
  LinkId link_id;
  Hash16 destination_hash{};
  friend bool operator==(const LinkEstablished&, const LinkEstablished&) = default;
};
struct MessageReceived {
  LinkId link_id;
  std::uint16_t message_type = 0;
  std::uint16_t sequence = 0;
  Bytes payload;
  friend bool operator==(const MessageReceived&, const MessageReceived&) = default;
};
struct LinkDataReceived {
  LinkId link_id;
  Bytes data;
  friend bool operator==(const LinkDataReceived&, const LinkDataReceived&) = default;
};
struct LinkStale {
  LinkId link_id;
  friend bool operator==(const LinkStale&, const LinkStale&) = default;
};
struct LinkRecovered {
  LinkId link_id;
  friend bool operator==(const LinkRecovered&, const LinkRecovered&) = default;
};
struct ChannelRetransmit {
  LinkId link_id;
  std::uint16_t sequence = 0;
  std::uint8_t attempt = 0;
  friend bool operator==(const ChannelRetransmit&, const ChannelRetransmit&) = default;
};
struct LinkIdentified {
  LinkId link_id;
  Hash16 identity_hash{};
  friend bool operator==(const LinkIdentified&, const LinkIdentified&) = default;
};
struct LinkClosed {
  LinkCloseReason reason = LinkCloseReason::Normal;
  bool initiator = false;
  LinkId link_id;
  Hash16 destination_hash{};
  friend bool operator==(const LinkClosed&, const LinkClosed&) = default;
};
struct LinkRefused {
  Hash16 destination_hash{};
  std::uint64_t links_held = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const LinkRefused&, const LinkRefused&) = default;
};
struct AnnounceLearnedNotRelayed {
  Hash16 destination_hash{};
  std::uint8_t closed = 0;
  std::uint8_t discovery = 0;
  friend bool operator==(const AnnounceLearnedNotRelayed&, const AnnounceLearnedNotRelayed&) = default;
};
// The transport's relay decision, unchanged.
struct RelayDecided {
  std::optional<InterfaceId> outbound_interface;
  Hash16 destination_hash{};
  // The first 8 bytes of the packet hash.
  std::uint64_t packet_id = 0;
  std::uint8_t decision = 0;
  std::uint8_t hops = 0;
  friend bool operator==(const RelayDecided&, const RelayDecided&) = default;
};
struct PacketDropped {
  Hash16 destination_hash{};
  InterfaceId interface = 0;
  std::uint8_t hops = 0;
  std::uint8_t reason = 0;
  std::optional<std::uint64_t> packet_id;
  friend bool operator==(const PacketDropped&, const PacketDropped&) = default;
};
struct AnnounceTransmitted {
  std::optional<InterfaceId> interface;
  Hash16 destination_hash{};
  std::uint8_t occasion = 0;
  std::uint8_t hops = 0;
  friend bool operator==(const AnnounceTransmitted&, const AnnounceTransmitted&) = default;
};
struct PacketProofRequested {
  Hash32 packet_hash{};
  Hash16 destination_hash{};
  InterfaceId interface = 0;
  // The peer a proof is to be addressed to on that interface.
  std::optional<Hash16> proof_route;
  friend bool operator==(const PacketProofRequested&, const PacketProofRequested&) = default;
};
struct LinkProofRequested {
  Hash32 packet_hash{};
  LinkId link_id;
  friend bool operator==(const LinkProofRequested&, const LinkProofRequested&) = default;
};
struct LinkDeliveryConfirmed {
  Hash32 packet_hash{};
  LinkId link_id;
  friend bool operator==(const LinkDeliveryConfirmed&, const LinkDeliveryConfirmed&) = default;
};
struct LinkDeliveryFailed {
  Hash32 packet_hash{};
  LinkId link_id;
  friend bool operator==(const LinkDeliveryFailed&, const LinkDeliveryFailed&) = default;
};
struct ResourceAdvertised {
  Hash32 resource_hash{};
  LinkId link_id;
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  // Which segment of how many the advertisement offers, so that the
  // application can tell a transfer's next segment from anything else.
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  friend bool operator==(const ResourceAdvertised&, const ResourceAdvertised&) = default;
};
struct ResourceTransferStarted {
  bool outgoing = false;
  LinkId link_id;
  Hash32 resource_hash{};
  friend bool operator==(const ResourceTransferStarted&, const ResourceTransferStarted&) = default;
};
struct ResourceProgress {
  bool outgoing = false;
  LinkId link_id;
  Hash32 resource_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  // Of this segment alone.
  float progress = 0;
  // Which segment of how many is under way, so that an application can
  // tell the progress of the whole transfer.
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  friend bool operator==(const ResourceProgress&, const ResourceProgress&) = default;
};
struct ResourceCompleted {
  bool outgoing = false;
  LinkId link_id;
  Hash32 resource_hash{};
  // Empty for an outgoing resource.
  Bytes data;
  std::optional<Bytes> metadata;
  std::uint32_t segment_index = 0;
  std::uint32_t total_segments = 0;
  friend bool operator==(const ResourceCompleted&, const ResourceCompleted&) = default;
};
struct ResourceFailed {
  bool outgoing = false;
  ResourceError error = ResourceError::Kind::Timeout;
  LinkId link_id;
  Hash32 resource_hash{};
  friend bool operator==(const ResourceFailed&, const ResourceFailed&) = default;
};
struct RequestReceived {
  std::string path;
  Bytes data;
  LinkId link_id;
  Hash16 destination_hash{};
  Hash16 request_id{};
  Hash16 path_hash{};
  // Seconds, from the request.
  double requested_at = 0;
  friend bool operator==(const RequestReceived&, const RequestReceived&) = default;
};
struct ResponseReceived {
  Bytes data;
  LinkId link_id;
  Hash16 request_id{};
  friend bool operator==(const ResponseReceived&, const ResponseReceived&) = default;
};
struct RequestTimedOut {
  LinkId link_id;
  Hash16 request_id{};
  friend bool operator==(const RequestTimedOut&, const RequestTimedOut&) = default;
};
struct InterfaceDown {
  InterfaceId interface = 0;
  friend bool operator==(const InterfaceDown&, const InterfaceDown&) = default;
};
// Raised by the runtime when it had to drop frames.
struct FramesDropped {
  InterfaceId interface = 0;
  std::uint64_t count = 0;
  friend bool operator==(const FramesDropped&, const FramesDropped&) = default;
};
// Raised by a client's event receiver, never by the node: control events
// the driver dropped on a full control channel since the last report.
struct ControlPlaneOverflow {
  std::uint64_t dropped_count = 0;
  friend bool operator==(const ControlPlaneOverflow&, const ControlPlaneOverflow&) = default;
};
// Raised by the runtime: the hook ("on_tick" or "on_event") that failed.
struct CoreProcessorPanicked {
  std::string hook;
  friend bool operator==(const CoreProcessorPanicked&, const CoreProcessorPanicked&) = default;
};

}  // namespace event

using NodeEvent =
    std::variant<event::AnnounceReceived, event::PathFound, event::PathRequestReceived, event::PathLost,
                 event::PacketReceived, event::PacketDeliveryConfirmed, event::DeliveryFailed, event::LinkEstablished,
                 event::MessageReceived, event::LinkDataReceived, event::LinkStale, event::LinkRecovered,
                 event::ChannelRetransmit, event::LinkIdentified, event::LinkClosed, event::LinkRefused,
                 event::AnnounceLearnedNotRelayed, event::RelayDecided, event::PacketDropped,
                 event::AnnounceTransmitted, event::PacketProofRequested, event::LinkProofRequested,
                 event::LinkDeliveryConfirmed, event::LinkDeliveryFailed, event::ResourceAdvertised,
                 event::ResourceTransferStarted, event::ResourceProgress, event::ResourceCompleted,
                 event::ResourceFailed, event::RequestReceived, event::ResponseReceived, event::RequestTimedOut,
                 event::InterfaceDown, event::FramesDropped, event::ControlPlaneOverflow, event::CoreProcessorPanicked>;

inline constexpr std::size_t NODE_EVENT_KINDS = std::variant_size_v<NodeEvent>;
static_assert(NODE_EVENT_KINDS == 36);

// The batch every node call returns; the caller takes it whole.
struct NodeOutput {
  // The earliest monotonic time at which the node wants its timer tick.
  std::optional<std::uint64_t> next_wake_ms;
  // In the order the transport queued them.
  std::vector<transport::Action> actions;
  // In the order produced.
  std::vector<NodeEvent> events;
};

// Appends `later`'s actions and then its events after `into`'s; the wake-up
// becomes the earlier of the two.
void append_node_output(NodeOutput& into, NodeOutput later);

// When `event` names a link, that link id; for rewriting ids to the ones the
// application first saw.
LinkId* event_link_id(NodeEvent& event);

}  // namespace quonet_core::node
