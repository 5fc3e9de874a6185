/*
 * Converts interface modes between their enum value, stored byte, shown text and configuration
 * keyword. The two text lookups share one index calculation and fall back to a fixed string for a
 * value outside the enum. Parsing trims, folds case and then scans a keyword table in which
 * several spellings may lead to one mode.
 */
#include "quonet_core/interface_mode.h"

#include <array>
#include <string>
#include <utility>

#include "quonet_core/text.h"

namespace quonet_core {
namespace interface_mode_detail {

// Both name tables are indexed by mode value minus one, so their order must follow the enum.
constexpr std::array<std::string_view, 6> DISPLAY_NAMES = {
    "Full", "Point-to-Point", "Access Point", "Roaming", "Boundary", "Gateway"};
constexpr std::array<std::string_view, 6> VARIANT_NAMES = {
    "Full", "PointToPoint", "AccessPoint", "Roaming", "Boundary", "Gateway"};

constexpr std::array<std::pair<std::string_view, InterfaceMode>, 10> KEYWORDS = {{
    {"full", InterfaceMode::Full},
    {"pointtopoint", InterfaceMode::PointToPoint},
    {"ptp", InterfaceMode::PointToPoint},
    {"accesspoint", InterfaceMode::AccessPoint},
    {"access_point", InterfaceMode::AccessPoint},
    {"ap", InterfaceMode::AccessPoint},
    {"roaming", InterfaceMode::Roaming},
    {"boundary", InterfaceMode::Boundary},
    {"gateway", InterfaceMode::Gateway},
    {"gw", InterfaceMode::Gateway},
}};

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Walks whole UTF-8 characters and remembers where the first kept one starts and the last kept one
// ends, so inner white space survives. An invalid sequence counts as text and is kept.
std::string_view trim_white_space(std::string_view text) {
  // With nothing but white space, begin stays at the text size and end at 0, which yields an empty
  // view.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = next_utf8_char(text, pos);
    if (!(c.valid && is_white_space(c.code_point))) {
      if (begin == text.size()) begin = pos;
      end = pos + c.length;
    }
    pos += c.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// A mode value of 0 wraps to the largest size_t, so the callers' single upper bound check rejects
// it too.
std::size_t mode_index(InterfaceMode mode) { return static_cast<std::size_t>(mode) - 1; }

}  // namespace interface_mode_detail

std::string_view display_text(InterfaceMode mode) {
  auto i = interface_mode_detail::mode_index(mode);
  return i < interface_mode_detail::DISPLAY_NAMES.size() ? interface_mode_detail::DISPLAY_NAMES[i]
                                                         : "Unknown";
}

std::string_view debug_text(InterfaceMode mode) {
  auto i = interface_mode_detail::mode_index(mode);
  return i < interface_mode_detail::VARIANT_NAMES.size() ? interface_mode_detail::VARIANT_NAMES[i]
                                                         : "InterfaceMode";
}

std::optional<InterfaceMode> interface_mode_from_byte(std::uint8_t value) {
  if (value < 1 || value > 6) return std::nullopt;
  return static_cast<InterfaceMode>(value);
}

std::optional<InterfaceMode> parse_interface_mode(std::string_view text) {
  // A copy is needed because the folding below writes in place; " GW " becomes "gw" and gives
  // Gateway.
  std::string keyword(interface_mode_detail::trim_white_space(text));
  // Only A-Z fold: a non-ASCII letter stays as it is and so matches nothing.
  for (char& ch : keyword) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const auto& [word, mode] : interface_mode_detail::KEYWORDS) {
    if (keyword == word) return mode;
  }
  return std::nullopt;
}

}  // namespace quonet_core
