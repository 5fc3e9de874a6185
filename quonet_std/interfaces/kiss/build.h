#pragma once
// The configuration's KISSInterface and AX25KISSInterface entries made into
// running interfaces.

#include <cstdint>
#include <string>
#include <string_view>

#include "quonet_std/config/config.h"
#include "quonet_std/interfaces/build_context.h"

namespace quonet_std::interfaces::kiss {

inline constexpr std::string_view INTERFACE_BUILD_KISS_LOG = "quonet_std::driver::interface_build::kiss";
inline constexpr std::size_t KISS_DEFAULT_BUFFER_SIZE = 64;

// A callsign as it goes on the air: ASCII letters upper-cased, every other
// byte as it is.
std::string ax25_callsign(std::string_view configured);

// One builder for both types; the AX.25 header is used when the type is
// AX25KISSInterface.
driver::BuildResult build_kiss_interface(std::uint64_t index, const config::InterfaceConfig& config,
                                         const driver::InterfaceBuildContext& context);

}  // namespace quonet_std::interfaces::kiss
