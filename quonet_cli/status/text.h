#pragma once
// Texts of the status views as a terminal shows them: columns line up by
// characters, not bytes. What a remote node chose to call its interfaces
// passes quonet_std::terminal_text first, so that it cannot move the cursor,
// clear the screen or reorder the line.

#include <cstddef>
#include <string>
#include <string_view>

namespace quonet_cli::status {

// Unicode scalar values in the text; a byte that is not valid UTF-8 counts as
// one.
std::size_t char_count(std::string_view text);

// Appends `text` and then blanks up to `width` characters: a longer text is
// written whole. Terminals draw some characters twice as wide, but the
// columns are defined in characters.
void append_padded(std::string& out, std::string_view text, std::size_t width);
std::string padded(std::string_view text, std::size_t width);

// The first and the last `count` characters (the whole text when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);
std::string_view last_chars(std::string_view text, std::size_t count);

// Each character lower-cased by the C library's Unicode mapping (C.UTF-8),
// for the case-insensitive name filters.
std::string lower_text(std::string_view text);

// Whether `needle` occurs in `haystack` when case is ignored; an empty needle
// occurs in every text.
bool contains_ignoring_case(std::string_view haystack, std::string_view needle);

}  // namespace quonet_cli::status
