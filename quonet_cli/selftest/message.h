#pragma once
// The self-test message: "kind:label:sequence:time:check", where check is the
// first four bytes of the SHA-256 of the text before it, in lower-case hex.
// The receiver tells intact, corrupt, duplicated and reordered messages
// apart by it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quonet_cli/selftest/counters.h"

namespace quonet_cli::selftest {

inline constexpr std::string_view LINK_KIND = "l";
inline constexpr std::string_view PACKET_KIND = "p";
// The direction labels: A to B, B to A.
inline constexpr std::string_view LABEL_AB = "ab";
inline constexpr std::string_view LABEL_BA = "ba";

std::string selftest_message(std::string_view kind, std::string_view label, std::uint64_t sequence,
                             std::uint64_t time_ms);

// Checks one received payload at side `receiver` and counts it. The caller
// holds the counters' lock for this one call.
void check_selftest_message(SelftestCounters& counters, std::span<const std::uint8_t> payload, Side receiver);

}  // namespace quonet_cli::selftest
