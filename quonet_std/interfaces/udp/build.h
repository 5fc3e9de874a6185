#pragma once
// Building UDP interfaces from their configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_std/interfaces/build_context.h"

namespace quonet_std::interfaces::udp {

inline constexpr std::string_view INTERFACE_BUILD_UDP_LOG = "quonet_std::driver::interface_build::udp";

// Splits the comma-separated `forward_ip` text into targets; no name is
// looked up here.
std::expected<std::vector<ForwardTarget>, ForwardAddressError> resolve_forward_addresses(
    std::string_view text, std::optional<std::uint16_t> default_port);
// Appends "host:port" for a named target, the address's text otherwise.
void format_forward_targets(const std::vector<ForwardTarget>& targets, std::vector<std::string>& out);

driver::BuildResult build_udp_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                        const driver::InterfaceBuildContext& context);

}  // namespace quonet_std::interfaces::udp
