#pragma once
// Building the AutoInterface orchestrator from its configuration.

#include <cstdint>

#include "quonet_std/interfaces/build_context.h"

namespace quonet_std::interfaces::auto_ {

inline constexpr std::string_view INTERFACE_BUILD_AUTO_LOG = "quonet_std::driver::interface_build::auto";

// Starts the orchestrator, which registers every peer it finds itself:
// nothing to take over. The entry's index names no interface.
driver::BuildResult build_auto_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                         const driver::InterfaceBuildContext& context);

}  // namespace quonet_std::interfaces::auto_
