#pragma once
// The frames a QNode radio board and its host exchange beside the packets,
// inside the HDLC-like framing of the serial line: typed board frames
// (0xA4 0xA5, type, 16-bit length, payload), the legacy control frames
// (0xA4 0xA4 ...) and the radio config block. No I/O here.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "quonet_core/bytes.h"

namespace quonet_std::interfaces::serial {

using quonet_core::Bytes;
using quonet_core::ByteView;

// Frame types the host sends.
inline constexpr std::uint8_t BOARD_RADIO_QUERY = 0x07;
inline constexpr std::uint8_t BOARD_MEDIA_PROFILE = 0x09;
inline constexpr std::uint8_t BOARD_MEDIA_QUERY = 0x0A;
inline constexpr std::uint8_t BOARD_ANNOUNCE_REQUEST = 0x0F;
// Frame types the board sends.
inline constexpr std::uint8_t BOARD_REFUSAL = 0x82;
inline constexpr std::uint8_t BOARD_RADIO_REPORT = 0x84;
inline constexpr std::uint8_t BOARD_MEDIA_REPORT = 0x85;
inline constexpr std::uint8_t BOARD_DUTY_HOLD = 0x8A;

// Refusal reasons the host acts on.
inline constexpr std::uint8_t REFUSAL_NO_RADIO_A = 0x04;
inline constexpr std::uint8_t REFUSAL_NO_RADIO_B = 0x08;
inline constexpr std::uint8_t REFUSAL_NOT_STORED = 0x06;

inline constexpr std::uint8_t RADIO_CONFIG_ACK[] = {0xA4, 0xA4, 0x01};
inline constexpr std::uint8_t FIRMWARE_RESET_FRAME[] = {0xA4, 0xA4, 0x55, 0xF8};

struct BoardFrame {
  std::uint8_t type = 0;
  ByteView payload;
};

enum class BoardFrameErrorKind : std::uint8_t { NotBoardFrame, Malformed };

struct BoardFrameError {
  BoardFrameErrorKind kind = BoardFrameErrorKind::NotBoardFrame;
  std::uint8_t type = 0;  // Malformed only
  friend bool operator==(const BoardFrameError&, const BoardFrameError&) = default;
};

// The profile a board is told to run, or reports running.
struct RadioConfigBlock {
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::int8_t tx_power = 0;
  std::uint16_t preamble_symbols = 0;
  bool csma_enabled = false;
  bool second_flag = false;
  std::uint16_t reserved_u16 = 0;
  std::optional<std::uint16_t> airtime_limit;
  std::uint16_t report_extra = 0;
  friend bool operator==(const RadioConfigBlock&, const RadioConfigBlock&) = default;
};

// Same frequency, bandwidth, spreading factor, coding rate and preamble: what
// decides the airtime of a frame. TX power, CSMA and limits do not.
bool same_radio_profile(const RadioConfigBlock& a, const RadioConfigBlock& b);

// What a media report says: carriers running in this boot, and those on in
// the stored media profile.
struct MediaState {
  bool running_lora = false;
  bool running_ble = false;
  bool configured_lora = false;
  bool configured_ble = false;
  friend bool operator==(const MediaState&, const MediaState&) = default;
};

Bytes build_board_frame(std::uint8_t type, ByteView payload);
std::expected<BoardFrame, BoardFrameError> parse_board_frame(ByteView frame);
bool is_board_frame(ByteView frame);

Bytes radio_query_frame();
Bytes media_query_frame();
Bytes announce_request_frame();
Bytes media_profile_frame(bool lora, bool ble);

// The 21-byte legacy radio config frame; report_extra is not sent.
Bytes build_radio_config_block(const RadioConfigBlock& block);
// A radio report's payload (13 to 21 bytes); none for another length or a
// spreading factor or coding rate out of range.
std::optional<RadioConfigBlock> parse_radio_config_block(ByteView payload);

// Exactly two bytes, each below 4.
std::optional<MediaState> parse_media_report(ByteView payload);

struct DutyHoldNotice {
  bool held = false;
  std::uint32_t lt_ms = 0;
};
// At least 5 bytes and a state of 0 or 1.
std::optional<DutyHoldNotice> parse_duty_hold(ByteView payload);

// What the receive path does with a frame read outside a handshake or a
// media exchange: duty-hold notices and media reports are the board's own
// business; everything else (other board frames included) goes to the node.
enum class ReceivedKind : std::uint8_t { Packet, DutyHold, UnknownDutyHold, MediaReport };
struct ReceivedFrame {
  ReceivedKind kind = ReceivedKind::Packet;
  DutyHoldNotice notice;  // DutyHold only
};
ReceivedFrame classify_received_frame(ByteView frame);

}  // namespace quonet_std::interfaces::serial
