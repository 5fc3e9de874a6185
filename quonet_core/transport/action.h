#pragma once
// What the transport wants sent. The node moves the list into its output
// batch; egress hands each frame to the live interfaces.

#include <optional>
#include <variant>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

// To every interface (but `exclude`, when present, and those in `skip`).
// `via_peer` names the peer that sent the frame being relayed.
struct BroadcastAction {
  std::optional<InterfaceId> exclude;
  Bytes data;
  std::vector<InterfaceId> skip;
  std::optional<Hash16> via_peer;

  friend bool operator==(const BroadcastAction&, const BroadcastAction&) = default;
};

// To one interface; `via_peer` names the peer the frame is for on an
// interface that reaches several. `relayed` marks a copy of somebody else's
// announce passed on to a local client: the one kind of frame an interface
// may shed to keep room for what is addressed to the client itself.
struct SendPacketAction {
  InterfaceId interface = 0;
  Bytes data;
  std::optional<Hash16> via_peer;
  bool relayed = false;

  friend bool operator==(const SendPacketAction&, const SendPacketAction&) = default;
};

using Action = std::variant<BroadcastAction, SendPacketAction>;

}  // namespace quonet_core::transport
