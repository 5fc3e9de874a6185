#pragma once
// The configuration's VNodeInterface entry made into a running interface.

#include <cstdint>
#include <string_view>

#include <optional>

#include "quonet_std/interfaces/build_context.h"

namespace quonet_std::interfaces::vnode {

inline constexpr std::string_view INTERFACE_BUILD_VNODE_LOG = "quonet_std::driver::interface_build::vnode";
inline constexpr std::string_view INTERFACE_BUILD_VNODE_MULTI_LOG = "quonet_std::driver::interface_build::vnode_multi";
inline constexpr std::size_t VNODE_DEFAULT_BUFFER_SIZE = 64;

// `airtime_limit_short` in hundredths of a percent: truncated, negative and
// not-a-number give 0, at most 65535.
std::uint16_t vnode_short_airtime_limit(double percent);

// The long-term airtime limit of a VNode radio in hundredths of a percent:
// the configured percentage when there is one, else the legal duty cycle of
// the EU 868 MHz sub-band the frequency lies in, else none.
std::optional<std::uint16_t> eu868_default_airtime_limit(std::optional<double> configured_percent,
                                                         std::uint32_t frequency_hz);

driver::BuildResult build_vnode_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                          const driver::InterfaceBuildContext& context);

// One interface per enabled subinterface (vport) of a VNodeMultiInterface
// entry; the entry itself is no interface.
driver::BuildResult build_vnode_multi_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                                const driver::InterfaceBuildContext& context);

}  // namespace quonet_std::interfaces::vnode
