#pragma once
// Giving the transport a live interface and taking it away again: one
// registration for the interfaces built at start and for those that arrive
// later (accepted connections, discovered peers, local clients).

#include "quonet_core/node/node.h"
#include "quonet_std/iface/interface_entry.h"
#include "quonet_std/iface/interface_stats.h"

namespace quonet_std::driver {

// Registers the entry's interface with everything its medium declared: MTU
// (capped to what its access code can mask), local-client flag, mode, kind,
// bitrate, announce-cap bitrate, ingress control when declared, access
// code; and puts its statistics block in the table. The caller holds the
// core lock.
void attach_interface(quonet_core::node::NodeCore& core, const InterfaceEntry& entry, InterfaceStatsTable* stats);

// Logs the settings the entry's medium declared, as the node's start shows
// them.
void log_declared_settings(const InterfaceEntry& entry);

}  // namespace quonet_std::driver
