#pragma once
// What the Bluetooth LE helper programs share: their line output and the
// hex forms of the bytes they print and take.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quonet_core/bytes.h"

namespace quonet_helpers {

// One line on standard output, flushed at once for the test reading it.
inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

inline std::string hex(quonet_core::ByteView bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

inline std::optional<quonet_core::Bytes> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  quonet_core::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(std::string(text.substr(i, 2)).c_str(), "%2x", &value) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

}  // namespace quonet_helpers
