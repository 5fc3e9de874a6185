#pragma once
// Building Bluetooth LE interfaces from their configuration.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quonet_std/interfaces/build_context.h"

namespace quonet_std::interfaces::ble {

inline constexpr std::string_view INTERFACE_BUILD_BLE_LOG = "quonet_std::driver::interface_build::ble";

driver::BuildResult build_ble_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                        const driver::InterfaceBuildContext& context);

// "{} peer(s)", or "any" for an empty peer list.
std::string peer_count_text(std::size_t count);

}  // namespace quonet_std::interfaces::ble
