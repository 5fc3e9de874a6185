/*
 * Builds and removes the fixed header in front of a packet. ax25_header_for checks the source
 * address and passes it with the fixed destination to ax25_header, which has ax25_address fill
 * both address fields and then sets the last two bytes. ax25_wrap joins a header to a payload, and
 * ax25_strip cuts the header length off again.
 */
#include "quonet_core/framing/ax25.h"

#include <algorithm>

namespace quonet_core::framing {

std::string_view display_text(Ax25Error e) { return debug_text(e); }

std::string_view debug_text(Ax25Error e) {
  switch (e) {
    case Ax25Error::CallsignLength: return "CallsignLength";
    case Ax25Error::SsidRange: return "SsidRange";
  }
  return "Ax25Error";
}

void ax25_address(std::string_view callsign, std::uint8_t ssid, bool last,
                  std::span<std::uint8_t, AX25_ADDRESS_SIZE> out) {
  constexpr std::size_t callsign_slots = AX25_ADDRESS_SIZE - 1;
  for (std::size_t i = 0; i < callsign_slots; ++i) {
    auto c = i < callsign.size() ? static_cast<std::uint8_t>(callsign[i]) : std::uint8_t{' '};
    // Address characters travel shifted left one bit, leaving the low bit clear: 'A' goes from
    // 0x41 to 0x82, a padding space from 0x20 to 0x40.
    out[i] = static_cast<std::uint8_t>(c << 1);
  }
  // Bits 1 to 4 hold the SSID and bit 0 marks the last address: SSID 5 in the last address gives
  // 0x60 | 0x0A | 0x01 = 0x6B.
  out[callsign_slots] = static_cast<std::uint8_t>(0x60 | ((ssid & 0x0F) << 1) | (last ? 1 : 0));
}

Ax25Header ax25_header(std::string_view destination_callsign, std::uint8_t destination_ssid,
                       std::string_view source_callsign, std::uint8_t source_ssid) {
  Ax25Header h{};
  std::span<std::uint8_t, AX25_HEADER_SIZE> all(h);
  ax25_address(destination_callsign, destination_ssid, false, all.subspan<0, AX25_ADDRESS_SIZE>());
  ax25_address(source_callsign, source_ssid, true, all.subspan<AX25_ADDRESS_SIZE, AX25_ADDRESS_SIZE>());
  h[2 * AX25_ADDRESS_SIZE] = AX25_CONTROL_UI;
  h[2 * AX25_ADDRESS_SIZE + 1] = AX25_PID_NO_LAYER3;
  return h;
}

std::expected<Ax25Header, Ax25Error> ax25_header_for(std::string_view source_callsign, std::uint8_t source_ssid) {
  if (source_callsign.size() < 3 || source_callsign.size() > 6) return std::unexpected(Ax25Error::CallsignLength);
  if (source_ssid >= 16) return std::unexpected(Ax25Error::SsidRange);
  return ax25_header(AX25_DESTINATION_CALLSIGN, AX25_DESTINATION_SSID, source_callsign, source_ssid);
}

Bytes ax25_wrap(ByteView header, ByteView payload) {
  Bytes out;
  out.reserve(header.size() + payload.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<ByteView> ax25_strip(ByteView frame) {
  // A frame of exactly 16 bytes gives none; one of 17 gives a one-byte view.
  if (frame.size() <= AX25_HEADER_SIZE) return std::nullopt;
  return frame.subspan(AX25_HEADER_SIZE);
}

}  // namespace quonet_core::framing
