#pragma once
// A short readable text from an announce's application data, which peers
// choose freely: the common MessagePack shapes (a name as str or bin, alone,
// in an array or as a map value) give their longest text, plain UTF-8 is
// taken whole, and anything else its longest printable ASCII run. Nothing
// here fails; the worst case is the empty text. The result is not yet fit
// for a terminal (see quonet_std::terminal_text).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace quonet_cli::qnstest {

using ByteSpan = std::span<const std::uint8_t>;

// The bytes after one MessagePack value of the subset below (fixints, nil,
// booleans, fix/8/16 str and bin, fixarray, fixmap, 8- to 64-bit numbers);
// none for any other value or one longer than the bytes left.
std::optional<ByteSpan> skip_msgpack_value(ByteSpan data);

// The text of one fix/8/16 str or bin value at the start of `data` when its
// content is UTF-8, and the bytes after it.
std::optional<std::pair<std::string, ByteSpan>> msgpack_text_at(ByteSpan data);

// The longest non-empty text among the elements of a fixarray or the values
// of a fixmap at the start of `data` (the first of equally long ones).
std::optional<std::string> longest_msgpack_text(ByteSpan data);

std::string app_data_text(ByteSpan data);

}  // namespace quonet_cli::qnstest
