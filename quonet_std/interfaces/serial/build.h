#pragma once
// The builder of "SerialInterface" entries: line settings, the optional
// radio settings checked against the radio rules, and the interface.

#include <cstdint>
#include <string_view>

#include "quonet_std/config/config.h"
#include "quonet_std/interfaces/build_context.h"

namespace quonet_std::interfaces::serial {

inline constexpr std::string_view INTERFACE_BUILD_SERIAL_LOG = "quonet_std::driver::interface_build::serial";
inline constexpr std::size_t SERIAL_DEFAULT_BUFFER_SIZE = 64;

driver::BuildResult build_serial_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                           const driver::InterfaceBuildContext& context);

}  // namespace quonet_std::interfaces::serial
