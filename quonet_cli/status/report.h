#pragma once
// The interface report of qnstatus: one block per interface of an
// interface-statistics record, then optional traffic totals and the transport
// head. The same text serves the local daemon, a remote node and every
// refresh of the monitor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quonet_cli::status {

// What the command line asks of the report.
struct DisplayOptions {
  std::optional<std::string> sort;    // sort key, any case
  std::optional<std::string> filter;  // interface name filter
  bool all = false;
  bool announce_stats = false;
  bool pr_stats = false;
  bool link_stats = false;
  bool burst = false;
  bool totals = false;
  bool reverse = false;
};

// The whole report; `now` is the wall-clock time in seconds (0 when the clock
// cannot be read), `link_count` the daemon's answer to the link count query.
std::string render_report(const nlohmann::json& stats, std::optional<std::int64_t> link_count,
                          const DisplayOptions& options, double now);

// Appends one interface's block, or nothing when the options hide it.
void render_interface(std::string& out, const nlohmann::json& iface, const DisplayOptions& options, double now);

// Appends the Path Rqs., Announces and Traffic lines of one interface.
// `clients` is the count of a set `clients` member, absent when it is not set.
void render_traffic(std::string& out, const nlohmann::json& iface, const DisplayOptions& options, double now,
                    std::optional<std::int64_t> clients);

// Whether the filter, ignoring case, occurs in the name; false without one.
bool interface_matches_filter(const DisplayOptions& options, std::string_view name);

// What an interface is sorted by under a lower-case key; nothing for a key
// that is not a sort key.
std::optional<double> sort_value(const nlohmann::json& iface, std::string_view key);

}  // namespace quonet_cli::status
