#pragma once
// The radio side of a radio-board serial interface that the host decides
// without the board: the resolved profile, the warning about a pinned long
// preamble, the texts that name a profile, and the verdict of a bring-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quonet_std/config/config.h"
#include "quonet_std/interfaces/serial/board_frame.h"

namespace quonet_std::interfaces::serial {

inline constexpr std::string_view SERIAL_LOG = "quonet_std::interfaces::serial";

struct SerialRadioConfig {
  std::uint64_t frequency = 0;
  std::uint32_t bandwidth = 0;
  std::uint16_t preamble_symbols = 0;
  std::uint16_t airtime_limit = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::int8_t tx_power = 0;
  bool csma_enabled = true;
  friend bool operator==(const SerialRadioConfig&, const SerialRadioConfig&) = default;
};

// None without a frequency. Logs the bandwidth line when the SX127x
// spelling of a bandwidth is mapped to the SX1262's.
std::optional<SerialRadioConfig> resolve_serial_radio_config(const config::InterfaceConfig& config);

// The SX127x spelling of a bandwidth the board programs (41670 is 41700),
// which is how the radio rules list it; other values unchanged.
std::uint32_t sx127x_bandwidth(std::uint32_t programmed);

// The text about a pinned preamble that SX127x receivers cannot follow.
std::optional<std::string> preamble_warning(std::string_view name, const config::InterfaceConfig& config);

// The block the host sends for the resolved settings.
RadioConfigBlock requested_block(const SerialRadioConfig& radio);

std::string format_radio_profile(std::string_view label, const RadioConfigBlock& block);
std::string format_lora_setting(std::string_view label, bool lora, bool ble);

// What the bring-up handshake found.
struct BringUpRunning {
  RadioConfigBlock block;
};
struct BringUpRequested {};
struct BringUpRefused {};
struct BringUpDeadRadio {
  std::optional<MediaState> media;
};
// The port failed (write or read error, end of file) during the handshake:
// the board said nothing either way, so the interface reconnects.
struct BringUpPortLost {};
using BringUpResult = std::variant<BringUpRunning, BringUpRequested, BringUpRefused, BringUpDeadRadio, BringUpPortLost>;

struct BringUpUp {
  RadioConfigBlock profile;
  std::optional<std::string> warning;
};
struct BringUpGiveUp {
  std::string text;
};
using BringUpVerdict = std::variant<BringUpUp, BringUpGiveUp>;

// Port loss is handled before a verdict; given one, it counts as refused.
BringUpVerdict bring_up_verdict(const BringUpResult& result, const RadioConfigBlock& requested, std::string_view name);

}  // namespace quonet_std::interfaces::serial
