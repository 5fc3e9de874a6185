#pragma once
// The error of the transport's per-packet and send operations.

#include <cstdint>
#include <string>
#include <variant>

#include "quonet_core/announce.h"
#include "quonet_core/packet.h"

namespace quonet_core::transport {

struct NoPath {
  friend bool operator==(const NoPath&, const NoPath&) = default;
};

struct PacingDelay {
  std::uint64_t ready_at_ms = 0;
  friend bool operator==(const PacingDelay&, const PacingDelay&) = default;
};

// The variant index is the error's kind, in this order.
using TransportError = std::variant<AnnounceError, NoPath, PacingDelay, PacketError>;

// "announce error: {}", "no path to destination", "pacing delay, ready at {} ms", "packet error: {}".
std::string display_text(const TransportError& e);
// "AnnounceError(...)", "NoPath", "PacingDelay { ready_at_ms: N }", "PacketError(...)".
std::string debug_text(const TransportError& e);

}  // namespace quonet_core::transport
