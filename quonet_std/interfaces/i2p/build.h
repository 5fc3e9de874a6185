#pragma once
// Building I2P interfaces from their configuration.

#include <cstdint>
#include <string>
#include <string_view>

#include "quonet_std/interfaces/build_context.h"

namespace quonet_std::interfaces::i2p {

inline constexpr std::string_view INTERFACE_BUILD_I2P_LOG = "quonet_std::driver::interface_build::i2p";
inline constexpr std::string_view DEFAULT_SAM_ADDRESS = "127.0.0.1:7656";

// I2P_SAM_ADDRESS when it is set and valid UTF-8, else 127.0.0.1:7656.
std::string i2p_sam_address_from_environment();
// Starts the endpoint when `connectable` is set and makes one client
// interface per entry of `peers`; the peers are returned in configured
// order, with ids from the counter, for the caller to take over.
driver::BuildResult build_i2p_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                        const driver::InterfaceBuildContext& context);

}  // namespace quonet_std::interfaces::i2p
