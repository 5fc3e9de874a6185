#pragma once
// qnstest connect: one client node whose only interface is a TCP connection
// to a relay, its own destination qnstest.cli announced with "qnstest-cli",
// and a command loop on standard input beside the event printer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quonet_cli/command_error.h"

namespace quonet_cli::qnstest {

// Runs the session until /quit, the end of input or a read error. Start-up
// failures, and a node that fails to stop, are the error.
std::expected<void, CommandError> run_connect(std::optional<std::uint64_t> corrupt_every, std::string addr,
                                              std::optional<std::string> identity_path);

}  // namespace quonet_cli::qnstest
