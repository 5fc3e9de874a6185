#pragma once
// A test filter of the radio interfaces: armed, it drops every frame that
// arrives with zero hops, so that a test bench whose radios all hear one
// another can still force traffic over a relay.

#include <cstdint>
#include <span>
#include <string_view>

#include "quonet_std/iface/interface_stats.h"

namespace quonet_std::radio {

// True when armed and the frame's hops byte (its second byte) is 0; the drop
// is then counted and logged.
bool should_drop_direct_ingress(bool armed, std::string_view iface, std::span<const std::uint8_t> frame,
                                InterfaceStats& stats);

// Says once, at start, that the filter is armed.
void log_direct_ingress_filter(bool armed, std::string_view iface);

}  // namespace quonet_std::radio
