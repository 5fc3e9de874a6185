#pragma once
// Building pipe interfaces from their configuration.

#include <chrono>
#include <cstdint>
#include <optional>

#include "quonet_std/interfaces/build_context.h"

namespace quonet_std::interfaces::pipe {

inline constexpr std::string_view INTERFACE_BUILD_PIPE_LOG = "quonet_std::driver::interface_build::pipe";

driver::BuildResult build_pipe_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                         const driver::InterfaceBuildContext& context);
// The pipe's respawn delay: a configured finite value of 0 or more, else 5 s.
std::chrono::nanoseconds pipe_respawn_delay(std::optional<double> configured);

}  // namespace quonet_std::interfaces::pipe
