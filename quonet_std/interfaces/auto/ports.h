#pragma once
// Two AutoInterface sections on one node must not share a port: both would
// bind it with SO_REUSEPORT and the kernel would split the traffic between
// them. Checked before anything of the node is built.

#include <expected>
#include <vector>

#include "quonet_std/config/config.h"
#include "quonet_std/runtime_error.h"

namespace quonet_std::interfaces::auto_ {

// The enabled AutoInterface sections in order; the first one that reuses a
// discovery port, else a data port, of an earlier one is the configuration
// error.
std::expected<void, RuntimeError> check_auto_interface_ports(const std::vector<config::InterfaceConfig>& configs);

}  // namespace quonet_std::interfaces::auto_
