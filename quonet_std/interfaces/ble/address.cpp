/*
 * Converts Bluetooth addresses between bytes, number and text, and classifies them by their two
 * top bits to tell whether a peer may come back under another address.
 */
#include "quonet_std/interfaces/ble/address.h"

#include <fmt/format.h>

namespace quonet_std::interfaces::ble {

BleAddress ble_address_from_number(std::uint64_t number) {
  BleAddress out{};
  // Byte 0 takes bits 40 to 47 and byte 5 the lowest eight, so 0x0102 ends in 01:02. Bits above 47
  // are dropped.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(number >> (8 * (5 - i)));
  return out;
}

// True when the first written byte is C0 or higher.
bool is_random_static(std::uint64_t number) { return (number >> 46 & 0x3) == 0x3; }

std::string fmt_ble_address(const BleAddress& a) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

std::string fmt_ble_address_hex(const BleAddress& a) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

BleAddressClass ble_address_class(std::optional<std::string_view> address_type, const BleAddress& address) {
  if (!address_type) return BleAddressClass::Unreported;
  if (*address_type == "public" || *address_type == "br/edr") return BleAddressClass::Public;
  if (*address_type != "random") return BleAddressClass::Unreported;
  // The top bits mean something only for random addresses, hence the text checks first. First
  // bytes 40 to 7F are resolvable; 00 to 3F and 80 to BF reach the default.
  switch (ble_address_number(address) >> 46 & 0x3) {
    case 0x3: return BleAddressClass::RandomStatic;
    case 0x1: return BleAddressClass::ResolvablePrivate;
    default: return BleAddressClass::NonResolvablePrivate;
  }
}

bool is_rotating_address(BleAddressClass address_class, const BleAddress& address) {
  return address_class != BleAddressClass::Public && !is_random_static(ble_address_number(address));
}

}  // namespace quonet_std::interfaces::ble
