#pragma once
// How qnpath and qnprobe write and run: every write leaves at once, since
// their lines are redrawn in place by spinners and carriage returns, and
// each flow runs as one task on a runtime of its own.

#include <string_view>

#include <asio/awaitable.hpp>

namespace quonet_cli::tools {

void write_stdout(std::string_view text);
// Standard output goes first, so that both streams keep their order on one
// terminal.
void write_stderr(std::string_view text);

// The flow's exit status; a runtime that could not be built or a flow that
// threw prints the error's text on standard error and gives 1.
int run_tool_flow(asio::awaitable<int> flow);

}  // namespace quonet_cli::tools
