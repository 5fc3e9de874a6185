/*
 * Turns configured peer strings into typed entries and compares those entries with what the radio
 * reports. Parsing trims each value, then picks the form by separators first and length second.
 * The matchers check the entry's kind before its bytes, and the hint matcher goes through the
 * identity one, so both share one prefix rule.
 */
#include "quonet_std/interfaces/ble/settings.h"

#include <algorithm>
#include <fmt/format.h>

#include "quonet_std/text_render.h"

namespace quonet_std::interfaces::ble {

namespace {

// Returns -1 for a non-digit, so callers must test the sign before shifting or narrowing the
// result.
int ble_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits as one byte.
std::optional<std::uint8_t> ble_hex_pair(std::string_view s) {
  if (s.size() != 2) return std::nullopt;
  const int hi = ble_hex_digit(s[0]), lo = ble_hex_digit(s[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

std::optional<BlePeerEntry> ble_parse_one(std::string_view entry) {
  if (entry.find_first_of(":-") != std::string_view::npos) {
    BleAddress address{};
    std::size_t parts = 0;
    for (std::size_t from = 0;;) {
      const std::size_t to = entry.find_first_of(":-", from);
      const auto byte = ble_hex_pair(entry.substr(from, to == std::string_view::npos ? to : to - from));
      // The count is tested before the write below, so a seventh part is rejected instead of
      // running past the array. An empty part, as in "AA::BB" or after a trailing colon, fails as
      // a pair.
      if (!byte || parts == address.size()) return std::nullopt;
      address[parts++] = *byte;
      if (to == std::string_view::npos) break;
      from = to + 1;
    }
    if (parts != address.size()) return std::nullopt;
    return BlePeerEntry::address(address);
  }
  if (entry.size() == 12) {
    BleAddress address{};
    for (std::size_t i = 0; i < address.size(); ++i) {
      const auto byte = ble_hex_pair(entry.substr(2 * i, 2));
      if (!byte) return std::nullopt;
      address[i] = *byte;
    }
    return BlePeerEntry::address(address);
  }
  if (entry.size() == 8 || entry.size() == 32) {
    // All digits are checked because only the first eight are converted: a bad character later in
    // a 32-digit identity would otherwise go unnoticed. The check also guarantees that each
    // dereference below has a value.
    if (!std::all_of(entry.begin(), entry.end(), [](char c) { return ble_hex_digit(c) >= 0; })) return std::nullopt;
    std::array<std::uint8_t, 4> prefix{};
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = *ble_hex_pair(entry.substr(2 * i, 2));
    return BlePeerEntry::identity(prefix);
  }
  return std::nullopt;
}

}  // namespace

bool ble_entry_matches_address(const BlePeerEntry& entry, const BleAddress& address) {
  // The kind matters: identity 01020304 is stored padded with two zeros, the same bytes as address
  // 01:02:03:04:00:00.
  return entry.kind == BlePeerEntry::Kind::Address && entry.bytes == address;
}

bool ble_entry_matches_identity(const BlePeerEntry& entry, quonet_core::ByteView identity) {
  return entry.kind == BlePeerEntry::Kind::Identity && identity.size() >= 4 &&
         std::equal(identity.begin(), identity.begin() + 4, entry.bytes.begin());
}

bool ble_entry_matches_hint(const BlePeerEntry& entry, std::optional<std::uint32_t> hint) {
  if (!hint) return false;
  // Lowest byte first: hint 0x04030201 becomes 01 02 03 04 and matches the entry "01020304".
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(*hint), static_cast<std::uint8_t>(*hint >> 8),
                                          static_cast<std::uint8_t>(*hint >> 16),
                                          static_cast<std::uint8_t>(*hint >> 24)};
  return ble_entry_matches_identity(entry, bytes);
}

std::expected<std::vector<BlePeerEntry>, std::string> parse_ble_peer_entry(std::string_view key,
                                                                          std::span<const std::string> values) {
  std::vector<BlePeerEntry> out;
  for (const std::string& value : values) {
    const std::string_view entry = trim_blanks(value, ASCII_WHITE_SPACE);
    if (entry.empty()) continue;
    auto parsed = ble_parse_one(entry);
    if (!parsed) {
      // One bad value fails the whole list; entries already parsed are discarded.
      return std::unexpected(fmt::format(
          "BLEInterface {} entry '{}' is neither a BLE address (AA:BB:CC:DD:EE:FF or 12 hex digits) nor a peer "
          "identity (8 or 32 hex digits)",
          key, entry));
    }
    out.push_back(*parsed);
  }
  return out;
}

}  // namespace quonet_std::interfaces::ble
