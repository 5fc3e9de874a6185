#pragma once
// Bringing up a VNode modem before its I/O task runs: make sure a VNode
// answers, check its firmware, send the radio settings and check what the
// modem reports it is using.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/radio/radio_params.h"
#include "quonet_std/radio/serial_port.h"

namespace quonet_std::interfaces::vnode {

inline constexpr std::uint8_t VNODE_MIN_FIRMWARE_MAJOR = 1;
inline constexpr std::uint8_t VNODE_MIN_FIRMWARE_MINOR = 52;

struct VNodeConfigError {
  enum class Kind : std::uint8_t { SerialPort, NotDetected, FirmwareTooOld, Mismatch };
  Kind kind = Kind::SerialPort;
  std::string detail;  // the I/O error's text, or the mismatch description

  static VNodeConfigError serial_port(std::string detail) { return {Kind::SerialPort, std::move(detail)}; }
  static VNodeConfigError mismatch(std::string detail) { return {Kind::Mismatch, std::move(detail)}; }
};

std::string display_text(const VNodeConfigError& error);

struct VNodeFirmware {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
};

// What the modem said in answer to the detect query.
struct VNodeDetection {
  bool detected = false;
  std::optional<VNodeFirmware> firmware;
  std::optional<std::uint8_t> board;
  std::optional<std::uint8_t> board2;
  // One entry per port of a multi-port modem, from every chip-type report.
  std::vector<std::uint8_t> chip_types;
};

// The whole sequence on an open port; nothing more is written after a
// failure, and the port stays with the caller.
asio::awaitable<std::expected<VNodeDetection, VNodeConfigError>> vnode_configure(radio::SerialPort& port,
                                                                                 std::string_view name,
                                                                                 const radio::RadioParams& radio);

// The frames sent to set the radio, in the order the modem applies them:
// radio off, the settings, the airtime limits present, radio on.
quonet_core::Bytes vnode_config_burst(const radio::RadioParams& radio);

// One virtual port of a multi-port modem as its configuration sees it.
struct VportRadio {
  std::string_view name;
  std::uint8_t vport = 0;
  const radio::RadioParams* radio = nullptr;
};

// The multi-port form: detect, learn how many ports the modem has, check
// every vport before anything is sent, send each its settings behind its
// vport select and drain the answers briefly. No confirmation is checked.
asio::awaitable<std::expected<VNodeDetection, VNodeConfigError>> vnode_multi_configure(
    radio::SerialPort& port, std::string_view name, std::span<const VportRadio> vports);

// The settings of every vport in list order, each frame behind its vport's
// select: frequency, bandwidth, TX power, SF, CR, the limits present, radio
// on.
quonet_core::Bytes vnode_multi_config_burst(std::span<const VportRadio> vports);

// 115200 8N1 without flow control, then two seconds for a board that resets
// when its port opens.
asio::awaitable<std::expected<radio::SerialPort, VNodeConfigError>> open_vnode_port(const std::filesystem::path& path);

}  // namespace quonet_std::interfaces::vnode
