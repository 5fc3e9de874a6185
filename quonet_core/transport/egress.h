#pragma once
// Egress: one batch of actions turned into sends on the live interfaces, with
// each interface's access code applied. It does not touch the transport; it
// returns what the runtime's dispatcher must still do.

#include <map>
#include <span>
#include <vector>

#include "quonet_core/ifac.h"
#include "quonet_core/log.h"
#include "quonet_core/transport/action.h"
#include "quonet_core/transport/interface.h"

namespace quonet_core::transport {

struct EgressRetry {
  Bytes frame;
  InterfaceId interface = 0;
  std::optional<Hash16> via_peer;
  friend bool operator==(const EgressRetry&, const EgressRetry&) = default;
};

struct EgressFailure {
  InterfaceId interface = 0;
  bool closed = false;
  friend bool operator==(const EgressFailure&, const EgressFailure&) = default;
};

struct EgressDrop {
  InterfaceId interface = 0;
  DropReason reason = DropReason::NoSuchInterface;
  friend bool operator==(const EgressDrop&, const EgressDrop&) = default;
};

struct EgressOutcome {
  // Unicast frames an interface did not accept now; the dispatcher retries them.
  std::vector<EgressRetry> retries;
  // Every send answered "not now" or "closed", unicast and broadcast alike.
  std::vector<EgressFailure> failures;
  // Unicast frames for interfaces that are not live.
  std::vector<EgressDrop> drops;
};

using IfacTable = std::map<InterfaceId, IfacIdentity>;

// Records go to the logger of the node whose batch this is.
EgressOutcome dispatch_actions(std::span<Interface* const> interfaces, std::vector<Action>&& actions,
                               const IfacTable& ifac_identities, const log::Logger& logger = log::Logger{});

}  // namespace quonet_core::transport
