/*
 * Translates drop reasons between their numeric values and the two spellings used in records, and
 * prints packet hash prefixes as hexadecimal.
 */
#include "quonet_core/transport/types.h"

namespace quonet_core::transport {

namespace {
// Indexed by the enum's value, so the order must match DropReason here and in drop_fields: NoPath
// is 3, and entry 3 is "no-path" here and "no_path" there. A missing entry would still compile and
// leave an empty word at the end.
constexpr std::array<std::string_view, DROP_REASON_COUNT> drop_words = {
    "overheard-transport-id", "invalid-announce",      "plain-group-multihop", "no-path",
    "ifac",                   "duplicate",             "announce-over-max-hops", "announce-replay",
    "announce-rate-limited",  "ingress-burst-announce", "lrproof-invalid",     "lrproof-no-link",
    "link-data-no-link",      "link-repeat-echo",      "forward-max-hops",     "blackholed-announce",
    "single-decrypt-fail",    "group-decrypt-fail",    "unknown-context",      "no-such-interface",
    "next-hop-is-requestor",
};
constexpr std::array<std::string_view, DROP_REASON_COUNT> drop_fields = {
    "overheard_transport_id", "invalid_announce",      "plain_group_multihop", "no_path",
    "ifac",                   "duplicate",             "announce_over_max_hops", "announce_replay",
    "announce_rate_limited",  "ingress_burst_announce", "lrproof_invalid",     "lrproof_no_link",
    "link_data_no_link",      "link_repeat_echo",      "forward_max_hops",     "blackholed_announce",
    "single_decrypt_fail",    "group_decrypt_fail",    "unknown_context",      "no_such_interface",
    "next_hop_is_requestor",
};
}  // namespace

std::string_view drop_reason_word(DropReason reason) {
  // A byte cast to DropReason may lie outside the enum; the bound check keeps it from indexing
  // past the table.
  auto i = static_cast<std::size_t>(reason);
  return i < DROP_REASON_COUNT ? drop_words[i] : std::string_view("unknown");
}

std::string_view drop_reason_field(DropReason reason) {
  auto i = static_cast<std::size_t>(reason);
  return i < DROP_REASON_COUNT ? drop_fields[i] : std::string_view("unknown");
}

// Exact match on the kebab-case words only: "no-path" gives NoPath, while "no_path" and "unknown"
// give nullopt.
std::optional<DropReason> drop_reason_from_word(std::string_view word) {
  for (std::size_t i = 0; i < DROP_REASON_COUNT; ++i) {
    if (drop_words[i] == word) return static_cast<DropReason>(i);
  }
  return std::nullopt;
}

}  // namespace quonet_core::transport

namespace quonet_core::transport {

std::string packet_hash_prefix_hex(std::uint64_t prefix) {
  std::array<std::uint8_t, 8> bytes{};
  // Lowest byte first, undoing the little-endian read: 0x0807060504030201 prints as
  // 0102030405060708 on any host.
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(prefix >> (8 * i));
  return to_hex(bytes);
}

}  // namespace quonet_core::transport
