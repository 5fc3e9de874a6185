#pragma once
// How long the self-test waits, priced from the radio it runs over: the
// slowest radio interface of the daemon that owns it (from its
// "interface_stats" reply) or this node's own next-hop interface gives
// bitrate and transmit timing ceilings, from which come the time a burst of
// frames takes to drain over the air and how often an announce may be
// repeated. Every figure comes with the text that explains it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quonet_std/driver/interface_pacing.h"

namespace quonet_cli::selftest {

using quonet_std::driver::InterfacePacing;

struct LinkProfile {
  InterfacePacing pacing;
  // Where the figures come from, for printing.
  std::string description;
};

// A profile, or the reason why there is none.
struct LinkSizing {
  std::optional<LinkProfile> profile;
  std::string reason;

  const std::string& description() const { return profile ? profile->description : reason; }
};

inline constexpr std::uint64_t ANNOUNCE_SIZE = 209;
inline constexpr std::chrono::milliseconds REANNOUNCE_SLOT_FLOOR{1000};
inline constexpr std::chrono::milliseconds REANNOUNCE_SLOT_WITHOUT_BITRATE{30000};

// Asks the daemon under `config_dir` (none: do not ask) for its interface
// statistics and derives the profile; every failure is a reason.
LinkSizing size_link(const std::optional<std::filesystem::path>& config_dir);

// The slowest radio interface of an "interface_stats" reply, or the reason.
std::expected<LinkProfile, std::string> derive_link_profile(const nlohmann::json& reply);

// This node's own next-hop interface when it knows its bitrate, else the
// daemon's sizing.
LinkSizing choose_pricing_input(const std::optional<InterfacePacing>& own, const LinkSizing& sizing);

// What taking the channel costs one sender, for frames of `air_ms`.
std::optional<std::uint64_t> acquisition_ms(const InterfacePacing& pacing, std::uint64_t air_ms);

struct DrainPrice {
  std::string explanation;
  std::chrono::milliseconds window{0};
  // How long past the window a frame may still be on its way; 0 when
  // nothing was priced.
  std::chrono::milliseconds tail{0};
};
DrainPrice price_drain_window(std::uint64_t frames, std::uint64_t frame_size, const LinkSizing& input,
                              std::chrono::milliseconds fixed_window);

struct ReannounceSlot {
  std::string explanation;
  std::chrono::milliseconds slot{0};
};
ReannounceSlot price_reannounce_slot(const LinkSizing& input);

}  // namespace quonet_cli::selftest
