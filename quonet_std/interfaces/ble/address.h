#pragma once
// Bluetooth device addresses as the Bluetooth LE interface handles them: six
// bytes in written order (AA:BB:CC:DD:EE:FF), compared as a 48-bit number
// whose most significant byte is the first written one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quonet_std::interfaces::ble {

using BleAddress = std::array<std::uint8_t, 6>;

// Inline: the transmit path looks up each link's command channel by it.
inline std::uint64_t ble_address_number(const BleAddress& address) {
  std::uint64_t n = 0;
  for (std::uint8_t b : address) n = n << 8 | b;
  return n;
}
BleAddress ble_address_from_number(std::uint64_t number);

// The two most significant bits of the address number are both set.
bool is_random_static(std::uint64_t number);

// AA:BB:CC:DD:EE:FF, for messages.
std::string fmt_ble_address(const BleAddress& address);
// aabbccddeeff, for event records.
std::string fmt_ble_address_hex(const BleAddress& address);

// The kind of a device address; the byte values are those of the records.
enum class BleAddressClass : std::uint8_t {
  Public = 0,  // also a classic BR/EDR device
  RandomStatic = 1,
  ResolvablePrivate = 2,
  NonResolvablePrivate = 3,
  Unreported = 255,
};

// Classifies a device from its AddressType text (none when unreadable) and
// its address.
BleAddressClass ble_address_class(std::optional<std::string_view> address_type, const BleAddress& address);

// A peer whose address may change from one connection to the next: neither
// public nor random static (an unreported class counts unless the address is
// random static).
bool is_rotating_address(BleAddressClass address_class, const BleAddress& address);

}  // namespace quonet_std::interfaces::ble
