#pragma once
// What the transport reports to the node. The node drains the list after
// every call and turns each into an application event.

#include <optional>
#include <variant>

#include "quonet_core/announce.h"
#include "quonet_core/packet.h"
#include "quonet_core/transport/storage_types.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

struct AnnounceReceived {
  AnnounceData announce;
  InterfaceId interface = 0;
};

// A packet for this node, handed up for local delivery.
struct PacketDelivered {
  Packet packet;
  Hash16 destination_hash{};
  InterfaceId interface = 0;
  std::optional<Hash32> packet_hash;
};

struct PathFound {
  Hash16 destination_hash{};
  InterfaceId interface = 0;
  std::uint8_t hops = 0;  // as counted on receipt
};

struct PathLost {
  Hash16 destination_hash{};
};

struct PathRequestReceived {
  Hash16 destination_hash{};
  InterfaceId requesting_interface = 0;
};

// Never pushed by the transport: the node reports interface loss itself.
struct InterfaceDownEvent {
  InterfaceId interface = 0;
};

struct ProofRequested {
  Hash32 packet_hash{};
  Hash16 destination_hash{};
  InterfaceId interface = 0;
  std::optional<Hash16> via_peer;
};

struct ProofReceived {
  Bytes proof;
  // The key the receipt was found under: the proof's first 16 bytes, or the
  // destination hash of an implicit proof.
  Hash16 receipt_key{};
  Receipt receipt;
};

struct ReceiptTimedOut {
  Hash16 packet_hash{};
};

struct AnnounceLearnedNotRelayed {
  Hash16 destination_hash{};
  NotRelayedReason closed_reason = NotRelayedReason::PathResponse;
  DiscoveryState discovery_state = DiscoveryState::None;
};

// Decision codes of RelayDecided.
enum class RelayDecision : std::uint8_t { Forwarded = 0, NoPath = 1, DuplicateForUs = 2, OverHopLimit = 3 };

struct RelayDecided {
  std::optional<InterfaceId> outbound_interface;
  Hash16 destination_hash{};
  std::uint64_t packet_hash_prefix = 0;
  RelayDecision decision = RelayDecision::Forwarded;
  std::uint8_t hops = 0;
};

struct PacketDropped {
  Hash16 destination_hash{};
  InterfaceId interface = 0;
  std::uint8_t hops = 0;
  DropReason reason = DropReason::NoPath;
  std::optional<std::uint64_t> packet_hash_prefix;
};

struct AnnounceTransmitted {
  std::optional<InterfaceId> interface;
  Hash16 destination_hash{};
  AnnounceOccasion occasion = AnnounceOccasion::Transit;
  std::uint8_t hops = 0;
};

// The variant index is the event's kind. Kinds 13 to 15 belong to the node's
// link management and are not transport events.
using TransportEvent = std::variant<AnnounceReceived, PacketDelivered, PathFound, PathLost, PathRequestReceived,
                                    InterfaceDownEvent, ProofRequested, ProofReceived, ReceiptTimedOut,
                                    AnnounceLearnedNotRelayed, RelayDecided, PacketDropped, AnnounceTransmitted>;

}  // namespace quonet_core::transport
