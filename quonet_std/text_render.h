#pragma once
// How values are written inside messages and on terminals: quoted texts with
// escapes, texts from the network made fit for a terminal, and floating-point
// numbers in plain decimal. Configuration errors, RPC values, the tools'
// views and the other runtime messages that show user or network text share
// these so that one value always reads the same and one rule decides what may
// reach a terminal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quonet_std {

// Whether a character steers a terminal instead of being shown by it: the C0
// controls (U+0000-U+001F), DEL, the C1 controls (U+0080-U+009F, the 8-bit
// CSI among them) and the bidirectional marks, embeddings, overrides and
// isolates (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), with which
// a sender could move the cursor, retitle the window, clear the screen or
// make what follows read in another order than it is stored.
bool steers_terminal(char32_t c);

// Whether tabs in a text are part of its layout (the lines of a configuration
// entry) or just another control character.
enum class Tabs : bool { Replaced, Kept };

// Text from the network as a terminal may show it: every character that
// steers a terminal (a tab only with Tabs::Replaced), and every byte that is
// not part of valid UTF-8, becomes U+FFFD. Everything else is kept as it is,
// so the result has as many characters as the text.
std::string terminal_text(std::string_view text, Tabs tabs = Tabs::Replaced);
inline std::string terminal_text(std::span<const std::uint8_t> bytes, Tabs tabs = Tabs::Replaced) {
  return terminal_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), tabs);
}

// Text for a log record (console and event log), or a name made from text
// from the network: every character that steers a terminal (a tab only with
// Tabs::Replaced) is written as an escape an operator can read, \x1b for one
// below U+0100 (C0, DEL, C1) and \u202e for the others, and each byte that
// is not part of valid UTF-8 as \xff. What arrived stays visible, and
// nothing of it reaches a terminal raw.
std::string escape_steering(std::string_view text, Tabs tabs = Tabs::Kept);

// Where escape_steering would first change the text, or npos when it would
// leave it as it is: the one pass an ordinary record pays.
std::size_t find_steering(std::string_view text, Tabs tabs = Tabs::Kept);

// JSON text written by a JSON writer (valid UTF-8, its C0 controls already
// escaped) with every other character that steers a terminal written as the
// escape \uXXXX (four lower-case hexadecimal digits). Such characters can
// stand only inside JSON strings, so a parser reads the same document back,
// while a terminal that shows the text raw is not steered by it.
std::string json_terminal_safe(std::string_view json);

// The text between double quotes, escaped so that it is one printable line:
// \" \\ \n \r \t \0, and \u{hex} (lower-case hex digits, no leading zeros)
// for every other character that steers a terminal (see steers_terminal).
// Bytes that are not valid UTF-8 are shown as U+FFFD.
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
