#pragma once
// Text that came from the network, made fit for a terminal: invalid UTF-8
// becomes U+FFFD, and so do the characters a peer could use to move the
// cursor, retitle the window, clear the screen or reorder what follows (C0
// controls, DEL, C1 controls and the bidirectional overrides and isolates).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quonet_cli::qnstest {

std::string terminal_text(std::string_view text);

inline std::string terminal_text(std::span<const std::uint8_t> bytes) {
  return terminal_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quonet_cli::qnstest
