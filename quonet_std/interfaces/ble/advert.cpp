/*
 * Builds the advertised node record, reads it back from scans and decides which side dials.
 * ble_scan_decision re-encodes what a scan reports as raw advertising data, runs parse_ble_advert
 * over it and then compares the two addresses as numbers. Both nodes make the same comparison from
 * opposite ends, so normally just one of them dials. The byte layout written by ble_advert_record
 * must stay in step with the offsets the parser reads.
 */
#include "quonet_std/interfaces/ble/advert.h"

#include <algorithm>
#include <fmt/format.h>

namespace quonet_std::interfaces::ble {

std::string_view ble_dial_decision_name(BleDialDecision decision) {
  switch (decision) {
    case BleDialDecision::InitiatePeerPeripheralOnly: return "initiate_peer_peripheral_only";
    case BleDialDecision::InitiateLowerAddress: return "initiate_lower_address";
    case BleDialDecision::WaitPeerLowerAddress: return "wait_peer_lower_address";
    case BleDialDecision::InitiateFallback: return "initiate_fallback";
    case BleDialDecision::WaitWeArePeripheralOnly: return "wait_we_are_peripheral_only";
    case BleDialDecision::NobodyBothPeripheralOnly: return "nobody_both_peripheral_only";
    case BleDialDecision::NobodyEqualAddresses: return "nobody_equal_addresses";
  }
  // Reached only by a value outside the enumerators, which a cast from a byte can produce.
  return "unknown";
}

bool ble_decision_initiates(BleDialDecision decision) {
  return decision == BleDialDecision::InitiatePeerPeripheralOnly || decision == BleDialDecision::InitiateLowerAddress ||
         decision == BleDialDecision::InitiateFallback;
}

BleAdvertSummary parse_ble_advert(quonet_core::ByteView data, const std::array<std::uint8_t, 16>& service_uuid) {
  BleAdvertSummary out;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t len = data[at];
    // A zero length ends the data. The subtraction cannot wrap because at is below the size, and
    // an element that claims more bytes than remain stops the walk.
    if (len == 0 || data.size() - at - 1 < len) break;
    const quonet_core::ByteView body = data.subspan(at + 1, len);  // type, then its bytes
    // Advanced before the element is judged, so the continue below cannot loop on the same
    // element.
    at += 1 + len;
    const std::uint8_t type = body[0];
    // 0x06 and 0x07 are the incomplete and complete lists of 128-bit service UUIDs.
    if (type == 0x06 || type == 0x07) {
      // Starts after the type byte; a trailing piece shorter than 16 bytes is ignored.
      for (std::size_t u = 1; u + 16 <= body.size(); u += 16) {
        if (std::equal(service_uuid.begin(), service_uuid.end(), body.begin() + static_cast<std::ptrdiff_t>(u))) {
          out.service_found = true;
        }
      }
    } else if (type == 0xFF && !out.record_present && len > 4) {
      // The first accepted record wins. The company is little-endian in body[1] and body[2], and
      // len above 4 makes body[4] readable.
      const unsigned company = body[1] | body[2] << 8;
      // Versions up to 2 are passed over, and a later element may still supply the record.
      if (company != BLE_COMPANY_ID || body[3] <= 2) continue;
      out.record_present = true;
      out.caps = body[4];
      // The hint ends at body[8], so len must be at least 9. A shorter record still counts, just
      // without a hint.
      if (len > 8 && (out.caps & BLE_CAPS_HINT_PRESENT) != 0) {
        out.hint = std::uint32_t{body[5]} | std::uint32_t{body[6]} << 8 | std::uint32_t{body[7]} << 16 |
                   std::uint32_t{body[8]} << 24;
      }
    }
  }
  return out;
}

std::optional<BleScanResult> ble_scan_decision(const BleAddress& own, const BleAddress& device, bool service_listed,
                                               std::optional<quonet_core::ByteView> manufacturer_data,
                                               bool fallback) {
  // Rebuilt as advertising data so one parser judges scans and raw data alike.
  quonet_core::Bytes data;
  if (service_listed) {
    // The length byte covers the type and the 16 UUID bytes.
    data.push_back(17);
    data.push_back(0x07);
    data.insert(data.end(), BLE_SERVICE_UUID_ADV.begin(), BLE_SERVICE_UUID_ADV.end());
  }
  // The three extra bytes are the type and the company identifier. The length must fit one byte,
  // so at most 252 data bytes are taken; longer data is treated as no record.
  if (manufacturer_data && manufacturer_data->size() + 3 < 256) {
    data.push_back(static_cast<std::uint8_t>(manufacturer_data->size() + 3));
    data.push_back(0xFF);
    data.push_back(0xFF);
    data.push_back(0xFF);
    data.insert(data.end(), manufacturer_data->begin(), manufacturer_data->end());
  }
  const BleAdvertSummary summary = parse_ble_advert(data, BLE_SERVICE_UUID_ADV);
  if (!summary.service_found) return std::nullopt;

  BleScanResult out;
  out.record_present = summary.record_present;
  out.caps = summary.record_present ? summary.caps : 0;
  out.slot_count_present = summary.record_present && (summary.caps & BLE_CAPS_SLOTS_PRESENT) != 0;
  // Bits 1 and 2 hold the count: caps 0x1C masked with 0x06 is 4, shifted gives 2 free slots.
  out.free_slots = out.slot_count_present ? static_cast<std::uint8_t>((summary.caps & BLE_CAPS_SLOTS_MASK) >> 1) : 0;
  out.hint = summary.hint;
  const std::uint64_t own_number = ble_address_number(own), peer_number = ble_address_number(device);
  // Tested before the addresses: a peer that is peripheral only does not dial, so this node must,
  // whichever address is lower.
  if (summary.record_present && (summary.caps & BLE_CAPS_PERIPHERAL_ONLY) != 0) {
    out.decision = BleDialDecision::InitiatePeerPeripheralOnly;
  } else if (own_number < peer_number) {
    out.decision = BleDialDecision::InitiateLowerAddress;
  } else if (own_number > peer_number) {
    // The higher address normally waits for the peer; fallback lets it dial anyway.
    out.decision = fallback ? BleDialDecision::InitiateFallback : BleDialDecision::WaitPeerLowerAddress;
  } else {
    out.decision = BleDialDecision::NobodyEqualAddresses;
  }
  return out;
}

std::uint32_t ble_identity_hint(const quonet_core::Hash16& identity) {
  return std::uint32_t{identity[0]} | std::uint32_t{identity[1]} << 8 | std::uint32_t{identity[2]} << 16 |
         std::uint32_t{identity[3]} << 24;
}

std::array<std::uint8_t, 6> ble_advert_record(const quonet_core::Hash16& identity, unsigned free_slots) {
  // The field has two bits, so a larger count is advertised as 3. Two free slots give caps 0x08 |
  // 0x10 | 0x04 = 0x1C.
  const auto slots = static_cast<std::uint8_t>(std::min(free_slots, 3u));
  return {BLE_RECORD_VERSION,
          static_cast<std::uint8_t>(BLE_CAPS_SLOTS_PRESENT | BLE_CAPS_HINT_PRESENT | slots << 1),
          identity[0],
          identity[1],
          identity[2],
          identity[3]};
}

std::string ble_local_name(const quonet_core::Hash16& identity) {
  return "QN-" + fmt_identity_hint(ble_identity_hint(identity));
}

std::string fmt_identity_hint(std::optional<std::uint32_t> hint) {
  if (!hint) return "unknown";
  // Low byte first restores the order of the identity bytes: 0x04030201 prints as 01020304.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", *hint & 0xFF, *hint >> 8 & 0xFF, *hint >> 16 & 0xFF, *hint >> 24);
}

}  // namespace quonet_std::interfaces::ble
