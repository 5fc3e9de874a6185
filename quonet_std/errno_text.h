#pragma once
// The system's text for an errno value.

#include <cstring>
#include <string>

namespace quonet_std {

// Without a virtual call into an error category: at EMFILE even a
// sanitizer's checks of such a call fail.
inline std::string errno_text(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace quonet_std
