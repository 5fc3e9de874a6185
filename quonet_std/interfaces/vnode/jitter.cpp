/*
 * Turns the configured jitter arm into the host's wait before a frame and into the bounds of that
 * wait. The draw advances the caller's JitterState, so a repeated call without a new draw due
 * reuses the last random value. For the two lattice arms that value only selects a frame-long
 * slot, and the interface's lattice place, derived from a hash and its name, decides which slots
 * it may land on. The arithmetic saturates, so extreme radio settings give a huge wait instead of
 * a wrapped short one.
 */
#include "quonet_std/interfaces/vnode/jitter.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "quonet_core/fnv1a.h"
#include "quonet_core/saturating.h"
#include "quonet_std/radio/lora_airtime.h"
#include "quonet_std/text_render.h"

namespace quonet_std::interfaces::vnode {

namespace {

namespace radio = quonet_std::radio;

constexpr std::string_view ARM_DESCRIPTIONS =
    "1 (as it stands: the host's draw plus the modem's), 2 (modem CSMA only), 3 (the host's slot floored at the "
    "frame's airtime, over 2..15 frames), 4 (the same rule over 2..8 frames)";

std::uint64_t frame_slots(JitterArm arm) { return arm == JitterArm::FrameSlots8 ? 8 : 15; }

bool on_lattice(JitterArm arm) { return arm == JitterArm::FrameSlots15 || arm == JitterArm::FrameSlots8; }

std::uint64_t frame_time_ms(std::size_t payload_len, std::uint32_t bandwidth, std::uint8_t sf, std::uint8_t cr) {
  return radio::lora_airtime_ms(payload_len, bandwidth, sf, cr, radio::vnode_preamble_symbols(sf, cr, bandwidth));
}

}  // namespace

std::expected<JitterArm, std::string> parse_jitter_arm(std::optional<std::string_view> value) {
  const std::string_view trimmed = value ? trim_blanks(*value, ASCII_WHITE_SPACE) : std::string_view{};
  if (trimmed.empty()) return JitterArm::HostAndModem;
  if (trimmed.size() == 1 && trimmed[0] >= '1' && trimmed[0] <= '4') return static_cast<JitterArm>(trimmed[0] - '1');
  return std::unexpected(fmt::format("{}={}: expected one of {}", JITTER_ARM_VARIABLE, trimmed, ARM_DESCRIPTIONS));
}

std::expected<JitterArm, std::string> jitter_arm_from_env() {
  const char* value = std::getenv(std::string(JITTER_ARM_VARIABLE).c_str());
  return parse_jitter_arm(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

FrameLattice jitter_arm_hash(const std::array<std::uint8_t, 16>& hash, std::string_view iface_name) {
  // Only the low byte of the 64-bit hash seeds the fold. Each name byte is XORed in and the
  // product cut to eight bits; bit 0 of the result becomes the class and bits 1 and 2 the
  // position.
  auto b = static_cast<std::uint8_t>(quonet_core::fnv1a64(hash));
  for (const char c : iface_name) b = static_cast<std::uint8_t>((static_cast<std::uint8_t>(c) ^ b) * 179u);
  return FrameLattice{static_cast<std::uint8_t>(b & 1), static_cast<std::uint8_t>((b >> 1) & 3)};
}

std::uint64_t vnode_tx_slot_draw(JitterArm arm, JitterState& state, std::size_t payload_len, std::uint32_t bandwidth,
                                 std::uint8_t spreading_factor, std::uint8_t coding_rate, FrameLattice lattice) {
  using quonet_core::saturating_mul;
  std::uint64_t draw = state.last_draw_ms;
  if (state.redraw) {
    state.redraw = false;
    // The generator maps 0 to 0, so a zero seed would make each draw exactly two slots.
    state.generator = xorshift32(state.generator);
    draw = saturating_mul(state.slot_ms, state.generator % 14 + 2);
    state.last_draw_ms = draw;
    state.drawn = true;
  } else {
    state.drawn = false;
  }
  if (arm == JitterArm::HostAndModem) return draw;
  if (arm == JitterArm::ModemOnly) {
    state.last_draw_ms = 0;
    return 0;
  }
  const std::uint64_t h = state.slot_ms;
  // A zero slot gives nothing to divide by below.
  if (h == 0) return draw;
  const std::uint64_t o = frame_slots(arm);
  const std::uint64_t m = std::max(h, frame_time_ms(payload_len, bandwidth, spreading_factor, coding_rate));
  const std::uint64_t drawn_slots = draw / h;
  const std::uint64_t k = drawn_slots > 2 ? drawn_slots - 2 : 0;
  // r and t count the slots of this class's parity that fit: with o = 15, class 0 gets the seven
  // slots 2, 4 to 14 and class 1 the seven slots 3, 5 to 15.
  const std::uint64_t r = o - 1 - std::min<std::uint64_t>(lattice.frame_class, o - 1);
  const std::uint64_t t = std::max<std::uint64_t>(r - r / 2, 1);
  const std::uint64_t slot = lattice.frame_class + 2 + 2 * (k % t);
  // A position moves the start forward by quarter frames, less than one frame in total. With h =
  // 24, a draw of 168, m = 100, o = 15, class 0 and position 1, k is 5, the slot 12, early 25 and
  // the delay 1175 ms.
  const std::uint64_t early = std::min(saturating_mul((m + 3) / 4, lattice.frame_position), m - 1);
  const std::uint64_t delay = quonet_core::saturating_sub(saturating_mul(m, slot), early);
  // The early shift may undercut two host slots when m equals h, so the floor is applied again
  // here.
  return std::min(std::max(delay, saturating_mul(2, h)), saturating_mul(o, m));
}

CsmaWindow vnode_csma_window(JitterArm arm, std::uint8_t spreading_factor, std::uint8_t coding_rate,
                             std::uint32_t bandwidth) {
  CsmaWindow w;
  w.jitter_max_ms = quonet_core::saturating_mul(15, radio::csma_slot_time_ms(bandwidth, spreading_factor, coding_rate));
  w.acquisition_max_ms = w.jitter_max_ms;
  if (on_lattice(arm)) {
    w.acquisition = true;
    w.frame_slots = frame_slots(arm);
    const std::uint64_t frames = quonet_core::saturating_mul(
        *w.frame_slots, frame_time_ms(radio::VNODE_HW_MTU, bandwidth, spreading_factor, coding_rate));
    // The bound is taken at the largest payload, since the lattice slots grow with the frame's
    // airtime.
    w.acquisition_max_ms = std::max(w.jitter_max_ms, frames);
  }
  return w;
}

}  // namespace quonet_std::interfaces::vnode
