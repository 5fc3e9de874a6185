/*
 * Checks and converts the scalar and list texts of the INI dialect. Both floating-point parsers go
 * through one template, which tests the text with is_ini_number before std::from_chars sees it, so
 * the grammar here decides what is accepted and the library only computes the value. Results out
 * of range are then settled by the decimal exponent. The functions share no state, and a refused
 * text yields nullopt or false.
 */
#include "quonet_std/config/internal/ini_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "quonet_core/text.h"

namespace quonet_std::config::internal {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool all_ascii_digits(std::string_view text) {
  // Without this test the loop would accept empty text, and a lone sign would pass as an integer
  // once its caller had stripped it.
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

bool ini_text_is_number_word(std::string_view text) {
  const std::string word = ascii_lower(text);
  return word == "inf" || word == "infinity" || word == "nan";
}

std::size_t ini_text_digit_run(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end - pos;
}

// Whether a number that the conversion found out of range is too large
// (rather than too small) for its type: the decimal exponent of its leading
// significant digit decides, and the two out-of-range regions lie hundreds
// of decades apart from zero on either side.
bool ini_text_overflows(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::size_t exp_at = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, exp_at);
  std::int64_t exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view digits = text.substr(exp_at + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (const char c : digits) {
      // The cap of 2^40 keeps the multiplication by ten from overflowing, however many exponent
      // digits are written.
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  // Without a point, the position just after the last digit stands in for it.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;
  const std::int64_t leading =
      first < point ? static_cast<std::int64_t>(point - first) : -static_cast<std::int64_t>(first - point - 1);
  // "1e400" gives 400 + 1 = 401, too large; "0.001e-400" gives -400 - 2 = -402, too small.
  return exponent + leading > 0;
}

template <class F>
std::optional<F> ini_text_parse_number(std::string_view text) {
  if (!is_ini_number(text)) return std::nullopt;
  // The grammar check has refused empty text, so front() is valid here. from_chars reads a leading
  // '-' but no '+'.
  if (text.front() == '+') text.remove_prefix(1);
  F value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    const bool negative = text.front() == '-';
    // from_chars leaves value untouched on a range error, so the result is built here; "-1e-999"
    // becomes negative zero.
    value = ini_text_overflows(text) ? std::numeric_limits<F>::infinity() : F{0};
    return negative ? -value : value;
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

}  // namespace

bool is_ini_number(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (ini_text_is_number_word(text)) return true;
  std::size_t pos = 0;
  const std::size_t whole = ini_text_digit_run(text, pos);
  pos += whole;
  std::size_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    fraction = ini_text_digit_run(text, pos + 1);
    pos += 1 + fraction;
  }
  // One side of the point may be empty, not both: "." and a lone sign end here.
  if (whole + fraction == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponent = ini_text_digit_run(text, pos);
    if (exponent == 0) return false;
    pos += exponent;
  }
  return pos == text.size();
}

std::optional<double> parse_ini_double(std::string_view text) { return ini_text_parse_number<double>(text); }

std::optional<float> parse_ini_float(std::string_view text) { return ini_text_parse_number<float>(text); }

std::vector<std::string> split_ini_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim_white_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before remove_prefix: npos + 1 wraps to zero, and the loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace quonet_std::config::internal
