#pragma once
// What the host and a VNode LoRa modem say to each other over KISS: the
// command bytes, the frames the host builds, the fixed queries, and the
// modem's reports read into the interface's radio status block. No I/O here.
// Every multi-byte value is big-endian.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_core/log.h"
#include "quonet_std/iface/interface_stats.h"

namespace quonet_std::interfaces::vnode {

inline constexpr std::string_view VNODE_LOG = "quonet_std::interfaces::vnode";

// The command byte of a frame, in both directions.
enum class VNodeCommand : std::uint8_t {
  Data = 0x00,
  Frequency = 0x01,
  Bandwidth = 0x02,
  TxPower = 0x03,
  SpreadingFactor = 0x04,
  CodingRate = 0x05,
  RadioState = 0x06,
  Detect = 0x08,
  Leave = 0x0A,
  AirtimeLimitShort = 0x0B,
  AirtimeLimitLong = 0x0C,
  Ready = 0x0F,  // CMD_READY
  VportSelect = 0x1F,
  RxRssi = 0x23,
  RxSnr = 0x24,
  ChannelTime = 0x25,
  PhyParams = 0x26,
  Battery = 0x27,
  CsmaState = 0x28,
  CpuTemperature = 0x29,
  BoardDescriptor = 0x48,
  BoardDescriptor2 = 0x49,
  FirmwareVersion = 0x50,
  Reset = 0x55,
  ChipTypes = 0x71,
  DeviceError = 0x90,
};

inline constexpr std::uint8_t VNODE_DETECT_REQUEST = 0x73;
inline constexpr std::uint8_t VNODE_DETECT_ANSWER = 0x46;  // "F"
inline constexpr std::uint8_t VNODE_READY_NOT_FULL = 0x01;
inline constexpr std::uint8_t VNODE_RESET_REPORT = 0xF8;
inline constexpr std::uint8_t VNODE_LEAVE = 0xFF;
// The modem's reading bytes are dBm offset by this much.
inline constexpr int VNODE_RSSI_OFFSET = 157;

// Frames the I/O task writes as they are.
inline constexpr std::uint8_t VNODE_HEARTBEAT[] = {0xC0, 0x08, 0x73, 0xC0};
inline constexpr std::uint8_t VNODE_READY_QUERY[] = {0xC0, 0x0F, 0x00, 0xC0};
// Radio off, then leave.
inline constexpr std::uint8_t VNODE_GOODBYE[] = {0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0};

// The word a VNode I/O task ends with.
enum class VNodeStopReason : std::uint8_t {
  SerialReadError,
  SerialEof,
  IncomingClosed,
  OutgoingClosed,
  SerialWriteError,
  SerialFlushError,
  HeartbeatWriteError,
  ReadyQueryWriteError,
  ReadyQueryFlushError,
  DeviceReset,
  ErrorInitRadio,
  ErrorTxFailed,
  ErrorModemTimeout,
};

std::string_view stop_reason_word(VNodeStopReason reason);

// A 0x90 report: how the I/O task logs it and whether it stops.
struct DeviceErrorVerdict {
  quonet_core::log::Level level;
  std::string text;
  std::optional<VNodeStopReason> stop;
};

// The verdict on a device error code, the text led by the interface name.
DeviceErrorVerdict vnode_device_error(std::string_view iface, std::uint8_t code);

// Frame builders; every one returns the complete KISS frame.
quonet_core::Bytes vnode_frequency_frame(std::uint32_t hz);
quonet_core::Bytes vnode_bandwidth_frame(std::uint32_t hz);
quonet_core::Bytes vnode_tx_power_frame(std::uint8_t dbm);
quonet_core::Bytes vnode_spreading_factor_frame(std::uint8_t sf);
quonet_core::Bytes vnode_coding_rate_frame(std::uint8_t cr);
quonet_core::Bytes vnode_radio_state_frame(std::uint8_t on);
quonet_core::Bytes vnode_airtime_limit_short_frame(std::uint16_t limit);
quonet_core::Bytes vnode_airtime_limit_long_frame(std::uint16_t limit);
quonet_core::Bytes vnode_leave_frame();
quonet_core::Bytes vnode_data_frame(std::span<const std::uint8_t> packet);
// C0 1F vport C0 in front of an already built frame; the vport byte is
// never escaped.
quonet_core::Bytes vnode_vport_select(std::uint8_t vport, std::span<const std::uint8_t> frame);
quonet_core::Bytes vnode_vport_data_frame(std::uint8_t vport, std::span<const std::uint8_t> packet);
// Detect, then firmware version, then both board descriptors, sharing their
// FEND delimiters; the multi-port form adds the chip-type request.
std::span<const std::uint8_t> vnode_detect_query();
std::span<const std::uint8_t> vnode_multi_detect_query();

// Readings of a channel-time report, each in dBm.
struct ChannelReadings {
  std::int16_t first_dbm = 0;
  std::int16_t noise_floor_dbm = 0;
  std::optional<std::int16_t> third_dbm;  // absent when the modem sends 0xFF

  friend bool operator==(const ChannelReadings&, const ChannelReadings&) = default;
};

// A 0x25 report; the four figures in hundredths of a percent.
struct ChannelTimeReport {
  std::uint16_t airtime_short = 0;
  std::uint16_t airtime_long = 0;
  std::uint16_t channel_load_short = 0;
  std::uint16_t channel_load_long = 0;
  std::optional<ChannelReadings> readings;

  friend bool operator==(const ChannelTimeReport&, const ChannelTimeReport&) = default;
};

std::optional<ChannelTimeReport> parse_channel_time_report(std::span<const std::uint8_t> payload);

// A 0x26 report; a slot time or DIFS of 0 was not reported.
struct PhyReport {
  std::uint16_t symbol_time_us = 0;
  std::uint16_t symbol_rate = 0;
  std::uint16_t preamble_symbols = 0;
  std::uint16_t preamble_time_ms = 0;
  std::uint16_t csma_slot_time_ms = 0;
  std::uint16_t csma_difs_ms = 0;
};

std::optional<PhyReport> parse_phy_report(std::span<const std::uint8_t> payload);

// A 0x28 report: the contention-window band, minimum and maximum.
struct CsmaStateReport {
  std::uint8_t cw_band = 0;
  std::uint8_t cw_min = 0;
  std::uint8_t cw_max = 0;
};

std::optional<CsmaStateReport> parse_csma_state(std::span<const std::uint8_t> payload);

// The chip type of every port of a multi-port modem: the second byte of each
// 2-byte entry; a trailing odd byte is ignored.
std::vector<std::uint8_t> parse_chip_types(std::span<const std::uint8_t> payload);

// Stores a radio report (0x23, 0x24, 0x25, 0x27, 0x29) in the interface's
// radio status block; false for every other command. A report too short for
// its layout stores nothing.
bool handle_vnode_report(std::string_view iface, std::uint8_t command, std::span<const std::uint8_t> payload,
                         InterfaceStats& stats);

}  // namespace quonet_std::interfaces::vnode
