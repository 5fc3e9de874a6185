#pragma once
// What every accept loop of the runtime (TCP server, local shared-instance
// server, RPC server) shares when accept fails.

#include <cerrno>
#include <chrono>

#include "quonet_std/errno_text.h"

namespace quonet_std {

// Out of descriptors or memory, the listener stays readable: a loop waits
// this long after the first such failure, doubling up to the maximum, and
// logs it at most once per interval.
inline constexpr auto ACCEPT_BACKOFF_FIRST = std::chrono::milliseconds(100);
inline constexpr auto ACCEPT_BACKOFF_MAX = std::chrono::milliseconds(1000);
inline constexpr auto ACCEPT_LOG_INTERVAL = std::chrono::seconds(1);

// The failures that call for the back-off rather than a retry at once.
inline bool accept_resource_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace quonet_std
