#pragma once
// Reading loosely typed values out of status replies, and writing sizes,
// rates, frequencies, durations, ages and locations in the status views'
// house style. A reply comes from a daemon or from a remote node: any member
// may be missing or of another kind, and numbers may arrive as numeric texts.
// Nothing here fails; each reader says what it gives for what it cannot read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quonet_cli::status {

using Json = nlohmann::json;

// The member `key` of an object, or nullptr when `object` is not an object or
// lacks it. A member is "present" when found, "set" when found and not null.
const Json* find_member(const Json& object, std::string_view key);
bool is_present(const Json& object, std::string_view key);
bool is_set(const Json& object, std::string_view key);

// Whether the member is the boolean `value` (not merely truthy).
bool member_is(const Json& object, std::string_view key, bool value);

// The member when it is a text, else nothing.
std::optional<std::string_view> text_member(const Json& object, std::string_view key);

// A number as a double, or a text that reads whole as a decimal
// floating-point number (an optional sign, digits, fraction, exponent, or
// inf and nan); nothing for anything else.
std::optional<double> read_number(const Json& value);

// read_number of the member; nothing when it is missing.
std::optional<double> get_float(const Json& object, std::string_view key);

// The member as a signed 64-bit integer: unsigned integers above the range
// give its largest value, doubles are truncated toward zero and held inside
// the range (not-a-number is 0), texts are decimal integers with at most one
// leading sign and nothing else. Nothing for any other kind or text.
std::optional<std::int64_t> get_int(const Json& object, std::string_view key);

// An integer in decimal, a double in its JSON form ("NaN", "inf", "-inf" when
// not finite), a text unchanged; empty for everything else.
std::string value_text(const Json& object, std::string_view key);

// As value_text, and booleans as "True" and "False".
std::string value_text_bool(const Json& object, std::string_view key);

// The double with exactly `decimals` decimals, or "NaN", "inf", "-inf".
std::string fixed_text(double value, int decimals);

// The shortest text that reads back as the same double, as JSON writes it.
std::string json_double_text(double value);

enum class SizeUnit { bytes, bits };

// "512 B", "1.50 KB", "1.20YB"; bits multiply by 8 first and write "b".
std::string format_size(double value, SizeUnit unit);

// "300.00 bps", "9.60 kbps", "1.20 Mbps".
std::string format_bitrate(double bits_per_second);

// "0 Hz", "0.5 Hz", "1.2 KHz".
std::string format_frequency(double per_second);

// "1h, 2m and 5.5s", "-1m and 30.0s", "0s".
std::string format_duration(double seconds);

// At most the two largest non-zero whole parts: "1d and 1h", "45s", "0s".
std::string format_age(double seconds);

// "868,000,000".
std::string format_thousands(std::int64_t value);

// Four decimals without trailing zeros, at least one decimal: "52.52", "13.0".
std::string format_coordinate(double degrees);

// "lat, lon" or "lat, lon, hm h" from the entry's latitude, longitude and
// height; the fallback when either coordinate is not set.
std::string format_location(const Json& entry, std::string_view fallback, bool with_height);

}  // namespace quonet_cli::status
