#pragma once
// The driver's log targets, each defined here once.

#include <string_view>

namespace quonet_std::driver {

inline constexpr std::string_view DRIVER_LOG = "quonet_std::driver";
inline constexpr std::string_view DISPATCH_LOG = "quonet_std::driver::dispatch";

}  // namespace quonet_std::driver
