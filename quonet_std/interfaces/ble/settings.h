#pragma once
// The settings of one Bluetooth LE interface and its configured peers.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_core/bytes.h"
#include "quonet_std/interfaces/ble/address.h"

namespace quonet_std::interfaces::ble {

// One configured peer: a device address, or the first four bytes of the
// peer's identity hash.
struct BlePeerEntry {
  enum class Kind : std::uint8_t { Address, Identity };
  Kind kind = Kind::Address;
  // The address bytes; an identity entry uses the first four.
  std::array<std::uint8_t, 6> bytes{};

  static BlePeerEntry address(const BleAddress& a) { return {Kind::Address, a}; }
  static BlePeerEntry identity(std::array<std::uint8_t, 4> prefix) {
    return {Kind::Identity, {prefix[0], prefix[1], prefix[2], prefix[3], 0, 0}};
  }

  friend bool operator==(const BlePeerEntry&, const BlePeerEntry&) = default;
};

// An address entry with these bytes.
bool ble_entry_matches_address(const BlePeerEntry& entry, const BleAddress& address);
// An identity entry whose four bytes begin `identity` (at least 4 bytes).
bool ble_entry_matches_identity(const BlePeerEntry& entry, quonet_core::ByteView identity);
// An identity entry equal to an advertised hint (the first four identity
// bytes read little-endian); never without a hint.
bool ble_entry_matches_hint(const BlePeerEntry& entry, std::optional<std::uint32_t> hint);

struct BleSettings {
  // Peers this node may dial; empty: any.
  std::vector<BlePeerEntry> initiate_only;
  // Centrals admitted as incoming links; empty: any.
  std::vector<BlePeerEntry> accept_only;
  // The adapter; none: the system's default.
  std::optional<std::string> device;
  std::chrono::nanoseconds discovery_interval = std::chrono::seconds(5);
  std::uint32_t max_links = 4;
  // Advertisements received weaker than this are not acted on.
  std::int16_t min_rssi = -85;
  bool enable_central = true;
  bool enable_peripheral = true;
};

// The entries of one peer-list key (`initiate_only` or `accept_only`, named
// in the error), in input order; blank entries are skipped.
std::expected<std::vector<BlePeerEntry>, std::string> parse_ble_peer_entry(std::string_view key,
                                                                          std::span<const std::string> values);

}  // namespace quonet_std::interfaces::ble
