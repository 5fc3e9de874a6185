#pragma once
// The fixed AX.25 UI header that the AX.25 KISS interface puts in front of
// every packet: destination and source address fields, control and protocol
// identifier.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "quonet_core/bytes.h"

namespace quonet_core::framing {

inline constexpr std::uint8_t AX25_CONTROL_UI = 0x03;
inline constexpr std::uint8_t AX25_PID_NO_LAYER3 = 0xF0;
inline constexpr std::string_view AX25_DESTINATION_CALLSIGN = "APZVNS";
inline constexpr std::uint8_t AX25_DESTINATION_SSID = 0;
inline constexpr std::size_t AX25_ADDRESS_SIZE = 7;
inline constexpr std::size_t AX25_HEADER_SIZE = 16;

using Ax25Header = std::array<std::uint8_t, AX25_HEADER_SIZE>;

enum class Ax25Error : std::uint8_t { CallsignLength = 0, SsidRange = 1 };

// Both texts are the variant's name.
std::string_view display_text(Ax25Error e);
std::string_view debug_text(Ax25Error e);

// The header for our own station: the callsign must be 3 to 6 bytes and the
// SSID below 16 (the length is checked first).
std::expected<Ax25Header, Ax25Error> ax25_header_for(std::string_view source_callsign, std::uint8_t source_ssid);

// Unchecked forms for callers that validated the addresses: a callsign longer
// than six bytes is cut to six and only the low four bits of an SSID are used,
// so neither can spill into the neighbouring fields.
Ax25Header ax25_header(std::string_view destination_callsign, std::uint8_t destination_ssid,
                       std::string_view source_callsign, std::uint8_t source_ssid);
void ax25_address(std::string_view callsign, std::uint8_t ssid, bool last,
                  std::span<std::uint8_t, AX25_ADDRESS_SIZE> out);

Bytes ax25_wrap(ByteView header, ByteView payload);
// The bytes after the 16-byte header (a view into `frame`); none for a frame
// with nothing after a header. The header's content is not looked at.
std::optional<ByteView> ax25_strip(ByteView frame);

}  // namespace quonet_core::framing
