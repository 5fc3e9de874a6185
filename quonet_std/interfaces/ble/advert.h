#pragma once
// The node record every node advertises, the parsing of scanned advertising
// data, and the decision of which side of a pair dials.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_core/bytes.h"
#include "quonet_std/interfaces/ble/address.h"

namespace quonet_std::interfaces::ble {

inline constexpr std::string_view BLE_SERVICE_UUID_TEXT = "37145b00-442d-4a94-917f-8f42c5da28e3";
// The service UUID in the little-endian byte order of advertising data.
inline constexpr std::array<std::uint8_t, 16> BLE_SERVICE_UUID_ADV = {0xe3, 0x28, 0xda, 0xc5, 0x42, 0x8f, 0x7f, 0x91,
                                                                     0x94, 0x4a, 0x2d, 0x44, 0x00, 0x5b, 0x14, 0x37};
// The record travels as manufacturer data of this company identifier.
inline constexpr std::uint16_t BLE_COMPANY_ID = 0xFFFF;
inline constexpr std::uint8_t BLE_RECORD_VERSION = 3;

// caps bits of the record.
inline constexpr std::uint8_t BLE_CAPS_PERIPHERAL_ONLY = 0x01;
inline constexpr std::uint8_t BLE_CAPS_SLOTS_MASK = 0x06;
inline constexpr std::uint8_t BLE_CAPS_SLOTS_PRESENT = 0x08;
inline constexpr std::uint8_t BLE_CAPS_HINT_PRESENT = 0x10;

enum class BleDialDecision : std::uint8_t {
  InitiatePeerPeripheralOnly = 0,
  InitiateLowerAddress = 1,
  WaitPeerLowerAddress = 2,
  InitiateFallback = 3,
  WaitWeArePeripheralOnly = 4,
  NobodyBothPeripheralOnly = 5,
  NobodyEqualAddresses = 6,
};

std::string_view ble_dial_decision_name(BleDialDecision decision);
// Whether this node dials.
bool ble_decision_initiates(BleDialDecision decision);

struct BleAdvertSummary {
  bool service_found = false;
  bool record_present = false;
  std::uint8_t caps = 0;
  std::optional<std::uint32_t> hint;

  friend bool operator==(const BleAdvertSummary&, const BleAdvertSummary&) = default;
};

struct BleScanResult {
  bool record_present = false;
  bool slot_count_present = false;
  std::uint8_t free_slots = 0;
  std::optional<std::uint32_t> hint;
  BleDialDecision decision = BleDialDecision::NobodyEqualAddresses;
  std::uint8_t caps = 0;

  friend bool operator==(const BleScanResult&, const BleScanResult&) = default;
};

// Walks raw advertising data; malformed data yields what was found before it.
BleAdvertSummary parse_ble_advert(quonet_core::ByteView data, const std::array<std::uint8_t, 16>& service_uuid);

// The decision for a scanned device; none when it does not advertise the
// service. `manufacturer_data` is what the device carries under company
// 0xFFFF, without the company identifier.
std::optional<BleScanResult> ble_scan_decision(const BleAddress& own, const BleAddress& device, bool service_listed,
                                               std::optional<quonet_core::ByteView> manufacturer_data,
                                               bool fallback);

// The identity hint: the first four bytes of an identity hash, read
// little-endian.
std::uint32_t ble_identity_hint(const quonet_core::Hash16& identity);
// The six record bytes this node advertises under company 0xFFFF.
std::array<std::uint8_t, 6> ble_advert_record(const quonet_core::Hash16& identity, unsigned free_slots);
// "QN-" and the first four identity bytes in hex.
std::string ble_local_name(const quonet_core::Hash16& identity);
// The hint's eight hex digits, least significant byte first; "unknown"
// without one.
std::string fmt_identity_hint(std::optional<std::uint32_t> hint);

}  // namespace quonet_std::interfaces::ble
