#pragma once
// The resource window policy is no configuration key: the daemon reads it
// once from its environment before it builds the node.

#include <string_view>

#include "quonet_core/resource/window.h"

namespace quonet_std {

inline constexpr const char* RESOURCE_WINDOW_POLICY_ENV = "QUONET_RESOURCE_WINDOW_POLICY";

// QUONET_RESOURCE_WINDOW_POLICY, or current when it is unset or not UTF-8
// text; an unknown word also gives current, with a warning.
quonet_core::resource::ResourceWindowPolicy resource_window_policy_from_env();

}  // namespace quonet_std
