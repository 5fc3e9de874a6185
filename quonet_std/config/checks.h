#pragma once
// The checks and fix-ups that every loaded configuration goes through,
// whichever dialect produced it: the floor on the management announce
// interval, the mode of discoverable interfaces that name none, and the
// refusal of access-code settings that would leave an interface open.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "quonet_std/config/config.h"

namespace quonet_std::config {

inline constexpr std::uint64_t MGMT_ANNOUNCE_INTERVAL_FLOOR_SECS = 5;

// The longest interval any setting may name: ten years. Every deadline is a
// steady-clock instant in nanoseconds (about 292 years of range), and some
// settings are multiplied before use; a longer value would wrap into the
// past and turn a timer into a spin.
inline constexpr std::uint64_t MAX_INTERVAL_SECS = 10ULL * 365 * 24 * 3600;

// Clamps every interval setting to MAX_INTERVAL_SECS (a warning names each
// one clamped); a fractional interval that is not a number is refused.
std::expected<void, std::string> clamp_interval_settings(Config& config);

// Nothing when the interval is at least the floor, else the message.
std::optional<std::string> check_mgmt_announce_interval(std::uint64_t secs);

// A discoverable interface without a mode gets "access_point" (VNode types)
// or "gateway" (every other type), with an info record naming the entry.
void apply_discovery_mode_defaults(std::map<std::string, InterfaceConfig>& interfaces);

// The access-code size an interface uses: its ifac_size, else the default of
// its type (8 bytes on the slow serial and radio types, 16 elsewhere).
std::size_t effective_ifac_size(const InterfaceConfig& config);

// An interface that names a network or passphrase must get an access code:
// running it without one would let every node in, so such a configuration is
// refused rather than warned about. Checks every entry, disabled ones too;
// the message names the first failing entry by its key.
std::optional<std::string> check_ifac_settings(const Config& config);

// The loader's steps after either reader, in order: the discovery-mode
// defaults, the interval clamp, the announce-interval floor, the access-code
// check. The error is
// the bare message; the loader adds the file.
std::expected<void, std::string> apply_config_checks(Config& config);

}  // namespace quonet_std::config
