#pragma once
// How values are written inside messages: quoted texts with escapes and
// floating-point numbers in plain decimal. Configuration errors, RPC values
// and the other runtime messages that quote user or network text share these
// so that one value always reads the same.

#include <string>
#include <string_view>

namespace quonet_std {

// The text between double quotes, escaped so that it is one printable line:
// \" \\ \n \r \t \0, and \u{hex} (lower-case hex digits, no leading zeros)
// for every other control character (U+0001-U+001F, U+007F-U+009F). Bytes
// that are not valid UTF-8 are shown as U+FFFD.
std::string quote_text(std::string_view text);

// The same escapes without the surrounding quotes, for texts that a message
// already sets off in another way (between backquotes, for instance).
std::string escape_text(std::string_view text);

// The same escapes for control characters and bad bytes only, with quotes
// and backslashes kept as they are: for texts of a file that a message sets
// off in apostrophes, where the user must recognise the line as written.
std::string escape_controls(std::string_view text);

// The shortest decimal digits that read back as the same double, written
// without an exponent, with ".0" appended when there is no decimal point:
// 1e300 is "1" and 300 zeros and ".0", 5e-324 is "0.", 323 zeros and "5",
// -0.0 is "-0.0". Not-a-number is "NaN" (whatever its sign), the infinities
// "inf" and "-inf".
std::string render_float(double value);

// The six ASCII white-space characters: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view ASCII_WHITE_SPACE = " \t\n\v\f\r";

// The text without the ASCII `blanks` at either end.
std::string_view trim_blanks(std::string_view text, std::string_view blanks = " \t\r\n");

// Unicode White_Space: the 25 code points U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// The information separators U+001C-U+001F are not among them.
bool is_white_space(char32_t c);

// The text without Unicode white space at either end. Bytes that form no
// valid UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace quonet_std
