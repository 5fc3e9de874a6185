#pragma once
// The diagnostic bundle: one plain-text report of the tool's build, the
// daemon's configuration with its secrets replaced, the configured
// interfaces, the running daemon's view of itself over the shared-instance
// RPC, facts about the host and the daemon process, and the tail of the
// structured event log. Every part that cannot be had becomes a one-line
// note, so the report is always complete; it never holds a secret.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quonet_cli/command_error.h"
#include "quonet_std/config/config.h"
#include "quonet_std/rpc/value.h"

namespace quonet_cli {

struct DiagOptions {
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> output;
  std::optional<std::string> instance_name;
  std::optional<std::filesystem::path> event_log;
  bool no_rpc = false;
};

// Builds the whole report, then writes it to standard output or to
// `output` (replaced whole). Only that write can fail.
std::expected<void, CommandError> run_diag(const DiagOptions& options);

std::string build_diag_report(const DiagOptions& options);

// The interfaces' networkname and passphrase, where set, become "<redacted>".
quonet_std::config::Config redacted_config(quonet_std::config::Config config);

// The lines under "- {name}" in the Interfaces section.
std::string interface_listing(const quonet_std::config::InterfaceConfig& interface);

// "1h 2m 5s" and the like; "?" for a negative or non-finite number.
std::string uptime_text(double seconds);

// The readable digest of an "interface_stats" and a "link_table" reply.
// Texts from the reply have their control characters escaped.
std::string interface_stats_summary(const quonet_std::rpc::RpcValue& reply);
std::string link_table_rows(const quonet_std::rpc::RpcValue& reply);

// The reply as indented JSON, control characters escaped.
std::string render_json(const quonet_std::rpc::RpcValue& reply);

// Kernel, distribution and the one process named qnsd, from /proc and /etc.
std::string system_facts();

// How many lines of the event log the bundle shows at most, and how much of
// one line it keeps.
inline constexpr std::size_t EVENT_LOG_TAIL_LINES = 500;
inline constexpr std::size_t EVENT_LOG_LINE_KEPT = 16 * 1024;

// The last lines of the event-log file, read as a stream.
std::string event_log_tail(const std::optional<std::filesystem::path>& path);

// The same for text already in memory, fed in pieces of `piece` bytes.
std::string event_log_tail_of(std::string_view path_text, std::string_view content, std::size_t piece);

}  // namespace quonet_cli
