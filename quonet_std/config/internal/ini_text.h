#pragma once
// The text rules of the nested INI dialect: white space, letter case,
// integers, numbers and lists. Each value form has exactly one grammar, and
// the grammar is checked here before any library conversion runs, because
// the library conversions take more than the dialect allows (blanks, other
// bases, hexadecimal floats, "nan(...)").

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quonet_std/text_render.h"

namespace quonet_std::config::internal {

using quonet_std::is_white_space;
using quonet_std::trim_white_space;

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// Decimal digits only, at least one.
bool all_ascii_digits(std::string_view text);

// Digits with an optional leading '+', fitting U.
template <std::unsigned_integral U>
std::optional<U> parse_ini_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_ascii_digits(text)) return std::nullopt;
  U value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Digits with an optional leading '+' or '-', fitting S.
template <std::signed_integral S>
std::optional<S> parse_ini_signed(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!negative && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_ascii_digits(text.substr(negative ? 1 : 0))) return std::nullopt;
  // from_chars reads a leading '-' itself for signed types, which keeps the
  // most negative value of S reachable.
  S value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The dialect's number: optional sign, then digits with an optional point
// and fraction (".5" and "5." included) and an optional exponent, or one of
// the words inf, infinity, nan in any letter case.
bool is_ini_number(std::string_view text);

// A number of the grammar above. Values beyond the type's range read as the
// infinity of their sign, values too small for it as zero of their sign.
std::optional<double> parse_ini_double(std::string_view text);
std::optional<float> parse_ini_float(std::string_view text);

// Split at every ',', each piece trimmed, empty pieces dropped.
std::vector<std::string> split_ini_list(std::string_view text);

}  // namespace quonet_std::config::internal
