/*
 * Turns radio settings and packets into KISS frames for the modem and reads the modem's report
 * payloads back into plain values. On the way out, a number is laid out as bytes and wrapped by
 * command_frame, and a vport frame is a finished frame with a select prefix in front. On the way
 * in, handle_vnode_report takes a payload already freed of its framing, scales it and stores it in
 * the caller's InterfaceStats. Nothing is remembered between calls, so the functions depend on no
 * order.
 */
#include "quonet_std/interfaces/vnode/command.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "quonet_core/framing/kiss.h"

namespace quonet_std::interfaces::vnode {

namespace {

namespace log = quonet_core::log;
using quonet_core::Bytes;

// Neighbouring requests share one C0, which closes the frame before it and opens the next. The
// last three bytes, 71 00 C0, are the chip-type request that only the multi-port query sends.
constexpr std::uint8_t DETECT_QUERY[] = {0xC0, 0x08, 0x73, 0xC0, 0x50, 0x00, 0xC0, 0x48,
                                         0x00, 0xC0, 0x49, 0x00, 0xC0, 0x71, 0x00, 0xC0};
// Cuts right after the C0 that closes the 0x49 request; one byte less would leave that request
// open.
constexpr std::size_t DETECT_QUERY_LENGTH = 13;

Bytes command_frame(VNodeCommand command, std::span<const std::uint8_t> payload) {
  Bytes out;
  quonet_core::framing::kiss_frame(static_cast<std::uint8_t>(command), payload, out);
  return out;
}

// Most significant byte first: 868100000 Hz is 0x33BE27A0 and goes out as 33 BE 27 A0.
Bytes u32_frame(VNodeCommand command, std::uint32_t value) {
  const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(value >> 24),
                                             static_cast<std::uint8_t>(value >> 16),
                                             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return command_frame(command, bytes);
}

Bytes u16_frame(VNodeCommand command, std::uint16_t value) {
  const std::array<std::uint8_t, 2> bytes = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return command_frame(command, bytes);
}

Bytes u8_frame(VNodeCommand command, std::uint8_t value) { return command_frame(command, std::span(&value, 1)); }

// Does no bounds check, so the caller must have made sure that at + 1 lies inside the payload. The
// bytes 01 2C give 300.
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// The byte is unsigned, so results run from -157 for 0 to 98 for 255, more than an int8_t can
// hold.
std::int16_t reading_dbm(std::uint8_t byte) { return static_cast<std::int16_t>(byte - VNODE_RSSI_OFFSET); }

}  // namespace

std::string_view stop_reason_word(VNodeStopReason reason) {
  switch (reason) {
    case VNodeStopReason::SerialReadError:
      return "serial_read_error";
    case VNodeStopReason::SerialEof:
      return "serial_eof";
    case VNodeStopReason::IncomingClosed:
      return "incoming_closed";
    case VNodeStopReason::OutgoingClosed:
      return "outgoing_closed";
    case VNodeStopReason::SerialWriteError:
      return "serial_write_error";
    case VNodeStopReason::SerialFlushError:
      return "serial_flush_error";
    case VNodeStopReason::HeartbeatWriteError:
      return "heartbeat_write_error";
    case VNodeStopReason::ReadyQueryWriteError:
      return "ready_query_write_error";
    case VNodeStopReason::ReadyQueryFlushError:
      return "ready_query_flush_error";
    case VNodeStopReason::DeviceReset:
      return "device_reset";
    case VNodeStopReason::ErrorInitRadio:
      return "error_initradio";
    case VNodeStopReason::ErrorTxFailed:
      return "error_txfailed";
    case VNodeStopReason::ErrorModemTimeout:
      return "error_modem_timeout";
  }
  // Reached only by a value outside the enumeration; the switch has no default, which lets a
  // compiler warn when a new reason is given no word.
  return "unknown";
}

// Codes 1, 2 and 6 carry a stop reason. The log level does not decide it: code 3 is an error too,
// yet has none.
DeviceErrorVerdict vnode_device_error(std::string_view iface, std::uint8_t code) {
  using log::Level;
  switch (code) {
    case 1:
      return {Level::Error, fmt::format("{}: radio init failed", iface), VNodeStopReason::ErrorInitRadio};
    case 2:
      return {Level::Error, fmt::format("{}: TX failed", iface), VNodeStopReason::ErrorTxFailed};
    case 3:
      return {Level::Error, fmt::format("{}: EEPROM locked", iface), std::nullopt};
    case 4:
      return {Level::Warn, fmt::format("{}: device TX queue full", iface), std::nullopt};
    case 5:
      return {Level::Warn, fmt::format("{}: device memory low", iface), std::nullopt};
    case 6:
      return {Level::Error, fmt::format("{}: modem timeout", iface), VNodeStopReason::ErrorModemTimeout};
    default:
      return {Level::Warn, fmt::format("{}: unknown device error 0x{:02x}", iface, code), std::nullopt};
  }
}

Bytes vnode_frequency_frame(std::uint32_t hz) { return u32_frame(VNodeCommand::Frequency, hz); }
Bytes vnode_bandwidth_frame(std::uint32_t hz) { return u32_frame(VNodeCommand::Bandwidth, hz); }
Bytes vnode_tx_power_frame(std::uint8_t dbm) { return u8_frame(VNodeCommand::TxPower, dbm); }
Bytes vnode_spreading_factor_frame(std::uint8_t sf) { return u8_frame(VNodeCommand::SpreadingFactor, sf); }
Bytes vnode_coding_rate_frame(std::uint8_t cr) { return u8_frame(VNodeCommand::CodingRate, cr); }
Bytes vnode_radio_state_frame(std::uint8_t on) { return u8_frame(VNodeCommand::RadioState, on); }
Bytes vnode_airtime_limit_short_frame(std::uint16_t limit) { return u16_frame(VNodeCommand::AirtimeLimitShort, limit); }
Bytes vnode_airtime_limit_long_frame(std::uint16_t limit) { return u16_frame(VNodeCommand::AirtimeLimitLong, limit); }
Bytes vnode_leave_frame() { return u8_frame(VNodeCommand::Leave, VNODE_LEAVE); }
Bytes vnode_data_frame(std::span<const std::uint8_t> packet) { return command_frame(VNodeCommand::Data, packet); }

// The prefix is written by hand instead of through command_frame, and the frame is copied behind
// it byte for byte because it is framed already. Setting 14 dBm on vport 1 gives C0 1F 01 C0 C0 03
// 0E C0.
Bytes vnode_vport_select(std::uint8_t vport, std::span<const std::uint8_t> frame) {
  Bytes out(4 + frame.size());
  out[0] = quonet_core::framing::KISS_FEND;
  out[1] = static_cast<std::uint8_t>(VNodeCommand::VportSelect);
  out[2] = vport;
  out[3] = quonet_core::framing::KISS_FEND;
  std::copy(frame.begin(), frame.end(), out.begin() + 4);
  return out;
}

Bytes vnode_vport_data_frame(std::uint8_t vport, std::span<const std::uint8_t> packet) {
  return vnode_vport_select(vport, vnode_data_frame(packet));
}

std::span<const std::uint8_t> vnode_detect_query() { return std::span(DETECT_QUERY, DETECT_QUERY_LENGTH); }
std::span<const std::uint8_t> vnode_multi_detect_query() { return DETECT_QUERY; }

std::optional<ChannelTimeReport> parse_channel_time_report(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return std::nullopt;
  ChannelTimeReport report{be16(payload, 0), be16(payload, 2), be16(payload, 4), be16(payload, 6), std::nullopt};
  // Eight to ten bytes are still a valid report, only without readings; the three reading bytes
  // are taken together or not at all.
  if (payload.size() >= 11) {
    ChannelReadings readings{reading_dbm(payload[8]), reading_dbm(payload[9]), std::nullopt};
    // Converted like the others, 0xFF would pass for a reading of 98 dBm.
    if (payload[10] != 0xFF) readings.third_dbm = reading_dbm(payload[10]);
    report.readings = readings;
  }
  return report;
}

std::optional<PhyReport> parse_phy_report(std::span<const std::uint8_t> payload) {
  if (payload.size() < 12) return std::nullopt;
  return PhyReport{be16(payload, 0), be16(payload, 2), be16(payload, 4),
                   be16(payload, 6), be16(payload, 8), be16(payload, 10)};
}

std::optional<CsmaStateReport> parse_csma_state(std::span<const std::uint8_t> payload) {
  if (payload.size() < 3) return std::nullopt;
  return CsmaStateReport{payload[0], payload[1], payload[2]};
}

std::vector<std::uint8_t> parse_chip_types(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> chips;
  chips.reserve(payload.size() / 2);
  // Starts at the second byte and steps by two: 00 05 01 07 gives 5 and 7, and a lone byte gives
  // an empty list.
  for (std::size_t i = 1; i < payload.size(); i += 2) chips.push_back(payload[i]);
  return chips;
}

// True means that the command is one of these reports, not that something was stored: a short
// payload also returns true and leaves the earlier figures alone.
bool handle_vnode_report(std::string_view iface, std::uint8_t command, std::span<const std::uint8_t> payload,
                         InterfaceStats& stats) {
  switch (static_cast<VNodeCommand>(command)) {
    case VNodeCommand::RxRssi:
      if (!payload.empty()) set_radio_status_u16(stats, reading_dbm(payload[0]));
      return true;
    case VNodeCommand::RxSnr:
      // The byte is two's complement, so F6 is -10.
      if (!payload.empty()) set_radio_snr(stats, static_cast<std::int8_t>(payload[0]));
      return true;
    case VNodeCommand::ChannelTime: {
      const std::optional<ChannelTimeReport> report = parse_channel_time_report(payload);
      if (!report) return true;
      const auto percent = [](std::uint16_t hundredths) { return hundredths / 100.0; };
      std::optional<double> noise_floor;
      if (report->readings) noise_floor = report->readings->noise_floor_dbm;
      set_radio_status_f64(stats, percent(report->airtime_short), percent(report->airtime_long),
                           percent(report->channel_load_short), percent(report->channel_load_long), noise_floor);
      log::messagef(VNODE_LOG, log::Level::Debug,
                    "LORA_CHTM iface={} airtime_short={:.2f} airtime_long={:.2f} channel_load_short={:.2f} "
                    "channel_load_long={:.2f}",
                    iface, percent(report->airtime_short), percent(report->airtime_long),
                    percent(report->channel_load_short), percent(report->channel_load_long));
      return true;
    }
    case VNodeCommand::Battery:
      // A first byte of 4 or more is handed on as 0; the second goes through unchanged.
      if (payload.size() >= 2) set_radio_status_u32_a(stats, payload[0] < 4 ? payload[0] : 0, payload[1]);
      return true;
    case VNodeCommand::CpuTemperature:
      if (!payload.empty()) {
        std::optional<double> celsius;
        // The byte is degrees plus 120, so the accepted 90 to 210 mean -30 to 90, and 145 means
        // 25. A byte outside that range still makes the call below, with an empty value.
        if (payload[0] >= 90 && payload[0] <= 210) celsius = payload[0] - 120;
        set_radio_status_u32_b(stats, celsius);
      }
      return true;
    default:
      return false;
  }
}

}  // namespace quonet_std::interfaces::vnode
