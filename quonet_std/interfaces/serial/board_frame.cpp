/*
 * Encodes and decodes the byte layouts shared with the radio board; the functions hold no state
 * and numbers go high byte first. Outgoing typed frames go through one builder, while the radio
 * config block has its own prefix and fixed layout. Incoming frames are checked for prefix and
 * exact length first, and a payload parser then checks the body. The classifier chains these steps
 * to tell the board's own notices from packets.
 */
#include "quonet_std/interfaces/serial/board_frame.h"

namespace quonet_std::interfaces::serial {

namespace {

constexpr std::uint8_t BOARD_PREFIX_0 = 0xA4;
constexpr std::uint8_t BOARD_PREFIX_1 = 0xA5;
constexpr std::size_t BOARD_HEADER = 5;
// The shortest block ends after the preamble field; the five later fields add 1, 1, 2, 2 and 2
// bytes to reach 21.
constexpr std::size_t RADIO_BLOCK_MIN = 13;
constexpr std::size_t RADIO_BLOCK_MAX = 21;

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

// Does no bounds check: the caller must have made sure that at + 1 lies inside the view.
std::uint16_t get_u16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

std::uint32_t get_u32(ByteView b, std::size_t at) {
  return (static_cast<std::uint32_t>(get_u16(b, at)) << 16) | get_u16(b, at + 2);
}

}  // namespace

bool same_radio_profile(const RadioConfigBlock& a, const RadioConfigBlock& b) {
  return a.frequency == b.frequency && a.bandwidth == b.bandwidth && a.spreading_factor == b.spreading_factor &&
         a.coding_rate == b.coding_rate && a.preamble_symbols == b.preamble_symbols;
}

// The length field counts the payload alone. A media profile frame with both carriers on comes out
// as A4 A5 09 00 01 03.
Bytes build_board_frame(std::uint8_t type, ByteView payload) {
  Bytes out;
  out.reserve(BOARD_HEADER + payload.size());
  out.push_back(BOARD_PREFIX_0);
  out.push_back(BOARD_PREFIX_1);
  out.push_back(type);
  put_u16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool is_board_frame(ByteView frame) {
  return frame.size() >= 2 && frame[0] == BOARD_PREFIX_0 && frame[1] == BOARD_PREFIX_1;
}

// The returned payload is a view into the given frame, so the frame's bytes must outlive the
// result.
std::expected<BoardFrame, BoardFrameError> parse_board_frame(ByteView frame) {
  if (!is_board_frame(frame)) return std::unexpected(BoardFrameError{});
  // A frame cut off right after its prefix has no type byte and is reported as Malformed with type
  // 0.
  const std::uint8_t type = frame.size() > 2 ? frame[2] : 0;
  // The size test comes first so that the length field is read only when the whole header is
  // there. Trailing bytes are refused as well as missing ones.
  if (frame.size() < BOARD_HEADER || frame.size() != BOARD_HEADER + get_u16(frame, 3)) {
    return std::unexpected(BoardFrameError{BoardFrameErrorKind::Malformed, type});
  }
  return BoardFrame{type, frame.subspan(BOARD_HEADER)};
}

Bytes radio_query_frame() { return build_board_frame(BOARD_RADIO_QUERY, {}); }
Bytes media_query_frame() { return build_board_frame(BOARD_MEDIA_QUERY, {}); }
Bytes announce_request_frame() { return build_board_frame(BOARD_ANNOUNCE_REQUEST, {}); }

Bytes media_profile_frame(bool lora, bool ble) {
  // Bit 0 is LoRa and bit 1 is BLE, the same bits parse_media_report reads back.
  const std::uint8_t mask = static_cast<std::uint8_t>((ble ? 2 : 0) | (lora ? 1 : 0));
  return build_board_frame(BOARD_MEDIA_PROFILE, ByteView(&mask, 1));
}

Bytes build_radio_config_block(const RadioConfigBlock& block) {
  Bytes out;
  out.reserve(RADIO_BLOCK_MAX);
  // The second byte differs from the board frame prefix, so is_board_frame rejects this frame. The
  // 21 bytes here are 2 of prefix and 19 of fields, whereas a report's payload has no prefix and
  // may use the last two for report_extra.
  out.push_back(0xA4);
  out.push_back(0xA4);
  put_u32(out, block.frequency);
  put_u32(out, block.bandwidth);
  out.push_back(block.spreading_factor);
  out.push_back(block.coding_rate);
  out.push_back(static_cast<std::uint8_t>(block.tx_power));
  put_u16(out, block.preamble_symbols);
  out.push_back(block.csma_enabled ? 1 : 0);
  out.push_back(block.second_flag ? 1 : 0);
  put_u16(out, block.reserved_u16);
  // An unset limit and a limit of 0 look the same on the wire.
  put_u16(out, block.airtime_limit.value_or(0));
  return out;
}

std::optional<RadioConfigBlock> parse_radio_config_block(ByteView payload) {
  if (payload.size() < RADIO_BLOCK_MIN || payload.size() > RADIO_BLOCK_MAX) return std::nullopt;
  RadioConfigBlock b;
  b.frequency = get_u32(payload, 0);
  b.bandwidth = get_u32(payload, 4);
  b.spreading_factor = payload[8];
  b.coding_rate = payload[9];
  b.tx_power = static_cast<std::int8_t>(payload[10]);
  b.preamble_symbols = get_u16(payload, 11);
  // From here on a field is read only if the payload holds it whole; otherwise it keeps its
  // default. A 16-byte payload sets both flags but leaves reserved_u16 at 0.
  if (payload.size() >= 14) b.csma_enabled = payload[13] != 0;
  if (payload.size() >= 15) b.second_flag = payload[14] != 0;
  if (payload.size() >= 17) b.reserved_u16 = get_u16(payload, 15);
  if (payload.size() >= 19) b.airtime_limit = get_u16(payload, 17);
  if (payload.size() == RADIO_BLOCK_MAX) b.report_extra = get_u16(payload, 19);
  if (b.spreading_factor < 5 || b.spreading_factor > 12 || b.coding_rate < 5 || b.coding_rate > 8) return std::nullopt;
  return b;
}

std::optional<MediaState> parse_media_report(ByteView payload) {
  // Values above 3 would set bits beyond the two carriers, so the report is refused rather than
  // masked.
  if (payload.size() != 2 || payload[0] > 3 || payload[1] > 3) return std::nullopt;
  return MediaState{(payload[0] & 1) != 0, (payload[0] & 2) != 0, (payload[1] & 1) != 0, (payload[1] & 2) != 0};
}

std::optional<DutyHoldNotice> parse_duty_hold(ByteView payload) {
  // Bytes after the fifth are ignored, so a longer notice still parses.
  if (payload.size() < 5 || payload[0] > 1) return std::nullopt;
  return DutyHoldNotice{payload[0] == 1, get_u32(payload, 1)};
}

ReceivedFrame classify_received_frame(ByteView frame) {
  const auto board = parse_board_frame(frame);
  // A frame that fails the board frame check, even one with the right prefix but a wrong length,
  // is passed on as a Packet.
  if (!board) return {};
  // The type alone decides here; the report's payload is not checked.
  if (board->type == BOARD_MEDIA_REPORT) return ReceivedFrame{ReceivedKind::MediaReport, {}};
  if (board->type != BOARD_DUTY_HOLD) return {};
  const auto notice = parse_duty_hold(board->payload);
  if (!notice) return ReceivedFrame{ReceivedKind::UnknownDutyHold, {}};
  return ReceivedFrame{ReceivedKind::DutyHold, *notice};
}

}  // namespace quonet_std::interfaces::serial
