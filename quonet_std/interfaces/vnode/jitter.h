#pragma once
// The host-side wait before a frame is handed to a VNode modem, so that
// modems that all get a frame at the same moment do not all start their
// carrier sense at once. One process uses one strategy (arm) for all its
// VNode interfaces; arms 3 and 4 also place each interface on a lattice of
// frame-long slots derived from a hash and the interface name, so that
// neighbours tend to pick different slots.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quonet_std::interfaces::vnode {

inline constexpr std::string_view JITTER_ARM_VARIABLE = "QUONET_JITTER_ARM";

// Held as the index 0 to 3 of arms 1 to 4.
enum class JitterArm : std::uint8_t {
  HostAndModem = 0,  // a random 2 to 15 host slots
  ModemOnly = 1,     // no host wait
  FrameSlots15 = 2,  // a frame slot of the lattice within 2 to 15 frame times
  FrameSlots8 = 3,   // the same within 2 to 8 frame times
};

constexpr unsigned arm_number(JitterArm arm) { return static_cast<unsigned>(arm) + 1; }

// The arm a value of QUONET_JITTER_ARM selects: none or blank is arm 1,
// one digit 1 to 4 (white space around it allowed) that arm; anything else
// is the error text the interface builder refuses the interface with.
std::expected<JitterArm, std::string> parse_jitter_arm(std::optional<std::string_view> value);
std::expected<JitterArm, std::string> jitter_arm_from_env();

// (frame class 0 or 1, frame position 0 to 3) of an interface on the lattice.
struct FrameLattice {
  std::uint8_t frame_class = 0;
  std::uint8_t frame_position = 0;

  friend bool operator==(const FrameLattice&, const FrameLattice&) = default;
};

FrameLattice jitter_arm_hash(const std::array<std::uint8_t, 16>& hash, std::string_view iface_name);

// One step of the xorshift32 generator (13, 17, 5).
constexpr std::uint32_t xorshift32(std::uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// The per-frame draw of one I/O task.
struct JitterState {
  std::uint64_t slot_ms = 0;
  std::uint64_t last_draw_ms = 0;
  std::uint32_t generator = 0;
  // A new draw is due (set after each transmitted frame).
  bool redraw = true;
  // The last call made a fresh draw.
  bool drawn = false;
};

// The wait in ms before the next frame of `payload_len` bytes.
std::uint64_t vnode_tx_slot_draw(JitterArm arm, JitterState& state, std::size_t payload_len, std::uint32_t bandwidth,
                                 std::uint8_t spreading_factor, std::uint8_t coding_rate, FrameLattice lattice);

// The bounds of an interface's acquisition wait, for status and start-up.
struct CsmaWindow {
  bool acquisition = false;
  std::optional<std::uint64_t> frame_slots;
  std::uint64_t jitter_max_ms = 0;
  std::uint64_t acquisition_max_ms = 0;

  friend bool operator==(const CsmaWindow&, const CsmaWindow&) = default;
};

CsmaWindow vnode_csma_window(JitterArm arm, std::uint8_t spreading_factor, std::uint8_t coding_rate,
                             std::uint32_t bandwidth);

}  // namespace quonet_std::interfaces::vnode
