#pragma once
// The pacing figures of one interface, as a program prices its waits from
// them: how long the interface may hold a frame before sending it, what
// taking the channel costs, and its bitrate.

#include <cstdint>
#include <optional>
#include <variant>

namespace quonet_std::driver {

// Taking the channel costs a fixed time per sender.
struct FixedAcquisition {
  std::uint64_t ms = 0;
  friend bool operator==(const FixedAcquisition&, const FixedAcquisition&) = default;
};
// Taking the channel costs `slots` frame airtimes, at least `floor_ms`.
struct PerFrameAcquisition {
  std::uint64_t slots = 0;
  std::uint64_t floor_ms = 0;
  friend bool operator==(const PerFrameAcquisition&, const PerFrameAcquisition&) = default;
};
using Acquisition = std::variant<std::monostate, FixedAcquisition, PerFrameAcquisition>;

struct InterfacePacing {
  // The pre-transmit jitter ceiling, and the part of it that is a per-frame
  // spread.
  std::optional<std::uint64_t> tx_jitter_max_ms;
  std::optional<std::uint64_t> tx_hold_spread_max_ms;
  Acquisition acquisition;
  // Bits per second; 0 when unknown.
  std::uint32_t bitrate = 0;
  friend bool operator==(const InterfacePacing&, const InterfacePacing&) = default;
};

}  // namespace quonet_std::driver
