#pragma once
// The nested INI dialect of the configuration file: [section] headers,
// one [[name]] section per interface, [[[name]]] sections for the virtual
// ports of a multi-port VNode, and one key = value pair per line. The reader
// is lenient: four kinds of line stop it, everything else it cannot use is
// skipped (with a warning where a user would want to know).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_std/config/config.h"

namespace quonet_std::config {

// Reads the whole text of a file into a Config, finishing with the
// discovery-mode defaults. The error is one line without a line feed. Log
// records go to the target quonet_std::ini_config; none carries a value.
//
// `ignored_lines`, when given, receives the number of key lines skipped for
// standing outside any section the reader knows: many of them in a file
// without interfaces mean it was meant for another reader.
std::expected<Config, std::string> parse_ini_config(std::string_view text, std::size_t* ignored_lines = nullptr);

// The first `loglevel` of a [logging] section, found without a full parse so
// that logging can be set up before the file is read. Nothing when there is
// none or it is no unsigned 8-bit number.
std::optional<std::uint8_t> scan_early_loglevel(std::string_view text);

// A raw value without its inline comment ('#' outside quotes), trimmed, and
// without one pair of enclosing quotes. The text inside quotes is kept as it
// is, blanks included.
std::string clean_ini_value(std::string_view raw);

// True for 1, on, yes and true in any letter case (after trimming); false for
// everything else. No boolean is ever an error.
bool parse_ini_bool(std::string_view text);

}  // namespace quonet_std::config
