/*
 * Reads loosely typed JSON members into C++ values and writes numbers as the display texts of the
 * status views. The member readers all go through find_member, which gives nullptr for anything
 * but an object, so a wrong shape ends as nullopt, false or an empty text and not as an exception.
 * The size, rate and frequency writers share scale for the prefix and fixed_text for the digits;
 * the duration and age writers share split_seconds and join_parts. No state is kept between calls.
 */
#include "quonet_cli/status/format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quonet_core/saturating.h"

namespace quonet_cli::status {

namespace {

// One optional "+" in front of what from_chars reads (it takes a "-" itself).
std::string_view without_plus(std::string_view text) {
  // The plus stays when another sign or nothing follows it. The parsers reject whatever still
  // begins with one, so "+5" reads as 5 while "+", "+-5" and "++5" read as nothing.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') return text.substr(1);
  return text;
}

std::optional<double> parse_double(std::string_view text) {
  text = without_plus(text);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range magnitudes are what a double can hold nearest: from_chars
  // reports them but leaves the value alone.
  if (end != text.data() + text.size()) return std::nullopt;
  // The whole text has already been matched here, so strtod needs no end check of its own. It
  // wants a terminated string, hence the copy. "1e999" becomes infinity.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  text = without_plus(text);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A text beyond the 64-bit range gives nothing, whereas get_int holds JSON numbers at the
  // limits.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unsigned is asked first because is_number_integer is true for unsigned values too, and those
// above the signed range would come out negative.
std::string number_text(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return json_double_text(value.get<double>());
}

// The prefixes above the plain unit, each 1000 times the one before.
constexpr std::array<std::string_view, 7> UPPER_PREFIXES{"K", "M", "G", "T", "P", "E", "Z"};
constexpr std::array<std::string_view, 7> BITRATE_PREFIXES{"k", "M", "G", "T", "P", "E", "Z"};

struct Scaled {
  double value;
  std::size_t step;  // 0 below 1000, then 1 per prefix; 8 past the last one
};

// Divides by 1000 while the magnitude is at least 1000, through the seven
// prefixes and once more beyond them.
Scaled scale(double value) {
  // For example, 1500000 is divided twice and gives 1.5 with step 2. The bound on step is what
  // ends the loop for infinity; not-a-number fails the comparison at once and stays at step 0.
  std::size_t step = 0;
  while (std::fabs(value) >= 1000.0 && step < 8) {
    value /= 1000.0;
    ++step;
  }
  return {value, step};
}

struct Parts {
  double days, hours, minutes, seconds;
};

Parts split_seconds(double a) {
  Parts p{};
  p.days = std::floor(a / 86400.0);
  double r = std::fmod(a, 86400.0);
  p.hours = std::floor(r / 3600.0);
  r = std::fmod(r, 3600.0);
  p.minutes = std::floor(r / 60.0);
  p.seconds = std::fmod(r, 60.0);
  return p;
}

// "a", "a and b", "a, b and c".
std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

std::string whole_text(double value) { return fixed_text(value, 0); }

}  // namespace

// The pointer leads into `object` itself, so it holds only as long as that value lives unchanged.
const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_present(const Json& object, std::string_view key) { return find_member(object, key) != nullptr; }

bool is_set(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  return member != nullptr && !member->is_null();
}

// The kind is checked before the value is taken, as get<bool> throws for any other kind.
bool member_is(const Json& object, std::string_view key, bool value) {
  const Json* member = find_member(object, key);
  return member != nullptr && member->is_boolean() && member->get<bool>() == value;
}

// The view refers to the string inside the JSON value and must not outlive it.
std::optional<std::string_view> text_member(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_ref<const std::string&>());
}

std::optional<double> read_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_double(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> get_float(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  return member == nullptr ? std::nullopt : read_number(*member);
}

std::optional<std::int64_t> get_int(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  if (member == nullptr) return std::nullopt;
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Capped before the cast, which would otherwise turn large values negative.
    return static_cast<std::int64_t>(value > max ? max : value);
  }
  // Reached by signed integers only, since the branch above has taken the unsigned ones.
  if (member->is_number_integer()) return member->get<std::int64_t>();
  if (member->is_number_float()) return quonet_core::saturating_cast<std::int64_t>(member->get<double>());
  if (member->is_string()) return parse_int(member->get_ref<const std::string&>());
  return std::nullopt;
}

std::string value_text(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  if (member == nullptr) return {};
  if (member->is_number()) return number_text(*member);
  if (member->is_string()) return member->get<std::string>();
  return {};
}

std::string value_text_bool(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  if (member != nullptr && member->is_boolean()) return member->get<bool>() ? "True" : "False";
  return value_text(object, key);
}

std::string fixed_text(double value, int decimals) {
  // Handled here because fmt would write "nan" in lower case.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", value, decimals);
}

std::string json_double_text(double value) {
  // JSON has no form for values that are not finite and dump would write null, so they are named
  // before it is called.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return Json(value).dump();
}

std::string format_size(double value, SizeUnit unit) {
  std::string_view letter = "B";
  if (unit == SizeUnit::bits) {
    // Multiplied before scaling, so the prefix fits the bit count: 1500 bytes become 12000 bits
    // and "12.00 Kb".
    value *= 8.0;
    letter = "b";
  }
  const auto [v, step] = scale(value);
  if (step == 0) return fmt::format("{} {}", fixed_text(v, 0), letter);
  // Step 8 lies past the prefix table, so it must be caught before the table is indexed with step
  // - 1.
  if (step > UPPER_PREFIXES.size()) return fmt::format("{}Y{}", fixed_text(v, 2), letter);
  return fmt::format("{} {}{}", fixed_text(v, 2), UPPER_PREFIXES[step - 1], letter);
}

std::string format_bitrate(double bits_per_second) {
  const auto [v, step] = scale(bits_per_second);
  if (step == 0) return fmt::format("{} bps", fixed_text(v, 2));
  if (step > BITRATE_PREFIXES.size()) return fmt::format("{} Ybps", fixed_text(v, 2));
  return fmt::format("{} {}bps", fixed_text(v, 2), BITRATE_PREFIXES[step - 1]);
}

std::string format_frequency(double per_second) {
  // Without this case zero would be written as "0.0 Hz".
  if (per_second == 0.0) return "0 Hz";
  const auto [v, step] = scale(per_second);
  if (step == 0) return fmt::format("{} Hz", fixed_text(v, 1));
  if (step > UPPER_PREFIXES.size()) return fmt::format("{}YHz", fixed_text(v, 2));
  return fmt::format("{} {}Hz", fixed_text(v, 1), UPPER_PREFIXES[step - 1]);
}

// The parts are built from the magnitude and the sign is put in front once at the end.
// Not-a-number fails each comparison and gives "0s".
std::string format_duration(double seconds) {
  const Parts p = split_seconds(std::fabs(seconds));
  std::vector<std::string> parts;
  if (p.days > 0) parts.push_back(whole_text(p.days) + "d");
  if (p.hours > 0) parts.push_back(whole_text(p.hours) + "h");
  if (p.minutes > 0) parts.push_back(whole_text(p.minutes) + "m");
  // Seconds that round to less than a hundredth are dropped, so 60.004 gives "1m" with no empty
  // seconds part behind it.
  if (std::round(p.seconds * 100.0) >= 1.0) {
    std::string text = fixed_text(p.seconds, 2);
    // At most one zero goes, which leaves at least one decimal: 5.50 becomes "5.5s" and 30.00
    // becomes "30.0s".
    if (text.ends_with('0')) text.pop_back();
    parts.push_back(text + "s");
  }
  if (parts.empty()) return "0s";
  return fmt::format("{}{}", seconds < 0 ? "-" : "", join_parts(parts));
}

std::string format_age(double seconds) {
  const Parts p = split_seconds(std::fabs(seconds));
  // Floored before the test below, so that a remainder of 0.9 seconds counts as zero and yields no
  // part.
  const double whole_seconds = std::floor(p.seconds);
  std::vector<std::string> parts;
  for (const auto& [value, unit] :
       {std::pair{p.days, "d"}, std::pair{p.hours, "h"}, std::pair{p.minutes, "m"}, std::pair{whole_seconds, "s"}}) {
    // Zero parts are skipped without using up one of the two places, so the units shown need not
    // be neighbours: 86405 seconds give "1d and 5s", and 90061 give "1d and 1h".
    if (value > 0 && parts.size() < 2) parts.push_back(whole_text(value) + unit);
  }
  if (parts.empty()) return "0s";
  return fmt::format("{}{}", seconds < 0 ? "-" : "", join_parts(parts));
}

std::string format_thousands(std::int64_t value) {
  // The magnitude as unsigned, so that the smallest value has one too.
  const std::uint64_t magnitude =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out = value < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the number of digits left is a multiple of three. In "1234567" that is
    // before index 1 (six left) and index 4 (three left); i > 0 keeps one from leading "123456".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_coordinate(double degrees) {
  std::string text = fixed_text(degrees, 4);
  if (!std::isfinite(degrees)) return text;
  while (text.ends_with('0')) text.pop_back();
  // For whole degrees the zeros are gone down to the point: "13.0000" is now "13." and gets one
  // zero back.
  if (text.ends_with('.')) {
    text.pop_back();
    text += ".0";
  }
  return text;
}

std::string format_location(const Json& entry, std::string_view fallback, bool with_height) {
  if (!is_set(entry, "latitude") || !is_set(entry, "longitude")) return std::string(fallback);
  // A coordinate that is set but cannot be read as a number counts as 0.0; the fallback is only
  // for missing or null ones.
  const std::string lat = format_coordinate(get_float(entry, "latitude").value_or(0.0));
  const std::string lon = format_coordinate(get_float(entry, "longitude").value_or(0.0));
  if (!with_height || !is_set(entry, "height")) return fmt::format("{}, {}", lat, lon);
  const double h = get_float(entry, "height").value_or(0.0);
  std::string height;
  // Whole heights keep one decimal, as in "120.0", and the values that are not finite take this
  // way too, having no zeros to trim.
  if (!std::isfinite(h) || std::trunc(h) == h) {
    height = fixed_text(h, 1);
  } else {
    // 120.5 is written as "120.500000" and trimmed to "120.5". A fraction too small for six
    // decimals loses all its zeros, and the second loop then removes the bare point.
    height = fixed_text(h, 6);
    while (height.ends_with('0')) height.pop_back();
    while (height.ends_with('.')) height.pop_back();
  }
  return fmt::format("{}, {}, {}m h", lat, lon, height);
}

}  // namespace quonet_cli::status
