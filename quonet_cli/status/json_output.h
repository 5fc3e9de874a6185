#pragma once
// qnstatus -j: the daemon's replies as compact JSON documents, and the
// transport tables merged into the status document.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quonet_cli::status {

// Compact JSON: no blanks between tokens, object members in byte order of
// their keys, doubles in their shortest form, every character that steers a
// terminal escaped (\u00xx, \u202e and so on, in lower case; the short
// escapes where JSON has them), everything else as UTF-8: a terminal that
// shows the document raw is as safe as the text views. Bytes that are not
// valid UTF-8 become U+FFFD; "null" if the value cannot be written at all.
std::string json_text(const nlohmann::json& value);

// Sets the member "transport_tables" of an object document to `tables`,
// replacing one of that name; leaves any other document alone.
void merge_transport_tables(nlohmann::json& document, std::optional<nlohmann::json> tables);

}  // namespace quonet_cli::status
