#pragma once
// The mode an interface runs in, which decides how long paths learned on it
// live, whether announces are rebroadcast on it and how path requests on it
// are answered.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quonet_core {

// 0 is deliberately not a mode: a mode stored in one byte uses 0 for "none".
enum class InterfaceMode : std::uint8_t {
  Full = 1,
  PointToPoint = 2,
  AccessPoint = 3,
  Roaming = 4,
  Boundary = 5,
  Gateway = 6,
};

// The mode's display name ("Full", "Point-to-Point", "Access Point", ...): its
// text form wherever a mode is shown.
std::string_view display_text(InterfaceMode mode);
// The variant name.
std::string_view debug_text(InterfaceMode mode);

// The mode stored in a byte; none for 0 and for bytes that name no mode.
std::optional<InterfaceMode> interface_mode_from_byte(std::uint8_t value);

// Parses the `interface_mode` configuration keyword: surrounding Unicode white
// space is ignored and ASCII letters are folded to lower case, then the text
// must equal a keyword exactly. Unknown keywords, the empty one included,
// give none; callers decide what none means (the runtime falls back to Full).
std::optional<InterfaceMode> parse_interface_mode(std::string_view text);

}  // namespace quonet_core
