#pragma once
// The interfaces the daemon's interface discovery has recorded: a table
// (qnstatus -d) or one block per interface with the configuration entry
// that would add it (-D).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quonet_cli::status {

// `reply` is the discovered_interfaces reply; `now` the wall-clock time in
// seconds. A reply that is not an array lists nothing.
std::string render_discovered(const nlohmann::json& reply, bool details, const std::optional<std::string>& filter,
                              double now);

// True without a filter or with an empty one; otherwise whether the filter,
// ignoring case, occurs in the entry's name.
bool discovered_matches_filter(const std::optional<std::string>& filter, const nlohmann::json& entry);

}  // namespace quonet_cli::status
