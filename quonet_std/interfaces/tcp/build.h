#pragma once
// Building TCP client and server interfaces from their configuration.

#include <cstdint>

#include "quonet_std/interfaces/build_context.h"

namespace quonet_std::interfaces::tcp {

inline constexpr std::string_view INTERFACE_BUILD_TCP_LOG = "quonet_std::driver::interface_build::tcp";

driver::BuildResult build_tcp_client_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                               const driver::InterfaceBuildContext& context);
// The server registers every connection it accepts itself: nothing to take
// over.
driver::BuildResult build_tcp_server_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                               const driver::InterfaceBuildContext& context);

}  // namespace quonet_std::interfaces::tcp
